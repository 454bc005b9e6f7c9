// The decision of how many connections carry a file (see grow.hpp).
#include "pipeline/grow.hpp"

#include <algorithm>

namespace marlivo::pipeline {

namespace {

GrowDecision hold(const Growth& g, std::string why = {}) { return {GrowStep::hold, g.count, std::move(why)}; }

GrowDecision tryMore(Growth& g, double rate) {
    g.triedFrom = g.count;
    g.rateBefore = rate;
    g.count = std::min(g.most, g.count + std::max<std::size_t>(g.step, 1));
    g.quiet = 0;
    return {GrowStep::add, g.count, "la velocità cresce con le connessioni"};
}

}  // namespace

GrowDecision decideGrowth(Growth& g, const RateSample& s) {
    if (g.triedFrom != 0) {
        const std::size_t from = g.triedFrom;
        const double share = g.rateBefore / static_cast<double>(from);
        g.triedFrom = 0;
        g.quiet = 0;
        if (g.count > from) {
            const double gain = s.rate - g.rateBefore;
            const double want = meaningfulShare * share * static_cast<double>(g.count - from);
            if (gain >= want && gain > 0) {
                // Kept; the next ones are tried at once while the rate rises.
                if (!s.limitHolds && !g.capped && g.count < g.most) return tryMore(g, s.rate);
                return hold(g, "connessioni aggiunte utili");
            }
            g.count = from;
            g.stalled = true;
            return {GrowStep::giveBack, g.count, "la velocità non cresce più con altre connessioni"};
        }
        // A connection given back to see whether it still paid.
        const double loss = g.rateBefore - s.rate;
        if (loss > meaningfulShare * share * static_cast<double>(from - g.count)) {
            g.count = from;
            return {GrowStep::add, g.count, "senza quella connessione la velocità scende"};
        }
        return hold(g, "la velocità non dipende più da quella connessione");
    }
    // While the upload limit holds the rate nothing is added: more
    // connections cannot pass it. Those there are may be given back below.
    if (!s.limitHolds && !g.stalled && !g.capped && g.count < g.most) return tryMore(g, s.rate);
    if (++g.quiet < g.recheckAfter) return hold(g, s.limitHolds ? "il limite di invio tiene la velocità" : "");
    g.quiet = 0;
    if (g.count > g.base) {
        g.triedFrom = g.count;
        g.rateBefore = s.rate;
        g.count -= 1;
        return {GrowStep::giveBack, g.count, "verifico se servono ancora tutte le connessioni"};
    }
    if (!s.limitHolds) g.stalled = false;  // at the base: growing may be tried again
    return hold(g);
}

}  // namespace marlivo::pipeline

// ------------------------------------------------------------ the controller

#include <condition_variable>
#include <mutex>

#include "connection/ratelimit.hpp"
#include "connection/sftp.hpp"
#include "pipeline/pipeline.hpp"
#include "shell/log.hpp"

namespace marlivo::pipeline {

namespace {

// Waits d; false when `st` fires first.
bool pause(std::chrono::milliseconds d, std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
}

}  // namespace

void followLink(Engine& e, Job& job, const std::string& rel, const Clients& clients, RunGrowth& run,
                ChunkBuffers& buffers, std::stop_token st, const std::function<std::int64_t()>& chunksLeft) {
    auto show = [&](std::size_t n) { e.setJob(job, [n](Job& j) { j.Connections = static_cast<int>(n); }); };
    for (;;) {
        // The set in use is measured once its connections are there and
        // have had time to settle.
        clients.waitDialled(st);
        if (st.stop_requested()) return;
        {
            std::lock_guard lock(run.mu);
            Growth& g = run.state;
            if (clients.capped() && !g.capped) {
                // The server took no more: the run stays at what it took.
                g.capped = true;
                const std::size_t there = clients.inUse();
                if (g.count > there) g.count = there;
                if (g.triedFrom >= g.count) g.triedFrom = 0;
                buffers.setCount(2 * g.count);
            }
            show(std::min(g.count, clients.inUse()));  // those added count once they are there
        }
        if (!pause(run.settle, st)) return;
        const std::int64_t before = connection::acknowledgedWriteBytes();
        const auto from = std::chrono::steady_clock::now();
        if (!pause(run.window, st)) return;  // the file's last chunks tell nothing of the link
        const std::int64_t after = connection::acknowledgedWriteBytes();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
        RateSample sample;
        sample.rate = static_cast<double>(after - before) / std::max(took.count(), 1e-3);
        const double limit = connection::uploadLimiter().bytesPerSecond();
        sample.limitHolds = limit > 0 && sample.rate >= limitHoldsAt * limit;

        std::lock_guard lock(run.mu);
        Growth& g = run.state;
        // Too little of the file left to keep more connections busy: no
        // new trial in this file (one under way is still judged).
        if (g.triedFrom == 0 && chunksLeft() < 2 * static_cast<std::int64_t>(g.count + g.step)) return;
        const std::size_t was = g.count;
        const GrowDecision d = decideGrowth(g, sample);
        if (d.step == GrowStep::hold || d.to == was) continue;
        buffers.setCount(2 * d.to);
        clients.use(d.to);
        if (d.step == GrowStep::giveBack) show(d.to);
        const double mbs = sample.rate / 1e6;
        if (d.step == GrowStep::add)
            logf("{}: aggiungo {} connessioni ({:.1f} MB/s con {}, {}): ora {}", rel, d.to - was, mbs, was, d.why,
                 d.to);
        else
            logf("{}: restituisco {} connessioni ({:.1f} MB/s con {}, {}): ora {}", rel, was - d.to, mbs, was, d.why,
                 d.to);
    }
}

}  // namespace marlivo::pipeline
