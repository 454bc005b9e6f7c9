// The server's verification report, polled until it is final for the
// manifest this run wrote.
#include <condition_variable>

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
    std::string digest, folder;
    e.setJob(*job, [&](Job& j) {
        digest = j.manifestSHA;
        folder = j.RemoteDir;
    });
    auto started = std::chrono::steady_clock::now();
    const std::string path = joinSlash(folder, "_marlivo_report.json");

    for (;;) {
        if (!sleepFor(timing.pollPeriod, lifetime)) return;
        bool go = e.withLock([&] {
            return !job->removed && job->Status == status::verifying && job->manifestSHA == digest;
        }) && e.loggedIn();
        if (!go) return;

        auto clients = e.conns(1);
        if (!clients) continue;
        bool opened = false;
        auto report = readReport(*(*clients)[0], path, opened);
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
        e.setJob(*job, [&](Job& j) {
            j.report = shared;
            j.Status = shared->Status;
            j.Phase.clear();
            j.FinishedAt = std::chrono::system_clock::now();
            j.Message = shared->Summary;
        });
        logf("job {} verificato: {}", job->Name, shared->Summary);
        return;
    }
}

}  // namespace marlivo::pipeline
