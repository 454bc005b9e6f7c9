// The probe of a running instance, against stand-in servers on the loopback
// address: only a 200 to a ping with the recorded token counts, and a server
// that does not answer never holds up the start for long.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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

// A loopback server whose ping answers as told.
struct PingServer {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::atomic<int> pings{0};
    std::string seenToken;
    PingServer(int status, std::chrono::milliseconds delay = 0ms) {
        server.Get("/api/ping", [this, status, delay](const httplib::Request& req, httplib::Response& res) {
            ++pings;
            seenToken = req.get_header_value("X-Token");
            std::this_thread::sleep_for(delay);
            res.status = status;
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
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    record(recordFor(ntohs(a.sin_port)));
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

}  // namespace
}  // namespace marlivo
