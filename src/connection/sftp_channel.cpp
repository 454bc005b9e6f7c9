#include "connection/sftp_channel.hpp"

#include <algorithm>
#include <cstring>

#include "connection/sftp_wire.hpp"

namespace marlivo::connection {

using namespace wire;

namespace {

// Write requests in flight per call and channel on a connection that has not
// yet shown how much it takes (see Channel::noteWriteReply).
constexpr int firstWriteWindow = 8;
// Queueing the write window may add on top of the fastest reply seen before
// it stops growing: half that reply time plus this much.
constexpr std::chrono::microseconds writeQueueSlack{1000};
// A server whose fastest write reply took less than this is near (the same
// machine or network): only there does the write window shrink again.
constexpr std::chrono::milliseconds nearServerReply{5};
// How long a leader waits for input before it looks around again.
constexpr std::chrono::milliseconds pumpSlice{500};

}  // namespace

Batch::Batch() {
    for (int i = 0; i < batchSlots; ++i) {
        slots[i].batch = this;
        slots[i].index = static_cast<std::uint16_t>(i);
        freeList[i] = static_cast<std::uint16_t>(i);
    }
}

void Batch::clearInflight() {
    inflight = 0;
    inflightOn.fill(0);
    for (int i = 0; i < batchSlots; ++i) freeList[i] = static_cast<std::uint16_t>(i);
    nfree = batchSlots;
}

Channel::Channel(std::shared_ptr<SshSession> ssh) : ssh_(std::move(ssh)), writeWindow_(firstWriteWindow) {}

Channel::~Channel() { ssh_->detachSink(); }

Status Channel::open(std::size_t channels, const std::string& readFirst) {
    channels = std::clamp<std::size_t>(channels, 1, maxChannels);
    std::vector<std::unique_ptr<Sub>> subs;
    std::vector<ChannelSink*> sinks;
    for (std::size_t i = 0; i < channels; ++i) {
        auto s = std::make_unique<Sub>();
        s->owner = this;
        sinks.push_back(s.get());
        subs.push_back(std::move(s));
    }
    // Nothing reads before the channels are open: the subs may be settled
    // now, and their data is filed from the first byte.
    subs_ = std::move(subs);
    // INIT travels right behind each subsystem request.
    static constexpr std::uint8_t init[9] = {0, 0, 0, 5, fxpInit, 0, 0, 0, 3};
    // A request right behind the INIT: a server carries out a channel's
    // packets in order, so it answers the VERSION first and then this.
    std::vector<std::uint8_t> early;
    if (!readFirst.empty()) {
        Packet req(fxpOpen);
        req.str(readFirst).u32(fxfRead).u32(0);
        early = std::move(req.done());
        std::lock_guard lk(mu_);
        early_ = std::make_unique<Slot>();
        early_->id = nextId_++;
        early_->pending = true;
        table_[early_->id % tableSize] = early_.get();
        ++outstanding_;
        earlyPath_ = readFirst;
        put32(early.data() + 5, early_->id);
    }
    auto opened = ssh_->openSubsystems("sftp", sinks, std::string_view(reinterpret_cast<const char*>(init), sizeof init),
                                       std::string_view(reinterpret_cast<const char*>(early.data()), early.size()));
    if (!opened) {
        std::lock_guard lk(mu_);
        if (early_) forgetLocked(*early_);
        early_.reset();
        return fail(opened.error());
    }
    {
        std::lock_guard lk(mu_);
        subs_.resize(opened->channels);
        // A server that took a long link's round trip to open the channel
        // is far: writes start with the full window, spread over the
        // channels, instead of finding out over the first round trips.
        if (opened->openTook >= nearServerReply) {
            far_.store(true, std::memory_order_relaxed);
            writeWindow_.store(depth, std::memory_order_relaxed);
        }
    }
    std::unique_lock lk(mu_);
    if (auto st = await(lk, [&] {
            return std::all_of(subs_.begin(), subs_.end(), [](const auto& s) { return s->versionSeen; });
        });
        !st)
        return st;
    for (const auto& s : subs_) {
        if (s->version < 3) return fail(Error::format("versione SFTP {} non supportata", s->version));
    }
    return {};
}

std::optional<Result<Slot>> Channel::takeEarlyOpen(const std::string& path) {
    std::unique_lock lk(mu_);
    if (!early_ || earlyPath_ != path) return std::nullopt;
    auto st = await(lk, [&] { return early_->done; });
    auto slot = std::move(early_);
    if (!st) {
        forgetLocked(*slot);
        return Result<Slot>(fail(st.error()));
    }
    return Result<Slot>(std::move(*slot));
}

Status Channel::post(std::uint8_t* packet, std::size_t n, Slot& s) {
    {
        std::unique_lock lk(mu_);
        if (auto st = await(lk, [&] { return outstanding_ < tableSize; }); !st) return st;
        while (table_[nextId_ % tableSize]) ++nextId_;
        s.id = nextId_++;
        s.pending = true;
        s.done = false;
        if (s.timed) {
            s.postedAt = std::chrono::steady_clock::now();
            if (writesWaiting_++ == 0) writeProgress_ = s.postedAt;
        }
        table_[s.id % tableSize] = &s;
        ++outstanding_;
    }
    put32(packet + 5, s.id);
    if (auto st = send(s.sub, packet, n); !st) {
        forget(s);
        return st;
    }
    return {};
}

Status Channel::call(std::vector<std::uint8_t>& packet, Slot& s, std::size_t sub) {
    s.reset();
    s.sub = static_cast<std::uint8_t>(sub);
    if (auto st = post(packet.data(), packet.size(), s); !st) return st;
    std::unique_lock lk(mu_);
    auto st = await(lk, [&] { return s.done; });
    if (!st) forgetLocked(s);
    return st;
}

Status Channel::callEach(std::span<Request> reqs) {
    std::size_t posted = 0;
    Status result;
    for (auto& r : reqs) {
        if (auto st = post(r.packet.data(), r.packet.size(), r.slot); !st) {
            result = st;
            break;
        }
        ++posted;
    }
    std::unique_lock lk(mu_);
    if (result) {
        result = await(lk, [&] {
            return std::all_of(reqs.begin(), reqs.begin() + static_cast<std::ptrdiff_t>(posted),
                               [](const Request& r) { return r.slot.done; });
        });
    }
    if (!result) {
        for (std::size_t i = 0; i < posted; ++i) forgetLocked(reqs[i].slot);
    }
    return result;
}

Result<int> Channel::waitDone(Batch& b, std::uint16_t* out) {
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

void Channel::end(const Error& why) {
    {
        std::lock_guard lk(mu_);
        if (!ended_) ended_ = why;
        cv_.notify_all();
    }
    endedSource_.request_stop();
    ssh_->wakePump();
}

// Runs under the session lock.
void Channel::onData(Sub& sub, const std::uint8_t* p, std::size_t n) {
    std::lock_guard lk(mu_);
    bool filed = false;
    auto& rx = sub.rx;
    // First complete a packet left over from earlier data.
    while (!rx.empty() && n > 0) {
        if (rx.size() < 4) {
            std::size_t take = std::min(4 - rx.size(), n);
            rx.insert(rx.end(), p, p + take);
            p += take;
            n -= take;
            if (rx.size() < 4) break;
            if (!framed(sub, get32(rx.data()))) return;
        }
        std::size_t want = 4 + std::size_t(get32(rx.data()));
        std::size_t take = std::min(want - rx.size(), n);
        rx.insert(rx.end(), p, p + take);
        p += take;
        n -= take;
        if (rx.size() == want) {
            filed |= dispatch(sub, rx.data() + 4, want - 4);
            rx.clear();
        }
    }
    // Then every whole packet straight from libssh's buffer.
    while (n >= 4) {
        std::uint32_t len = get32(p);
        if (!framed(sub, len)) return;
        if (n - 4 < len) break;
        filed |= dispatch(sub, p + 4, len);
        p += 4 + len;
        n -= 4 + len;
    }
    if (n > 0) rx.insert(rx.end(), p, p + n);
    if (filed) {
        cv_.notify_all();
        // A leader polling the socket would not see this data any more.
        if (leader_ && leaderThread_ != std::this_thread::get_id()) ssh_->wakePump();
    }
}

void Channel::onEnd() {
    std::lock_guard lk(mu_);
    if (!ended_) ended_ = Error("il server ha chiuso la sessione SFTP");
    cv_.notify_all();
}

Status Channel::send(std::size_t sub, const std::uint8_t* p, std::size_t n) {
    std::lock_guard turn(subs_[sub]->sending);
    std::size_t sent = 0;
    for (;;) {
        auto r = ssh_->sendSome(sub, p + sent, n - sent);
        if (!r) {
            end(r.error());
            return fail(r.error());
        }
        sent += *r;
        if (sent == n) return {};
        // The window is shut: read (or let the leader read) until the
        // server grants more.
        std::unique_lock lk(mu_);
        auto round = rounds_;
        if (auto st = await(lk, [&] { return rounds_ != round; }); !st) return st;
    }
}

std::chrono::steady_clock::duration Channel::writesWaitingFor() {
    std::lock_guard lk(mu_);
    if (writesWaiting_ == 0) return {};
    return std::chrono::steady_clock::now() - writeProgress_;
}

template <class Pred>
Status Channel::await(std::unique_lock<std::mutex>& lk, Pred&& ready) {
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

void Channel::forget(Slot& s) {
    std::lock_guard lk(mu_);
    forgetLocked(s);
}

void Channel::forgetLocked(Slot& s) {
    if (!s.pending) return;
    s.pending = false;
    if (table_[s.id % tableSize] == &s) {
        table_[s.id % tableSize] = nullptr;
        --outstanding_;
        if (s.timed) --writesWaiting_;
    }
}

// A length that a reply may have; anything else ends the session.
bool Channel::framed(Sub& sub, std::uint32_t len) {
    if (len >= 1 && len <= maxReply) return true;
    sub.rx.clear();
    if (!ended_) ended_ = protocolError();
    cv_.notify_all();
    ssh_->brokenWhileLocked(protocolError());  // onData runs under the session lock
    return false;
}

// Files one reply with its request; true when a request was completed.
bool Channel::dispatch(Sub& sub, const std::uint8_t* body, std::size_t len) {
    std::uint8_t type = body[0];
    Reader r{body + 1, len - 1};
    if (type == fxpVersion) {
        sub.version = r.u32();
        // Extension pairs follow (name, data); only the free-space request
        // is used.
        while (r.ok && r.n > 0) {
            auto name = r.str();
            auto data = r.str();
            if (r.ok && name == "statvfs@openssh.com" && data == "2") sub.statvfs = true;
        }
        sub.versionSeen = true;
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
    case fxpExtendedReply:  // read by the request's owner, who knows its layout
        s->text.assign(reinterpret_cast<const char*>(r.p), r.n);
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
    if (s->timed) {
        --writesWaiting_;
        writeProgress_ = std::chrono::steady_clock::now();
        if (type == fxpStatus) noteWriteReply(writeProgress_ - s->postedAt);
    }
    s->done = true;
    s->pending = false;
    table_[id % tableSize] = nullptr;
    --outstanding_;
    if (s->batch) s->batch->doneList[s->batch->doneCount++] = s->index;
    return true;
}

// The write window follows the reply times of writes: one request more for
// every write answered about as fast as the fastest one so far, and, on a
// near server, one fewer for every slower one; between firstWriteWindow and
// depth. On a long link the replies take a round trip however many requests
// are in flight until the link is full, so the window grows to the full
// depth, one channel window's worth of data per round trip, and the jitter
// of a long link never shrinks it; there writes spread over the further
// channels too (RemoteFile::postWrite), each with a window of this size. On
// a near server (fastest reply under nearServerReply) more requests
// only wait in the server's buffers, and there they cost CPU: OpenSSH's sshd
// grows and compacts its buffer for the SFTP process by copying it whole, so
// 2 MiB queued per connection on loopback cost it more than the transfer
// itself. Under mu_.
void Channel::noteWriteReply(std::chrono::steady_clock::duration took) {
    if (took < fastestWrite_) fastestWrite_ = took;
    far_.store(fastestWrite_ >= nearServerReply, std::memory_order_relaxed);
    int window = writeWindow_.load(std::memory_order_relaxed);
    if (took <= fastestWrite_ + fastestWrite_ / 2 + writeQueueSlack) {
        if (window < depth) writeWindow_.store(window + 1, std::memory_order_relaxed);
    } else if (window > firstWriteWindow && fastestWrite_ < nearServerReply) {
        writeWindow_.store(window - 1, std::memory_order_relaxed);
    }
}

Result<std::shared_ptr<Channel>> openSftp(const std::shared_ptr<SshSession>& ssh, std::size_t channels,
                                          const std::string& readFirst) {
    auto ch = std::make_shared<Channel>(ssh);
    if (auto st = ch->open(channels, readFirst); !st) return fail(st.error());
    return ch;
}

}  // namespace marlivo::connection
