// The upload pipeline: carries one queued job from the worker to the end of
// its upload phase (retrying network failures on a fixed schedule), sends
// every file in chunks over several connections while hashing it, keeps the
// resume journal, writes the delivery manifest, and then follows the server's
// verification report in a task of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "connection/sftp.hpp"
#include "pipeline/grow.hpp"
#include "queue/engine.hpp"


namespace marlivo::pipeline {

using ClientList = std::vector<std::shared_ptr<connection::SftpClient>>;

// The connections of one run. The first is there from the start; the others
// are handed over one by one as each is signed in, and whoever needs one of
// those waits for it alone, so that a long link or a hanging dial does not
// keep the run waiting for the slowest sign-in. Copies share the same
// dialling.
class Clients {
public:
    // Called by the dialling for each further connection once it is ready.
    using Ready = std::function<void(std::shared_ptr<connection::SftpClient>)>;
    // Dials the further connections, calling `ready` for each one as it is
    // signed in; returns every connection the run may use (the first
    // included), or why the dialling failed as a whole.
    using Grow = std::function<Result<ClientList>(const Ready& ready)>;

    // Dials further connections while the run goes on, up to n in all (the
    // first included), calling `ready` for each new one; returns every
    // connection there is then. Fewer than n, or an error, means the server
    // takes no more: that ends the growing, not the run.
    using Extend = std::function<Result<ClientList>(std::size_t n, const Ready& ready)>;

    Clients() = default;
    Clients(ClientList ready);  // NOLINT: a plain list converts
    Clients(std::initializer_list<std::shared_ptr<connection::SftpClient>> ready);
    // `first` now; up to `wanted` in all (first included) as `grow`, run in a
    // task of its own, hands them over. With `extend`, up to `most`
    // connections may carry a file later on (see use()).
    Clients(std::shared_ptr<connection::SftpClient> first, std::size_t wanted, Grow grow, std::size_t most = 0,
            Extend extend = {});

    // How many clients the run asked for; some may not come.
    std::size_t size() const { return wanted_; }
    // The most connections that may ever carry a file of the run: size(),
    // or more when the run may add connections.
    std::size_t most() const { return most_; }
    // How many connections carry the run's large files now (1 to most()).
    std::size_t inUse() const;
    // Waits until slot i is among those in use (true), or `st` fires (false).
    bool waitInUse(std::size_t i, std::stop_token st) const;
    // From now on n connections (1 to most()) carry the large files: those
    // missing are dialled in a task of their own; a writer beyond n stops
    // after its chunk in hand. A server that refuses more caps the number
    // at what it took (capped()).
    void use(std::size_t n) const;
    // Waits until no further connection is being dialled, or `st` fires.
    void waitDialled(std::stop_token st) const;
    // Whether the server refused a connection the run wanted to add.
    bool capped() const;
    // The first client, never waited for.
    connection::SftpClient& first() const { return *first_; }
    // Client i, once there; null when it will not come or when `st` fires
    // first, the error when the dialling failed as a whole (a refused
    // sign-in) before client i came.
    Result<std::shared_ptr<connection::SftpClient>> at(std::size_t i, std::stop_token st = {}) const;
    // Client i if it is there now, else null: never waits.
    std::shared_ptr<connection::SftpClient> present(std::size_t i) const;
    // Whether the dialling has ended.
    bool settled() const;
    // Why the dialling failed as a whole (a refused sign-in), once it has.
    std::optional<Error> failed() const;
    // Every client there is, once the dialling has ended.
    Result<ClientList> all() const;

private:
    // The clients handed over so far, in the order they came.
    struct Arrivals {
        std::mutex mu;
        std::condition_variable_any cv;
        ClientList list;
        bool settled = false;
        std::optional<Error> error;
        std::size_t inUse = 0;   // connections that carry the large files
        bool extending = false;  // further connections are being dialled
        bool capped = false;     // the server took no more
        void add(const std::shared_ptr<connection::SftpClient>& c);
        void settle(Result<ClientList> all);
    };
    // The dialling tasks started by use(): the last copy waits for their end.
    struct Extensions {
        std::mutex mu;
        std::vector<std::future<void>> tasks;
        Extend extend;
        ~Extensions();
    };
    std::shared_ptr<connection::SftpClient> first_;
    std::size_t wanted_ = 0;
    std::size_t most_ = 0;
    std::shared_ptr<Arrivals> arrivals_;
    std::shared_ptr<Extensions> extensions_;
    std::shared_future<void> growing_;  // the dialling task: the last copy waits for its end
};
// Relative path -> the entry the remote folder's earlier manifest lists.
using PreviousManifest = std::map<std::string, FileEntry>;

// Timings of the pipeline. Tests shorten them; the defaults are the
// program's own.
struct Timing {
    std::vector<std::chrono::milliseconds> retryWaits{std::chrono::seconds(3),  std::chrono::seconds(10),
                                                      std::chrono::seconds(20), std::chrono::seconds(30),
                                                      std::chrono::seconds(60), std::chrono::seconds(60)};
    std::chrono::milliseconds pollPeriod{5000};
    std::chrono::milliseconds notStartedAfter{180000};
    // Once the waits above are spent on network failures, how often the
    // server is tried again while the queue waits for it.
    std::chrono::milliseconds serverWaitPeriod{60000};
    // How the connections follow the link: the time a new set of connections
    // gets to settle, and the window over which the rate is measured.
    std::chrono::milliseconds growSettle{2000};
    std::chrono::milliseconds growWindow{3000};
};

// The program's own timings: the defaults, or shorter ones for the
// end-to-end tests of the real executable, from MARLIVO_TEST_RETRY_WAITS_MS
// (waits in milliseconds, comma-separated) and MARLIVO_TEST_SERVER_WAIT_MS.
Timing programTiming();

// The job runner the engine's worker calls for each queued job.
Engine::JobRunner runner(Timing timing = {});

// Runs the job until it is "verifying", "failed", "cancelled" or "paused".
// When its retries are spent on network failures the job waits for the
// server ("waiting"), trying it every serverWaitPeriod, and runs again once
// it answers; the queue behind it waits meanwhile.
void runWithRetry(Engine& e, const std::shared_ptr<Job>& job, const Timing& timing);

// One attempt: checks the local files, creates the remote folder, uploads
// every file, writes the manifest and starts the report poll.
Status runJob(Engine& e, std::stop_token token, const std::shared_ptr<Job>& job, const Timing& timing);

// The "files" of the manifest already in the folder; empty on any problem.
PreviousManifest readRemoteManifest(connection::SftpClient& client, const std::string& folder);

// Writes one whole remote file (created or truncated).
Status writeRemote(connection::SftpClient& client, const std::string& path, std::string_view bytes);
// The same into a file already opened so (write, create, truncate): the
// write and the close go out together, one round trip.
Status writeRemote(connection::RemoteFile& file, std::string_view bytes);

// The remote folders a run has already created, so that the files of one
// sub-folder ask the server to create it only once.
class KnownFolders {
public:
    bool contains(const std::string& path);
    void add(const std::string& path);

private:
    std::mutex mu_;
    std::set<std::string> folders_;
};

// The data buffers of one run, shared by every file it reads: at most
// `count` buffers of `size` bytes (2 x connections in use x chunk) are held
// at once,
// however many files go at a time and whatever their sizes. Allocated when
// first needed, reused, and freed with the run.
class ChunkBuffers {
public:
    ChunkBuffers(std::size_t count, std::size_t size);
    ~ChunkBuffers();
    ChunkBuffers(const ChunkBuffers&) = delete;
    ChunkBuffers& operator=(const ChunkBuffers&) = delete;

    std::size_t count() {
        std::lock_guard lock(mu_);
        return count_;
    }
    std::size_t size() const { return size_; }
    // The budget follows the connections in use (2 x connections): a
    // smaller one takes effect as buffers held above it are given back.
    void setCount(std::size_t count);

    // Buffers held by one file; given back when the lease ends.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& o) noexcept;
        Lease& operator=(Lease&& o) noexcept;
        ~Lease();
        const std::vector<unsigned char*>& buffers() const { return bufs_; }
        bool empty() const { return bufs_.empty(); }
        // Whether b is one of this lease's buffers.
        bool holds(const unsigned char* b) const;
        // Gives buffer b back to the budget before the lease ends.
        void giveBack(unsigned char* b);

    private:
        friend class ChunkBuffers;
        void release();
        ChunkBuffers* owner_ = nullptr;
        std::vector<unsigned char*> bufs_;
    };

    // n buffers (1 to count), all at once so that two files never each hold
    // part of what they need; waits until they are free. Fails when `st`
    // fires first (cancelled) or memory runs out.
    Result<Lease> take(std::size_t n, std::stop_token st);
    // n buffers if the budget has them now, else an empty lease; never waits.
    Result<Lease> tryTake(std::size_t n);
    // The most buffers that were ever held at once, for the tests.
    std::size_t peakHeld();

private:
    void give(std::vector<unsigned char*>& bufs);
    std::size_t availableLocked() const { return count_ > held_ ? count_ - held_ : 0; }
    Result<Lease> takeLocked(std::size_t n);

    std::size_t count_;
    std::size_t size_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::vector<unsigned char*> all_;   // every buffer allocated so far
    std::vector<unsigned char*> free_;  // those not held
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
};

// The handles of the next large file, opened on the connections there are
// while the file before it is still being sent, so that the next transfer
// finds them open instead of waiting a round trip for them. They are opened
// as a transfer of a large file opens its own (write and create, neither
// truncating nor writing), so they change nothing on the server.
class OpenAhead {
public:
    OpenAhead() = default;
    ~OpenAhead();
    OpenAhead(const OpenAhead&) = delete;
    OpenAhead& operator=(const OpenAhead&) = delete;

    struct Opened {
        std::shared_ptr<connection::SftpClient> on;
        std::unique_ptr<connection::RemoteFile> file;
    };
    // Opens the path on every client of `clients` that is there now, in the
    // background. The handles of the file before stay for it until it takes
    // them; older ones are closed.
    void start(const Clients& clients, const std::string& remotePath);
    // The handles opened for the path (once their opening has ended), or
    // none; those opened for files before it are closed.
    std::vector<Opened> take(const std::string& remotePath);
    // Closes handles that were not needed, each connection's at the same
    // time (a close costs a round trip).
    static void closeAll(std::vector<Opened>& handles);

private:
    struct Entry {
        std::string path;
        std::vector<Opened> opened;
        std::jthread opening;
    };
    static void drop(Entry& entry);  // waits for its opening, closes its handles
    std::mutex mu_;                  // the small files' transfers ask from their own threads
    std::vector<std::unique_ptr<Entry>> entries_;  // oldest first
};

// How many connections carry the large files of one run (grow.hpp): the
// controller's memory, kept from one file to the next.
struct RunGrowth {
    std::mutex mu;  // guards `state`
    Growth state;
    std::chrono::milliseconds settle{2000};
    std::chrono::milliseconds window{3000};
};

// Called by a file's transfer once only its closes and size check are left
// (see transfer).
using LastWrites = std::function<void(FileEntry&)>;

// What the files of one run share.
struct RunShared {
    RunShared(std::size_t bufferCount, std::size_t bufferSize) : buffers(bufferCount, bufferSize) {}
    KnownFolders folders;
    ChunkBuffers buffers;
    OpenAhead ahead;
    RunGrowth growth;
    LastWrites lastWrites;
};

// The connections a large file's writers still write on, so that the file
// after it starts its own writes on the others first: a writer of the next
// file waits until the file before has no write left on its connection.
class Writing {
public:
    void add(const connection::SftpClient* c);
    void done(const connection::SftpClient* c);
    // Waits until no writer of the file writes on `c`, or `st` fires.
    void waitDone(const connection::SftpClient* c, std::stop_token st);

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::map<const connection::SftpClient*, int> writers_;
};

// A stop callback that passes a stop on to another stop source:
// std::stop_callback<StopAlso> c(token, StopAlso{&source}).
struct StopAlso {
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
};

// What a large file's transfer shares with the file loop, so that the next
// file may begin while this one's last chunks are still being written.
struct Handoff {
    // Called (from the reader, perhaps more than once) once every chunk of
    // the file, unchanged, is in a writer's hands.
    std::function<void()> handedOut;
    // Fires once the next large file has begun: writers with nothing left
    // then stop taking over the chunks of slower ones.
    std::stop_token nextStarted;
    std::shared_ptr<Writing> writing;  // this file's writers
    std::shared_ptr<Writing> before;   // those of the file before, while its tail drains
};

// A large file of the file loop sent in a task of its own: once its chunks
// are all in its writers' hands, the loop goes on with the next file while
// its last chunks are written, its handles closed and its size checked.
class InFlight {
public:
    // Sends the file in the task, with this file's stop token and what it
    // shares with the loop.
    using Send = std::function<Status(std::stop_token, const Handoff&)>;

    // Starts `send` for the job's file `index`. Until drain(), `stopWith`
    // (the run's stop) stops it too. `before` is the file draining when it
    // starts, if any: this one's writers begin on the connections that one
    // no longer writes on.
    InFlight(std::size_t index, std::stop_token stopWith, const InFlight* before, Send send);
    // Stops the file and waits for its task.
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    std::size_t index() const { return index_; }
    // Waits until every chunk is in its writers' hands (true), or until the
    // file is over first (false).
    bool waitHandedOut();
    // From now on it drains behind the next file: only its own failure or
    // `job` stop it.
    void drain(std::stop_token job);
    // The next large file has begun: its writers with nothing left stop
    // taking over the chunks of slower ones.
    void nextBegun() { nextStarted_.request_stop(); }
    // Waits for the file's end; what it came to.
    Status wait();

private:
    const std::size_t index_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool handed_ = false;    // guarded by mu_
    bool finished_ = false;  // guarded by mu_
    Status result_;
    std::stop_source own_;  // stops this file
    // What else stops it: while it is the file being handed out, the run's
    // stop (the job's, or the failure of the file draining before it); once
    // it drains, the job's alone.
    std::optional<std::stop_callback<StopAlso>> stopWith_;
    std::stop_source nextStarted_;
    Handoff handoff_;
    std::jthread task_;
};

// While one large file is sent: measures the rate the server acknowledges
// and sets the number of connections in use (Clients::use), the buffer
// budget with it, and the job's `Connections`; logs each change and why.
// Ends when `st` fires (the file is handed out) or fewer than `chunksLeft()`
// chunks remain for more connections.
void followLink(Engine& e, Job& job, const std::string& rel, const Clients& clients, RunGrowth& run,
                ChunkBuffers& buffers, std::stop_token st, const std::function<std::int64_t()>& chunksLeft);

// Skips, hashes, resumes or sends one file, by the server's size, the journal
// and the previous manifest. A file that changes while it is sent is sent
// again from 0, at most `maxResends` times.
Status uploadOne(Engine& e, std::stop_token token, const Clients& clients, Job& job, FileEntry& file,
                 const PreviousManifest& previous, const std::string& remoteFolder, RunShared* shared = nullptr,
                 const Handoff* handoff = nullptr);

inline constexpr int maxResends = 3;

// Uploads the job's files in order. Files larger than one chunk go one at a
// time over all the clients; a run of files that each fit in one chunk goes
// several at a time, each file over one client, because such a file costs a
// few round trips whatever its size. Once a large file's chunks are all
// handed out, the next file (large, or a run of small ones) begins on the
// connections that are idle while the last chunks of the one before are
// written, closed and checked: at most one file drains behind the one being
// handed out. All of them draw their buffers from one budget of 2 x
// connections chunks. Returns the first failure, the earlier file's first.
// `madeFolders` are sub-folders already made on the server.
// `lastWrites` goes to every file's transfer (see transfer).
Status uploadFiles(Engine& e, std::stop_token token, const Clients& clients, Job& job,
                   const PreviousManifest& previous, const std::string& remoteFolder,
                   const std::vector<std::string>& madeFolders = {}, const Timing& timing = {},
                   LastWrites lastWrites = {});

// How many small files share one connection at a time.
inline constexpr std::size_t smallFilesPerConnection = 4;

// The most connections that carry one file (the writers a file can have).
inline constexpr std::size_t maxConnectionsPerFile = 16;

// Reads the local file once to compute its SHA-256 (in one buffer of the
// run's, when given).
Status hashOnly(Engine& e, std::stop_token token, Job& job, FileEntry& file, const std::string& phase,
                ChunkBuffers* buffers = nullptr);

// Sends the file from `start` over up to clients.size() streams (one when
// `inOrder`: every write then lands at the end of what is written); returns
// its SHA-256. Its buffers come from `buffers`, or from its own when none
// are given. When the file's size or modification time is no longer the one
// in `file` once its last chunk is read, the transfer fails with a
// localError that is(errFileChanged), and the journal claims nothing of it.
// A transfer that fails so (or with connection::errServerFailure) takes back
// what it added to the job's `sent`: the file may be sent again. When the
// server refused one of its writes (connection::errServerFailure), the
// connection that wrote it is left in `refusedBy`, if given.
// `lastWrites`, when set, is called once nothing is left to send of the file
// but its closes and size check (every write answered, or a whole small
// file's last requests on their way), so that what comes after the file may
// be prepared meanwhile.
Result<std::string> transfer(Engine& e, std::stop_token token, const Clients& clients, Job& job,
                             FileEntry& file, std::int64_t start, const std::string& remotePath,
                             const std::string& journalKey, ChunkBuffers* buffers = nullptr, bool inOrder = false,
                             std::shared_ptr<connection::SftpClient>* refusedBy = nullptr,
                             std::vector<OpenAhead::Opened> ahead = {}, RunGrowth* growth = nullptr,
                             const LastWrites& lastWrites = {}, const Handoff* handoff = nullptr);

// A file of at most one chunk, sent from 0 over one handle of the first
// client: its OPEN, then its WRITE, CLOSE and size STAT together, two round
// trips. Fails as transfer does.
Result<std::string> sendWhole(Engine& e, std::stop_token token, const Clients& clients, Job& job, FileEntry& file,
                              const std::string& remotePath, const std::string& journalKey, ChunkBuffers* buffers,
                              std::atomic<std::int64_t>& counted, std::shared_ptr<connection::SftpClient>& refusedBy,
                              const LastWrites& lastWrites);

// The file changed while it was sent; recognised by identity.
extern const Error errFileChanged;

// Whether the local file is still the one the run holds: a regular file of
// file.Size bytes, last modified at file.ModTime. What was read of it is the
// file's only while this holds once the reading is over.
bool localUnchanged(const FileEntry& file);

// A write of the file that failed, on the way or turned down by the server.
Error writeInterrupted(const FileEntry& file, const Error& err);

// The file's size on the server once every byte is written (-1 when the
// server tells none): any other than the file's own fails the file, and the
// journal then claims none of it.
Status remoteSizeMatches(Engine& e, const FileEntry& file, const std::string& journalKey, std::int64_t remote);

// The server's disk was found full after it turned a request down;
// recognised by identity, and marked as a refusalError (final).
extern const Error errDiskFull;

// After a request the server turned down (connection::errServerFailure):
// when the server tells its free space and the file system holding `folder`
// has (nearly) none left, `err` wrapped with that reason and marked final;
// otherwise `err` unchanged, a failure to be retried.
Error whenDiskFull(connection::SftpClient& client, const std::string& folder, const Error& err);

// Free space below this counts as a full disk once a write has failed:
// parallel writers leave a few requests' worth unwritten.
inline constexpr std::int64_t diskFullBelow = 1048576;

// Roughly what the run still has to send: every file's size, less the
// prefix a trusted journal entry says is on the server, and nothing for a
// file the earlier manifest lists with its size (it is compared, not sent).
// A forced file counts whole. Reads no file and asks the server nothing.
std::int64_t bytesToSend(Engine& e, const Job& job, const PreviousManifest& previous, const std::string& folder);

// Follows the verification report of a verifying job until it is final.
void pollReport(Engine& e, const std::shared_ptr<Job>& job, const Timing& timing, std::stop_token lifetime);

// The end of the contiguous written prefix of a file whose chunks complete
// in any order.
class Tracker {
public:
    explicit Tracker(std::int64_t start) : next_(start) {}
    // Records the chunk at off of length n; returns the new end of the prefix.
    std::int64_t ack(std::int64_t off, std::int64_t n);
    std::int64_t value();

private:
    std::mutex mu_;
    std::int64_t next_;
    std::map<std::int64_t, std::int64_t> done_;
};

// The manifest's bytes for the job's files, as they are written to the server.
// Two files with one relative path fail it (a localError naming both).
struct ManifestText {
    std::string bytes;
    std::string uploadID;
};
Result<ManifestText> buildManifest(const Job& job, std::chrono::system_clock::time_point now);

}  // namespace marlivo::pipeline
