// TCP sockets on Windows (Winsock 2).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "platform/net.hpp"

namespace marlivo::platform::net {

// On Windows the waker is one atomic flag. exchange reads and clears it in a single step, so a
// notify that lands between two checks is kept for the next one, and several notifies before a
// check count as one wake-up.
struct WakerAccess {
    static bool take(Waker& w) { return w.pending_.exchange(false); }
};

namespace {

// Winsock calls fail until WSAStartup has run. Both functions here that create a connection or a
// listener call this first; call_once makes that cheap and lets several threads arrive together.
void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Takes a Winsock code, from WSAGetLastError or SO_ERROR. A code without its own text is shown by
// number, so 10013 becomes "errore di rete 10013". The other socket calls below use it too, not
// just connecting.
std::string connectErrorText(int err) {
    switch (err) {
    case WSAECONNREFUSED:
        return "connessione rifiutata";
    case WSAENETUNREACH:
        return "rete non raggiungibile";
    case WSAEHOSTUNREACH:
        return "host non raggiungibile";
    case WSAETIMEDOUT:
        return "nessuna risposta dal server";
    case WSAECONNRESET:
        return "connessione interrotta dal server";
    default:
        return Error::format("errore di rete {}", err).message();
    }
}

void setNonBlocking(SOCKET s, bool on) {
    u_long mode = on ? 1 : 0;
    ioctlsocket(s, FIONBIO, &mode);
}

// Never returns a negative number, which WSAPoll would take as a wait without end, and caps the
// result so that the cast to int cannot overflow. Fractions are cut off: 0.9 ms left counts as 0,
// that is, expired.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000000000 ? 1000000000 : static_cast<int>(left.count());
}

// WSAPoll cannot wait on anything but sockets, so a wait is cut into short
// slices between which the waker's flag is checked.
constexpr int sliceMs = 10;

}  // namespace

// ------------------------------------------------------------------ Socket

Socket::Socket(Socket&& o) noexcept : s_(o.s_), valid_(o.valid_) { o.valid_ = false; }

Socket& Socket::operator=(Socket&& o) noexcept {
    // Without this test, assigning a socket to itself would close the very descriptor it is meant
    // to keep.
    if (this != &o) {
        close();
        s_ = o.s_;
        valid_ = o.valid_;
        // The source keeps the number but no longer owns it, so just one of the two objects closes
        // the descriptor.
        o.valid_ = false;
    }
    return *this;
}

Socket::~Socket() { close(); }

// Clearing valid_ makes a second call do nothing. That matters because the system may give a
// closed descriptor's number to a new socket.
void Socket::close() {
    if (valid_) closesocket(static_cast<SOCKET>(s_));
    valid_ = false;
}

void Socket::shutdownBoth() const {
    // valid_ and the descriptor stay as they are, so a thread still using the number cannot end up
    // on another socket that was given the same one.
    if (valid_) shutdown(static_cast<SOCKET>(s_), SD_BOTH);
}

Result<NativeSocket> Socket::duplicate() const {
    // Duplication takes two steps: the socket is described for a target process, here our own, and
    // WSASocketW then opens a second descriptor from that description. Both refer to one
    // connection, so a shutdown or an option set through either affects both.
    WSAPROTOCOL_INFOW info;
    if (WSADuplicateSocketW(static_cast<SOCKET>(s_), GetCurrentProcessId(), &info) != 0)
        return fail(Error(connectErrorText(WSAGetLastError())));
    SOCKET d = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (d == INVALID_SOCKET) return fail(Error(connectErrorText(WSAGetLastError())));
    return static_cast<NativeSocket>(d);
}

void Socket::setKeepAlive(std::chrono::seconds period) const {
    tcp_keepalive ka{};
    ka.onoff = 1;
    // The structure wants milliseconds: a period of 30 s becomes 30000, for the idle time and for
    // the probe interval alike.
    ka.keepalivetime = static_cast<ULONG>(period.count() * 1000);
    ka.keepaliveinterval = static_cast<ULONG>(period.count() * 1000);
    DWORD got = 0;
    WSAIoctl(static_cast<SOCKET>(s_), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
}

void Socket::setBufferSizes(int sendBytes, int receiveBytes) const {
    setsockopt(static_cast<SOCKET>(s_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBytes),
               sizeof sendBytes);
    setsockopt(static_cast<SOCKET>(s_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBytes),
               sizeof receiveBytes);
}

// Not measured on Windows: the fixed sizes that the program was designed
// with stay (a large SO_SNDBUF lets a long fat link fill).
bool kernelTunesBuffers() { return false; }

// ------------------------------------------------------------------ connect

std::string Socket::congestionControl() const { return {}; }

// The congestion control is chosen system-wide (netsh, administrators
// only): the option is ignored here.
Result<Socket> connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout,
                          const ConnectOptions&) {
    startWinsock();
    // One deadline covers all the addresses. With a 10 s time-out, if the first address is refused
    // after 4 s, the next has 6 s left.
    auto deadline = std::chrono::steady_clock::now() + timeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The service is passed as a decimal port number, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) return fail(Error::format("nome del server non risolto (errore {})", gai));

    // Overwritten by each address that fails; the caller sees the reason of the last one tried, or
    // this text if there was none.
    std::string lastError = "nessun indirizzo";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        SOCKET fd = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (fd == INVALID_SOCKET) {
            lastError = connectErrorText(WSAGetLastError());
            continue;
        }
        // From here the object owns the descriptor, so each continue or error return below closes
        // it.
        Socket sock(static_cast<NativeSocket>(fd));
        // In non-blocking mode connect returns at once with WSAEWOULDBLOCK, and the poll below can
        // bound the wait by the deadline.
        setNonBlocking(fd, true);
        int err = 0;
        if (connect(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
            err = WSAGetLastError();
            if (err == WSAEWOULDBLOCK) {
                WSAPOLLFD p{};
                p.fd = fd;
                p.events = POLLWRNORM;
                int n = WSAPoll(&p, 1, msLeft(deadline));
                // Running out of time ends the whole call rather than moving on to the next
                // address, since the deadline is shared.
                if (n == 0) {
                    freeaddrinfo(res);
                    return fail(Error::format("nessuna risposta entro {}", formatDuration(timeout)));
                }
                int len = sizeof err;
                // SO_ERROR replaces the WSAEWOULDBLOCK in err with the real outcome, 0 meaning
                // connected. If it reads 0 although the poll flagged an error or hang-up, the
                // attempt is counted as refused.
                if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
                    err = WSAGetLastError();
                else if (err == 0 && (p.revents & (POLLERR | POLLHUP)))
                    err = WSAECONNREFUSED;
            }
        }
        if (err != 0) {
            lastError = connectErrorText(err);
            continue;
        }
        // The caller gets a blocking socket; receiveSome and sendAll rely on polling first, not on
        // the socket's mode.
        setNonBlocking(fd, false);
        BOOL on = TRUE;
        // Turns off Nagle's algorithm, so small packets are not held back to be merged with later
        // ones.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        freeaddrinfo(res);
        return sock;
    }
    freeaddrinfo(res);
    return fail(Error(lastError));
}

// ------------------------------------------------------------------ loopback server

Result<std::pair<NativeSocket, int>> listenLoopback() {
    startWinsock();
    auto failed = [](int err) {
        return fail(Error::format("listen tcp 127.0.0.1:0: {}", connectErrorText(err)));
    };
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return failed(WSAGetLastError());
    BOOL exclusive = TRUE;  // nobody else may bind the same port meanwhile
    // Has to be set before bind to take effect.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    // The port stays 0, which makes bind pick a free one; getsockname then writes the chosen port
    // into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Read before closesocket, which may replace the thread's last error.
        int err = WSAGetLastError();
        closesocket(s);
        return failed(err);
    }
    return std::pair<NativeSocket, int>{static_cast<NativeSocket>(s), ntohs(a.sin_port)};
}

void setNoInherit(NativeSocket s) {
    SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s)), HANDLE_FLAG_INHERIT, 0);
}

void waitReadable(std::span<const NativeSocket> socks, std::vector<char>& readable, Waker* waker,
                  std::chrono::milliseconds timeout) {
    // Filled before any return, so the caller finds one entry per socket, all 0 after a wake-up, a
    // failure or a time-out.
    readable.assign(socks.size(), 0);
    std::vector<WSAPOLLFD> p(socks.size());
    for (std::size_t i = 0; i < socks.size(); ++i) {
        p[i].fd = static_cast<SOCKET>(socks[i]);
        p[i].events = POLLRDNORM;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (waker && WakerAccess::take(*waker)) return;
        int left = msLeft(deadline);
        // With a waker and 25 ms to go, the slices are 10, 10 and about 5 ms, so a notify is
        // noticed within roughly one slice. Without a waker the whole time is one wait.
        int slice = waker && left > sliceMs ? sliceMs : left;
        int n = 0;
        // WSAPoll does not wait on an empty array, so Sleep stands in for it.
        if (p.empty())
            Sleep(static_cast<DWORD>(slice));
        else
            n = WSAPoll(p.data(), static_cast<ULONG>(p.size()), slice);
        if (n < 0) return;
        if (n > 0) {
            for (std::size_t i = 0; i < p.size(); ++i)
                readable[i] = (p[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
            return;
        }
        if (msLeft(deadline) == 0) return;
    }
}

// Avoids blocking without changing the socket's mode: it asks how many bytes are queued and calls
// recv only when there are some or the poll reports the socket ready.
Result<std::optional<std::size_t>> receiveSome(NativeSocket s, char* buf, std::size_t n) {
    u_long avail = 0;
    if (ioctlsocket(static_cast<SOCKET>(s), FIONREAD, &avail) != 0)
        return fail(Error(connectErrorText(WSAGetLastError())));
    if (avail == 0) {
        // Nothing queued: either the end of the stream or nothing yet.
        WSAPOLLFD p{static_cast<SOCKET>(s), POLLRDNORM, 0};
        if (WSAPoll(&p, 1, 0) <= 0) return std::optional<std::size_t>();
    }
    // With n = 4096 and 100 bytes queued, 100 are asked for. With none queued but the socket
    // ready, the full n is asked for, and recv returns 0 at the end of the stream or fails with
    // the pending error.
    int want = static_cast<int>(std::min<std::size_t>(n, avail ? avail : n));
    int r = recv(static_cast<SOCKET>(s), buf, want, 0);
    if (r < 0) return fail(Error(connectErrorText(WSAGetLastError())));
    return std::optional<std::size_t>(static_cast<std::size_t>(r));
}

Status sendAll(NativeSocket s, std::string_view data, std::chrono::milliseconds timeout) {
    // Set once for the whole text, so partial progress does not extend the time. Empty data
    // succeeds without touching the socket.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
        WSAPOLLFD p{static_cast<SOCKET>(s), POLLWRNORM, 0};
        if (WSAPoll(&p, 1, msLeft(deadline)) <= 0)
            return fail(Error::format("nessun progresso entro {}", formatDuration(timeout)));
        // At most 64 KiB go into one call: 150000 bytes are offered as 65536, 65536 and 18928 if
        // each call takes all it is given. If send takes less, the rest is offered again after the
        // next poll.
        int n = send(static_cast<SOCKET>(s), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 65536)), 0);
        if (n < 0) return fail(Error(connectErrorText(WSAGetLastError())));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void closeSocket(NativeSocket s) { closesocket(static_cast<SOCKET>(s)); }

// ------------------------------------------------------------------ waiting

Waker::Waker() = default;
Waker::~Waker() = default;
// The flag stays set until a wait takes it, so a notify sent before the wait begins is not lost.
void Waker::notify() { pending_.store(true); }

Readiness wait(const Socket& s, bool wantWrite, Waker* waker, std::chrono::milliseconds timeout) {
    Readiness r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before each poll. When the waker ends the wait, readable and writable stay false
        // even if the socket is ready; the next call reports that.
        if (waker && WakerAccess::take(*waker)) {
            r.woken = true;
            return r;
        }
        WSAPOLLFD p{};
        p.fd = static_cast<SOCKET>(s.native());
        p.events = static_cast<SHORT>(POLLRDNORM | (wantWrite ? POLLWRNORM : 0));
        int left = msLeft(deadline);
        int n = WSAPoll(&p, 1, waker && left > sliceMs ? sliceMs : left);
        if (n < 0) return r;
        if (n > 0) {
            // A hang-up or an error counts as readable, so the caller goes on to read and learns
            // the cause there.
            if (p.revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) r.readable = true;
            if (p.revents & POLLWRNORM) r.writable = true;
            return r;
        }
        // Tested after the poll, so a time-out of 0 still looks at the socket once.
        if (msLeft(deadline) == 0) return r;
    }
}

bool waitWritable(const Socket& s, std::chrono::milliseconds timeout) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(s.native());
    p.events = POLLWRNORM;
    // No waker to check, so the time-out is spent in one poll without slices.
    int n = WSAPoll(&p, 1, static_cast<int>(timeout.count()));
    return n > 0 && (p.revents & (POLLWRNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool waitPeerClosed(const Socket& s, Waker* waker, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (waker && WakerAccess::take(*waker)) return false;
        // Interest in out-of-band data only, which never comes: what wakes
        // the poll is the hang-up or error that WSAPoll always reports.
        WSAPOLLFD p{};
        p.fd = static_cast<SOCKET>(s.native());
        p.events = POLLRDBAND;
        int left = msLeft(deadline);
        int n = WSAPoll(&p, 1, waker && left > sliceMs ? sliceMs : left);
        if (n < 0) return false;
        // Tested before the sleep below, so a hang-up that arrives along with urgent data is
        // reported at once.
        if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return true;
        // While urgent data stays pending the poll returns immediately; the pause keeps this loop
        // from spinning at full speed until the deadline.
        if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));  // urgent data: ignored
        if (msLeft(deadline) == 0) return false;
    }
}

}  // namespace marlivo::platform::net
