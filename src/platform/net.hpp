// TCP sockets for the SSH transport: connect with a time-out, keep-alive and
// buffer sizes, waiting for readiness without holding any lock, and the
// shutdown that wakes every thread blocked on a connection. One
// implementation per system: net_posix.cpp and net_windows.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace marlivo::platform::net {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// A connected TCP socket, closed by its destructor.
class Socket {
public:
    Socket() = default;
    explicit Socket(NativeSocket s) : s_(s), valid_(true) {}
    Socket(Socket&& o) noexcept;
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    bool valid() const { return valid_; }
    NativeSocket native() const { return s_; }

    // Shuts both directions down. Any thread blocked reading, writing or
    // polling on the connection (through this descriptor or a duplicate)
    // returns at once. Safe to call from any thread, and more than once;
    // the descriptor itself stays open until the destructor.
    void shutdownBoth() const;

    // A second descriptor for the same connection, owned by the caller (the
    // SSH library closes the one it is given whenever it decides to; ours
    // stays valid for shutdownBoth and the waits until our destructor).
    Result<NativeSocket> duplicate() const;

    // TCP keep-alive with the given idle time and probe interval, where the
    // system allows setting them. Failures are ignored.
    void setKeepAlive(std::chrono::seconds period) const;
    // Fixed send and receive buffer sizes. Failures are ignored.
    void setBufferSizes(int sendBytes, int receiveBytes) const;
    // The TCP congestion control in use on this connection ("cubic", "bbr");
    // empty where the system does not tell.
    std::string congestionControl() const;

private:
    void close();
    NativeSocket s_{};
    bool valid_ = false;
};

struct ConnectOptions {
    // The TCP congestion control to ask for ("bbr"), where the system lets an
    // ordinary program choose its own sockets' (Linux: one listed in
    // net.ipv4.tcp_allowed_congestion_control). A refusal, or an empty name,
    // keeps the system's default without an error. Windows sets it for the
    // whole system only: there it is ignored.
    std::string congestionControl;
};

// Connects to host:port (a name or an IP literal, every resolved address in
// turn) within the time-out. The error text says why, in the user's words.
Result<Socket> connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout,
                          const ConnectOptions& options = {});

// Whether this system's automatic tuning of socket buffers beats fixed
// sizes for a bulk sender (measured; see net_posix.cpp / net_windows.cpp).
bool kernelTunesBuffers();

// Lets one thread interrupt another thread's wait() or waitPeerClosed().
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    // Makes the current or the next wait return; cheap when repeated.
    void notify();

private:
    friend struct WakerAccess;
#ifdef _WIN32
    std::atomic<bool> pending_{false};
#else
    int fds_[2] = {-1, -1};  // a non-blocking pipe: notify writes, wait reads
#endif
};

// ------------------------------------------------------------ loopback server

// Opens a TCP listener on 127.0.0.1 with a port chosen by the system. Returns
// the listening socket, owned by the caller and not inherited by child
// processes, and its port. The error keeps the system's reason.
Result<std::pair<NativeSocket, int>> listenLoopback();

// Keeps the socket out of every child process the program starts.
void setNoInherit(NativeSocket s);

// Waits until at least one of the sockets is readable (data, end of stream
// or an error), the waker is notified or the time-out passes; `readable`
// gets one entry per socket.
void waitReadable(std::span<const NativeSocket> socks, std::vector<char>& readable, Waker* waker,
                  std::chrono::milliseconds timeout);

// One receive call that never waits: the bytes read, 0 at the end of the
// stream, nothing when no byte is waiting yet.
Result<std::optional<std::size_t>> receiveSome(NativeSocket s, char* buf, std::size_t n);

// Sends all the bytes, waiting at most `timeout` in all.
Status sendAll(NativeSocket s, std::string_view data, std::chrono::milliseconds timeout);

// Closes a socket that no Socket object owns (an accepted one, or one made
// by duplicate() that was never handed over).
void closeSocket(NativeSocket s);

struct Readiness {
    bool readable = false;  // data, end of stream or an error is waiting
    bool writable = false;
    bool woken = false;     // the waker was notified
};

// Waits until the socket is readable (and, when asked, writable), the waker
// is notified or the time-out passes. Never reads or writes the socket.
Readiness wait(const Socket& s, bool wantWrite, Waker* waker, std::chrono::milliseconds timeout);

// Waits until the socket takes more bytes, has failed or was shut down
// (true), or the time-out passes (false). Incoming data does not end the
// wait: a sender waiting for room is not woken by every reply that arrives.
bool waitWritable(const Socket& s, std::chrono::milliseconds timeout);

// Waits until the peer has closed or reset the connection, or the
// connection was shut down here (true), or until the waker is notified or the
// time-out passes (false). Pending unread data does not end the wait.
bool waitPeerClosed(const Socket& s, Waker* waker, std::chrono::milliseconds timeout);

}  // namespace marlivo::platform::net
