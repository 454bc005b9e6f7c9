// A server that reports a wrong size after the upload, or refuses writes:
// the job is retried and never reaches "verifying" while the fault lasts;
// once the fault is gone the files arrive intact. The engine runs in this
// process with short retry waits, so that all seven runs of a job fit in a
// second.
#include <gmock/gmock.h>

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "fault.hpp"
#include "pipeline/pipeline.hpp"
#include "queue/engine.hpp"

namespace marlivo::fault {
namespace {

TEST(ServerFault, WrongSizesAndRefusedWritesAreRetriedAndNeverVerified) {
    struct Case {
        std::string name;
        std::string fault;
        bool lasting;         // for every connection, or only the first run's first one
        std::string message;  // final message when lasting (prefix)
    };
    const std::int64_t size = 5 * MiB;
    const std::vector<Case> cases{
        {"WrongSizeLasting", "fault wrong-size conns 1000", true,
         fmt::format("dimensione sul server di f.bin diversa ({} invece di {})", size + 1, size)},
        {"RefusedWritesLasting", "fault fail-writes conns 1000", true, "scrittura di "},
        {"WrongSizeOnce", "fault wrong-size conns 1", false, ""},
        {"RefusedWritesOnce", "fault fail-writes conns 1", false, ""},
    };

    test::ScopedHome home;
    test::TempDir src;
    test::DeliveryServer server;
    Config cfg = server.clientConfig();
    cfg.StreamsPerFile = 4;
    cfg.ChunkMB = 1;
    pipeline::Timing timing;
    timing.retryWaits = std::vector<std::chrono::milliseconds>(6, 50ms);
    timing.pollPeriod = 100ms;
    Engine engine(cfg, pipeline::runner(timing));
    ASSERT_TRUE(engine.Login(user, password));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        ++figures().runs;
        std::map<std::string, std::string> files{{"f.bin", test::randomBytes(static_cast<std::size_t>(size), seed() + i)},
                                                 {"small.txt", test::randomBytes(777, seed() + i + 100)}};
        for (const auto& [rel, data] : files) writeFile(src.path() / c.name / rel, data);
        Expected expected = filesBelow(c.name, files);

        ASSERT_THAT(server.command(c.fault), testing::StartsWith("OK"));
        engine.markPoolDead();  // the run dials afresh: its first connection carries the fault
        auto added = engine.Add((src.path() / c.name).string());
        ASSERT_TRUE(added.job);
        auto job = added.job;
        engine.Start();

        // Every state the job passes through, sampled as the page would.
        bool verifyingWhileFaulty = false;
        int attempts = 0;
        std::string status;
        auto end = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < end) {
            auto [st, phase, att] = engine.withLock([&] { return std::tuple(job->Status, job->Phase, job->Attempts); });
            status = st;
            attempts = std::max(attempts, att);
            // While the fault lasts (always, or until the first retry) the
            // job must never wait for a verification.
            if (st == "verifying" && (c.lasting || attempts == 0)) verifyingWhileFaulty = true;
            if (st == "ok" || st == "warning" || st == "error" || st == "failed" || st == "cancelled") break;
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_FALSE(verifyingWhileFaulty);
        auto message = engine.withLock([&] { return job->Message; });
        if (c.lasting) {
            EXPECT_EQ(status, "failed");
            EXPECT_EQ(attempts, 6) << "every retry of the schedule is used";
            EXPECT_THAT(message, testing::StartsWith(c.message));
        } else {
            EXPECT_EQ(status, "ok") << message;
            EXPECT_GE(attempts, 1);
            if (status == "ok") {
                checkVerifiedFolder(server.userRoot(user) / c.name, expected, c.name);
                ++figures().completed;
            }
        }
        engine.journal.flush();
        checkJournal(fs::path(home.appDir()) / "resume.json", server.userRoot(user), expected, c.name);
        ASSERT_THAT(server.command("clear"), testing::StartsWith("OK"));
    }
}

}  // namespace
}  // namespace marlivo::fault
