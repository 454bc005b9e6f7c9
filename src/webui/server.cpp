#include "webui/server.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace marlivo {

namespace net = platform::net;
using Clock = std::chrono::steady_clock;

namespace {

// The library's accept loop hands each connection over through its task
// queue; ours runs the hand-over in place, since the gate returns at once.
class InPlace : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// One request's connection as the library reads and writes it: first the
// bytes the gate has already read (the header and perhaps the start of the
// body), then the socket, each wait bounded by the body's deadline.
class GatedStream : public httplib::Stream {
public:
    GatedStream(net::NativeSocket s, std::string bytes, Clock::time_point readDeadline,
                std::chrono::milliseconds writeTimeout)
        : s_(s), bytes_(std::move(bytes)), readDeadline_(readDeadline), writeTimeout_(writeTimeout) {}

    bool is_readable() const override { return off_ < bytes_.size() || waitReadable(); }
    bool is_writable() const override { return true; }

    ssize_t read(char* ptr, size_t size) override {
        if (off_ < bytes_.size()) {
            std::size_t n = std::min(size, bytes_.size() - off_);
            std::memcpy(ptr, bytes_.data() + off_, n);
            off_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            if (!waitReadable()) return -1;
            auto n = net::receiveSome(s_, ptr, size);
            if (!n) return -1;
            if (*n) return static_cast<ssize_t>(**n);
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!net::sendAll(s_, std::string_view(ptr, size), writeTimeout_)) return -1;
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return static_cast<socket_t>(s_); }

private:
    bool waitReadable() const {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(readDeadline_ - Clock::now());
            if (left.count() <= 0) return false;
            std::vector<char> ready;
            const net::NativeSocket one[1] = {s_};
            net::waitReadable(one, ready, nullptr, std::min(left, std::chrono::milliseconds(1000)));
            if (ready[0]) return true;
        }
    }

    net::NativeSocket s_;
    std::string bytes_;
    std::size_t off_ = 0;
    Clock::time_point readDeadline_;
    std::chrono::milliseconds writeTimeout_;
};

// Where the header ends ("\r\n\r\n" included), or 0 while it is incomplete.
std::size_t headerEnd(const std::string& bytes, std::size_t searchFrom) {
    auto p = bytes.find("\r\n\r\n", searchFrom > 3 ? searchFrom - 3 : 0);
    return p == std::string::npos ? 0 : p + 4;
}

// Whether a line of the header ends in a bare LF (the bytes from `from` on
// are new). The library skips such lines, and a header that ends in one
// never completes, so it is refused at once.
bool bareLineFeed(const std::string& bytes, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return true;
    return false;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether a complete header frames its body in a way that cannot be read one
// way only: Content-Length given twice, together with Transfer-Encoding, or
// not a plain decimal number (the library reads "-1" as 2^64 - 1 and would
// answer only after the body time-out); Transfer-Encoding given twice or
// other than chunked (the library looks at the first one only, for chunked).
// Header names are taken as the library takes them: the bytes before the
// first colon, in any case.
bool ambiguousFraming(std::string_view header) {
    int lengths = 0, encodings = 0;
    bool badLength = false, badEncoding = false;
    std::size_t pos = header.find("\r\n");  // after the request line
    while (pos != std::string_view::npos && pos + 2 < header.size()) {
        std::size_t start = pos + 2;
        pos = header.find("\r\n", start);
        std::string_view line = header.substr(start, (pos == std::string_view::npos ? header.size() : pos) - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (equalsNoCase(name, "Content-Length")) {
            ++lengths;
            // 18 digits at most: any such number fits a signed 64-bit size.
            badLength = badLength || value.empty() || value.size() > 18 ||
                        !std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        } else if (equalsNoCase(name, "Transfer-Encoding")) {
            ++encodings;
            badEncoding = badEncoding || !equalsNoCase(value, "chunked");
        }
    }
    return lengths > 1 || encodings > 1 || (lengths && encodings) || badLength || badEncoding;
}

}  // namespace

LoopbackServer::LoopbackServer(ServerLimits limits) : limits_(limits) {
    new_task_queue = [] { return new InPlace(); };
    threads_.emplace_back([this](std::stop_token st) { gateLoop(st); });
    for (std::size_t i = 0; i < limits_.workers; ++i)
        threads_.emplace_back([this](std::stop_token st) { workerLoop(st); });
}

LoopbackServer::~LoopbackServer() {
    stop();
    for (auto& t : threads_) t.request_stop();
    gateWaker_.notify();
    threads_.clear();  // joins
    for (auto& p : incoming_) net::closeSocket(p.sock);
    for (auto& p : queue_) net::closeSocket(p.sock);
}

Result<int> LoopbackServer::openListener() {
    auto l = net::listenLoopback();
    if (!l) return fail(l.error());
    svr_sock_ = static_cast<socket_t>(l->first);
    return l->second;
}

bool LoopbackServer::process_and_close_socket(socket_t sock) {
    // The library accepts without keeping the socket from child processes.
    net::setNoInherit(static_cast<net::NativeSocket>(sock));
    {
        std::lock_guard lk(mu_);
        incoming_.push_back(Pending{static_cast<net::NativeSocket>(sock), Clock::now(), {}, 0});
    }
    gateWaker_.notify();
    return true;
}

void LoopbackServer::refuse(const Pending& p, int status, const char* reason) {
    std::string body = fmt::format("{} {}\n", status, reason);
    std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
        status, reason, body.size(), body);
    // One attempt without waiting: the reply fits in any socket buffer, and
    // a client that does not read it is not waited for.
    (void)net::sendAll(p.sock, reply, std::chrono::milliseconds(0));
}

bool LoopbackServer::receive(Pending& p) {
    char buf[16384];
    auto n = net::receiveSome(p.sock, buf, sizeof buf);
    if (!n) return false;
    if (!*n) return true;  // nothing after all
    if (**n == 0) return false;  // closed before its header was complete
    std::size_t before = p.bytes.size();
    p.bytes.append(buf, **n);
    std::size_t end = headerEnd(p.bytes, before);
    std::size_t headerBytes = end ? end : p.bytes.size();
    // Lines so far: a complete header also holds the empty line that ends it.
    auto lines = static_cast<std::size_t>(std::count(p.bytes.begin(), p.bytes.begin() + headerBytes, '\n'));
    if (end) --lines;
    if (headerBytes > limits_.maxHeaderBytes || lines > limits_.maxHeaderLines) {
        refuse(p, 431, "Request Header Fields Too Large");
        return false;
    }
    if (bareLineFeed(p.bytes, before, headerBytes) ||
        (end && ambiguousFraming(std::string_view(p.bytes).substr(0, end)))) {
        refuse(p, 400, "Bad Request");
        // What else has already arrived is read away, so that closing does
        // not reset the connection under the reply.
        for (int i = 0; i < 16; ++i) {
            auto more = net::receiveSome(p.sock, buf, sizeof buf);
            if (!more || !*more || **more == 0) break;
        }
        return false;
    }
    p.headerEnd = end;
    return true;
}

void LoopbackServer::gateLoop(std::stop_token st) {
    std::stop_callback wake(st, [this] { gateWaker_.notify(); });
    std::vector<Pending> waiting;
    std::vector<net::NativeSocket> socks;
    std::vector<char> ready;
    auto drop = [](Pending& p) { net::closeSocket(p.sock); };
    while (!st.stop_requested()) {
        {
            std::lock_guard lk(mu_);
            for (auto& p : incoming_) waiting.push_back(std::move(p));
            incoming_.clear();
        }
        // Too many at once: the ones that have waited longest (the front)
        // make room for the newer ones.
        if (waiting.size() > limits_.maxWaiting) {
            std::size_t excess = waiting.size() - limits_.maxWaiting;
            for (std::size_t i = 0; i < excess; ++i) drop(waiting[i]);
            waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(excess));
        }

        // With no connection waiting there is nothing to time out: the gate
        // sleeps until one arrives or the server stops (both wake it).
        auto now = Clock::now();
        auto next = now + (waiting.empty() ? std::chrono::hours(1) : std::chrono::seconds(1));
        socks.clear();
        for (const auto& p : waiting) {
            socks.push_back(p.sock);
            next = std::min(next, p.since + limits_.headerTimeout);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) + std::chrono::milliseconds(1);
        net::waitReadable(socks, ready, &gateWaker_, std::max(wait, std::chrono::milliseconds(1)));

        now = Clock::now();
        std::vector<Pending> still;
        still.reserve(waiting.size());
        std::vector<Pending> complete;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Pending& p = waiting[i];
            if (ready[i] && !receive(p)) {
                drop(p);
                continue;
            }
            if (p.headerEnd) {
                complete.push_back(std::move(p));
                continue;
            }
            if (now >= p.since + limits_.headerTimeout) {
                drop(p);  // the whole header is due within the time-out
                continue;
            }
            still.push_back(std::move(p));
        }
        waiting.swap(still);
        if (!complete.empty()) {
            std::lock_guard lk(mu_);
            for (auto& p : complete) {
                if (queue_.size() >= limits_.maxQueued) {
                    refuse(p, 503, "Service Unavailable");
                    drop(p);
                    continue;
                }
                queue_.push_back(std::move(p));
            }
            queued_.notify_all();
        }
    }
    for (auto& p : waiting) drop(p);
}

void LoopbackServer::workerLoop(std::stop_token st) {
    for (;;) {
        Pending p;
        {
            std::unique_lock lk(mu_);
            if (!queued_.wait(lk, st, [&] { return !queue_.empty(); })) return;
            p = std::move(queue_.front());
            queue_.pop_front();
        }
        serveOne(std::move(p));
    }
}

void LoopbackServer::serveOne(Pending p) {
    net::Socket owned(p.sock);  // closed on the way out
    GatedStream strm(p.sock, std::move(p.bytes), Clock::now() + limits_.bodyTimeout, limits_.writeTimeout);
    bool closed = false;
    // One request per connection: the next one comes through the gate again
    // on a new connection.
    process_request(strm, true, closed, [](httplib::Request&) {});
    owned.shutdownBoth();
}

}  // namespace marlivo
