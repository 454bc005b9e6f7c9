// The SFTP client, protocol version 3, over the "sftp" subsystem channel of
// one SSH connection.
//
// Requests carry ids; a reply is matched to its request by id through a
// table, and handed to the waiting caller by whichever thread happened to
// read it (see ssh.hpp: channel data reaches onData from inside any libssh
// call). Callers that wait for replies take turns as the "leader": one of
// them polls the socket and lets libssh process input, the others sleep on
// the condition variable until their replies are filed or the leader's turn
// ends. A read or write call keeps up to 64 requests in flight.
//
// Locks: the session lock (inside SshSession) is taken before `mu_` (onData
// runs under the session lock and takes `mu_`); code holding `mu_` never
// enters libssh.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "connection/sftp.hpp"
#include "connection/ssh.hpp"

namespace marlivo::connection {

const Error errServerFailure{"il server ha rifiutato la richiesta"};

namespace {

// Packet types, status codes and flags of SFTP version 3.
enum : std::uint8_t {
    fxpInit = 1,
    fxpVersion = 2,
    fxpOpen = 3,
    fxpClose = 4,
    fxpRead = 5,
    fxpWrite = 6,
    fxpMkdir = 14,
    fxpStat = 17,
    fxpStatus = 101,
    fxpHandle = 102,
    fxpData = 103,
    fxpName = 104,
    fxpAttrs = 105,
};
enum : std::uint32_t {
    fxOk = 0,
    fxEof = 1,
    fxNoSuchFile = 2,
    fxPermissionDenied = 3,
    fxFailure = 4,
    fxBadMessage = 5,
    fxNoConnection = 6,
    fxConnectionLost = 7,
    fxOpUnsupported = 8,
};
enum : std::uint32_t {
    fxfRead = 0x01,
    fxfWrite = 0x02,
    fxfCreat = 0x08,
    fxfTrunc = 0x10,
};
enum : std::uint32_t {
    attrSize = 0x01,
    attrUidGid = 0x02,
    attrPermissions = 0x04,
    attrAcModTime = 0x08,
    attrExtended = 0x80000000u,
};

// File data per WRITE request: as much as lets the whole request travel in
// one SSH packet. Servers announce 32 KiB packets for session channels
// (OpenSSH, asyncssh) and libssh keeps 10 bytes of each for its own header;
// a request one byte longer costs a second, tiny packet, which measured
// clearly slower and dearer in CPU. Larger requests (OpenSSH takes up to
// 261,120 bytes) do not move more per round trip: the channel window (2 MiB
// at OpenSSH) is the limit.
constexpr std::size_t sshPacketData = 32768 - 10;
// The WRITE header around the data: length, type, id, handle length and
// handle, offset, data length.
constexpr std::size_t writeHeader(std::size_t handleSize) { return 4 + 1 + 4 + 4 + handleSize + 8 + 4; }
constexpr std::size_t minWriteChunk = 4096;
// File data asked for per READ request.
constexpr std::size_t readChunk = 32768;
// Requests in flight per read or write call.
constexpr int depth = 64;
// Write requests in flight per call on a connection that has not yet shown
// how much it takes (see Channel::noteWriteReply).
constexpr int firstWriteWindow = 8;
// Queueing the write window may add on top of the fastest reply seen before
// it stops growing: half that reply time plus this much.
constexpr std::chrono::microseconds writeQueueSlack{1000};
// A server whose fastest write reply took less than this is near (the same
// machine or network): only there does the write window shrink again.
constexpr std::chrono::milliseconds nearServerReply{5};
// Largest reply accepted: a DATA reply of one read request and then some.
constexpr std::uint32_t maxReply = 1024 * 1024;
// Replies in flight per connection: every caller's requests together.
constexpr std::uint32_t tableSize = 1024;
// How long a leader waits for input before it looks around again.
constexpr std::chrono::milliseconds pumpSlice{500};

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The one place where SFTP status codes become our errors.
Error statusError(std::uint32_t code, std::string_view serverText) {
    std::string_view text;
    switch (code) {
    case fxEof:
        text = "fine del file";
        break;
    case fxNoSuchFile:
        text = "file o cartella inesistente";
        break;
    case fxPermissionDenied:
        text = "permesso negato";
        break;
    case fxFailure:
        text = "operazione non riuscita sul server";
        break;
    case fxBadMessage:
        text = "richiesta non valida per il server";
        break;
    case fxNoConnection:
    case fxConnectionLost:
        text = "connessione SFTP persa";
        break;
    case fxOpUnsupported:
        text = "operazione non supportata dal server";
        break;
    default:
        return serverText.empty() ? Error::format("errore SFTP {}", code)
                                  : Error::format("errore SFTP {} ({})", code, serverText);
    }
    // The server's own words only where ours say little.
    if (code == fxFailure && !serverText.empty())
        return Error::wrap(errServerFailure, "{} ({})", text, serverText);
    if (code == fxFailure || code == fxOpUnsupported) return Error::wrap(errServerFailure, "{}", text);
    return Error(std::string(text));
}

Error protocolError() { return Error("risposta SFTP non valida dal server"); }

// Builds one request: length, type, id (filled in when the request is filed)
// and the fields.
class Packet {
public:
    explicit Packet(std::uint8_t type) {
        b_.reserve(128);
        b_.resize(9);
        b_[4] = type;
    }
    Packet& u32(std::uint32_t v) {
        std::size_t at = b_.size();
        b_.resize(at + 4);
        put32(b_.data() + at, v);
        return *this;
    }
    Packet& str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        b_.insert(b_.end(), s.begin(), s.end());
        return *this;
    }
    std::vector<std::uint8_t>& done() {
        put32(b_.data(), static_cast<std::uint32_t>(b_.size() - 4));
        return b_;
    }

private:
    std::vector<std::uint8_t> b_;
};

// Bounds-checked reading of a reply.
struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    bool ok = true;
    std::uint32_t u32() {
        if (n < 4) return ok = false, 0;
        std::uint32_t v = get32(p);
        p += 4;
        n -= 4;
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string_view str() {
        std::uint32_t len = u32();
        if (!ok || len > n) return ok = false, std::string_view();
        std::string_view s(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

}  // namespace

// One request waiting for its reply. Its fields are written by the thread
// that reads the reply, under Channel::mu_; the owner reads them once `done`.
struct Slot {
    std::uint32_t id = 0;
    bool pending = false;  // filed in the table
    bool done = false;
    std::uint8_t type = 0;  // reply type
    std::uint32_t status = 0;
    std::string text;           // STATUS message (errors only) or HANDLE bytes
    std::int64_t size = -1;     // ATTRS: size when given
    std::uint32_t perms = 0;    // ATTRS: permissions when given
    bool hasPerms = false;
    std::uint8_t* dest = nullptr;  // DATA is copied here, at most `cap` bytes
    std::size_t cap = 0;
    std::size_t got = 0;
    Batch* batch = nullptr;  // the call it belongs to, if any
    std::uint8_t index = 0;  // its place in the batch
    std::size_t part = 0;    // the owner's bookkeeping
    bool timed = false;      // a write whose reply time feeds the write window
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
        cap = got = 0;
    }
};

// The requests in flight of one read or write call, and the buffer its
// requests are built in; allocated once per remote file.
struct Batch {
    std::array<Slot, depth> slots;
    std::array<std::uint8_t, depth> doneList{};  // completed slots, under Channel::mu_
    int doneCount = 0;
    std::vector<std::uint8_t> packet;

    // Streamed writes (owner's thread only): the free slots, and for every
    // posted write how many of its requests still wait for a reply.
    std::array<std::uint8_t, depth> freeList{};
    int nfree = depth;
    int inflight = 0;
    struct Posted {
        std::uint64_t ticket;
        std::size_t remaining;
        std::optional<Error> failure;
    };
    std::deque<Posted> posted;
    std::uint64_t nextTicket = 1;
};

class Channel final : public ChannelSink {
public:
    explicit Channel(std::shared_ptr<SshSession> ssh) : ssh_(std::move(ssh)) { rx_.reserve(64 * 1024); }
    ~Channel() override { ssh_->detachSink(); }

    // Starts the subsystem and agrees on version 3.
    Status open() {
        if (auto st = ssh_->openSubsystem("sftp", this); !st) return st;
        std::uint8_t init[9] = {0, 0, 0, 5, fxpInit, 0, 0, 0, 3};
        if (auto st = send(init, sizeof init); !st) return st;
        std::unique_lock lk(mu_);
        if (auto st = await(lk, [&] { return versionSeen_; }); !st) return st;
        if (version_ < 3) return fail(Error::format("versione SFTP {} non supportata", version_));
        return {};
    }

    // Files the slot, writes its id into the request and sends it.
    Status post(std::uint8_t* packet, std::size_t n, Slot& s) {
        {
            std::unique_lock lk(mu_);
            if (auto st = await(lk, [&] { return outstanding_ < tableSize; }); !st) return st;
            while (table_[nextId_ % tableSize]) ++nextId_;
            s.id = nextId_++;
            s.pending = true;
            s.done = false;
            if (s.timed) s.postedAt = std::chrono::steady_clock::now();
            table_[s.id % tableSize] = &s;
            ++outstanding_;
        }
        put32(packet + 5, s.id);
        if (auto st = send(packet, n); !st) {
            forget(s);
            return st;
        }
        return {};
    }

    // One request and its reply.
    Status call(std::vector<std::uint8_t>& packet, Slot& s) {
        s.reset();
        if (auto st = post(packet.data(), packet.size(), s); !st) return st;
        std::unique_lock lk(mu_);
        auto st = await(lk, [&] { return s.done; });
        if (!st) forgetLocked(s);
        return st;
    }

    // Waits for completed requests of the batch and copies their indices out.
    Result<int> waitDone(Batch& b, std::uint8_t* out) {
        std::unique_lock lk(mu_);
        if (auto st = await(lk, [&] { return b.doneCount > 0; }); !st) {
            for (auto& s : b.slots) forgetLocked(s);
            return fail(st.error());
        }
        int n = b.doneCount;
        std::copy_n(b.doneList.begin(), n, out);
        b.doneCount = 0;
        return n;
    }

    // How many write requests one call may keep in flight now.
    int writeWindow() const { return writeWindow_.load(std::memory_order_relaxed); }

    // Ends the session for every caller with this error.
    void end(const Error& why) {
        {
            std::lock_guard lk(mu_);
            if (!ended_) ended_ = why;
            cv_.notify_all();
        }
        ssh_->wakePump();
    }

    // ChannelSink: runs under the session lock.
    void onData(const std::uint8_t* p, std::size_t n) override {
        std::lock_guard lk(mu_);
        bool filed = false;
        // First complete a packet left over from earlier data.
        while (!rx_.empty() && n > 0) {
            if (rx_.size() < 4) {
                std::size_t take = std::min(4 - rx_.size(), n);
                rx_.insert(rx_.end(), p, p + take);
                p += take;
                n -= take;
                if (rx_.size() < 4) break;
                if (!framed(get32(rx_.data()))) return;
            }
            std::size_t want = 4 + std::size_t(get32(rx_.data()));
            std::size_t take = std::min(want - rx_.size(), n);
            rx_.insert(rx_.end(), p, p + take);
            p += take;
            n -= take;
            if (rx_.size() == want) {
                filed |= dispatch(rx_.data() + 4, want - 4);
                rx_.clear();
            }
        }
        // Then every whole packet straight from libssh's buffer.
        while (n >= 4) {
            std::uint32_t len = get32(p);
            if (!framed(len)) return;
            if (n - 4 < len) break;
            filed |= dispatch(p + 4, len);
            p += 4 + len;
            n -= 4 + len;
        }
        if (n > 0) rx_.insert(rx_.end(), p, p + n);
        if (filed) {
            cv_.notify_all();
            // A leader polling the socket would not see this data any more.
            if (leader_ && leaderThread_ != std::this_thread::get_id()) ssh_->wakePump();
        }
    }

    void onEnd() override {
        std::lock_guard lk(mu_);
        if (!ended_) ended_ = Error("il server ha chiuso la sessione SFTP");
        cv_.notify_all();
    }

private:
    // Sends one request; while the channel window is full, helps read.
    Status send(const std::uint8_t* p, std::size_t n) {
        for (;;) {
            auto r = ssh_->trySend(p, n);
            if (!r) {
                end(r.error());
                return fail(r.error());
            }
            if (*r == SendOutcome::sent) return {};
            std::unique_lock lk(mu_);
            auto round = rounds_;
            if (auto st = await(lk, [&] { return rounds_ != round; }); !st) return st;
        }
    }

    // Waits until `ready` holds (checked under mu_), taking turns at reading.
    template <class Pred>
    Status await(std::unique_lock<std::mutex>& lk, Pred&& ready) {
        while (!ready()) {
            if (ended_) return fail(*ended_);
            if (leader_) {
                cv_.wait(lk);
                continue;
            }
            leader_ = true;
            leaderThread_ = std::this_thread::get_id();
            lk.unlock();
            auto st = ssh_->pump(pumpSlice);
            lk.lock();
            leader_ = false;
            ++rounds_;
            if (!st && !ended_) ended_ = st.error();
            cv_.notify_all();
        }
        return {};
    }

    void forget(Slot& s) {
        std::lock_guard lk(mu_);
        forgetLocked(s);
    }
    void forgetLocked(Slot& s) {
        if (!s.pending) return;
        s.pending = false;
        if (table_[s.id % tableSize] == &s) {
            table_[s.id % tableSize] = nullptr;
            --outstanding_;
        }
    }

    // A length that a reply may have; anything else ends the session.
    bool framed(std::uint32_t len) {
        if (len >= 1 && len <= maxReply) return true;
        rx_.clear();
        if (!ended_) ended_ = protocolError();
        cv_.notify_all();
        ssh_->brokenWhileLocked(protocolError());  // onData runs under the session lock
        return false;
    }

    // Files one reply with its request; true when a request was completed.
    bool dispatch(const std::uint8_t* body, std::size_t len) {
        std::uint8_t type = body[0];
        Reader r{body + 1, len - 1};
        if (type == fxpVersion) {
            version_ = r.u32();
            versionSeen_ = true;  // extensions are not used
            return true;
        }
        std::uint32_t id = r.u32();
        if (!r.ok) return false;
        Slot* s = table_[id % tableSize];
        if (!s || s->id != id || !s->pending) return false;  // a request nobody waits for any more
        s->type = type;
        switch (type) {
        case fxpStatus:
            s->status = r.u32();
            if (r.ok && s->status != fxOk) {
                Reader m = r;
                auto text = m.str();  // absent in some version 3 servers
                if (m.ok) s->text.assign(text);
            }
            break;
        case fxpHandle:
            s->text.assign(r.str());
            break;
        case fxpData: {
            auto data = r.str();
            s->got = std::min(data.size(), s->cap);
            if (s->got) std::memcpy(s->dest, data.data(), s->got);
            break;
        }
        case fxpAttrs: {
            std::uint32_t flags = r.u32();
            if (flags & attrSize) s->size = static_cast<std::int64_t>(r.u64());
            if (flags & attrUidGid) r.u64();
            if (flags & attrPermissions) {
                s->perms = r.u32();
                s->hasPerms = true;
            }
            if (flags & attrAcModTime) r.u64();
            break;
        }
        default:
            break;
        }
        if (!r.ok) s->type = 0;  // a reply too short for its type
        if (s->timed && type == fxpStatus) noteWriteReply(std::chrono::steady_clock::now() - s->postedAt);
        s->done = true;
        s->pending = false;
        table_[id % tableSize] = nullptr;
        --outstanding_;
        if (s->batch) s->batch->doneList[s->batch->doneCount++] = s->index;
        return true;
    }

    // The write window follows the reply times of writes: one request more
    // for every write answered about as fast as the fastest one so far, and,
    // on a near server, one fewer for every slower one; between
    // firstWriteWindow and depth. On a long link the replies take a round
    // trip however many requests are in flight until the link is full, so
    // the window grows to the full depth, one round trip's worth of data per
    // file and connection, and the jitter of a long link never shrinks it.
    // On a near server more requests only wait in the server's buffers, and
    // there they cost CPU: OpenSSH's sshd grows and compacts its buffer for
    // the SFTP process by copying it whole, so 2 MiB queued per connection on
    // loopback cost it more than the transfer itself. Under mu_.
    void noteWriteReply(std::chrono::steady_clock::duration took) {
        if (took < fastestWrite_) fastestWrite_ = took;
        int window = writeWindow_.load(std::memory_order_relaxed);
        if (took <= fastestWrite_ + fastestWrite_ / 2 + writeQueueSlack) {
            if (window < depth) writeWindow_.store(window + 1, std::memory_order_relaxed);
        } else if (window > firstWriteWindow && fastestWrite_ < nearServerReply) {
            writeWindow_.store(window - 1, std::memory_order_relaxed);
        }
    }

    std::shared_ptr<SshSession> ssh_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool leader_ = false;
    std::thread::id leaderThread_;
    std::uint64_t rounds_ = 0;
    std::optional<Error> ended_;
    std::array<Slot*, tableSize> table_{};
    std::uint32_t nextId_ = 1;
    std::uint32_t outstanding_ = 0;
    std::uint32_t version_ = 0;
    bool versionSeen_ = false;
    std::chrono::steady_clock::duration fastestWrite_ = std::chrono::steady_clock::duration::max();
    std::atomic<int> writeWindow_{firstWriteWindow};

    std::vector<std::uint8_t> rx_;  // a reply cut between two reads (under the session lock)

    friend class SftpClient;
};

Result<std::shared_ptr<Channel>> openSftp(const std::shared_ptr<SshSession>& ssh) {
    auto ch = std::make_shared<Channel>(ssh);
    if (auto st = ch->open(); !st) return fail(st.error());
    return ch;
}

namespace {

// The outcome of a one-request operation: no error when the server said OK.
Status statusOf(const Slot& s) {
    if (s.type != fxpStatus) return fail(protocolError());
    if (s.status != fxOk) return fail(statusError(s.status, s.text));
    return {};
}

Error withPath(const std::string& path, const Error& e) { return Error::wrap(e, "{}: {}", path, e); }

}  // namespace

// ------------------------------------------------------------------ SftpClient

SftpClient::SftpClient(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
SftpClient::~SftpClient() = default;

Status SftpClient::mkdirAll(const std::string& path) {
    std::string p = cleanSlashPath(path);
    if (p == "/" || p == ".") return {};

    auto mkdir = [&](const std::string& dir) {
        Slot s;
        Packet req(fxpMkdir);
        req.str(dir).u32(0);  // no attributes: the server's defaults
        if (auto st = ch_->call(req.done(), s); !st) return st;
        return statusOf(s);
    };
    // After a failed MKDIR: is there a folder now (made by us or anybody)?
    auto isDir = [&](const std::string& dir) -> Result<std::optional<bool>> {
        Slot s;
        Packet req(fxpStat);
        req.str(dir);
        if (auto st = ch_->call(req.done(), s); !st) return fail(st.error());
        if (s.type == fxpAttrs) return std::optional<bool>(s.hasPerms && (s.perms & 0170000) == 0040000);
        if (s.type == fxpStatus && s.status == fxNoSuchFile) return std::optional<bool>();
        if (auto st = statusOf(s); !st) return fail(st.error());
        return fail(protocolError());
    };

    auto made = mkdir(p);
    if (made) return {};
    auto there = isDir(p);
    if (!there) return fail(withPath(p, there.error()));
    if (there->has_value()) {
        if (**there) return {};
        return fail(Error::format("{}: esiste già e non è una cartella", p));
    }
    // Missing: make the parent first, then try again.
    auto slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return fail(withPath(p, made.error()));
    if (auto st = mkdirAll(p.substr(0, slash)); !st) return st;
    made = mkdir(p);
    if (made) return {};
    there = isDir(p);
    if (there && there->has_value() && **there) return {};
    return fail(withPath(p, made.error()));
}

Result<std::optional<std::int64_t>> SftpClient::statSize(const std::string& path) {
    Slot s;
    Packet req(fxpStat);
    req.str(path);
    if (auto st = ch_->call(req.done(), s); !st) return fail(st.error());
    if (s.type == fxpAttrs) {
        if (s.size < 0) return fail(Error::format("{}: il server non ne indica la dimensione", path));
        return std::optional<std::int64_t>(s.size);
    }
    if (s.type == fxpStatus && s.status == fxNoSuchFile) return std::optional<std::int64_t>();
    if (auto st = statusOf(s); !st) return fail(withPath(path, st.error()));
    return fail(protocolError());
}

Result<std::unique_ptr<RemoteFile>> SftpClient::open(const std::string& path, OpenMode mode) {
    std::uint32_t flags = 0;
    switch (mode) {
    case OpenMode::read:
        flags = fxfRead;
        break;
    case OpenMode::writeCreateTruncate:
        flags = fxfWrite | fxfCreat | fxfTrunc;
        break;
    case OpenMode::writeCreate:
        flags = fxfWrite | fxfCreat;
        break;
    case OpenMode::writeOnly:
        flags = fxfWrite;
        break;
    }
    Slot s;
    Packet req(fxpOpen);
    req.str(path).u32(flags).u32(0);
    if (auto st = ch_->call(req.done(), s); !st) return fail(st.error());
    if (s.type == fxpHandle) return std::unique_ptr<RemoteFile>(new RemoteFile(ch_, std::move(s.text), path));
    if (auto st = statusOf(s); !st) return fail(withPath(path, st.error()));
    return fail(protocolError());
}

void SftpClient::close() { ch_->end(SshSession::closedError()); }

// ------------------------------------------------------------------ RemoteFile

RemoteFile::RemoteFile(std::shared_ptr<Channel> ch, std::string h, std::string p)
    : ch_(std::move(ch)), handle_(std::move(h)), path_(std::move(p)), batch_(std::make_unique<Batch>()) {
    for (int i = 0; i < depth; ++i) {
        batch_->slots[i].batch = batch_.get();
        batch_->slots[i].index = static_cast<std::uint8_t>(i);
        batch_->freeList[i] = static_cast<std::uint8_t>(i);
    }
}

RemoteFile::~RemoteFile() {
    if (!closed_) (void)close();
}

Status RemoteFile::close() {
    if (closed_) return {};
    closed_ = true;
    Slot s;
    Packet req(fxpClose);
    req.str(handle_);
    if (auto st = ch_->call(req.done(), s); !st) return st;
    return statusOf(s);
}

Status RemoteFile::write(const void* data, std::size_t n) {
    if (auto st = writeAt(pos_, data, n); !st) return st;
    pos_ += static_cast<std::int64_t>(n);
    return {};
}

Status RemoteFile::writeAt(std::int64_t offset, const void* data, std::size_t n) {
    auto ticket = postWrite(offset, data, n);
    if (!ticket) return fail(ticket.error());
    return finishWrite(*ticket);
}

// Files the replies that have come in for the posted writes; fails only when
// the session itself is gone.
Status RemoteFile::collect() {
    Batch& b = *batch_;
    std::array<std::uint8_t, depth> done;
    auto got = ch_->waitDone(b, done.data());
    if (!got) {
        b.inflight = 0;
        for (int i = 0; i < depth; ++i) b.freeList[i] = static_cast<std::uint8_t>(i);
        b.nfree = depth;
        for (auto& p : b.posted)
            if (!p.failure) p.failure = got.error();
        return fail(got.error());
    }
    for (int i = 0; i < *got; ++i) {
        Slot& s = b.slots[done[i]];
        --b.inflight;
        b.freeList[b.nfree++] = s.index;
        for (auto& p : b.posted) {
            if (p.ticket != s.part) continue;
            --p.remaining;
            if (auto st = statusOf(s); !st && !p.failure) p.failure = st.error();
            break;
        }
    }
    return {};
}

Result<std::uint64_t> RemoteFile::postWrite(std::int64_t offset, const void* data, std::size_t n,
                                            std::stop_token stop) {
    if (closed_) return fail(Error("file remoto già chiuso"));
    Batch& b = *batch_;
    const auto* src = static_cast<const std::uint8_t*>(data);
    const std::size_t head = writeHeader(handle_.size());
    const std::size_t writeChunk = sshPacketData > head + minWriteChunk ? sshPacketData - head : minWriteChunk;
    if (b.packet.size() < head + writeChunk) b.packet.resize(head + writeChunk);
    std::uint8_t* pk = b.packet.data();
    pk[4] = fxpWrite;
    put32(pk + 9, static_cast<std::uint32_t>(handle_.size()));
    std::memcpy(pk + 13, handle_.data(), handle_.size());
    std::uint8_t* offField = pk + 13 + handle_.size();

    const std::uint64_t ticket = b.nextTicket++;
    b.posted.push_back({ticket, 0, std::nullopt});
    std::size_t next = 0;
    while (next < n) {
        if (stop.stop_requested()) {
            b.posted.back().failure = cancelledError();
            break;
        }
        if (b.nfree == 0 || b.inflight >= ch_->writeWindow()) {
            // The window is full: take in what has come back, which may
            // belong to this write or to earlier ones.
            if (auto st = collect(); !st) return fail(st.error());
            continue;
        }
        std::size_t len = std::min(writeChunk, n - next);
        Slot& s = b.slots[b.freeList[--b.nfree]];
        s.reset();
        s.part = ticket;
        s.timed = true;
        std::uint64_t at = static_cast<std::uint64_t>(offset) + next;
        put32(offField, static_cast<std::uint32_t>(at >> 32));
        put32(offField + 4, static_cast<std::uint32_t>(at));
        put32(offField + 8, static_cast<std::uint32_t>(len));
        std::memcpy(offField + 12, src + next, len);  // the one copy of the data
        put32(pk, static_cast<std::uint32_t>(head - 4 + len));
        if (auto st = ch_->post(pk, head + len, s); !st) {
            b.freeList[b.nfree++] = s.index;
            b.posted.back().failure = st.error();
            return fail(st.error());
        }
        ++b.inflight;
        ++b.posted.back().remaining;
        next += len;
    }
    return ticket;
}

Status RemoteFile::finishWrite(std::uint64_t ticket) {
    Batch& b = *batch_;
    auto find = [&] {
        return std::find_if(b.posted.begin(), b.posted.end(), [&](const Batch::Posted& p) { return p.ticket == ticket; });
    };
    for (auto it = find(); it != b.posted.end() && it->remaining > 0 && !it->failure; it = find()) {
        if (auto st = collect(); !st) break;
    }
    auto it = find();
    if (it == b.posted.end()) return fail(Error("scrittura remota sconosciuta"));
    std::optional<Error> failure = it->failure;
    if (!failure && it->remaining > 0) failure = Error("connessione al server chiusa");
    b.posted.erase(it);
    if (failure) return fail(*failure);
    return {};
}

Result<std::string> RemoteFile::readUpTo(std::size_t cap) {
    std::string data;
    std::size_t step = 65536;  // grows, so that a small file costs little and a big one few calls
    while (data.size() < cap) {
        std::size_t want = std::min(step, cap - data.size());
        std::size_t old = data.size();
        data.resize(old + want);
        auto n = read(data.data() + old, want);
        if (!n) return fail(n.error());
        data.resize(old + *n);
        if (*n == 0) break;
        if (step < 4 * 1024 * 1024) step *= 2;
    }
    return data;
}

Result<std::size_t> RemoteFile::read(void* buf, std::size_t n) {
    if (closed_) return fail(Error("file remoto già chiuso"));
    if (batch_->inflight > 0) return fail(Error("lettura con scritture in corso sullo stesso file"));
    if (n == 0) return std::size_t(0);
    Batch& b = *batch_;
    auto* dst = static_cast<std::uint8_t*>(buf);
    const std::size_t parts = (n + readChunk - 1) / readChunk;
    struct Part {
        std::size_t got = 0;
        bool full = false;
        std::optional<Error> err;
    };
    std::vector<Part> result(parts);

    Packet proto(fxpRead);
    proto.str(handle_).u32(0).u32(0).u32(0);  // offset (two words) and length
    std::vector<std::uint8_t>& pk = proto.done();
    std::uint8_t* offField = pk.data() + pk.size() - 12;

    std::array<std::uint8_t, depth> freeList;
    for (int i = 0; i < depth; ++i) freeList[i] = static_cast<std::uint8_t>(i);
    int nfree = depth;
    int inflight = 0;
    std::size_t next = 0;
    bool stop = false;  // the end of the file, or a failure, was seen
    std::optional<Error> lost;
    std::array<std::uint8_t, depth> done;
    for (;;) {
        while (!stop && next < parts && nfree > 0) {
            std::size_t len = std::min(readChunk, n - next * readChunk);
            Slot& s = b.slots[freeList[--nfree]];
            s.reset();
            s.dest = dst + next * readChunk;
            s.cap = len;
            s.part = next;
            std::uint64_t at = static_cast<std::uint64_t>(pos_) + next * readChunk;
            put32(offField, static_cast<std::uint32_t>(at >> 32));
            put32(offField + 4, static_cast<std::uint32_t>(at));
            put32(offField + 8, static_cast<std::uint32_t>(len));
            if (auto st = ch_->post(pk.data(), pk.size(), s); !st) {
                lost = st.error();
                stop = true;
                freeList[nfree++] = s.index;
                break;
            }
            ++inflight;
            ++next;
        }
        if (inflight == 0) break;
        auto got = ch_->waitDone(b, done.data());
        if (!got) {
            lost = got.error();
            break;
        }
        for (int i = 0; i < *got; ++i) {
            Slot& s = b.slots[done[i]];
            --inflight;
            freeList[nfree++] = s.index;
            Part& part = result[s.part];
            if (s.type == fxpData) {
                part.got = s.got;
                part.full = s.got == s.cap;
                if (!part.full) stop = true;  // a short read: the end is near
            } else {
                stop = true;
                if (s.type != fxpStatus)
                    part.err = protocolError();
                else if (s.status != fxEof)
                    part.err = statusError(s.status, s.text);
            }
        }
    }

    // What counts is the run of bytes from the current position onwards.
    std::size_t total = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        const Part& part = result[i];
        total += part.got;
        if (part.full) continue;
        if (total == 0 && part.err) return fail(*part.err);
        if (total == 0 && i >= next && lost) return fail(*lost);
        break;
    }
    if (total == 0 && lost) return fail(*lost);
    pos_ += static_cast<std::int64_t>(total);
    return total;
}

}  // namespace marlivo::connection
