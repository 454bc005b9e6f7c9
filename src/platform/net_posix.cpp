// TCP sockets on Linux and macOS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/clock.hpp"
#include "platform/net.hpp"

namespace marlivo::platform::net {

// Puts the shared socket interface on top of poll, with the error texts taken from errno. Sockets
// start out close-on-exec, are non-blocking only while connecting, and go back to blocking once
// connected; the receive and send helpers therefore ask for non-waiting behaviour call by call. A
// waker is a pipe whose read end is polled next to the sockets: notify puts a byte in, and the
// wait that sees it empties the pipe, so several notifications before one wait count as one.
// Deadlines are kept on the steady clock and turned into poll time-outs.
struct WakerAccess {
    static int readFd(const Waker& w) { return w.fds_[0]; }
    static void drain(Waker& w) {
        char buf[64];
        while (::read(w.fds_[0], buf, sizeof buf) > 0) {
        }
    }
};

namespace {

// The flags are read first so that only O_NONBLOCK changes; if they cannot be read, the descriptor
// is left as it is.
void setNonBlocking(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return;
    fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// FD_CLOEXEC closes the descriptor when a child calls exec; between fork and exec the child still
// holds it.
void setCloseOnExec(int fd) {
    int fl = fcntl(fd, F_GETFD, 0);
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

// A socket that no child process inherits, flagged as it is created where
// the system allows it.
int openSocket(int family, int type, int protocol) {
#ifdef SOCK_CLOEXEC
    // Setting the flag in the same call leaves no moment in which another thread could start a
    // child that inherits the socket.
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
    int fd = ::socket(family, type, protocol);
    if (fd >= 0) setCloseOnExec(fd);
    return fd;
#endif
}

// The reason a connection attempt failed, as the user reads it.
std::string connectErrorText(int err) {
    // The argument is an errno value, either from a failed call or from SO_ERROR; values not
    // listed here get the system's own text.
    switch (err) {
    case ECONNREFUSED:
        return "connessione rifiutata";
    case ENETUNREACH:
        return "rete non raggiungibile";
    case EHOSTUNREACH:
        return "host non raggiungibile";
    case ETIMEDOUT:
        return "nessuna risposta dal server";
    case ECONNRESET:
        return "connessione interrotta dal server";
    default:
        return std::strerror(err);
    }
}

// A write to a connection that was shut down must fail with EPIPE rather
// than end the process.
void ignoreSigpipe() {
    // The signal setting belongs to the whole process, so the first caller makes it for everybody
    // and later calls cost almost nothing.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Milliseconds until the deadline, in the form poll expects: never negative, because poll would
// take a negative value as "wait for ever", and capped at 1,000,000,000 so that it fits an int.
// Fractions are cut off, so 0.9 ms left gives 0.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000000000 ? 1000000000 : static_cast<int>(left.count());
}

}  // namespace

// ------------------------------------------------------------------ Socket

Socket::Socket(Socket&& o) noexcept : s_(o.s_), valid_(o.valid_) { o.valid_ = false; }

// The socket held so far is closed first, or its descriptor would leak. The self-assignment test
// keeps that close from hitting the very descriptor being moved, and clearing o.valid_ leaves one
// owner.
Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        close();
        s_ = o.s_;
        valid_ = o.valid_;
        o.valid_ = false;
    }
    return *this;
}

Socket::~Socket() { close(); }

// Clearing valid_ makes a second call harmless; closing the same number twice could hit a
// descriptor the system has since given to something else.
void Socket::close() {
    if (valid_) ::close(s_);
    valid_ = false;
}

// shutdown acts on the connection and not on the descriptor number, which is why threads using a
// duplicate wake up too. The number stays reserved until close, so no other file can take it
// meanwhile.
void Socket::shutdownBoth() const {
    if (valid_) ::shutdown(s_, SHUT_RDWR);
}

Result<NativeSocket> Socket::duplicate() const {
    // The duplicate is close-on-exec from the start. Both descriptors share their status flags, so
    // switching O_NONBLOCK through one changes the other as well.
    int fd = ::fcntl(s_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(Error::format("errore di rete: {}", std::strerror(errno)));
    return fd;
}

void Socket::setKeepAlive(std::chrono::seconds period) const {
    int on = 1;
    ::setsockopt(s_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // The same number of seconds serves as idle time and as probe interval: with 30, probing
    // starts after 30 quiet seconds and repeats every 30.
    int secs = static_cast<int>(period.count());
#if defined(TCP_KEEPIDLE)
    ::setsockopt(s_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(TCP_KEEPALIVE)
    ::setsockopt(s_, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
#if defined(TCP_KEEPINTVL)
    ::setsockopt(s_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

void Socket::setBufferSizes(int sendBytes, int receiveBytes) const {
    ::setsockopt(s_, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes);
    ::setsockopt(s_, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
}

// Linux: a fixed SO_SNDBUF/SO_RCVBUF switches the kernel's automatic buffer
// tuning off and is capped by net.core.wmem_max/rmem_max (212,992 bytes on a
// stock system: far below the 2 MiB an SSH channel keeps in flight). Measured
// with 1 GiB uploads over one and four SSH connections: at 50 ms round trip
// fixed sizes gained nothing (equal with one connection, behind with four);
// on loopback the two series disagreed. So the kernel stays in charge. Other
// POSIX systems are treated alike.
bool kernelTunesBuffers() { return true; }

// ------------------------------------------------------------------ connect

namespace {

// Asks for the named congestion control; a refusal (not allowed for this
// process, not built into the kernel, another system) keeps the default.
void setCongestionControl([[maybe_unused]] int fd, const std::string& name) {
    if (name.empty()) return;
#ifdef TCP_CONGESTION
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), static_cast<socklen_t>(name.size()));
#endif
}

}  // namespace

std::string Socket::congestionControl() const {
#ifdef TCP_CONGESTION
    char name[32] = {};  // TCP_CA_NAME_MAX is 16
    socklen_t len = sizeof name - 1;
    if (!valid_ || ::getsockopt(s_, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return {};
    return std::string(name, ::strnlen(name, len));
#else
    return {};
#endif
}

Result<Socket> connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout,
                          const ConnectOptions& options) {
    ignoreSigpipe();
    auto deadline = std::chrono::steady_clock::now() + timeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Every address is tried in turn, so no family is filtered out up front.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) return fail(Error::format("nome del server non risolto: {}", ::gai_strerror(gai)));

    std::string lastError = "nessun indirizzo";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = openSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            lastError = connectErrorText(errno);
            continue;
        }
        setCloseOnExec(fd);
        Socket sock(fd);
        setCongestionControl(fd, options.congestionControl);
        setNonBlocking(fd, true);
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        int err = rc == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int left = msLeft(deadline);
            int n;
            do {
                n = ::poll(&p, 1, left);
            } while (n < 0 && errno == EINTR && (left = msLeft(deadline)) > 0);
            if (n == 0 || (n < 0 && errno == EINTR)) {
                ::freeaddrinfo(res);
                return fail(Error::format("nessuna risposta entro {}", formatDuration(timeout)));
            }
            socklen_t len = sizeof err;
            if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
        if (err != 0) {
            lastError = connectErrorText(err);
            continue;
        }
        setNonBlocking(fd, false);
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A route with its own congestion control (ip route ... congctl)
        // replaces the socket's choice while connecting; asked again now,
        // the socket's choice holds unless the route locks its own.
        setCongestionControl(fd, options.congestionControl);
        ::freeaddrinfo(res);
        return sock;
    }
    ::freeaddrinfo(res);
    return fail(Error(lastError));
}

// ------------------------------------------------------------------ loopback server

Result<std::pair<NativeSocket, int>> listenLoopback() {
    ignoreSigpipe();
    auto failed = [](int err) { return fail(Error::format("listen tcp 127.0.0.1:0: {}", std::strerror(err))); };
    int fd = openSocket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return failed(errno);
    // The port stays 0 from the initialisation, which asks the system to pick a free one;
    // getsockname then writes the chosen port into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Saved before close, which may set errno itself.
        int err = errno;
        ::close(fd);
        return failed(err);
    }
    return std::pair<NativeSocket, int>{fd, ntohs(a.sin_port)};
}

void setNoInherit(NativeSocket s) { setCloseOnExec(s); }

void waitReadable(std::span<const NativeSocket> socks, std::vector<char>& readable, Waker* waker,
                  std::chrono::milliseconds timeout) {
    std::vector<pollfd> p;
    p.reserve(socks.size() + 1);
    for (NativeSocket s : socks) p.push_back({s, POLLIN, 0});
    // The waker goes last so that index i means the same socket in socks, p and readable. poll
    // skips an entry whose descriptor is -1.
    p.push_back({waker ? WakerAccess::readFd(*waker) : -1, POLLIN, 0});
    // Done before the poll, so a time-out or an interruption leaves a 0 for each socket.
    readable.assign(socks.size(), 0);
    int n = ::poll(p.data(), p.size(), static_cast<int>(timeout.count()));
    if (n <= 0) return;  // EINTR: the caller simply waits again
    for (std::size_t i = 0; i < socks.size(); ++i)
        readable[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (waker && (p.back().revents & POLLIN)) WakerAccess::drain(*waker);
}

Result<std::optional<std::size_t>> receiveSome(NativeSocket s, char* buf, std::size_t n) {
    for (;;) {
        // MSG_DONTWAIT covers this one call, whatever mode the descriptor is in. A result of 0 is
        // the end of the stream and is passed on as a value; an empty optional means "nothing
        // yet".
        ssize_t r = ::recv(s, buf, n, MSG_DONTWAIT);
        if (r >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(r));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        return fail(Error::format("errore di rete: {}", std::strerror(errno)));
    }
}

Status sendAll(NativeSocket s, std::string_view data, std::chrono::milliseconds timeout) {
    ignoreSigpipe();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
#ifdef MSG_NOSIGNAL
        ssize_t n = ::send(s, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
#else
        ssize_t n = ::send(s, data.data(), data.size(), MSG_DONTWAIT);  // SIGPIPE is ignored
#endif
        // send may take only part of the data: of 100 bytes with 60 accepted, the loop goes on
        // with the remaining 40.
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return fail(Error::format("errore di rete: {}", std::strerror(errno)));
        // Reached when the send buffer has no room. The deadline was set once at the start, so
        // partial progress does not extend it.
        int left = msLeft(deadline);
        if (left == 0) return fail(Error::format("nessun progresso entro {}", formatDuration(timeout)));
        // The result of this poll is not needed: room, an error or an interruption all show in the
        // next send, and a time-out in the next msLeft.
        pollfd p{s, POLLOUT, 0};
        ::poll(&p, 1, left);
    }
    return {};
}

void closeSocket(NativeSocket s) { ::close(s); }

// ------------------------------------------------------------------ waiting

Waker::Waker() {
#ifdef __linux__
    // Both ends must be non-blocking: drain reads until the pipe is empty and would otherwise hang
    // there, and notify would hang on a full pipe.
    int rc = ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK);
#else
    int rc = ::pipe(fds_);
    if (rc == 0) {
        for (int fd : fds_) {
            setNonBlocking(fd, true);
            setCloseOnExec(fd);
        }
    }
#endif
    // With -1 the waits skip the waker's entry and end by the socket or the time-out alone.
    if (rc != 0) fds_[0] = fds_[1] = -1;
}

Waker::~Waker() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

void Waker::notify() {
    char b = 1;  // a full pipe already holds a wake-up
    [[maybe_unused]] auto n = ::write(fds_[1], &b, 1);
}

Readiness wait(const Socket& s, bool wantWrite, Waker* waker, std::chrono::milliseconds timeout) {
    Readiness r;
    pollfd p[2] = {{s.native(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {-1, POLLIN, 0}};
    if (waker) p[1].fd = WakerAccess::readFd(*waker);
    int n = ::poll(p, 2, static_cast<int>(timeout.count()));
    if (n < 0) return r;  // EINTR: the caller simply waits again
    // Hang-up and errors count as readable because the caller's next read is what reports them.
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) r.readable = true;
    if (p[0].revents & POLLOUT) r.writable = true;
    if (waker && (p[1].revents & POLLIN)) {
        // Emptied here so that a notification already answered does not end the next wait as well.
        WakerAccess::drain(*waker);
        r.woken = true;
    }
    return r;
}

bool waitWritable(const Socket& s, std::chrono::milliseconds timeout) {
    pollfd p{s.native(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    return n > 0 && (p.revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool waitPeerClosed(const Socket& s, Waker* waker, std::chrono::milliseconds timeout) {
#ifdef POLLRDHUP
    // POLLIN is left out on purpose, since unread data would end the wait at once. Hang-up and
    // errors are reported by poll without being asked for.
    pollfd p[2] = {{s.native(), POLLRDHUP, 0}, {-1, POLLIN, 0}};
    if (waker) p[1].fd = WakerAccess::readFd(*waker);
    int n = ::poll(p, 2, static_cast<int>(timeout.count()));
    if (n <= 0) return false;
    if (waker && (p[1].revents & POLLIN)) WakerAccess::drain(*waker);
    // A close seen together with a notification still gives true.
    return (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
    // Without POLLRDHUP, readability is probed: a peek of 0 bytes is the end
    // of the stream; pending data cannot tell, so that slice just waits.
    pollfd p[2] = {{s.native(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (waker) p[1].fd = WakerAccess::readFd(*waker);
    auto start = std::chrono::steady_clock::now();
    int n = ::poll(p, 2, static_cast<int>(timeout.count()));
    if (n <= 0) return false;
    if (waker && (p[1].revents & POLLIN)) {
        WakerAccess::drain(*waker);
        return false;
    }
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    char b;
    // MSG_PEEK leaves the byte in the queue for whoever reads the connection. 0 is the end of the
    // stream, 1 means pending data, and EAGAIN that nothing is there after all.
    ssize_t got = ::recv(s.native(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    // With a time-out of 500 ms and data seen after 120, 380 are left to wait.
    auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (left.count() > 0) {
        // The socket is not polled again in this call: its pending data would make poll return
        // immediately, over and over.
        pollfd w{waker ? WakerAccess::readFd(*waker) : -1, POLLIN, 0};
        if (::poll(&w, 1, static_cast<int>(left.count())) > 0 && waker) WakerAccess::drain(*waker);
    }
    return false;
#endif
}

}  // namespace marlivo::platform::net
