// The connections of a delivery follow the link: against a server that
// holds each connection to a low rate, as random loss holds a TCP
// connection to its own window, a large file gets more connections than
// configured; connections that add little are given back; a server that
// takes no more connections ends the growing. The delivery always arrives
// whole, without a retry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "pipeline/pipeline.hpp"
#include "queue/engine.hpp"
#include "shell/log.hpp"
#include "support/delivery_server.hpp"
#include "support/random.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1048576;
// Each connection's WRITEs are answered at this rate (bytes per second).
constexpr int perConnection = 1500000;

class GrowTest : public ::testing::Test {
protected:
    test::ScopedHome home;
    test::TempDir src;
    test::DeliveryServer server;
    Config cfg;
    pipeline::Timing timing;
    std::unique_ptr<Engine> engine;

    void SetUp() override {
        cfg = server.clientConfig();
        cfg.StreamsPerFile = 4;
        cfg.ChunkMB = 1;
        timing.retryWaits = std::vector<std::chrono::milliseconds>(6, 100ms);
        timing.pollPeriod = 100ms;
        timing.growSettle = 300ms;
        timing.growWindow = 700ms;
        setupLog();  // these tests read the log
    }

    void signIn() {
        engine = std::make_unique<Engine>(cfg, pipeline::runner(timing));
        auto st = engine->Login("demo", "demo-password");
        ASSERT_TRUE(st) << st.error().message();
    }

    std::shared_ptr<Job> add(const std::string& folder) {
        auto added = engine->Add((src.path() / folder).string());
        EXPECT_FALSE(added.error) << added.error->message();
        return added.job;
    }

    // Follows the job until its upload phase is over; returns its last view
    // and the most connections the state ever showed for it.
    std::pair<JobView, std::int64_t> follow(std::int64_t id, std::chrono::milliseconds timeout = 90s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        JobView last;
        std::int64_t most = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            auto s = engine->Snapshot();
            if (s.Jobs)
                for (auto& j : *s.Jobs)
                    if (j.ID == id) last = j;
            most = std::max(most, last.Connections);
            if (last.Status == "verifying" || last.Status == "ok" || last.Status == "failed") break;
            std::this_thread::sleep_for(20ms);
        }
        return {last, most};
    }

    std::string log() { return test::readText(fs::path(home.appDir()) / "uploader.log"); }
};

TEST_F(GrowTest, ConnectionsHeldToALowRateAreJoinedByMore) {
    ASSERT_THAT(server.command(fmt::format("fault conn-rate {} conns 100", perConnection)),
                testing::StartsWith("OK"));
    const std::string data = test::randomBytes(40 * MiB + 123, 71);
    src.write("Lento/reel.mxf", data);
    signIn();
    auto job = add("Lento");
    ASSERT_TRUE(job);
    engine->Start();
    auto [v, most] = follow(job->ID);
    ASSERT_TRUE(v.Status == "verifying" || v.Status == "ok") << v.Status << " / " << v.Message << "\n" << log();
    EXPECT_GT(most, 4) << log();
    EXPECT_EQ(v.Connections, 0);  // none carries it once it is sent
    std::string text = log();
    EXPECT_THAT(text, testing::HasSubstr("reel.mxf: aggiungo 2 connessioni")) << text;
    EXPECT_THAT(text, testing::HasSubstr("la velocità cresce con le connessioni")) << text;
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("nuovo tentativo"))) << text;
    EXPECT_EQ(test::readText(server.userRoot("demo") / "Lento/reel.mxf"), data);
    // The server saw more than the configured connections.
    EXPECT_GT(server.stat("conns"), 4);
}

TEST_F(GrowTest, AServerThatTakesNoMoreConnectionsEndsTheGrowingNotTheDelivery) {
    ASSERT_THAT(server.command(fmt::format("fault conn-rate {} conns 4", perConnection)),
                testing::StartsWith("OK"));
    signIn();
    // A first delivery brings the pool to the configured four.
    src.write("Prima/a.bin", test::randomBytes(5000, 72));
    auto first = add("Prima");
    ASSERT_TRUE(first);
    engine->Start();
    auto [warm, warmMost] = follow(first->ID);
    ASSERT_TRUE(warm.Status == "verifying" || warm.Status == "ok") << warm.Message;
    // From now on the server refuses every further sign-in.
    ASSERT_THAT(server.command("fault refuse-login conns 100"), testing::StartsWith("OK"));
    const std::string data = test::randomBytes(24 * MiB + 5, 73);
    src.write("Seconda/reel.mxf", data);
    auto job = add("Seconda");
    ASSERT_TRUE(job);
    engine->Start();
    auto [v, most] = follow(job->ID);
    ASSERT_TRUE(v.Status == "verifying" || v.Status == "ok") << v.Status << " / " << v.Message << "\n" << log();
    EXPECT_EQ(most, 4) << log();
    std::string text = log();
    EXPECT_THAT(text, testing::HasSubstr("reel.mxf: aggiungo 2 connessioni")) << text;
    EXPECT_THAT(text, testing::HasSubstr("il server non accetta altre connessioni")) << text;
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("nuovo tentativo"))) << text;
    EXPECT_EQ(test::readText(server.userRoot("demo") / "Seconda/reel.mxf"), data);
}

// Connections that add less than half a share each are given back mid-file:
// their writers finish the chunks in hand and stop, the others take the
// rest, and the file arrives whole.
TEST_F(GrowTest, ConnectionsThatAddLittleAreGivenBackMidFile) {
    ASSERT_THAT(server.command(fmt::format("fault conn-rate {} conns 4", perConnection)),
                testing::StartsWith("OK"));
    signIn();
    src.write("Prima/a.bin", test::randomBytes(5000, 74));
    auto first = add("Prima");
    ASSERT_TRUE(first);
    engine->Start();
    auto [warm, warmMost] = follow(first->ID);
    ASSERT_TRUE(warm.Status == "verifying" || warm.Status == "ok") << warm.Message;
    // Every further connection is far slower than the first four.
    ASSERT_THAT(server.command(fmt::format("fault conn-rate {} conns 100", perConnection / 5)),
                testing::StartsWith("OK"));
    const std::string data = test::randomBytes(32 * MiB + 77, 75);
    src.write("Terza/reel.mxf", data);
    auto job = add("Terza");
    ASSERT_TRUE(job);
    engine->Start();
    auto [v, most] = follow(job->ID);
    ASSERT_TRUE(v.Status == "verifying" || v.Status == "ok") << v.Status << " / " << v.Message << "\n" << log();
    EXPECT_EQ(most, 6) << log();
    std::string text = log();
    EXPECT_THAT(text, testing::HasSubstr("reel.mxf: aggiungo 2 connessioni")) << text;
    EXPECT_THAT(text, testing::HasSubstr("reel.mxf: restituisco 2 connessioni")) << text;
    EXPECT_THAT(text, testing::HasSubstr("la velocità non cresce più con altre connessioni")) << text;
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("nuovo tentativo"))) << text;
    EXPECT_EQ(test::readText(server.userRoot("demo") / "Terza/reel.mxf"), data);
}

}  // namespace
}  // namespace marlivo
