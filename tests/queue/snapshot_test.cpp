// The state view as the page receives it, the remaining time, and the speed
// the speed task smooths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "queue/engine.hpp"
#include "shell/config.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using test::ScopedHome;
using test::TempDir;

class View : public ::testing::Test {
protected:
    // Declared before the engine, so the home is set up first and is still there when the engine
    // is destroyed.
    ScopedHome home;
    TempDir media;
    Config cfg = [] {
        Config c = defaultConfig();
        c.Host = "consegne.example";
        // The angle brackets are there to make the escaping visible in tail().
        c.PortalURL = "https://portale.example/<area>";
        return c;
    }();
    std::unique_ptr<Engine> engine;

    void SetUp() override { engine = std::make_unique<Engine>(cfg); }

    std::string head(const std::string& lastUser = "", bool busy = false) {
        return R"({"version":"1.0.0","host":"consegne.example","config_error":null,"logged_in":false,"username":"",)"
               R"("last_user":")" +
               lastUser + R"(","language":"","account":null,"busy":)" + (busy ? "true" : "false");
    }
    std::string tail() {
        return R"(,"portal":"https://portale.example/\u003carea\u003e","os":")" + std::string(platform::osName()) +
               R"(","limit_mbit":0,"limit_days":null,"limit_from":"","limit_to":"","limit_now_mbit":0,)"
               R"("limit_changes_at":0})";
    }
    std::string view() { return json::encode(engine->Snapshot()); }
    std::shared_ptr<Job> addFile(const std::string& rel, const std::string& data) {
        auto a = engine->Add(media.write(rel, data));
        EXPECT_FALSE(a.error);
        return a.job;
    }
};

TEST_F(View, EmptyQueueIsNull) {
    EXPECT_EQ(view(), head() + R"(,"jobs":null)" + tail());
    auto j = addFile("clip.mov", "1234");
    engine->Remove(j->ID);
    EXPECT_EQ(view(), head() + R"(,"jobs":null)" + tail());  // only removed jobs: still null
}

TEST_F(View, LastUserFromTheSettings) {
    std::filesystem::create_directories(home.appDir());
    { std::ofstream(home.appDir() + "/settings.json") << R"({"last_user":"anna","known_hosts":null})"; }
    // The engine from SetUp was built before the settings file existed; a new one is needed to
    // pick it up.
    engine = std::make_unique<Engine>(cfg);
    EXPECT_EQ(view(), head("anna") + R"(,"jobs":null)" + tail());
}

TEST_F(View, JobsExactly) {
    auto file = media.write("clip.mov", "1234");
    auto j = engine->Add(file).job;
    std::filesystem::create_directories(media.path() / "vuota");
    auto failed = engine->Add(media.str() + "/vuota").job;
    std::string failedMessage = engine->withLock([&] { return failed->Message; });
    const std::string first = R"({"id":1,"name":"clip","source":")" + file +
                              R"(","kind":"files","status":"queued","phase":"","message":"","current":"",)"
                              R"("files":1,"total":4,"sent":0,"speed":0,"eta":0,"retry_in":0,"elapsed":0,"avg_speed":0,"connections":0,"note":"","remote_dir":"",)"
                              R"("forced":null})";
    std::string quoted;
    json::appendQuoted(quoted, failedMessage);
    const std::string second = R"({"id":2,"name":"","source":")" + media.str() +
                               R"(/vuota","kind":"","status":"failed","phase":"","message":)" + quoted +
                               R"(,"current":"","files":0,"total":0,"sent":0,"speed":0,"eta":0,"retry_in":0,"elapsed":0,"avg_speed":0,"connections":0,"note":"",)"
                               R"("remote_dir":"","forced":null})";
    EXPECT_EQ(view(), head() + R"(,"jobs":[)" + first + "," + second + "]" + tail());

    // Every field the run fills in, a report, and a force set.
    auto report = std::make_shared<Report>();
    report->Status = "warning";
    report->Summary = "1 avviso";
    engine->setJob(*j, [&](Job& x) {
        x.Status = status::uploading;
        x.Phase = "invio";
        x.Message = "ripresa";
        x.Current = "clip.mov";
        x.Note = "per <Marco> & co";
        x.RemoteDir = "/consegne/clip";
        x.speed = 2.5;
        x.Force = {{"z.mov", true}, {"a.mov", true}};
        x.report = report;
        x.sent.store(3);
    });
    std::string v = view();
    auto at = v.find(R"({"id":1,)");
    ASSERT_NE(at, std::string::npos);
    std::string job = v.substr(at, v.find(R"(,{"id":2)") - at);
    EXPECT_EQ(job.substr(0, job.find(R"("report":)")),
              R"({"id":1,"name":"clip","source":")" + file +
                  R"(","kind":"files","status":"uploading","phase":"invio","message":"ripresa","current":"clip.mov",)"
                  R"("files":1,"total":4,"sent":3,"speed":2.5,"eta":0,"retry_in":0,"elapsed":0,"avg_speed":0,"connections":0,"note":"per \u003cMarco\u003e \u0026 co",)");
    EXPECT_EQ(job.substr(job.find(R"(,"remote_dir":)")),
              R"(,"remote_dir":"/consegne/clip","forced":["a.mov","z.mov"]})");
    EXPECT_NE(job.find(R"("report":{"status":"warning","summary":"1 avviso",)"), std::string::npos) << job;
    EXPECT_EQ(v.substr(0, head(std::string(), true).size()), head(std::string(), true));
}

TEST_F(View, RemainingTime) {
    auto j = addFile("clip.mov", "x");
    struct Case {
        const char* status;
        std::int64_t total, sent;
        double speed;
        std::int64_t eta;
    };
    const std::vector<Case> cases = {
        {status::uploading, 10000000, 4000000, 3000000.0, 2},  // 2.0 exactly
        {status::uploading, 10000000, 4000000, 7000000.0, 0},  // 0.857 truncated
        {status::uploading, 10000000, 4000000, 1.0, 0},        // not faster than 1 byte/s
        {status::uploading, 10000000, 4000000, 0.5, 0},
        {status::uploading, 10000000, 4000000, 0.0, 0},
        {status::uploading, 10000000, 4000000, 10.0, 600000},  // 6.9 days
        {status::uploading, 10000000, 4000000, 1.5, 0},        // 46 days: no forecast
        {status::uploading, 10000000, 4000000, 4999999.0, 1},
        {status::uploading, 100, 100, 50.0, 0},
        {status::uploading, 100, 150, 50.0, 0},                // never negative
        {status::verifying, 10000000, 4000000, 3000000.0, 0},  // only while uploading
        {status::queued, 10000000, 0, 3000000.0, 0},
        {"Uploading", 10000000, 0, 3000000.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " speed " + std::to_string(c.speed));
        engine->setJob(*j, [&](Job& x) {
            x.Status = c.status;
            x.Total = c.total;
            x.speed = c.speed;
            x.steadyTicks = steadyAfterTicks;
            x.sent.store(c.sent);
        });
        auto v = engine->Snapshot();
        ASSERT_TRUE(v.Jobs);
        EXPECT_EQ((*v.Jobs)[0].ETA, c.eta);
        EXPECT_EQ((*v.Jobs)[0].Sent, c.sent);
    }
}

TEST_F(View, SpeedSmoothing) {
    auto j = addFile("clip.mov", "x");
    auto speed = [&] { return engine->withLock([&] { return j->speed; }); };
    auto write = [&](std::int64_t bytes) { j->transferred.fetch_add(bytes); };
    auto setStatus = [&](const char* s) { engine->setJob(*j, [&](Job& x) { x.Status = s; }); };

    // Bytes counted before the upload started are not part of its speed.
    write(3000000);
    // This tick takes the 3000000 bytes as already measured. Without it the next one would see
    // 8000000 instead of 5000000.
    engine->speedTick();
    EXPECT_EQ(speed(), 0.0);

    setStatus(status::uploading);
    write(5000000);
    engine->speedTick();
    EXPECT_EQ(speed(), 5000000.0);  // the first tick is taken as it is
    write(1000000);
    engine->speedTick();
    // The old speed weighs 0.8 and the last second 0.2: 4000000 + 200000 = 4200000.
    EXPECT_EQ(speed(), 0.8 * 5000000.0 + 0.2 * 1000000.0);
    EXPECT_EQ(speed(), 4200000.0);
    EXPECT_NE(view().find(R"("speed":4200000,)"), std::string::npos);
    engine->speedTick();  // a second without bytes
    // A pause lets the speed fade, here to 3360000, instead of dropping it to 0 at once.
    EXPECT_EQ(speed(), 0.8 * 4200000.0);

    // Leaving "uploading" shows 0 from the next tick on.
    setStatus(status::verifying);
    write(7000000);
    // The speed is 0, but the 7000000 bytes are still marked as measured, so they can't show up in
    // the next upload's first second.
    engine->speedTick();
    EXPECT_EQ(speed(), 0.0);
    // Back to uploading: the bytes of the last second only, unsmoothed.
    setStatus(status::uploading);
    write(2000000);
    engine->speedTick();
    // The 0 left by the previous tick counts as no earlier speed. Smoothing against it would have
    // given 400000.
    EXPECT_EQ(speed(), 2000000.0);

    // Removed jobs are followed too, so that nothing piles up.
    setStatus(status::failed);
    engine->Remove(j->ID);
    write(9000000);
    engine->speedTick();
    EXPECT_EQ(speed(), 0.0);
    // The counter and the mark agree at 27000000, the sum of all the writes above, although the
    // last came after the removal.
    EXPECT_EQ(engine->withLock([&] { return j->lastXfer; }), j->transferred.load());
}

// A remaining time only from a rate that has held for a few seconds: none
// while a run opens its connections, stalls, checks a resumed prefix (bytes
// read, none written) or waits to be tried again.
TEST_F(View, RemainingTimeOnlyWhileTheRateIsSteady) {
    auto j = addFile("clip.mov", "x");
    engine->setJob(*j, [](Job& x) {
        x.Status = status::uploading;
        x.Total = 100000000;
    });
    auto eta = [&] { return (*engine->Snapshot().Jobs)[0].ETA; };
    auto tick = [&](std::int64_t written, std::int64_t read) {
        j->transferred.fetch_add(written);
        j->sent.fetch_add(written + read);
        engine->speedTick();
    };
    tick(1000000, 0);
    tick(1000000, 0);
    EXPECT_EQ(eta(), 0);  // ramping up
    tick(1000000, 0);
    EXPECT_EQ(eta(), 97);  // 97,000,000 left at 1,000,000 B/s
    tick(0, 0);
    EXPECT_EQ(eta(), 0);  // a second without bytes: stalled
    tick(1000000, 0);
    EXPECT_EQ(eta(), 0);  // one second again is no steady rate yet
    tick(1000000, 0);
    tick(1000000, 0);
    EXPECT_GT(eta(), 0);
    tick(0, 5000000);
    EXPECT_EQ(eta(), 0);  // a resumed prefix read again: nothing written

    // A retry wait shows its countdown and no remaining time.
    tick(1000000, 0);
    tick(1000000, 0);
    tick(1000000, 0);
    ASSERT_GT(eta(), 0);
    engine->setJob(*j, [](Job& x) { x.RetryAt = std::chrono::steady_clock::now() + std::chrono::seconds(30); });
    auto v = (*engine->Snapshot().Jobs)[0];
    EXPECT_EQ(v.ETA, 0);
    EXPECT_EQ(v.RetryIn, 30);
}

// A rerun counts again from 0 what is already on the server; the view keeps
// to what the run began with.
TEST_F(View, SentNeverBelowWhatTheRunBeganWith) {
    auto j = addFile("clip.mov", "x");
    engine->setJob(*j, [](Job& x) {
        x.Status = status::uploading;
        x.Total = 1000;
        x.sentFloor = 400;
    });
    auto sent = [&] { return (*engine->Snapshot().Jobs)[0].Sent; };
    EXPECT_EQ(sent(), 400);
    j->sent.store(399);
    EXPECT_EQ(sent(), 400);
    j->sent.store(401);
    EXPECT_EQ(sent(), 401);
    engine->setJob(*j, [](Job& x) { x.Status = status::failed; });
    engine->Retry(j->ID);  // sent again from 0 on purpose
    EXPECT_EQ(sent(), 0);
}

// Retry sets the byte counter back to 0: the speed task must measure from 0
// too, or the first tick of the new run sees a negative second.
TEST_F(View, RetryStartsTheSpeedFromZero) {
    auto j = addFile("clip.mov", "x");
    auto speed = [&] { return engine->withLock([&] { return j->speed; }); };
    auto setStatus = [&](const char* s) { engine->setJob(*j, [&](Job& x) { x.Status = s; }); };
    setStatus(status::uploading);
    j->transferred.fetch_add(6000000);
    engine->speedTick();
    ASSERT_EQ(speed(), 6000000.0);
    // The job is put in the failed state by hand first, the state from which it is retried here.
    setStatus(status::failed);
    engine->Retry(j->ID);
    EXPECT_EQ(speed(), 0.0);
    // With the old mark of 6000000 still in place, the next tick would compute 1000000 - 6000000 =
    // -5000000.
    EXPECT_EQ(engine->withLock([&] { return j->lastXfer; }), 0);

    setStatus(status::uploading);  // the worker would take it here
    j->transferred.fetch_add(1000000);
    engine->speedTick();
    EXPECT_EQ(speed(), 1000000.0);
    EXPECT_NE(view().find(R"("speed":1000000,)"), std::string::npos);
}

}  // namespace
}  // namespace marlivo
