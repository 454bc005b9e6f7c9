/*
 * Accepts connections on a loopback port, opens one to the target for each, and joins the two
 * sockets with a pair of one-way relays. In each relay a reader queues what arrives with the time
 * it falls due, and a writer sleeps until then and sends it. Reading goes on during that sleep, so
 * the delay does not limit how much is under way. The end of a stream follows its queued bytes.
 * Links stay listed until the proxy is destroyed, which stops the accepting thread before it ends
 * them.
 */
#include "support/latency_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>

#include "platform/net.hpp"

namespace marlivo::test {

namespace {

using Clock = std::chrono::steady_clock;

// One direction: a reader stamps what arrives, a writer passes it on once
// its time has come.
class Pipe {
public:
    // The threads start in the body, when all the fields are built, including the mutex and queue
    // they use at once.
    Pipe(int from, int to, std::chrono::milliseconds delay, std::size_t rate)
        : from_(from), to_(to), delay_(delay), rate_(rate) {
        reader_ = std::thread([this] { readLoop(); });
        writer_ = std::thread([this] { writeLoop(); });
    }
    void join() {
        if (reader_.joinable()) reader_.join();
        if (writer_.joinable()) writer_.join();
    }

private:
    struct Piece {
        Clock::time_point due;
        std::string bytes;
    };
    void readLoop() {
        // Under a rate cap, small reads spaced so that the bytes taken in
        // follow the rate.
        std::string buf(rate_ ? 16 * 1024 : 256 * 1024, '\0');
        auto next = Clock::now();
        for (;;) {
            if (rate_) std::this_thread::sleep_until(next);
            ssize_t n = ::recv(from_, buf.data(), buf.size(), 0);
            if (rate_ && n > 0) {
                // At 1,000,000 bytes per second a read of 16384 bytes moves the next one 16384 µs
                // on. Counting from the planned time makes up for small oversleeps, and the 10 ms
                // limit keeps a long idle spell from being repaid as a burst.
                next = std::max(next, Clock::now() - std::chrono::milliseconds(10)) +
                       std::chrono::microseconds(static_cast<long long>(n) * 1000000 / static_cast<long long>(rate_));
            }
            std::lock_guard lk(mu_);
            // An error ends the direction just as an orderly close does; what is already queued is
            // still sent.
            if (n <= 0) {
                ended_ = true;
                cv_.notify_all();
                return;
            }
            queue_.push_back({Clock::now() + delay_, buf.substr(0, static_cast<std::size_t>(n))});
            cv_.notify_all();
        }
    }
    void writeLoop() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return ended_ || !queue_.empty(); });
            if (queue_.empty()) break;  // ended and drained
            Piece p = std::move(queue_.front());
            queue_.pop_front();
            // The lock is released for the sleep and the send, or the reader could not stamp new
            // bytes on time.
            lk.unlock();
            std::this_thread::sleep_until(p.due);
            std::size_t at = 0;
            bool broken = false;
            while (at < p.bytes.size()) {
                // send may take only part of the piece, hence the loop; MSG_NOSIGNAL turns a
                // closed peer into an error instead of a signal that ends the test process.
                ssize_t n = ::send(to_, p.bytes.data() + at, p.bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    broken = true;
                    break;
                }
                at += static_cast<std::size_t>(n);
            }
            lk.lock();
            if (broken) break;
        }
        // Both ways out of the loop hold the lock. After a failed send, shutting from_ for reading
        // also wakes a reader still blocked in recv.
        lk.unlock();
        // The end travels on too: the other side sees it after the bytes.
        ::shutdown(to_, SHUT_WR);
        ::shutdown(from_, SHUT_RD);
    }

    int from_;
    int to_;
    std::chrono::milliseconds delay_;
    std::size_t rate_;  // bytes per second taken in; 0: as fast as they come
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Piece> queue_;
    bool ended_ = false;
    std::thread reader_;
    std::thread writer_;
};

}  // namespace

// One relayed connection, owner of both sockets. The pipes are declared last because their threads
// use the sockets as soon as they are built; only the upward one gets the rate cap.
struct LatencyProxy::Link {
    Link(int c, platform::net::Socket s, std::chrono::milliseconds d, std::size_t upRate)
        : client(c), server(std::move(s)), up(c, server.native(), d, upRate), down(server.native(), c, d, 0) {}
    ~Link() {
        ::shutdown(client, SHUT_RDWR);
        // With both sockets shut down, blocked reads and sends return and the joins can finish.
        // The client is closed after them, so no thread can touch a reused descriptor number.
        server.shutdownBoth();
        up.join();
        down.join();
        ::close(client);
        // server is closed by its own destructor, after the pipes are done
    }
    int client;
    platform::net::Socket server;
    Pipe up;
    Pipe down;
};

LatencyProxy::LatencyProxy(int targetPort, std::chrono::milliseconds oneWay, std::size_t upBytesPerSecond)
    : targetPort_(targetPort), oneWay_(oneWay), upRate_(upBytesPerSecond) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, so the system picks one, and getsockname writes it back
    // into `a`.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("latency proxy: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LatencyProxy::~LatencyProxy() {
    // Set before the shutdown that makes accept4 fail, so the loop sees it and returns.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // The acceptor has been joined, so no link can be added after this.
    std::lock_guard lk(mu_);
    links_.clear();
}

void LatencyProxy::acceptLoop() {
    for (;;) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (stopping_) return;
            continue;
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (upRate_) {
            // A small receive buffer, so that the client's own socket is
            // where its bytes wait.
            int small = 64 * 1024;
            ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        // A blocking socket with TCP_NODELAY, like the accepted one.
        auto s = platform::net::connectTcp("127.0.0.1", targetPort_, std::chrono::seconds(10));
        // When the target cannot be reached the client just sees its connection close, and the
        // proxy goes on accepting.
        if (!s) {
            ::close(c);
            continue;
        }
        std::lock_guard lk(mu_);
        links_.push_back(std::make_unique<Link>(c, std::move(*s), oneWay_, upRate_));
    }
}

}  // namespace marlivo::test
