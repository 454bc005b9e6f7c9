// The SFTP version 3 wire format: packet types, status codes, flags, how a
// request is built and how a reply is read. Private to this folder, apart
// from errServerFailure and errPermissionDenied, which sftp.hpp passes on to
// its users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace marlivo::connection {

// The server answered a request with its generic failure or "unsupported":
// it is there and talking, and turned that one request down. Recognised by
// identity in the chain of the error the request returned (statusError
// below wraps it).
extern const Error errServerFailure;

// The server answered "permission denied": this account may not do that
// there, and asking again will not change it. Returned marked as a
// refusalError (final for the retries) and recognised by identity.
extern const Error errPermissionDenied;

}  // namespace marlivo::connection

namespace marlivo::connection::wire {

// Packet types, status codes and flags of SFTP version 3.
enum : std::uint8_t {
    fxpInit = 1,
    fxpVersion = 2,
    fxpOpen = 3,
    fxpClose = 4,
    fxpRead = 5,
    fxpWrite = 6,
    fxpSetstat = 9,
    fxpMkdir = 14,
    fxpStat = 17,
    fxpExtended = 200,
    fxpStatus = 101,
    fxpHandle = 102,
    fxpData = 103,
    fxpName = 104,
    fxpAttrs = 105,
    fxpExtendedReply = 201,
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
// Largest reply accepted: a DATA reply of one read request and then some.
constexpr std::uint32_t maxReply = 1024 * 1024;

inline void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The one place where SFTP status codes become our errors.
Error statusError(std::uint32_t code, std::string_view serverText);
Error protocolError();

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
    Packet& u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        return u32(static_cast<std::uint32_t>(v));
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

}  // namespace marlivo::connection::wire
