// The probe of a running instance, against stand-in servers on the loopback
// address: only a 200 to a ping with the recorded token counts, and a server
// that does not answer never holds up the start for long.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <future>
#include <mutex>
#include <thread>

#include "platform/net.hpp"
#include "shell/instance.hpp"
#include "shell/statefiles.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
using test::ScopedHome;

const std::string token(48, 'a');

void record(const std::string& text) {
    std::ofstream(instancePath(), std::ios::trunc) << text;
}

std::string recordFor(int port) {
    return "{\"port\":" + std::to_string(port) + ",\"token\":\"" + token + "\",\"pid\":1}";
}

// A loopback server whose ping answers as told; `mark` is the instance
// header's value (none when empty: some other program answering).
struct PingServer {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::atomic<int> pings{0};
    std::string seenToken;
    PingServer(int status, std::chrono::milliseconds delay = 0ms, std::string mark = instanceMark) {
        server.Get("/api/ping", [this, status, delay, mark](const httplib::Request& req, httplib::Response& res) {
            ++pings;
            seenToken = req.get_header_value("X-Token");
            std::this_thread::sleep_for(delay);
            res.status = status;
            if (!mark.empty()) res.set_header(instanceHeader, mark);
            res.set_content("{\"ok\":true}\n", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~PingServer() {
        server.stop();
        thread.join();
    }
};

TEST(Instance, AnsweringInstance) {
    ScopedHome home;
    appDir();
    PingServer s(200);
    record(recordFor(s.port));
    EXPECT_EQ(existingInstance(), "http://127.0.0.1:" + std::to_string(s.port) + "/?t=" + token);
    EXPECT_EQ(s.pings.load(), 1);
    EXPECT_EQ(s.seenToken, token);
    // Other letter cases and extra members are read as usual.
    record("{\"PORT\":" + std::to_string(s.port) + ",\"Token\":\"" + token + "\",\"more\":{}}");
    EXPECT_EQ(existingInstance(), "http://127.0.0.1:" + std::to_string(s.port) + "/?t=" + token);
}

TEST(Instance, NoInstance) {
    ScopedHome home;
    appDir();
    EXPECT_EQ(existingInstance(), "");  // no record
    PingServer refusing(403);
    PingServer broken(500);
    struct Case {
        const char* name;
        std::string record;
    };
    const std::vector<Case> cases = {
        {"token refused", recordFor(refusing.port)},
        {"server error", recordFor(broken.port)},
        {"nothing listens", recordFor(1)},
        {"port zero", "{\"port\":0,\"token\":\"x\"}"},
        {"port missing", "{\"token\":\"x\"}"},
        {"port out of range", "{\"port\":70000,\"token\":\"x\"}"},
        {"negative port", "{\"port\":-5,\"token\":\"x\"}"},
        {"not JSON", "{\"port\":"},
        {"port as text", "{\"port\":\"" + std::to_string(refusing.port) + "\"}"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record(c.record);
        EXPECT_EQ(existingInstance(), "");
    }
}

// A listener that accepts connections but never answers (an instance still
// scanning its command-line paths), and one that answers too late.
TEST(Instance, SilentInstanceIsGivenUp) {
    ScopedHome home;
    appDir();
    auto listener = platform::net::listenLoopback();
    ASSERT_TRUE(listener) << listener.error().message();
    auto [fd, port] = *listener;
    record(recordFor(port));
    auto probe = std::async(std::launch::async, [] { return existingInstance(); });
    ASSERT_EQ(probe.wait_for(30s), std::future_status::ready) << "the probe hangs";
    EXPECT_EQ(probe.get(), "");
    ::close(fd);

    PingServer late(200, 3000ms);
    record(recordFor(late.port));
    auto slow = std::async(std::launch::async, [] { return existingInstance(); });
    ASSERT_EQ(slow.wait_for(30s), std::future_status::ready) << "the probe hangs";
    EXPECT_EQ(slow.get(), "");
}

// A listener on the loopback address that answers every connection with
// the bytes `reply` produces, one piece at a time, for as long as the probe
// stays.
class RawServer {
public:
    explicit RawServer(std::function<std::string(int)> piece, std::chrono::milliseconds pause)
        : piece_(std::move(piece)), pause_(pause) {
        auto listener = platform::net::listenLoopback();
        EXPECT_TRUE(listener) << listener.error().message();
        if (listener) std::tie(fd_, port) = *listener;
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    ~RawServer() {
        thread_.request_stop();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port = 0;

private:
    void run(std::stop_token st) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);  // the request
        for (int i = 0; !st.stop_requested(); ++i) {
            std::string p = piece_(i);
            if (p.empty()) break;
            if (::send(c, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
            std::this_thread::sleep_for(pause_);
        }
        ::close(c);
    }
    std::function<std::string(int)> piece_;
    std::chrono::milliseconds pause_;
    int fd_ = -1;
    std::jthread thread_;
};

// One deadline covers the whole exchange: however the other side dribbles
// its reply, the probe gives up about 2 s after it started (the reply was
// read for 18 s and more, or for ever, when every read had its own time-out).
TEST(Instance, OneDeadlineForTheWholeExchange) {
    ScopedHome home;
    appDir();
    const std::string head = "HTTP/1.1 200 OK\r\n" + std::string(instanceHeader) + ": " + instanceMark + "\r\n";
    struct Case {
        const char* name;
        std::function<std::string(int)> piece;
        std::chrono::milliseconds pause;
    };
    const std::vector<Case> cases = {
        {"status line one byte at a time",
         [&](int i) { return i < static_cast<int>(head.size()) ? head.substr(i, 1) : std::string("X"); }, 300ms},
        {"header lines without end", [&](int i) { return i == 0 ? head : std::string("X-More: yes\r\n"); }, 100ms},
        {"a flood of header lines", [&](int i) { return i == 0 ? head : std::string(4000, 'x') + "\r\n"; }, 1ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer srv(c.piece, c.pause);
        record(recordFor(srv.port));
        auto started = std::chrono::steady_clock::now();
        auto probe = std::async(std::launch::async, [] { return existingInstance(); });
        ASSERT_EQ(probe.wait_for(30s), std::future_status::ready) << "the probe hangs";
        EXPECT_EQ(probe.get(), "");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    }
}

// Only this program's ping reply counts: another program that answers the
// recorded port with 200 is no running instance.
TEST(Instance, AnotherProgramsReplyDoesNotPass) {
    ScopedHome home;
    appDir();
    PingServer plain(200, 0ms, "");
    PingServer other(200, 0ms, "something-else");
    for (auto* s : {&plain, &other}) {
        record(recordFor(s->port));
        EXPECT_EQ(existingInstance(), "");
        EXPECT_EQ(s->pings.load(), 1);
    }
    // The reply's head counts, not its body: a mark after the head is none.
    RawServer late([](int i) {
        return i == 0 ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n") +
                            instanceHeader + ": " + instanceMark + "\r\n"
                      : std::string();
    }, 1ms);
    record(recordFor(late.port));
    EXPECT_EQ(existingInstance(), "");
}

// The record is not read forever, nor taken from anything but a regular file.
TEST(Instance, RecordThatIsNoRegularFile) {
    ScopedHome home;
    std::filesystem::remove(instancePath());
    ASSERT_EQ(::mkfifo(instancePath().c_str(), 0600), 0);
    auto probe = std::async(std::launch::async, [] { return existingInstance(); });
    ASSERT_EQ(probe.wait_for(30s), std::future_status::ready) << "the probe waits for a writer";
    EXPECT_EQ(probe.get(), "");
    std::filesystem::remove(instancePath());
    std::filesystem::create_symlink("/dev/zero", instancePath());
    EXPECT_EQ(existingInstance(), "");
}

// An instance removes the record only while it is still its own: a later
// instance (another process id, another token) may have replaced it.
TEST(Instance, RecordRemovedOnlyByItsOwner) {
    ScopedHome home;
    const std::string mine(48, 'b');
    struct Case {
        const char* name;
        std::string record;
        bool removed;
    };
    const std::string pid = std::to_string(::getpid());
    const std::vector<Case> cases = {
        {"own record", "{\"port\":5,\"token\":\"" + mine + "\",\"pid\":" + pid + "}", true},
        {"another token", "{\"port\":5,\"token\":\"" + token + "\",\"pid\":" + pid + "}", false},
        {"another process", "{\"port\":5,\"token\":\"" + mine + "\",\"pid\":" + pid + "1}", false},
        {"no process id", "{\"port\":5,\"token\":\"" + mine + "\"}", false},
        {"not JSON", "{\"port\":", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record(c.record);
        removeInstanceRecord(mine);
        EXPECT_EQ(!std::filesystem::exists(instancePath()), c.removed);
    }
    writeInstanceRecord(5, mine);
    removeInstanceRecord(mine);
    EXPECT_FALSE(std::filesystem::exists(instancePath()));
}

// Paths handed to the running instance go to its "/api/add" with the
// recorded token, and its answer comes back as what was queued and why the
// rest was not.
TEST(Instance, PathsHandedOverAsTheAddEndpointTakesThem) {
    httplib::Server server;
    std::mutex mu;  // the server's thread and this one
    std::string seenToken, seenBody, seenType;
    int status = 200;
    std::string answer;
    server.Post("/api/add", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        seenToken = req.get_header_value("X-Token");
        seenType = req.get_header_value("Content-Type");
        seenBody = req.body;
        res.status = status;
        res.set_content(answer, "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);

    InstanceInfo running{port, token, 1};
    const std::vector<std::string> paths = {"/media/Film è \"uno\"", "/media/due"};
    struct Case {
        const char* name;
        int status;
        std::string answer;
        std::int64_t added;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"all queued", 200, "{\"added\":2,\"errors\":null}\n", 2, {}},
        {"one refused", 200, "{\"added\":1,\"errors\":[\"due: già in coda\"]}\n", 1, {"due: già in coda"}},
        {"none queued", 400, "{\"error\":\"uno: già in coda; due: già in coda\"}\n", 0,
         {"uno: già in coda; due: già in coda"}},
        {"refused access", 403, "forbidden\n", 0, {"risposta inattesa (stato 403)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mu);
            status = c.status;
            answer = c.answer;
        }
        auto r = handOverPaths(running, paths, 5s);
        std::lock_guard lock(mu);
        EXPECT_TRUE(r.reached);
        EXPECT_EQ(r.answered, c.status != 403);
        EXPECT_EQ(r.added, c.added);
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(seenToken, token);
        EXPECT_EQ(seenType, "application/json");
        EXPECT_EQ(seenBody, "{\"paths\":[\"/media/Film è \\\"uno\\\"\",\"/media/due\"]}");
    }
    server.stop();
    thread.join();
}

// An instance that ended after the probe leaves the paths with the new
// start; one that took them but answers too late (or never whole) is still
// counted as reached, since it may queue them yet, and never holds the start
// past the deadline.
TEST(Instance, HandOverToAnInstanceGoneOrSilent) {
    int gone = 0;
    {
        auto listener = platform::net::listenLoopback();
        ASSERT_TRUE(listener);
        gone = listener->second;
        ::close(listener->first);
    }
    auto r = handOverPaths(InstanceInfo{gone, token, 1}, {"/media/uno"}, 2s);
    EXPECT_FALSE(r.reached);
    EXPECT_TRUE(r.errors.empty());

    RawServer dribble([](int i) {
        return i == 0 ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{") : std::string(" ");
    }, 50ms);
    auto started = std::chrono::steady_clock::now();
    r = handOverPaths(InstanceInfo{dribble.port, token, 1}, {"/media/uno"}, 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(r.reached);
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(r.errors, std::vector<std::string>{"nessuna risposta in tempo"});
}

}  // namespace
}  // namespace marlivo
