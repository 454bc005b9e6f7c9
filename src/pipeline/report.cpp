// The server's verification report, polled until it is final for the
// manifest this run wrote.
#include <condition_variable>
#include <set>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "connection/sftp.hpp"
#include "pipeline/pipeline.hpp"
#include "shell/log.hpp"

namespace marlivo::pipeline {

namespace {

constexpr std::size_t reportCap = 33554432;  // 32 MiB

bool sleepFor(std::chrono::milliseconds d, std::stop_token st) {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any cv;
    return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
}

// The first JSON value of at most `cap` bytes of the report, or nothing.
std::optional<Report> readReport(connection::SftpClient& client, const std::string& path, bool& opened) {
    opened = false;
    auto f = client.open(path, connection::OpenMode::read);
    if (!f) return std::nullopt;
    opened = true;
    auto data = (*f)->readUpTo(reportCap);
    (void)(*f)->close();
    if (!data) return std::nullopt;
    Report r;
    if (!json::decodeFirst(*data, r)) return std::nullopt;
    return r;
}

}  // namespace

void pollReport(Engine& e, const std::shared_ptr<Job>& job, const Timing& timing, std::stop_token lifetime) {
    // The poll follows the job's current manifest: when the job is cancelled,
    // retried and verifying again while the poll sleeps, the same poll goes
    // on with the new manifest (one poll per job, never two).
    std::string digest;
    auto started = std::chrono::steady_clock::now();

    for (;;) {
        if (!sleepFor(timing.pollPeriod, lifetime)) {
            e.setJob(*job, [](Job& j) { j.polling = false; });
            return;
        }
        auto target = e.reportTarget(*job);
        if (!target) return;
        if (target->manifestSHA != digest) {
            digest = target->manifestSHA;
            started = std::chrono::steady_clock::now();
        }

        auto clients = e.conns(1);
        if (!clients) continue;
        bool opened = false;
        auto report = readReport(*(*clients)[0], joinSlash(target->remoteDir, "_marlivo_report.json"), opened);
        if (!opened) {
            if (std::chrono::steady_clock::now() - started > timing.notStartedAfter) {
                e.setJob(*job, [](Job& j) {
                    j.Phase =
                        "Il server non ha ancora iniziato la verifica: puoi chiudere, l'esito arriverà comunque a "
                        "Marlivo";
                });
            }
            continue;
        }
        if (!report || report->ManifestSHA256 != digest) continue;
        if (report->Status == "running") {
            e.setJob(*job, [](Job& j) { j.Phase = "Verifica in corso sul server (hash di ogni file)"; });
            continue;
        }
        auto shared = std::make_shared<const Report>(std::move(*report));
        // A verdict that every file is intact (a warning is about something
        // else) makes their journal entries useless: a later run keeps them
        // by the manifest. The files are read while the job is still
        // verifying, before any rerun could refresh their times.
        const bool intact = shared->Status == status::ok || shared->Status == status::warning;
        std::vector<std::pair<std::string, JournalEntry>> verified;
        // The job may have been cancelled (or even run again) while the
        // report was read: the verdict applies only to the manifest it names.
        bool applied = e.withLock([&] {
            if (job->removed || job->Status != status::verifying || job->manifestSHA != digest) return false;
            if (intact) {
                std::set<std::string> bad;
                if (shared->BadFiles) bad.insert(shared->BadFiles->begin(), shared->BadFiles->end());
                for (const auto& f : job->Files) {
                    if (bad.contains(f->Rel)) continue;
                    verified.emplace_back(e.journalKey(target->user, joinSlash(target->remoteDir, f->Rel)),
                                          JournalEntry{f->Size, f->ModTime, f->Size});
                }
            }
            job->report = shared;
            job->Status = shared->Status;
            job->Phase.clear();
            job->FinishedAt = std::chrono::system_clock::now();
            job->Message = shared->Summary;
            job->polling = false;
            e.queueChangedLocked();
            return true;
        });
        if (!applied) continue;  // the next check ends the poll or follows the new manifest
        e.journal.dropVerified(verified);
        logf("job {} verificato: {}", job->Name, shared->Summary);
        return;
    }
}

}  // namespace marlivo::pipeline
