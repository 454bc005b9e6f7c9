// The wait loop, in-process with short timings: it ends on a quit request,
// or once the page has been silent for longer than the idle limit while the
// engine is not busy; only accepted pings count as page contact.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "common/clock.hpp"
#include "queue/engine.hpp"
#include "shell/config.hpp"
#include "shell/instance.hpp"
#include "app/lifecycle.hpp"
#include "support/tempdir.hpp"
#include "webui/ui.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
using test::ScopedHome;

const WaitTiming fast{std::chrono::milliseconds(20), std::chrono::milliseconds(300)};

struct Serving {
    ScopedHome home;
    Config cfg = defaultConfig();
    Engine engine{cfg};
    UI ui{engine, *newToken()};
    std::thread server;

    Serving() {
        EXPECT_TRUE(ui.listen());
        server = std::thread([this] { ui.serve(); });
        ui.lastPing.store(nowUnixNanos());
    }
    ~Serving() {
        // The server may not have started listening yet when stop() comes.
        for (int i = 0; i < 100 && !ping("/api/ping"); ++i) std::this_thread::sleep_for(10ms);
        ui.stop();
        server.join();
    }
    int request(const std::string& path, const std::string& host, const std::string& token) {
        httplib::Client c("127.0.0.1", ui.port());
        c.set_connection_timeout(2s);
        httplib::Headers h{{"Host", host}, {"X-Token", token}};
        auto r = c.Get(path, h);
        return r ? r->status : 0;
    }
    bool ping(const std::string& path) {
        return request(path, "127.0.0.1:" + std::to_string(ui.port()), ui.token()) == 200;
    }
    // A job in the queue, from a real file.
    std::shared_ptr<Job> addJob() {
        auto f = home.home().write("src/clip.mov", "data");
        auto added = engine.Add(f);
        EXPECT_FALSE(added.error);
        return added.job;
    }
};

TEST(WaitLoop, QuitEndsAtOnceAndCleansUp) {
    Serving s;
    ASSERT_TRUE(std::filesystem::exists(instancePath()));
    auto job = s.addJob();
    s.engine.setJob(*job, [](Job& j) { j.Status = status::uploading; });  // busy does not matter
    auto result = std::async(std::launch::async, [&] { return waitForEnd(s.ui, s.engine, {10s, 10s}); });
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(s.ui.quit.raise());
    EXPECT_FALSE(s.ui.quit.raise());  // one-shot
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_FALSE(std::filesystem::exists(instancePath()));
}

TEST(WaitLoop, RefusedRequestsDoNotCountAsContact) {
    Serving s;
    std::string port = std::to_string(s.ui.port());
    // Wait until the server answers at all.
    for (int i = 0; i < 200 && !s.ping("/api/ping"); ++i) std::this_thread::sleep_for(10ms);
    std::int64_t before = nowUnixNanos() - 1;
    s.ui.lastPing.store(before);
    struct Bad {
        const char* path;
        std::string host, token;
    };
    const std::vector<Bad> bad = {
        {"/api/ping", "127.0.0.1:" + port, "wrong"},
        {"/api/state", "127.0.0.1:" + port, s.ui.token().substr(1)},
        {"/api/ping", "LOCALHOST:" + port, s.ui.token()},
        {"/api/state", "[::1]:" + port, s.ui.token()},
        {"/api/ping", "127.0.0.1:1", s.ui.token()},
    };
    for (const auto& b : bad) EXPECT_EQ(s.request(b.path, b.host, b.token), 403) << b.path << " " << b.host;
    EXPECT_EQ(s.ui.lastPing.load(), before);

    // With only refused requests coming in, the program ends by itself.
    std::atomic<bool> stop{false};
    std::thread knocker([&] {
        while (!stop) {
            s.request("/api/ping", "127.0.0.1:" + port, "x");
            std::this_thread::sleep_for(10ms);
        }
    });
    auto result = std::async(std::launch::async, [&] { return waitForEnd(s.ui, s.engine, fast); });
    auto st = result.wait_for(20s);
    stop = true;
    knocker.join();
    ASSERT_EQ(st, std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(s.ui.lastPing.load(), before);
    EXPECT_FALSE(s.ui.quit.raised());
}

TEST(WaitLoop, AcceptedPingsKeepItAlive) {
    Serving s;
    for (int i = 0; i < 200 && !s.ping("/api/ping"); ++i) std::this_thread::sleep_for(10ms);
    // A longer idle limit than elsewhere: a request held up by a busy
    // machine must not look like a silent page.
    const WaitTiming timing{std::chrono::milliseconds(20), std::chrono::milliseconds(2000)};
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
        int n = 0;
        while (!stop) {
            // State requests and pings, both by 127.0.0.1 and localhost.
            if (n++ % 2)
                s.ping("/api/state");
            else
                s.request("/api/ping", "localhost:" + std::to_string(s.ui.port()), s.ui.token());
            std::this_thread::sleep_for(20ms);
        }
    });
    std::atomic<std::int64_t> endedAt{0}, lastPingAtEnd{0};
    auto result = std::async(std::launch::async, [&] {
        int r = waitForEnd(s.ui, s.engine, timing);
        endedAt = nowUnixNanos();
        lastPingAtEnd = s.ui.lastPing.load();
        return r;
    });
    // Well past the idle limit with the page in contact: still waiting.
    EXPECT_EQ(result.wait_for(5s), std::future_status::timeout);
    stop = true;
    pinger.join();
    std::int64_t lastAccepted = s.ui.lastPing.load();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    // It ended only after more than the idle limit of silence.
    EXPECT_EQ(lastPingAtEnd.load(), lastAccepted);
    EXPECT_GT(endedAt - lastPingAtEnd, std::chrono::nanoseconds(timing.idleLimit).count());
}

TEST(WaitLoop, BusyEngineIsNotLeft) {
    Serving s;
    auto job = s.addJob();
    for (const char* busy : {status::uploading, status::verifying}) {
        SCOPED_TRACE(busy);
        s.engine.setJob(*job, [&](Job& j) { j.Status = busy; });
        s.ui.lastPing.store(nowUnixNanos() - 3600'000'000'000LL);  // silent for an hour
        auto result = std::async(std::launch::async, [&] { return waitForEnd(s.ui, s.engine, fast); });
        EXPECT_EQ(result.wait_for(1s), std::future_status::timeout);
        s.engine.setJob(*job, [](Job& j) { j.Status = status::ok; });
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
    }
    // A removed job does not keep the program: it is hidden and never runs.
    s.engine.setJob(*job, [](Job& j) {
        j.Status = status::verifying;
        j.removed = true;
    });
    auto result = std::async(std::launch::async, [&] { return waitForEnd(s.ui, s.engine, fast); });
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace marlivo
