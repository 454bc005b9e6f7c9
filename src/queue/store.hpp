// The queue kept between runs: "queue.json" in the per-user folder holds
// every listed job (source, name, note, order, status, files, what its
// verification needs, the report of a finished one, the time it has spent
// sending and the bytes it wrote), so that a crash, a power cut, an update or
// a quit does not forget the night's deliveries. While a delivery is sent the
// queue is also written every few seconds, for its time (nothing is written
// at exit).
//
// Saving: the engine tells the store of every change of the queue (a cheap
// call, made with the engine's lock held); a flusher task of the store takes
// a copy of the queue under the engine's lock and writes it outside it,
// a burst of changes in one write. Writes never overlap and an older copy
// never replaces a newer one. The next write waits at least `delay` plus a
// time that grows with the size of the last one (1 s per 2 MiB), so that a
// queue holding a 100,000-file delivery is not rewritten over and over while
// a stream of small ones finishes beside it.
//
// What comes back (`Engine::restoreQueue`): queued, uploading, waiting and
// scanned jobs come back "queued" and go on from the journal once the user
// signs in; paused ones stay paused; verifying ones stay verifying, and their
// report is followed again at sign-in; finished ones come back as they ended
// until removed. Removed jobs are not kept. The job keeps its ID, and new
// ones count on from the highest. A file that cannot be read as a queue is
// set aside as "queue.json.bad" with a log line, and the queue starts empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "queue/job.hpp"

namespace marlivo {

// One file of a kept job. Only what the scan gave is kept: the run reads the
// modification time again and checks every file against the disk before it
// sends anything.
struct SavedFile {
    std::string Local;
    std::string Rel;
    std::int64_t Size = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("local", s.Local);
        v("rel", s.Rel);
        v("size", s.Size);
    }
};

struct SavedJob {
    std::int64_t ID = 0;
    std::string Source;
    std::string Name;
    std::string Kind;
    std::string Note;
    std::string Status;
    std::string Message;
    std::int64_t Total = 0;
    // Absent when the list was left out to keep the file within the bound
    // of a state file: such a job reads its source again on Retry.
    std::optional<std::vector<SavedFile>> Files;
    std::optional<std::vector<std::string>> Force;
    std::string RemoteDir;
    std::string UploadID;
    std::string ManifestSHA;
    std::shared_ptr<const Report> report;
    std::int64_t StartedAt = 0;   // nanoseconds since 1970; 0 when never run
    std::int64_t FinishedAt = 0;
    // The time spent uploading and the bytes written over every run so far,
    // so that a kept delivery shows them and a resumed one goes on from
    // them. A file without them (written before they were kept) reads as 0.
    std::int64_t ElapsedMs = 0;
    std::int64_t Written = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.ID);
        v("source", s.Source);
        v("name", s.Name);
        v("kind", s.Kind);
        v("note", s.Note);
        v("status", s.Status);
        v("message", s.Message);
        v("total", s.Total);
        v("files", s.Files);
        v("force", s.Force);
        v("remote_dir", s.RemoteDir);
        v("upload_id", s.UploadID);
        v("manifest_sha256", s.ManifestSHA);
        v("report", s.report, json::omitEmpty);
        v("started_at", s.StartedAt);
        v("finished_at", s.FinishedAt);
        v("elapsed_ms", s.ElapsedMs);
        v("written", s.Written);
    }
};

inline constexpr const char* queueFormat = "marlivo-queue/1";

struct SavedQueue {
    std::string Format = queueFormat;
    std::int64_t NextID = 0;
    std::optional<std::vector<SavedJob>> Jobs;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("format", s.Format);
        v("next_id", s.NextID);
        v("jobs", s.Jobs);
    }
};

// The copy of the queue taken under the engine's lock: the job records
// without their files, and the files' list itself (shared with the job: only
// the fields the scan set and that never change afterwards are read).
struct QueueCopy {
    struct Entry {
        SavedJob job;
        std::vector<std::shared_ptr<FileEntry>> files;
    };
    std::int64_t nextID = 0;
    std::vector<Entry> jobs;
};

// The kept record of a job (files left aside), taken with the engine's lock.
QueueCopy::Entry saveJob(const Job& job);
// The job a kept record comes back as (see the top of this file); nothing
// for a record that cannot be a job (no ID, no source).
std::shared_ptr<Job> restoreJob(SavedJob&& saved);
// The file's text for the copy, within maxStateFileBytes: when the whole
// queue does not fit, the largest file lists are left out first.
std::string encodeQueue(const QueueCopy& copy, std::int64_t bound);

class QueueStore {
public:
    // The queue's copy, taken with the engine's lock held.
    using Take = std::function<QueueCopy()>;

    explicit QueueStore(std::string path);
    ~QueueStore();
    QueueStore(const QueueStore&) = delete;
    QueueStore& operator=(const QueueStore&) = delete;

    // "queue.json" in the per-user folder.
    static std::string defaultPath();
    const std::string& path() const { return path_; }

    // The kept queue; nothing when there is none. A file that is not a queue
    // of this program (invalid JSON, another format, too large) is logged
    // and renamed to "<path>.bad", so that the next save does not destroy
    // what someone may still want to look at.
    std::optional<SavedQueue> load();

    // From now on the queue is saved through `take` after every change.
    void keep(Take take);
    // The queue changed: it is written by the flusher shortly. Cheap; may be
    // called with the engine's lock held.
    void changed();
    // Writes the latest copy now when anything changed since the last write.
    void flush();

    std::chrono::milliseconds delay{500};

private:
    void flusherLoop(std::stop_token st);

    std::string path_;
    Take take_;
    std::mutex mu_;      // guards the version numbers and `wait_`
    std::mutex fileMu_;  // serialises the takes and writes of the file
    std::uint64_t version_ = 0;
    std::uint64_t written_ = 0;
    std::chrono::milliseconds wait_{0};  // extra wait after a large write
    std::condition_variable_any dirtyCv_;
    std::jthread flusher_;
};

}  // namespace marlivo
