// The loopback HTTP server under the page and its API: the HTTP library's
// request handling behind a front door of our own, which bounds what a
// client can hold.
//
// One gate thread reads the request headers of every new connection at once
// (none of them holds a thread of its own while its header arrives) and lets
// a connection through only when its whole header has arrived:
//   - within `headerTimeout` of the connection, however the bytes trickle in;
//   - in at most `maxHeaderBytes` bytes and `maxHeaderLines` lines (the
//     request line included); a longer header gets 431 and the connection is
//     closed;
//   - with every line ended by CRLF, at most one Content-Length (a plain
//     decimal number) and never with Transfer-Encoding, and Transfer-Encoding
//     only once and only "chunked"; any other header gets 400 at once and the
//     connection is closed, since the library would read such a body in one
//     of several ways, or only give up at its read time-out;
// at most `maxWaiting` connections wait for their header: beyond that the
// one that has waited longest is dropped. Complete requests are served by
// `workers` threads, one request per connection, in arrival order; at most
// `maxQueued` wait for a worker, later ones get 503. A request's body is due
// within `bodyTimeout` of the moment a worker takes it up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/error.hpp"
#include "platform/net.hpp"

namespace marlivo {

struct ServerLimits {
    std::chrono::milliseconds headerTimeout{10000};
    std::size_t maxHeaderBytes = 64 * 1024;
    std::size_t maxHeaderLines = 100;
    std::size_t maxWaiting = 256;
    std::size_t workers = 32;
    std::size_t maxQueued = 256;
    std::chrono::milliseconds bodyTimeout{10000};
    std::chrono::milliseconds writeTimeout{10000};
};

class LoopbackServer : public httplib::Server {
public:
    explicit LoopbackServer(ServerLimits limits = {});
    ~LoopbackServer() override;

    // Opens the listener on 127.0.0.1 with a port chosen by the system and
    // returns the port; the error keeps the system's reason.
    Result<int> openListener();

private:
    struct Pending {
        platform::net::NativeSocket sock;
        std::chrono::steady_clock::time_point since;
        std::string bytes;  // what has arrived so far
        std::size_t headerEnd = 0;  // the length of the header once complete
    };

    // Called by the library's accept loop for every new connection: hands
    // it to the gate and returns at once.
    bool process_and_close_socket(socket_t sock) override;

    void gateLoop(std::stop_token st);
    void workerLoop(std::stop_token st);
    // Reads what arrived; false when the connection is to be dropped.
    bool receive(Pending& p);
    void serveOne(Pending p);
    void refuse(const Pending& p, int status, const char* reason);

    ServerLimits limits_;
    std::mutex mu_;
    std::vector<Pending> incoming_;  // accepted, not yet seen by the gate
    std::deque<Pending> queue_;      // complete headers waiting for a worker
    std::condition_variable_any queued_;
    platform::net::Waker gateWaker_;
    std::vector<std::jthread> threads_;
};

}  // namespace marlivo
