// One delivery and the records it owns: its files and the server's report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace marlivo {

// The delivery manifest's name in the delivery's remote folder.
inline constexpr const char* manifestName = "_marlivo_manifest.json";

// An atomic value that copies as its current value, so that a record
// holding one stays copyable (a manifest's entries are read into copies).
template <class T>
struct CopyableAtomic : std::atomic<T> {
    using std::atomic<T>::atomic;
    using std::atomic<T>::operator=;
    CopyableAtomic() = default;
    CopyableAtomic(const CopyableAtomic& o) : std::atomic<T>(o.load()) {}
    CopyableAtomic& operator=(const CopyableAtomic& o) {
        this->store(o.load());
        return *this;
    }
};

// One file of a delivery.
struct FileEntry {
    std::string Local;        // local path
    std::string Rel;          // path below the delivery folder, with "/"
    std::int64_t Size = 0;    // bytes, as scanned
    std::int64_t ModTime = 0; // nanoseconds since 1970, refreshed when the job runs
    std::string Hash;         // SHA-256, 64 lower-case hex digits; empty until known
    std::int64_t hashModTime = 0;  // the ModTime for which Hash was computed
    // This run's progress on the file, read by the file view without the
    // engine's lock: the bytes accounted as done (as the job's `sent`
    // counts them) and where the file stands.
    enum class Progress : std::uint8_t { waiting, sending, sent, failed };
    CopyableAtomic<std::int64_t> sent{0};
    CopyableAtomic<Progress> progress{Progress::waiting};
    // Adds n bytes to the file's count and to its job's.
    void account(std::atomic<std::int64_t>& jobSent, std::int64_t n) {
        jobSent.fetch_add(n);
        sent.fetch_add(n);
    }

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("path", s.Rel);
        v("size", s.Size);
        v("sha256", s.Hash);
    }
};

// The server's verification report, as it reads "_marlivo_report.json".
struct ReportMessage {
    std::string Level;
    std::string Text;
    std::string Path;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("level", s.Level);
        v("text", s.Text);
        v("path", s.Path, json::omitEmpty);
    }
};

struct ReportCPL {
    std::string Title;
    std::string Duration;
    bool Encrypted = false;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("title", s.Title);
        v("duration", s.Duration);
        v("encrypted", s.Encrypted);
    }
};

struct ReportDCP {
    std::string Standard;
    std::int64_t AssetsChecked = 0;
    std::optional<std::vector<ReportCPL>> CPLs;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("standard", s.Standard);
        v("assets_checked", s.AssetsChecked);
        v("cpls", s.CPLs);
    }
};

struct Report {
    std::string Status;
    std::string Summary;
    std::string ManifestSHA256;
    std::optional<std::vector<ReportMessage>> Messages;
    std::optional<std::vector<std::string>> BadFiles;
    std::optional<std::vector<ReportDCP>> DCP;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("status", s.Status);
        v("summary", s.Summary);
        v("manifest_sha256", s.ManifestSHA256);
        v("messages", s.Messages);
        v("bad_files", s.BadFiles);
        v("dcp", s.DCP);
    }
};

// Job statuses.
namespace status {
inline constexpr const char* scanning = "scanning";
inline constexpr const char* queued = "queued";
inline constexpr const char* uploading = "uploading";
inline constexpr const char* verifying = "verifying";
inline constexpr const char* ok = "ok";
inline constexpr const char* warning = "warning";
inline constexpr const char* error = "error";
inline constexpr const char* failed = "failed";
inline constexpr const char* cancelled = "cancelled";
// Stopped by the user mid-delivery; its journal is kept and it goes on
// from there once resumed.
inline constexpr const char* paused = "paused";
// The retries are spent and the server does not answer: the job (and the
// queue behind it) waits for it and goes on by itself once it answers.
inline constexpr const char* waiting = "waiting";
}  // namespace status

// One delivery. Every field but `sent` and `transferred` is read and written
// with the engine's lock held; the upload pipeline changes them only through
// Engine::setJob. Source, Name, Kind, Files and Total no longer change once
// the job is queued.
struct Job {
    std::int64_t ID = 0;
    std::string Source;
    std::string Name;
    std::string Kind;
    std::string Note;
    std::vector<std::shared_ptr<FileEntry>> Files;
    std::int64_t Total = 0;
    std::string Status;
    std::string Phase;
    std::string Message;
    std::string Current;
    std::shared_ptr<const Report> report;  // replaced, never changed in place
    std::map<std::string, bool> Force;    // relative paths to send again in full
    std::string RemoteDir;
    std::string UploadID;
    int Attempts = 0;
    std::chrono::system_clock::time_point StartedAt{};
    std::chrono::system_clock::time_point FinishedAt{};
    // The time the delivery has spent "uploading" and the bytes it has
    // written, over every run so far (pauses, retries and restarts of the
    // program included; the queue's file keeps both): the time of the
    // stretches that ended, when the current one began (epoch: the job is
    // not uploading), and the bytes written before `transferred` last
    // started from 0 (an earlier run of the program, or a Retry).
    std::chrono::nanoseconds uploadedBefore{0};
    std::chrono::steady_clock::time_point uploadingSince{};
    std::int64_t writtenBefore = 0;
    // The manifest as the last run wrote it to the server.
    std::shared_ptr<const std::string> manifestText;
    std::atomic<std::int64_t> sent{0};         // bytes accounted as done in this run
    std::atomic<std::int64_t> transferred{0};  // bytes written to the server
    double speed = 0;                          // smoothed bytes per second
    std::int64_t lastXfer = 0;                 // `transferred` at the previous speed tick
    int steadyTicks = 0;                       // speed ticks in a row that saw bytes written
    // Bytes known to be on the server when this run began (the journal's
    // committed prefixes): the view never shows less while the run counts
    // them again.
    std::int64_t sentFloor = 0;
    // How many connections carry the delivery while it is sent (0 otherwise).
    int Connections = 0;
    std::optional<std::stop_source> cancel;    // the running upload's token
    bool pausing = false;                      // the token fired for a pause, not a cancel
    // When the next try of a job waiting to be tried again is due (epoch: none).
    std::chrono::steady_clock::time_point RetryAt{};
    std::string manifestSHA;
    bool removed = false;
    bool polling = false;  // a report poll follows the job (at most one at a time)

    // The time spent uploading, the current stretch counted to `now`.
    std::chrono::nanoseconds uploadTime(std::chrono::steady_clock::time_point now) const {
        return uploadedBefore + (uploadingSince != std::chrono::steady_clock::time_point{} ? now - uploadingSince
                                                                                           : std::chrono::nanoseconds{0});
    }
    // Bytes written to the server over every run so far.
    std::int64_t writtenTotal() const { return writtenBefore + transferred.load(); }
    // Starts or ends a stretch of uploading as `Status` enters or leaves
    // "uploading" (it was `before`).
    void statusChanged(const std::string& before, std::chrono::steady_clock::time_point now) {
        if (before == Status) return;
        if (before == status::uploading && uploadingSince != std::chrono::steady_clock::time_point{})
            uploadedBefore += now - uploadingSince;
        uploadingSince = Status == status::uploading ? now : std::chrono::steady_clock::time_point{};
    }

    // ok, warning, error, failed and cancelled.
    bool terminal() const;
    // Queued, uploading, waiting, paused or verifying, or scanning: the job
    // holds its name's remote folder, or is about to.
    bool active() const;
    // The source has been scanned with success at least once: the job has
    // its name and at least one file.
    bool scanned() const { return !Files.empty(); }
};

}  // namespace marlivo
