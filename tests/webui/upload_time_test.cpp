// A delivery's time spent sending and its average rate through the real
// program: a pause keeps them and the resumed run counts on from them, and a
// kill while the file is sent loses no more than the last seconds of them,
// so that after a restart the delivery shows the time it had and its second
// run counts on from it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/json.hpp"
#include "queue/snapshot.hpp"
#include "queue/store.hpp"
#include "support/delivery_server.hpp"
#include "support/program.hpp"
#include "support/random.hpp"
#include "support/state.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
using test::Program;
using test::ProgramOptions;
using test::firstJob;
using test::stateOf;
using test::TempDir;

// Waits until the first job's view passes `done` (or the time is up); the
// last view either way.
template <class F>
JobView waitJob(Program& p, F done, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    JobView j = firstJob(p);
    while (!done(j) && std::chrono::steady_clock::now() < deadline && p.running()) {
        std::this_thread::sleep_for(50ms);
        j = firstJob(p);
    }
    return j;
}

// The first job as the queue's file holds it.
SavedJob keptJob(const Program& p) {
    SavedQueue q;
    if (json::decodeDocument(test::readText(p.appDir() / "queue.json"), q) && q.Jobs && !q.Jobs->empty())
        return q.Jobs->front();
    return {};
}

TEST(UploadTime, APausedOrKilledDeliveryCountsOnFromTheTimeItHad) {
    test::DeliveryServer srv;
    TempDir media, cfg, home;
    // At 8 Mbit/s the file takes about 13 s: long enough for a pause, a
    // resume and a kill part-way.
    const std::size_t size = 12 << 20;
    media.write("consegna/grande.mov", test::randomBytes(size, 8));
    ProgramOptions o;
    o.home = home.path();
    o.configFile = cfg.write("marlivo-uploader.json", srv.programConfig(",\"chunk_mb\":1,\"streams_per_file\":2"));
    o.args = {(media.path() / "consegna").string()};
    auto p = std::make_unique<Program>(o);
    ASSERT_TRUE(p->waitForAddress()) << p->stderrText();
    ASSERT_EQ(waitJob(*p, [](const JobView& j) { return j.Status == "queued"; }, 20s).Status, "queued");
    EXPECT_EQ(firstJob(*p).Elapsed, 0);
    ASSERT_EQ(p->post("/api/limit", R"({"mbit":8})").status, 200);
    ASSERT_EQ(p->post("/api/login", R"({"username":"demo","password":"demo-password"})").status, 200);
    const std::string id = "{\"id\":" + std::to_string(firstJob(*p).ID) + "}";

    // Paused after two seconds of sending: the time stands still while
    // paused, and the resumed run counts on from it.
    auto sending = waitJob(*p, [](const JobView& j) { return j.Status == "uploading" && j.Elapsed >= 2; });
    ASSERT_EQ(sending.Status, "uploading") << p->log();
    ASSERT_EQ(p->post("/api/pause", id).status, 200);
    auto paused = waitJob(*p, [](const JobView& j) { return j.Status == "paused"; }, 20s);
    ASSERT_EQ(paused.Status, "paused") << p->log();
    EXPECT_GE(paused.Elapsed, 2);
    EXPECT_GT(paused.AvgSpeed, 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(firstJob(*p).Elapsed, paused.Elapsed);
    ASSERT_EQ(p->post("/api/resume", id).status, 200);
    auto resumed = waitJob(*p, [](const JobView& j) { return j.Status == "uploading"; }, 20s);
    ASSERT_EQ(resumed.Status, "uploading") << p->log();
    EXPECT_GE(resumed.Elapsed, paused.Elapsed);

    // Killed while the file is sent, once the queue's file holds some of
    // the resumed run's time too (it is written every few seconds while a
    // delivery is sent, not only when its status changes).
    const std::int64_t pausedMs = paused.Elapsed * 1000;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && keptJob(*p).ElapsedMs < pausedMs + 3000)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(firstJob(*p).Status, "uploading") << "the file arrived before the kill\n" << p->log();
    ::kill(p->pid(), SIGKILL);
    ASSERT_TRUE(p->waitExit(10s));
    const SavedJob kept = keptJob(*p);
    ASSERT_GE(kept.ElapsedMs, pausedMs + 3000) << test::readText(p->appDir() / "queue.json");
    ASSERT_GT(kept.Written, 0);
    ASSERT_LT(kept.Written, static_cast<std::int64_t>(size));

    // After the restart, signed out: the time and rate the file kept.
    o.args.clear();
    p = std::make_unique<Program>(o);
    ASSERT_TRUE(p->waitForAddress()) << p->stderrText();
    auto restarted = firstJob(*p);
    ASSERT_EQ(restarted.Status, "queued");
    EXPECT_EQ(restarted.Elapsed, kept.ElapsedMs / 1000);
    EXPECT_NEAR(restarted.AvgSpeed, double(kept.Written) / (double(kept.ElapsedMs) / 1000), 1);

    // Signed in, without the limit: the run resumes from the journal and its
    // time counts on from the kept one; the rate is every byte written in
    // both runs over all that time.
    ASSERT_EQ(p->post("/api/limit", R"({"mbit":0})").status, 200);
    ASSERT_EQ(p->post("/api/login", R"({"username":"demo","password":"demo-password"})").status, 200);
    auto again = waitJob(*p, [](const JobView& j) { return j.Status != "queued"; }, 20s);
    EXPECT_GE(again.Elapsed, restarted.Elapsed) << again.Status;
    auto done = waitJob(*p, [](const JobView& j) { return j.Status == "ok" || j.Status == "failed"; });
    ASSERT_EQ(done.Status, "ok") << p->log();
    EXPECT_GE(done.Elapsed, restarted.Elapsed);
    // Resumed from the journal's prefix, not sent again from the start: the
    // second run wrote the rest of the file.
    std::smatch m;
    std::string log = p->log();
    log = log.substr(log.rfind("avviato"));  // this start's lines only
    ASSERT_TRUE(std::regex_search(log, m, std::regex("riprendo grande\\.mov da ([0-9]+) byte"))) << log;
    const double written = double(kept.Written) + double(size) - double(std::stoll(m[1]));
    EXPECT_GE(done.AvgSpeed, written / double(done.Elapsed + 1));
    EXPECT_LE(done.AvgSpeed, written / double(done.Elapsed));
}

}  // namespace
}  // namespace marlivo
