/*
 * Replays a byte buffer as the incoming side of an SSH session, with no network behind it.
 * sendSome keeps only request ids, and pump turns the next input record into channel bytes, stamps
 * the oldest kept id into it and hands it to the sink set by openSubsystems. The input position
 * and the ids sit in one global, so only one session can be in use at a time.
 */
#include "input_session.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include "connection/ssh.hpp"

namespace marlivo::connection {

// Nothing of libssh is linked here: one channel, its sink only.
struct SshSession::Deadline {};
struct SshSession::Sub {
    ChannelSink* sink = nullptr;
};

namespace {

struct Feed {
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    std::deque<std::uint32_t> waiting;  // ids of the requests sent, oldest first
};

// Borrows the input without copying it: the buffer must stay alive for as long as pump is called.
Feed feed;

std::uint32_t get32(const std::uint8_t* p) {
    // The casts come before the shifts because a byte promoted to int would overflow at << 24 from
    // 0x80 up.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// The header's friend: the only way to make a session outside ssh.cpp.
struct SshCallbacks {
    static std::shared_ptr<SshSession> make() {
        return std::shared_ptr<SshSession>(new SshSession(platform::net::Socket()));
    }
    static ChannelSink* sink(SshSession& s) { return s.chans_.empty() ? nullptr : s.chans_.front()->sink; }
};

std::shared_ptr<SshSession> inputSession(const std::uint8_t* data, std::size_t size) {
    feed = Feed{data, size, {}};
    return SshCallbacks::make();
}

SshSession::SshSession(platform::net::Socket sock) : sock_(std::move(sock)) {}
SshSession::~SshSession() = default;

Error SshSession::closedError() { return Error("connessione al server chiusa"); }

Error SshSession::broke(const Error& e) {
    // The first error sticks: later calls return it, whatever they pass in.
    if (!brokenError_) brokenError_ = e;
    broken_.store(true);
    return *brokenError_;
}

Result<SshSession::Opened> SshSession::openSubsystems(const char*, const std::vector<ChannelSink*>& sinks,
                                                     std::string_view, std::string_view) {
    auto sub = std::make_unique<Sub>();
    sub->sink = sinks.front();  // a server that allows one channel per connection
    chans_.push_back(std::move(sub));
    return Opened{1, {}};
}

void SshSession::detachSink() {
    for (auto& c : chans_) c->sink = nullptr;
}

void SshSession::close() { closing_.store(true); }

Result<std::size_t> SshSession::sendSome(std::size_t, const void* data, std::size_t n) {
    if (closing_) return fail(closedError());
    if (brokenError_) return fail(*brokenError_);
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Nine bytes are the length (4), the type (1) and the id (4), so each call is taken to start
    // at a packet boundary.
    if (n >= 9 && p[4] != 1) feed.waiting.push_back(get32(p + 5));  // every request but INIT has an id
    return n;
}

Status SshSession::pump(std::chrono::milliseconds) {
    if (closing_) return fail(closedError());
    if (brokenError_) return fail(*brokenError_);
    if (feed.n < 2) return fail(broke(Error("fine dei dati")));
    std::uint8_t ctl = feed.p[0];
    std::size_t len = feed.p[1];
    std::size_t head = 2;
    // With 0x40, length bytes 01 02 give 258; if only two input bytes remain, the one-byte form is
    // used and the clamp below makes the length 0.
    if ((ctl & 0x40) && feed.n >= 3) {
        len = (len << 8) | feed.p[2];
        head = 3;
    }
    len = std::min(len, feed.n - head);
    std::vector<std::uint8_t> bytes;
    if (ctl & 0x80) {
        bytes.assign(feed.p + head, feed.p + head + len);
    } else {
        bytes.resize(4);
        put32(bytes.data(), static_cast<std::uint32_t>(len));
        bytes.insert(bytes.end(), feed.p + head, feed.p + head + len);
        // Five body bytes are the type and the id, which lands at offset 5 after the length
        // prefix.
        if (len >= 5 && !feed.waiting.empty()) {
            put32(bytes.data() + 5, feed.waiting.front());
            feed.waiting.pop_front();
        }
    }
    feed.p += head + len;
    feed.n -= head + len;

    std::size_t piece = bytes.size();
    switch (ctl & 3) {
    case 1: piece = 1; break;
    // An odd size leaves a third piece: 9 bytes go as 4, 4 and 1. The minimum of 1 keeps the loop
    // below advancing for a single byte.
    case 2: piece = std::max<std::size_t>(1, bytes.size() / 2); break;
    case 3: piece = 7; break;
    default: break;
    }
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // Looked up again for each piece, since onData may lead to detachSink; the rest of the
        // record is then dropped.
        ChannelSink* sink = SshCallbacks::sink(*this);
        if (!sink) break;
        sink->onData(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    return {};
}

}  // namespace marlivo::connection
