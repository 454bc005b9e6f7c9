// The computer is kept awake while deliveries run: a logind inhibitor lock on
// a system bus of the test's own, taken when the worker starts on the queue
// and let go once nothing is left to send.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/keepawake.hpp"
#include "queue/engine.hpp"
#include "shell/config.hpp"
#include "support/delivery_server.hpp"
#include "support/fake_logind.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;

class KeepAwake : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::FakeLogind::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    }
};

TEST_F(KeepAwake, TheLockIsAskedForSleepAndLastsAsLongAsItsHolder) {
    test::FakeLogind logind;
    {
        auto awake = platform::StayAwake::request("Consegna in corso");
        ASSERT_TRUE(awake) << awake.error().message();
        ASSERT_TRUE(*awake);
        auto calls = logind.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].what, "sleep");
        EXPECT_EQ(calls[0].who, "Marlivo Uploader");
        EXPECT_EQ(calls[0].why, "Consegna in corso");
        EXPECT_EQ(calls[0].mode, "block");
        EXPECT_EQ(logind.held(), 1);
    }
    EXPECT_TRUE(logind.waitHeld(0)) << "the lock outlived its holder";
}

// No system bus, or one without logind: nothing is held and nothing fails.
TEST_F(KeepAwake, WithoutLogindNothingIsAskedAndNothingFails) {
    {
        test::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/marlivo-test-bus");
        auto awake = platform::StayAwake::request("Consegna in corso");
        ASSERT_TRUE(awake) << awake.error().message();
        EXPECT_FALSE(*awake);
    }
    test::FakeLogind busOnly(false);
    auto awake = platform::StayAwake::request("Consegna in corso");
    ASSERT_TRUE(awake) << awake.error().message();
    EXPECT_FALSE(*awake);
}

// The worker holds the lock from its first job to its last, one lock for the
// whole queue, and lets go once the queue has nothing left to send.
TEST_F(KeepAwake, TheWorkerHoldsOneLockWhileJobsRun) {
    test::FakeLogind logind;
    test::ScopedHome home;
    test::TempDir media;
    test::DeliveryServer server;
    Config cfg = server.clientConfig();
    std::atomic<int> ran{0};
    std::atomic<int> heldWhileRunning{0};
    std::atomic<bool> release{false};
    Engine engine(cfg, [&](Engine& e, const std::shared_ptr<Job>& job) {
        heldWhileRunning += logind.held();
        while (!release) std::this_thread::sleep_for(5ms);
        e.setJob(*job, [](Job& j) { j.Status = status::failed; });
        ++ran;
    });
    media.write("a/clip.mov", "clip");
    media.write("b/clip.mov", "clip");
    ASSERT_FALSE(engine.Add(media.str() + "/a").error);
    ASSERT_FALSE(engine.Add(media.str() + "/b").error);
    EXPECT_EQ(logind.held(), 0);
    ASSERT_TRUE(engine.Login("demo", "demo-password"));  // starts the queue
    engine.Start();
    ASSERT_TRUE(logind.waitHeld(1));
    release = true;
    ASSERT_TRUE(logind.waitHeld(0)) << "the lock outlived the queue";
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(heldWhileRunning.load(), 2);
    EXPECT_EQ(logind.calls().size(), 1u);
}

}  // namespace
}  // namespace marlivo
