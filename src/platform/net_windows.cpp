// TCP sockets on Windows (Winsock 2).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "platform/net.hpp"

namespace marlivo::platform::net {

struct WakerAccess {
    static bool take(Waker& w) { return w.pending_.exchange(false); }
};

namespace {

void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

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
    if (this != &o) {
        close();
        s_ = o.s_;
        valid_ = o.valid_;
        o.valid_ = false;
    }
    return *this;
}

Socket::~Socket() { close(); }

void closeNative(NativeSocket s) { closesocket(static_cast<SOCKET>(s)); }

void Socket::close() {
    if (valid_) closesocket(static_cast<SOCKET>(s_));
    valid_ = false;
}

void Socket::shutdownBoth() const {
    if (valid_) shutdown(static_cast<SOCKET>(s_), SD_BOTH);
}

Result<NativeSocket> Socket::duplicate() const {
    WSAPROTOCOL_INFOW info;
    if (WSADuplicateSocketW(static_cast<SOCKET>(s_), GetCurrentProcessId(), &info) != 0)
        return fail(Error(connectErrorText(WSAGetLastError())));
    SOCKET d = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
    if (d == INVALID_SOCKET) return fail(Error(connectErrorText(WSAGetLastError())));
    return static_cast<NativeSocket>(d);
}

void Socket::setKeepAlive(std::chrono::seconds period) const {
    tcp_keepalive ka{};
    ka.onoff = 1;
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

Result<Socket> connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
    startWinsock();
    auto deadline = std::chrono::steady_clock::now() + timeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) return fail(Error::format("nome del server non risolto (errore {})", gai));

    std::string lastError = "nessun indirizzo";
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        SOCKET fd = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (fd == INVALID_SOCKET) {
            lastError = connectErrorText(WSAGetLastError());
            continue;
        }
        Socket sock(static_cast<NativeSocket>(fd));
        setNonBlocking(fd, true);
        int err = 0;
        if (connect(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
            err = WSAGetLastError();
            if (err == WSAEWOULDBLOCK) {
                WSAPOLLFD p{};
                p.fd = fd;
                p.events = POLLWRNORM;
                int n = WSAPoll(&p, 1, msLeft(deadline));
                if (n == 0) {
                    freeaddrinfo(res);
                    return fail(Error::format("nessuna risposta entro {}", formatDuration(timeout)));
                }
                int len = sizeof err;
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
        setNonBlocking(fd, false);
        BOOL on = TRUE;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        freeaddrinfo(res);
        return sock;
    }
    freeaddrinfo(res);
    return fail(Error(lastError));
}

// ------------------------------------------------------------------ waiting

Waker::Waker() = default;
Waker::~Waker() = default;
void Waker::notify() { pending_.store(true); }

Readiness wait(const Socket& s, bool wantWrite, Waker* waker, std::chrono::milliseconds timeout) {
    Readiness r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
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
            if (p.revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) r.readable = true;
            if (p.revents & POLLWRNORM) r.writable = true;
            return r;
        }
        if (msLeft(deadline) == 0) return r;
    }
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
        if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return true;
        if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));  // urgent data: ignored
        if (msLeft(deadline) == 0) return false;
    }
}

}  // namespace marlivo::platform::net
