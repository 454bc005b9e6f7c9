// Deliveries to a server that takes writes only at the end of a file
// (rclone serving SFTP in its default mode): every file must arrive byte for
// byte, resumed or not, and the journal must claim only what was written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/crypto.hpp"
#include "connection/sftp.hpp"
#include "pipeline/pipeline.hpp"
#include "queue/scan.hpp"
#include "queue/engine.hpp"
#include "shell/log.hpp"
#include "support/jobs.hpp"
#include "support/random.hpp"
#include "support/rclone_server.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr std::int64_t MiB = 1048576;

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class AppendOnlyServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::RcloneServer::available()) GTEST_SKIP() << "rclone is not installed";
        server = std::make_unique<test::RcloneServer>();
        cfg = server->clientConfig();
        cfg.ChunkMB = 1;
        cfg.StreamsPerFile = 4;
    }

    test::ScopedHome home;
    test::TempDir src;
    std::unique_ptr<test::RcloneServer> server;
    Config cfg;
};

TEST_F(AppendOnlyServer, FolderOfLargeAndSmallFilesArrivesWhole) {
    pipeline::Timing timing;
    timing.retryWaits = std::vector<std::chrono::milliseconds>(6, 100ms);
    timing.pollPeriod = 100ms;
    setupLog();  // this test reads the log
    Engine engine(cfg, pipeline::runner(timing));
    ASSERT_TRUE(engine.Login("demo", "demo-password"));
    std::map<std::string, std::string> files{{"reel1.mxf", test::randomBytes(5 * MiB + 17, 1)},
                                             {"sub/reel2.mxf", test::randomBytes(3 * MiB, 2)},
                                             {"sub/reel3.mxf", test::randomBytes(2 * MiB + 9, 5)},
                                             {"ASSETMAP.xml", test::randomBytes(700, 3)},
                                             {"sub/small.wav", test::randomBytes(MiB / 2, 4)}};
    for (auto& [rel, data] : files) src.write("Film/" + rel, data);
    auto added = engine.Add((src.path() / "Film").string());
    ASSERT_FALSE(added.error) << added.error->message();
    engine.Start();
    JobView v = test::waitFirstJobUploaded(engine);
    ASSERT_EQ(v.Status, "verifying") << v.Phase << " / " << v.Message << "\n" << server->errorOutput();
    for (auto& [rel, data] : files) EXPECT_EQ(test::readText(server->root() / "Film" / rel), data) << rel;
    EXPECT_TRUE(fs::exists(server->root() / "Film/_marlivo_manifest.json"));
    // The first large file found out; the others went in order at once,
    // together with the small ones.
    std::string log = test::readText(fs::path(home.appDir()) / "uploader.log");
    EXPECT_EQ(count(log, "ha rifiutato una scrittura"), 1) << log;
    EXPECT_EQ(count(log, "solo in coda al file"), 1) << log;
    EXPECT_TRUE(engine.writesInOrderOnly.load());
}

// An interrupted file whose journal claims a prefix: the resume writes at an
// offset, is refused, and the file goes again from its start.
TEST_F(AppendOnlyServer, ResumedFileIsSentAgainFromItsStart) {
    const std::int64_t size = 3 * MiB + 123;
    const std::string content = test::randomBytes(size, 9);
    auto scanned = scanSource(src.write("f.bin", content));
    ASSERT_TRUE(scanned) << scanned.error().message();
    Job job;
    job.Name = "D";
    FileEntry file = *scanned->files.front();
    // In place before the server lists anything: it keeps its listings.
    fs::create_directories(server->root() / "D");
    std::ofstream(server->root() / "D/f.bin", std::ios::binary) << content.substr(0, 2 * MiB);
    Engine engine(cfg);
    ASSERT_TRUE(engine.Login("demo", "demo-password"));
    auto clients = engine.conns(4);
    ASSERT_TRUE(clients);
    const std::string key = engine.journalKey("/D/f.bin");
    engine.journal.set(key, JournalEntry{size, file.ModTime, 2 * MiB});

    auto st = pipeline::uploadOne(engine, {}, *clients, job, file, {}, "/D");
    ASSERT_TRUE(st) << st.error().message() << "\n" << server->errorOutput();
    EXPECT_EQ(test::readText(server->root() / "D/f.bin"), content);
    EXPECT_EQ(file.Hash, sha256Hex(content));
    EXPECT_EQ(engine.journal.get(key).first.Committed, size);
    EXPECT_EQ(job.sent.load(), size);  // the bytes sent twice count once
    EXPECT_TRUE(engine.writesInOrderOnly.load());
}

// A longer file that someone left there, and that nothing here knows of: a
// file sent over several handles is not truncated as it is opened, which such
// a server may refuse for a file that exists.
TEST_F(AppendOnlyServer, LongerFileLeftThereIsReplacedExactly) {
    const std::string content = test::randomBytes(3 * MiB + 5, 10);
    auto scanned = scanSource(src.write("f.bin", content));
    ASSERT_TRUE(scanned) << scanned.error().message();
    Job job;
    job.Name = "L";
    FileEntry file = *scanned->files.front();
    fs::create_directories(server->root() / "L");
    std::ofstream(server->root() / "L/f.bin", std::ios::binary) << test::randomBytes(5 * MiB, 11);
    Engine engine(cfg);
    ASSERT_TRUE(engine.Login("demo", "demo-password"));
    auto clients = engine.conns(4);
    ASSERT_TRUE(clients);

    auto st = pipeline::uploadOne(engine, {}, *clients, job, file, {}, "/L");
    ASSERT_TRUE(st) << st.error().message() << "\n" << server->errorOutput();
    EXPECT_EQ(test::readText(server->root() / "L/f.bin"), content);
    EXPECT_EQ(file.Hash, sha256Hex(content));
}

}  // namespace
}  // namespace marlivo
