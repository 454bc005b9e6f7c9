// The engine: the one central object of the program. It holds the sign-in
// state, the delivery queue and the connection pool, runs queued jobs one at
// a time on a single worker, and builds the state view the page polls.
//
// Locks, always taken in this order when several are held:
//   poolMu (inside the connection pool) -> mu_ -> the settings mutex, or
//   mu_ -> the kept queue's version lock (QueueStore::changed).
// The journal's mutex is never held with another. No disk or network work
// runs while mu_ is held. Only the counters `sent` and `transferred` of a job
// change without mu_.
#pragma once

#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "queue/job.hpp"
#include "queue/prefix_digests.hpp"
#include "queue/scan.hpp"
#include "queue/snapshot.hpp"
#include "shell/config.hpp"
#include "shell/statefiles.hpp"

namespace marlivo {

namespace connection {
class Pool;
class SftpClient;
}  // namespace connection

class QueueStore;

// A request named a job that is not listed.
extern const Error errNoSuchJob;

class Engine {
public:
    // Runs one job taken from the queue until its upload phase is over (the
    // upload pipeline's run with retries). Installed by the program.
    using JobRunner = std::function<void(Engine&, const std::shared_ptr<Job>&)>;
    // Follows the verification report of one verifying job until it is
    // final, the job leaves "verifying" or the user signs out; the token
    // fires when the engine ends.
    using ReportPoll = std::function<void(Engine&, const std::shared_ptr<Job>&, std::stop_token)>;

    // Loads the settings and the journal; signed out, no jobs, empty pool.
    explicit Engine(const Config& cfg, JobRunner runner = nullptr);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const Config& cfg;
    Settings settings;
    Journal journal;

    // ------------------------------------------------------------ queue

    struct Added {
        std::shared_ptr<Job> job;    // absent when the path was refused
        std::optional<Error> error;  // set when nothing was queued
    };
    // Refuses a path holding a NUL byte before anything else ("percorso non
    // valido: contiene un carattere NUL").
    // Trims and cleans the path, refuses a duplicate of an active job, lists a
    // "scanning" job, scans the source unlocked and queues the job (or leaves
    // it "failed" with the scan's error; a path where nothing exists is
    // refused with that error and its job hidden). A source whose name is already
    // taken by an active job is refused after its scan, and its job hidden:
    // two deliveries of one name would share one remote folder.
    Added Add(std::string_view path);
    // The path as Add queues it: blanks, then quotes, then blanks trimmed,
    // then cleaned; empty when nothing is left.
    static std::string addedPath(std::string_view raw);
    void Remove(std::int64_t id);
    void SetNote(std::int64_t id, const std::string& note);
    void Cancel(std::int64_t id);
    // Stops an uploading job at once and leaves it "paused" with its journal
    // kept (the queue goes on with the next job); a queued job is held back
    // the same way. Resume queues a paused job again: it goes on from what
    // the server already has.
    void Pause(std::int64_t id);
    void Resume(std::int64_t id);
    // Queues a terminal job again. A job whose source was never scanned with
    // success is scanned again first (with the job "scanning"): queued with
    // the new list, or "failed" with the scan's error. A job whose name an
    // active job has taken meanwhile stays as it is, with that in Message.
    void Retry(std::int64_t id);
    // Starts the worker when signed in and it is not running already.
    void Start();
    // The worker runs, or a listed job is uploading or verifying.
    bool Busy();
    bool loggedIn();

    // ------------------------------------------------------------ sign-in

    Status Login(std::string_view user, const std::string& password);
    Status Logout();
    // The signed-in user name (empty when signed out).
    std::string userName();

    // ------------------------------------------------------------ upload limit

    // Checks the limit, keeps it in the settings and applies it to every
    // connection at once (writes waiting for the old limit see the new one).
    Status SetLimit(const UploadLimit& limit);

    // ------------------------------------------------------------ page language

    // Keeps "it", "en" or "" (the browser's language) in the settings;
    // anything else is refused.
    Status SetLanguage(const std::string& language);

    // ------------------------------------------------------------ state view

    StateView Snapshot();
    // The files of a listed job with where each stands, or nothing when no
    // such job is listed. Holds the engine's lock only to copy the list.
    std::optional<FilesView> JobFiles(std::int64_t id);
    // The manifest's text as the job's last run wrote it or, when this run
    // of the program wrote none for it, as the server holds it in the job's
    // folder (read with no lock held). errNoSuchJob when no such job is
    // listed.
    Result<std::string> JobManifest(std::int64_t id);
    // One tick of the speed task.
    void speedTick();
    // Ticks once a second until stopped.
    void speedLoop(std::stop_token st);

    // ------------------------------------------------------------ pipeline side

    // Runs `change` on the job with the engine lock held.
    template <class F>
    void setJob(Job& job, F&& change) {
        std::lock_guard lock(mu_);
        const std::string before = job.Status;
        change(job);
        if (job.Status != before) {
            job.statusChanged(before, std::chrono::steady_clock::now());
            queueChangedLocked();
        }
    }
    // Reads job fields with the engine lock held.
    template <class F>
    auto withLock(F&& f) {
        std::lock_guard lock(mu_);
        return f();
    }

    // Set once the server refused a write at an offset and the same file
    // then went through written in order over one handle: from then on every
    // file goes that way (one server per program, so it holds for its run).
    std::atomic<bool> writesInOrderOnly{false};
    // The digest states at the written prefix of files left part-way, so
    // that a retry in this run does not read the prefix again.
    PrefixDigests prefixDigests;

    // Up to n SFTP clients from live pool connections, dialling more as
    // needed; `ready`, when given, gets each newly dialled one at once.
    Result<std::vector<std::shared_ptr<connection::SftpClient>>> conns(
        int n, const std::function<void(std::shared_ptr<connection::SftpClient>)>& ready = {});
    // Close every pooled connection and empty the pool.
    void closePool();
    void markPoolDead();
    // host:port, with an IPv6 literal in brackets.
    std::string addr() const;
    // user@addr:remotePath, the key of a remote file in the journal.
    std::string journalKey(const std::string& remotePath);
    std::string journalKey(const std::string& user, const std::string& remotePath) const;
    // Accepts or rejects the server's host key (pinned, or remembered at the
    // first contact) for addr().
    Status hostKeyCallback(const std::string& fingerprint);

    // Starts a background task that ends with the engine (report polls).
    void spawn(std::function<void(std::stop_token)> task);

    // Starts `poll` for a job that has just become "verifying", unless a
    // poll already follows it. The poll is remembered: a sign-in restarts it
    // for every job still verifying whose poll ended at a sign-out.
    void startReportPoll(const std::shared_ptr<Job>& job, ReportPoll poll);
    struct ReportTarget {
        std::string manifestSHA;
        std::string remoteDir;
        std::string user;  // signed in at the check
    };
    // What a job's poll looks for next, or nothing when the poll ends (the
    // job was removed or left "verifying", or nobody is signed in); the job
    // is then marked as without a poll in the same locked step, so that a
    // sign-in racing with the end starts exactly one new poll.
    std::optional<ReportTarget> reportTarget(Job& job);

    connection::Pool& pool() { return *pool_; }

    // ------------------------------------------------------------ kept queue

    // Lists the jobs kept by the last run (queue/store.hpp) before any other,
    // makes `poll` the poll that a sign-in starts for kept verifying jobs,
    // and from then on has the store save the queue after every change. The
    // store lives as long as the engine.
    void restoreQueue(QueueStore& store, ReportPoll poll);
    // Tells the store that the queue changed (a job listed, hidden, or given
    // another status, note or report); with the lock held. setJob calls it
    // when the status changes; who changes a job otherwise calls it.
    void queueChangedLocked();

private:
    // Applies the limit of the settings file to the connections; one that
    // does not pass the check (edited by hand) is dropped with a log line.
    void applyStoredLimit();
    std::shared_ptr<Job> findLocked(std::int64_t id);
    // The refusal when an active job other than `self` has the name.
    std::optional<Error> nameTakenLocked(const Job& self, const std::string& name) const;
    // Gives a scanned job its name, kind, files and total and queues it.
    void queueScannedLocked(Job& job, ScanResult&& scan);
    // The jobs a sign-in hands to new polls, each marked as polled.
    std::vector<std::shared_ptr<Job>> pollsToRestartLocked();
    std::shared_ptr<Job> nextQueued();
    void worker();

    mutable std::mutex mu_;
    // Wakes the speed measurement when a job's state changes (under mu_).
    std::condition_variable_any speedCv_;
    // Sign-in state.
    std::string user_;
    std::string pass_;
    bool loggedIn_ = false;
    std::shared_ptr<const json::Value> account_;
    // The queue.
    std::vector<std::shared_ptr<Job>> jobs_;
    std::int64_t nextID_ = 0;
    bool working_ = false;

    QueueStore* store_ = nullptr;  // the kept queue, when restored; guarded by mu_
    int uploadTicks_ = 0;          // speed ticks that saw a job uploading; guarded by mu_

    std::unique_ptr<connection::Pool> pool_;
    JobRunner runner_;
    ReportPoll poller_;  // the last poll started; guarded by mu_

    std::mutex threadsMu_;
    std::jthread worker_;
    std::stop_source lifetime_;
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Task> tasks_;
};

}  // namespace marlivo
