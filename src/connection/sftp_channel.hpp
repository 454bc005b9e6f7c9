// The SFTP session of one connection and its reply pump. Private to this
// folder: the client operations (sftp.cpp) build requests and read replies
// through it.
//
// The session runs over one or more SSH channels of the same connection,
// each with an SFTP server of its own behind it and a flow-control window of
// its own: a server gives every channel its window (2 MiB at OpenSSH), so
// several channels carry several windows per round trip over one TCP
// connection. A request goes out on the channel its slot names and its reply
// comes back on the same channel; ids are unique across the channels, so
// one table matches every reply to its request.
//
// Replies are handed to the waiting caller by whichever thread happened to
// read them (see ssh.hpp: channel data reaches onData from inside any libssh
// call). Callers that wait for replies take turns as the "leader": one of
// them polls the socket and lets libssh process input for all the channels,
// the others sleep on the condition variable until their replies are filed
// or the leader's turn ends.
//
// Locks: the session lock (inside SshSession) is taken before `mu_` (onData
// runs under the session lock and takes `mu_`); code holding `mu_` never
// enters libssh.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "connection/ssh.hpp"

namespace marlivo::connection {

// Requests in flight per read or write call and SFTP channel.
constexpr int depth = 64;
// SFTP channels one session may run over.
constexpr std::size_t maxChannels = 4;
// Request slots of one remote file: a full window on every channel.
constexpr int batchSlots = depth * static_cast<int>(maxChannels);

struct Batch;

// One request waiting for its reply. Its fields are written by the thread
// that reads the reply, under Channel::mu_; the owner reads them once `done`.
struct Slot {
    std::uint32_t id = 0;
    bool pending = false;  // filed in the table
    bool done = false;
    std::uint8_t type = 0;  // reply type
    std::uint32_t status = 0;
    std::string text;           // STATUS message (errors only), HANDLE bytes or EXTENDED_REPLY data
    std::int64_t size = -1;     // ATTRS: size when given
    std::uint32_t perms = 0;    // ATTRS: permissions when given
    bool hasPerms = false;
    std::uint8_t* dest = nullptr;  // DATA is copied here, at most `cap` bytes
    std::size_t cap = 0;
    std::size_t got = 0;
    Batch* batch = nullptr;   // the call it belongs to, if any
    std::uint16_t index = 0;  // its place in the batch
    std::uint8_t sub = 0;     // the SSH channel its request goes out on
    std::size_t part = 0;     // the owner's bookkeeping
    bool timed = false;       // a write whose reply time feeds the write window
    std::size_t wrote = 0;    // a write's data bytes
    std::chrono::steady_clock::time_point postedAt;

    void reset() {
        pending = done = timed = false;
        type = 0;
        status = 0;
        text.clear();
        size = -1;
        perms = 0;
        hasPerms = false;
        dest = nullptr;
        cap = got = wrote = 0;
    }
};

// The requests in flight of one read or write call, and the buffer its
// requests are built in; allocated once per remote file.
struct Batch {
    Batch();
    std::array<Slot, batchSlots> slots;
    std::array<std::uint16_t, batchSlots> doneList{};  // completed slots, under Channel::mu_
    int doneCount = 0;
    std::vector<std::uint8_t> packet;

    // Streamed writes (owner's thread only): the free slots, the requests in
    // flight on each channel, and for every posted write how many of its
    // requests still wait for a reply.
    std::array<std::uint16_t, batchSlots> freeList{};
    int nfree = batchSlots;
    std::array<int, maxChannels> inflightOn{};
    int inflight = 0;
    struct Posted {
        std::uint64_t ticket;
        std::size_t remaining;
        std::optional<Error> failure;
    };
    std::deque<Posted> posted;
    std::uint64_t nextTicket = 1;

    void clearInflight();
};

// One request of several sent together (Channel::callEach).
struct Request {
    std::vector<std::uint8_t> packet;
    Slot slot;
};

class Channel {
public:
    explicit Channel(std::shared_ptr<SshSession> ssh);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Starts the subsystem on up to `channels` SSH channels at once and
    // agrees on version 3 on each. A server that allows fewer channels per
    // connection gets fewer; one is the least.
    // With `readFirst`, that file is opened for reading right behind the
    // first channel's INIT; takeEarlyOpen hands the reply over.
    Status open(std::size_t channels, const std::string& readFirst = {});
    // The reply to the early open of `path` (waited for), or nullopt when
    // none was sent for it or it was taken already.
    std::optional<Result<Slot>> takeEarlyOpen(const std::string& path);
    // How many SSH channels the session runs over.
    std::size_t width() const { return subs_.size(); }
    // Whether the server offered OpenSSH's free-space request
    // ("statvfs@openssh.com", version 2) on the first channel.
    bool offersStatvfs() const { return !subs_.empty() && subs_[0]->statvfs; }

    // Files the slot, writes its id into the request and sends it on the
    // slot's channel.
    Status post(std::uint8_t* packet, std::size_t n, Slot& s);
    // One request and its reply, on the given channel.
    Status call(std::vector<std::uint8_t>& packet, Slot& s, std::size_t sub = 0);
    // Several requests sent at once (each on its slot's channel), then every
    // reply; an error only when the session failed.
    Status callEach(std::span<Request> reqs);
    // Waits for completed requests of the batch and copies their indices out.
    Result<int> waitDone(Batch& b, std::uint16_t* out);

    // How many write requests one call may keep in flight on one channel now.
    int writeWindow() const { return writeWindow_.load(std::memory_order_relaxed); }
    // Whether writes should spread over all the channels: only over a long
    // link, where one channel's window per round trip is what limits a
    // writer. On a near server the further channels would only add server
    // processes and CPU.
    bool spreadWrites() const { return far_.load(std::memory_order_relaxed); }
    // How long write requests have been waiting without any of them being
    // answered: zero while none waits, else the time since the last write
    // reply, or since the first of the waiting ones was posted. Whether
    // still being sent (the server's window shut) or sent and unanswered,
    // the server is taking no writes.
    std::chrono::steady_clock::duration writesWaitingFor();

    // Ends the session for every caller with this error.
    void end(const Error& why);
    // Fires once the session has ended (a writer waiting for the upload
    // limit stops waiting).
    std::stop_token endedToken() const { return endedSource_.get_token(); }

private:
    // The receiving end of one SSH channel.
    struct Sub final : ChannelSink {
        Channel* owner = nullptr;
        std::vector<std::uint8_t> rx;  // a reply cut between two reads (under the session lock)
        bool versionSeen = false;
        std::uint32_t version = 0;
        bool statvfs = false;  // "statvfs@openssh.com" among the VERSION's extensions
        // Held while one request goes out, piece by piece when the window
        // is smaller than the request, so that requests of different
        // threads never interleave on the channel. Taken before the
        // session lock and mu_, never while holding either.
        std::mutex sending;
        void onData(const std::uint8_t* p, std::size_t n) override { owner->onData(*this, p, n); }
        void onEnd() override { owner->onEnd(); }
    };

    void onData(Sub& sub, const std::uint8_t* p, std::size_t n);
    void onEnd();
    // Sends one request, as much at a time as the channel window takes;
    // while it is shut, helps read.
    Status send(std::size_t sub, const std::uint8_t* p, std::size_t n);
    // Waits until `ready` holds (checked under mu_), taking turns at reading.
    template <class Pred>
    Status await(std::unique_lock<std::mutex>& lk, Pred&& ready);
    void forget(Slot& s);
    void forgetLocked(Slot& s);
    bool framed(Sub& sub, std::uint32_t len);
    bool dispatch(Sub& sub, const std::uint8_t* body, std::size_t len);
    void noteWriteReply(std::chrono::steady_clock::duration took);

    std::shared_ptr<SshSession> ssh_;
    std::vector<std::unique_ptr<Sub>> subs_;  // fixed once open() returns

    std::mutex mu_;
    std::condition_variable cv_;
    bool leader_ = false;
    std::thread::id leaderThread_;
    std::uint64_t rounds_ = 0;
    std::optional<Error> ended_;
    static constexpr std::uint32_t tableSize = 1024;  // replies in flight per connection
    std::array<Slot*, tableSize> table_{};
    std::uint32_t nextId_ = 1;
    std::uint32_t outstanding_ = 0;
    std::uint32_t writesWaiting_ = 0;  // filed write requests (Slot::timed) not yet answered
    std::chrono::steady_clock::time_point writeProgress_;  // the last write reply, or when writes began waiting
    std::chrono::steady_clock::duration fastestWrite_ = std::chrono::steady_clock::duration::max();
    std::atomic<int> writeWindow_;
    std::atomic<bool> far_{false};
    std::stop_source endedSource_;
    std::unique_ptr<Slot> early_;  // the open sent behind the INIT, under mu_
    std::string earlyPath_;
};

}  // namespace marlivo::connection
