// A job's run with retries: network failures are retried after fixed waits;
// failures on the user's side, a server that refuses for good (no permission
// to write, no room), a refused host key and refused credentials end the job
// at once; a cancellation ends it at once.
#include <condition_variable>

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

}  // namespace

void runWithRetry(Engine& e, const std::shared_ptr<Job>& job, const Timing& timing) {
    std::stop_source source;
    e.setJob(*job, [&](Job& j) {
        j.cancel = source;
        j.Status = status::uploading;
        j.StartedAt = std::chrono::system_clock::now();
        j.Message.clear();
    });
    auto cancelled = [&] {
        e.setJob(*job, [](Job& j) {
            j.Status = status::cancelled;
            j.Message = "Caricamento annullato";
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
        if (final(err) || i == retries) {
            logf("job {} fallito: {}", job->Name, err);
            e.setJob(*job, [&](Job& j) {
                j.Status = status::failed;
                j.Message = humanError(err);
                j.Phase.clear();
            });
            source.request_stop();
            return;
        }
        auto wait = timing.retryWaits[i];
        logf("job {}: errore di rete ({}), nuovo tentativo tra {}", job->Name, err, formatDuration(wait));
        e.setJob(*job, [&](Job& j) {
            j.Attempts = static_cast<int>(i) + 1;
            j.Message = humanError(err);  // the page shows why it waits
            j.Phase = fmt::format("Connessione interrotta, riprovo tra {} s (tentativo {}/{})",
                                  std::chrono::duration_cast<std::chrono::seconds>(wait).count(), i + 1, retries);
        });
        e.markPoolDead();
        if (!sleepFor(wait, source.get_token())) return cancelled();
        e.setJob(*job, [](Job& j) { j.Message.clear(); });
    }
}

Engine::JobRunner runner(Timing timing) {
    return [timing](Engine& e, const std::shared_ptr<Job>& job) { runWithRetry(e, job, timing); };
}

}  // namespace marlivo::pipeline
