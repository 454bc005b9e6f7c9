// A job's run with retries: network failures are retried after fixed waits;
// failures on the user's side, a server that refuses for good (no permission
// to write, no room), a refused host key and refused credentials end the job
// at once; a cancellation ends it at once, and so does a pause, which leaves
// the job "paused" instead of "cancelled".
//
// Once the waits are spent on network failures and the server does not take
// a sign-in either, the job does not fail: an outage of the server, or of the
// link, may last the night. The job waits for the server ("waiting"), trying
// it at a fixed period, and runs again from its journal as soon as it
// answers, with the schedule started afresh. A server that answers while its
// runs keep failing fails the job as before: waiting would not cure that. The
// worker stays with the job meanwhile, so the queue behind it waits too and
// the interrupted job goes on first.
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <string_view>

#include "common/clock.hpp"
#include "pipeline/pipeline.hpp"
#include "shell/log.hpp"

namespace marlivo::pipeline {

namespace {

bool final(const Error& err) {
    return isLocalError(err) || isRefusal(err) || isHostKeyError(err) || err.is(errAuthFailed);
}

// Waits for the duration; false when the token fired first.
bool sleepFor(std::chrono::milliseconds d, std::stop_token st) {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any cv;
    return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
}

// Whether the server takes a sign-in now; the error of the try otherwise.
Status serverAnswers(Engine& e) {
    e.markPoolDead();
    auto conns = e.conns(1);
    if (!conns) return fail(conns.error());
    return {};
}

// Tries the server every serverWaitPeriod until it takes a sign-in again.
// Fails with the error of a try that no wait can cure (refused credentials, a
// changed host key), or with a cancellation when the token fires.
Status waitForServer(Engine& e, const std::shared_ptr<Job>& job, const Error& last, const Timing& timing,
                     std::stop_token token) {
    auto since = std::chrono::system_clock::now();
    logf("job {}: il server non risponde ({}), attendo e riprovo ogni {}", job->Name, last,
         formatDuration(timing.serverWaitPeriod));
    e.setJob(*job, [&](Job& j) {
        j.Status = status::waiting;
        j.Phase = fmt::format("In attesa del server dalle {}", localHourMinute(since));
        j.Message = humanError(last);
    });
    for (;;) {
        e.setJob(*job, [&](Job& j) { j.RetryAt = std::chrono::steady_clock::now() + timing.serverWaitPeriod; });
        if (!sleepFor(timing.serverWaitPeriod, token)) return fail(cancelledError());
        e.setJob(*job, [](Job& j) { j.RetryAt = {}; });
        auto answer = serverAnswers(e);
        if (token.stop_requested()) return fail(cancelledError());
        if (answer) break;
        if (final(answer.error())) return fail(answer.error());
        e.setJob(*job, [&](Job& j) { j.Message = humanError(answer.error()); });
    }
    logf("job {}: il server risponde di nuovo, riprendo", job->Name);
    e.setJob(*job, [](Job& j) {
        j.Status = status::uploading;
        j.Phase.clear();
        j.Message.clear();
    });
    return {};
}

// Milliseconds from the environment variable: one figure, or a list.
std::vector<std::chrono::milliseconds> envMillis(const char* name) {
    std::vector<std::chrono::milliseconds> out;
    const char* v = std::getenv(name);
    if (!v) return out;
    std::string_view rest(v);
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto part = rest.substr(0, comma);
        long long ms = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), ms);
        if (ec != std::errc() || end != part.data() + part.size() || ms < 0) return {};
        out.emplace_back(ms);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

Timing programTiming() {
    Timing t;
    if (auto waits = envMillis("MARLIVO_TEST_RETRY_WAITS_MS"); !waits.empty()) t.retryWaits = waits;
    if (auto wait = envMillis("MARLIVO_TEST_SERVER_WAIT_MS"); wait.size() == 1) t.serverWaitPeriod = wait[0];
    return t;
}

void runWithRetry(Engine& e, const std::shared_ptr<Job>& job, const Timing& timing) {
    std::stop_source source;
    e.setJob(*job, [&](Job& j) {
        j.cancel = source;
        j.Status = status::uploading;
        j.pausing = false;
        j.StartedAt = std::chrono::system_clock::now();
        j.Message.clear();
    });
    // The token fired: a cancel, or a pause that keeps the job for later.
    auto cancelled = [&] {
        e.setJob(*job, [](Job& j) {
            j.Status = j.pausing ? status::paused : status::cancelled;
            j.Message = j.pausing ? "In pausa: riprende da quanto già caricato" : "Caricamento annullato";
            j.pausing = false;
            j.Phase.clear();
            j.RetryAt = {};
        });
        source.request_stop();
    };
    auto failed = [&](const Error& err) {
        logf("job {} fallito: {}", job->Name, err);
        e.setJob(*job, [&](Job& j) {
            j.Status = status::failed;
            j.Message = humanError(err);
            j.Phase.clear();
        });
        source.request_stop();
    };

    const std::size_t retries = timing.retryWaits.size();
    for (std::size_t i = 0;; ++i) {
        auto st = runJob(e, source.get_token(), job, timing);
        if (st) {
            source.request_stop();  // only releases it: the job no longer holds it
            return;
        }
        const Error& err = st.error();
        if (source.stop_requested()) return cancelled();
        if (final(err)) return failed(err);
        if (i == retries) {
            // A server that answers has not gone away: what failed the run
            // again and again is no outage, and waiting would not cure it.
            auto answer = serverAnswers(e);
            if (source.stop_requested()) return cancelled();
            if (answer) return failed(err);
            if (final(answer.error())) return failed(answer.error());
            auto back = waitForServer(e, job, err, timing, source.get_token());
            if (source.stop_requested()) return cancelled();
            if (!back) return failed(back.error());
            i = static_cast<std::size_t>(-1);  // the schedule starts afresh
            continue;
        }
        auto wait = timing.retryWaits[i];
        logf("job {}: errore di rete ({}), nuovo tentativo tra {}", job->Name, err, formatDuration(wait));
        e.setJob(*job, [&](Job& j) {
            j.Attempts = static_cast<int>(i) + 1;
            j.Message = humanError(err);  // the page shows why it waits
            j.Phase = fmt::format("Connessione interrotta, riprovo tra {} s (tentativo {}/{})",
                                  std::chrono::duration_cast<std::chrono::seconds>(wait).count(), i + 1, retries);
            j.RetryAt = std::chrono::steady_clock::now() + wait;
        });
        e.markPoolDead();
        if (!sleepFor(wait, source.get_token())) return cancelled();
        e.setJob(*job, [](Job& j) {
            j.Message.clear();
            j.RetryAt = {};
        });
    }
}

Engine::JobRunner runner(Timing timing) {
    return [timing](Engine& e, const std::shared_ptr<Job>& job) { runWithRetry(e, job, timing); };
}

}  // namespace marlivo::pipeline
