// The state view: everything the page shows, taken in one locked copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "queue/job.hpp"
#include "shell/config.hpp"
#include "shell/statefiles.hpp"

namespace marlivo {

struct JobView {
    std::int64_t ID = 0;
    std::string Name;
    std::string Source;
    std::string Kind;
    std::string Status;
    std::string Phase;
    std::string Message;
    std::string Current;
    std::int64_t Files = 0;
    std::int64_t Total = 0;
    std::int64_t Sent = 0;
    double Speed = 0;
    std::int64_t ETA = 0;
    // Seconds until the next try of a job waiting to be tried again (a retry
    // wait, or the wait for the server); 0 otherwise.
    std::int64_t RetryIn = 0;
    // Seconds the delivery has spent uploading over all its runs (pauses,
    // retries and restarts of the program included), and the bytes it wrote
    // in them divided by those seconds (bytes per second; 0 before a whole
    // second); both 0 before any run.
    std::int64_t Elapsed = 0;
    double AvgSpeed = 0;
    // How many connections carry the delivery now; 0 while none does.
    std::int64_t Connections = 0;
    std::string Note;
    std::shared_ptr<const Report> report;  // left out when absent
    std::string RemoteDir;
    std::optional<std::vector<std::string>> Forced;  // null when empty

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.ID);
        v("name", s.Name);
        v("source", s.Source);
        v("kind", s.Kind);
        v("status", s.Status);
        v("phase", s.Phase);
        v("message", s.Message);
        v("current", s.Current);
        v("files", s.Files);
        v("total", s.Total);
        v("sent", s.Sent);
        v("speed", s.Speed);
        v("eta", s.ETA);
        v("retry_in", s.RetryIn);
        v("elapsed", s.Elapsed);
        v("avg_speed", s.AvgSpeed);
        v("connections", s.Connections);
        v("note", s.Note);
        v("report", s.report, json::omitEmpty);
        v("remote_dir", s.RemoteDir);
        v("forced", s.Forced);
    }
};

struct StateView {
    std::string Version;
    std::string Host;
    std::optional<ConfigError> BadConfig;  // null when the configuration is usable
    bool LoggedIn = false;
    std::string Username;
    std::string LastUser;
    // The page's language as the user chose it: "it", "en", or empty for
    // the browser's.
    std::string Language;
    std::shared_ptr<const json::Value> Account;  // null when absent
    bool Busy = false;
    std::optional<std::vector<JobView>> Jobs;    // null when nothing is listed
    std::string Portal;
    std::string OS;
    // The upload limit as set (0: none; the window's days null when it holds
    // at every hour), the limit in force now (0: none) and when that changes
    // (nanoseconds since 1970; 0: never).
    double LimitMbit = 0;
    std::optional<std::vector<std::string>> LimitDays;
    std::string LimitFrom;
    std::string LimitTo;
    double LimitNowMbit = 0;
    std::int64_t LimitChangesAt = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("version", s.Version);
        v("host", s.Host);
        v("config_error", s.BadConfig);
        v("logged_in", s.LoggedIn);
        v("username", s.Username);
        v("last_user", s.LastUser);
        v("language", s.Language);
        v("account", s.Account);
        v("busy", s.Busy);
        v("jobs", s.Jobs);
        v("portal", s.Portal);
        v("os", s.OS);
        v("limit_mbit", s.LimitMbit);
        v("limit_days", s.LimitDays);
        v("limit_from", s.LimitFrom);
        v("limit_to", s.LimitTo);
        v("limit_now_mbit", s.LimitNowMbit);
        v("limit_changes_at", s.LimitChangesAt);
    }
};

// One file of a delivery in the file view. `state` is "waiting", "sending",
// "sent", "verified" or "error"; `result` the server's words on the file
// (or the failure that stopped the run on it), empty when there are none.
struct FileView {
    std::string Path;
    std::int64_t Size = 0;
    std::int64_t Sent = 0;
    std::string State;
    std::string Result;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("path", s.Path);
        v("size", s.Size);
        v("sent", s.Sent);
        v("state", s.State);
        v("result", s.Result, json::omitEmpty);
    }
};

// The files of one delivery, in the job's order; the page asks for it only
// while it shows them, so the state it polls stays small.
struct FilesView {
    std::int64_t ID = 0;
    std::string Status;
    std::optional<std::vector<FileView>> Files;  // null when the job has none

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.ID);
        v("status", s.Status);
        v("files", s.Files);
    }
};

// Speed ticks in a row with bytes written before the rate counts as steady
// enough for a remaining time: the first seconds of a run (connections
// still opening, the smoothing still climbing) and every stall, retry wait,
// preparation or check of a resumed prefix (nothing is written then) give
// none.
inline constexpr int steadyAfterTicks = 3;
// Speed ticks (seconds) between two saves of the queue while a delivery is
// sent, for the time it has spent sending.
inline constexpr int keepUploadTimeTicks = 5;
// A remaining time longer than this is no forecast: the view gives none.
inline constexpr std::int64_t maxRemainingSeconds = 7 * 24 * 3600;

// "eta": remaining seconds while uploading steadily faster than 1 byte/s,
// else 0.
std::int64_t remainingSeconds(const std::string& status, std::int64_t total, std::int64_t sent, double speed,
                              int steadyTicks);

// Fills the limit fields from the limit as set, at the wall-clock time `now`.
void fillLimitView(StateView& v, const std::optional<UploadLimit>& limit, std::chrono::system_clock::time_point now);

// The smoothed speed after one tick that saw `delta` new bytes.
double smoothSpeed(const std::string& status, double speed, std::int64_t delta);

}  // namespace marlivo
