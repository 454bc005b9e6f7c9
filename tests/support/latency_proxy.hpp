// A TCP relay on 127.0.0.1 that holds every byte for a fixed time in each
// direction, so that a test can put a long link between the client and a
// loopback server. Bytes keep their order; nothing else is changed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace marlivo::test {

class LatencyProxy {
public:
    // Listens on a port chosen by the system and relays each connection to
    // 127.0.0.1:targetPort, each way after `oneWay`. With `upBytesPerSecond`
    // the client's bytes are also taken in no faster than that (the replies
    // are not held back), so that the client's socket fills as on a slow
    // link while the server's answers keep arriving.
    LatencyProxy(int targetPort, std::chrono::milliseconds oneWay, std::size_t upBytesPerSecond = 0);
    ~LatencyProxy();
    LatencyProxy(const LatencyProxy&) = delete;
    LatencyProxy& operator=(const LatencyProxy&) = delete;

    int port() const { return port_; }

private:
    struct Link;
    void acceptLoop();

    int targetPort_;
    std::chrono::milliseconds oneWay_;
    std::size_t upRate_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<std::unique_ptr<Link>> links_;
    std::thread acceptor_;
};

}  // namespace marlivo::test
