// A server that refuses for good: a folder the account may not write to, a
// disk with too little room for what is left to send, a disk that fills up
// while a file is written. Each ends the job at once, with a text that says
// what and where, instead of six retries of a "network failure". The engine
// runs in this process against the local delivery server; its retry waits
// are short, so a retry that should not happen shows in `Attempts` at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "support/engine_server.hpp"
#include "support/random.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1048576;

class RefusalTest : public test::EngineServerTest {
protected:
    void start(test::DeliveryServerOptions o = {}) {
        startServer(std::move(o));
        signIn();
    }

    struct Outcome {
        std::string status, message;
        int attempts = 0;
    };
    // Queues the source folder, starts it and waits for its end.
    Outcome deliver(const std::string& folder) {
        auto added = engine->Add((src.path() / folder).string());
        EXPECT_TRUE(added.job);
        if (!added.job) return {};
        auto job = added.job;
        engine->Start();
        auto deadline = std::chrono::steady_clock::now() + 60s;
        Outcome o;
        while (std::chrono::steady_clock::now() < deadline) {
            o = engine->withLock([&] { return Outcome{job->Status, job->Message, job->Attempts}; });
            if (o.status == "ok" || o.status == "warning" || o.status == "error" || o.status == "failed") break;
            std::this_thread::sleep_for(20ms);
        }
        return o;
    }

    // A figure of the server's "disk" reply ("OK disk real statvfs=2 full=0").
    std::int64_t disk(const std::string& name) {
        std::smatch m;
        std::string reply = server->command("disk");
        if (!std::regex_search(reply, m, std::regex(" " + name + "=(\\d+)"))) return -1;
        return std::stoll(m[1]);
    }
};

TEST_F(RefusalTest, FolderTheAccountMayNotWriteToFailsAtOnceSayingWhere) {
    struct Case {
        std::string name;
        std::string deny;       // below the user's root
        bool folderThere;       // the delivery folder exists on the server already
        std::string innerPath;  // the path the server refused
        std::int64_t written;   // what reached the server first
    };
    const std::vector<Case> cases{
        {"Locked", "Locked", true, "/Locked/a.bin", 0},                     // files cannot be created in it
        {"NotMade", "NotMade", false, "/NotMade", 0},                       // the folder cannot be created
        {"SubLocked", "SubLocked/reel", true, "/SubLocked/reel", 3 * MiB},  // nor a sub-folder (after a.bin)
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        src.write(c.name + "/a.bin", test::randomBytes(3 * MiB, 1));
        src.write(c.name + "/reel/b.bin", test::randomBytes(5000, 2));
        if (c.folderThere) fs::create_directories(server->userRoot(user) / c.name);
        ASSERT_THAT(server->command("deny-writes " + c.deny), testing::StartsWith("OK"));
        const std::int64_t conns = server->stat("conns");
        const std::int64_t written = server->stat("written");

        auto o = deliver(c.name);
        EXPECT_EQ(o.status, "failed");
        EXPECT_EQ(o.attempts, 0) << "retried: " << o.message;
        EXPECT_THAT(o.message, testing::StartsWith("il server non permette a questo account di scrivere in /" +
                                                   c.name + ": "));
        EXPECT_THAT(o.message, testing::HasSubstr(c.innerPath + ": permesso negato"));
        EXPECT_LE(server->stat("conns") - conns, 4) << "the pool was dialled again";
        EXPECT_EQ(server->stat("written") - written, c.written);
        ASSERT_THAT(server->command("clear"), testing::StartsWith("OK"));
    }
}

TEST_F(RefusalTest, TooLittleFreeSpaceFailsBeforeAnyByteNamingBothFigures) {
    start();
    src.write("Space/a.bin", test::randomBytes(2 * MiB, 3));
    src.write("Space/b.bin", test::randomBytes(MiB + 5, 4));
    const std::int64_t need = 3 * MiB + 5;
    const std::int64_t free = MiB;  // in whole blocks of the server's figures
    ASSERT_THAT(server->command(fmt::format("disk free {}", free)), testing::StartsWith("OK"));

    auto o = deliver("Space");
    EXPECT_EQ(o.status, "failed");
    EXPECT_EQ(o.attempts, 0) << "retried: " << o.message;
    EXPECT_EQ(o.message, fmt::format("spazio insufficiente sul server: da inviare {}, liberi {} in /Space",
                                     formatSize(need), formatSize(free)));
    EXPECT_EQ(o.message, "spazio insufficiente sul server: da inviare 3,1 MB, liberi 1,0 MB in /Space");
    EXPECT_EQ(server->stat("written"), 0) << "bytes were sent";
    EXPECT_GE(disk("statvfs"), 1);
}

TEST_F(RefusalTest, FreeSpaceCountsWhatTheServerAlreadyHolds) {
    start();
    src.write("Held/a.bin", test::randomBytes(2 * MiB, 5));
    src.write("Held/b.bin", test::randomBytes(MiB + 5, 6));
    ASSERT_EQ(deliver("Held").status, "ok");
    const std::int64_t written = server->stat("written");

    // Delivered again (a new job, the same folder): the journal says both
    // files are there whole, so nothing is left to send and a disk with
    // room only for the manifest is enough.
    ASSERT_THAT(server->command("disk free 65536"), testing::StartsWith("OK"));
    auto o = deliver("Held");
    EXPECT_EQ(o.status, "ok") << o.message;
    EXPECT_LT(server->stat("written") - written, 65536) << "files were sent again";
}

TEST_F(RefusalTest, ServerWithoutFreeSpaceReportDeliversAsBefore) {
    test::DeliveryServerOptions o;
    o.extraArgs = {"--no-statvfs"};
    start(o);
    src.write("Plain/a.bin", test::randomBytes(3 * MiB, 7));
    src.write("Plain/b.txt", test::randomBytes(700, 8));
    auto done = deliver("Plain");
    EXPECT_EQ(done.status, "ok") << done.message;
    EXPECT_EQ(done.attempts, 0);
    EXPECT_EQ(disk("statvfs"), 0) << "asked for an extension the server did not offer";
    EXPECT_EQ(test::readText(server->userRoot(user) / "Plain/a.bin"), test::readText(src.path() / "Plain/a.bin"));
}

TEST_F(RefusalTest, DiskThatFillsWhileAFileIsWrittenEndsSayingItIsFull) {
    start();
    src.write("Full/a.bin", test::randomBytes(6 * MiB, 9));
    // Room enough by the figures asked before the delivery; full after 2 MiB.
    ASSERT_THAT(server->command(fmt::format("disk fills-after {}", 2 * MiB)), testing::StartsWith("OK"));
    const std::int64_t conns = server->stat("conns");

    auto o = deliver("Full");
    EXPECT_EQ(o.status, "failed");
    EXPECT_EQ(o.attempts, 0) << "retried: " << o.message;
    EXPECT_THAT(o.message, testing::MatchesRegex("il disco del server è pieno \\([0-9,]+ [KM]?B liberi in /Full\\): "
                                                 "scrittura di a\\.bin interrotta: .*"));
    EXPECT_GE(disk("full"), 1);
    EXPECT_LE(server->stat("conns") - conns, 4) << "the pool was dialled again";
}

}  // namespace
}  // namespace marlivo
