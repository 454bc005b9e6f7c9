// What happens to one file, by what the server holds, what the journal
// remembers, the hash the job knows and the folder's earlier manifest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "connection/sftp.hpp"
#include "pipeline/pipeline.hpp"
#include "queue/scan.hpp"
#include "queue/engine.hpp"
#include "support/delivery_server.hpp"
#include "support/random.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t size = 3 * 1048576 + 123;  // four chunks of 1 MiB, the last one short

enum class Outcome { skipped, hashedKept, resumed, sentFromZero };

struct Row {
    const char* name;
    std::int64_t remoteSize;     // -1: no remote file
    bool journal;                // an entry for the file exists
    bool journalStale;           // ...written for another modification time
    std::int64_t committed;
    bool hashKnown;              // the job already knows the file's hash
    int manifest;                // 0 none, 1 same size and hash, 2 same size, other hash
    bool forced;
    Outcome outcome;
    std::int64_t expectTransferred;
    std::int64_t expectSent;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class ResumeTable : public ::testing::TestWithParam<Row> {};

TEST_P(ResumeTable, DecidesFromServerJournalHashAndManifest) {
    const Row& r = GetParam();
    test::ScopedHome home;
    test::TempDir src;
    test::DeliveryServer server;
    Config cfg = server.clientConfig();
    cfg.ChunkMB = 1;
    Engine engine(cfg);
    ASSERT_TRUE(engine.Login("demo", "demo-password"));
    auto clients = engine.conns(2);
    ASSERT_TRUE(clients);

    const std::string content = test::randomBytes(size, 42);
    const std::string hash = sha256Hex(content);
    // The entry as a scan lists it (path, size, modification time).
    auto scanned = scanSource(src.write("f.bin", content));
    ASSERT_TRUE(scanned) << scanned.error().message();

    Job job;
    job.Name = "D";
    FileEntry file = *scanned->files.front();
    file.Rel = "sub/f.bin";
    if (r.hashKnown) {
        file.Hash = hash;
        file.hashModTime = file.ModTime;
        // A skipped file is never read: point it at nothing to prove it.
        if (r.outcome == Outcome::skipped) file.Local = (src.path() / "missing").string();
    }
    if (r.forced) job.Force["sub/f.bin"] = true;

    const std::string remotePath = "/D/sub/f.bin";
    fs::path onServer = server.userRoot("demo") / "D/sub/f.bin";
    fs::create_directories(onServer.parent_path());
    if (r.remoteSize >= 0) {
        // The server holds the right bytes up to its size, then zeros.
        std::string held = content.substr(0, static_cast<std::size_t>(std::min(r.remoteSize, size)));
        held.resize(static_cast<std::size_t>(r.remoteSize), '\0');
        std::ofstream(onServer, std::ios::binary) << held;
    }
    if (r.journal)
        engine.journal.set(engine.journalKey(remotePath),
                           JournalEntry{size, r.journalStale ? file.ModTime - 1 : file.ModTime, r.committed});
    pipeline::PreviousManifest previous;
    if (r.manifest) {
        FileEntry m;
        m.Rel = "sub/f.bin";
        m.Size = size;
        m.Hash = r.manifest == 1 ? hash : std::string(64, '0');
        previous[m.Rel] = m;
    }

    auto st = pipeline::uploadOne(engine, {}, *clients, job, file, previous, "/D");
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(job.transferred.load(), r.expectTransferred);
    EXPECT_EQ(job.sent.load(), r.expectSent);
    EXPECT_EQ(file.Hash, hash);
    EXPECT_EQ(test::readText(onServer), content);
    auto [entry, found] = engine.journal.get(engine.journalKey(remotePath));
    if (r.outcome == Outcome::skipped && !r.journal) {
        EXPECT_FALSE(found);
    } else {
        ASSERT_TRUE(found);
        EXPECT_EQ(entry.Committed, size);
        EXPECT_EQ(entry.ModTime, file.ModTime);
    }
}


// Bytes this process has read through read() and its kind so far: the
// source file, and the few bytes of the server's replies.
std::int64_t bytesRead() {
    std::smatch m;
    std::string io = test::readText("/proc/self/io");
    if (!std::regex_search(io, m, std::regex("rchar: ([0-9]+)"))) return -1;
    return std::stoll(m[1]);
}

// A transfer cut part-way and its retry in the same run: the retry continues
// the digest from the written prefix without reading the prefix again; after
// a restart (a new engine, nothing in memory) the prefix is read once more,
// with its progress in the phase and in `sent`.
TEST(Retry, ContinuesTheDigestAtTheWrittenPrefixWithoutReadingIt) {
    constexpr std::int64_t chunk = 1048576;
    constexpr std::int64_t big = 40 * chunk + 77;
    constexpr std::size_t streams = 4;
    test::ScopedHome home;
    test::TempDir src;
    test::DeliveryServer server;
    Config cfg = server.clientConfig();
    cfg.ChunkMB = 1;
    cfg.StreamsPerFile = static_cast<int>(streams);

    const std::string content = test::randomBytes(big, 7);
    auto scanned = scanSource(src.write("big.bin", content));
    ASSERT_TRUE(scanned) << scanned.error().message();
    const std::string remotePath = "/D/big.bin";
    fs::path onServer = server.userRoot("demo") / "D/big.bin";
    fs::create_directories(onServer.parent_path());

    std::int64_t prefix = 0;
    {
        Engine engine(cfg);
        // Every connection of the first attempt is cut after 8 MiB of data.
        ASSERT_THAT(server.command("fault cut-after-bytes 8388608 conns 4"), testing::StartsWith("OK"));
        ASSERT_TRUE(engine.Login("demo", "demo-password"));
        auto clients = engine.conns(static_cast<int>(streams));
        ASSERT_TRUE(clients);
        Job job;
        job.Name = "D";
        FileEntry file = *scanned->files.front();
        file.Rel = "big.bin";
        auto st = pipeline::uploadOne(engine, {}, *clients, job, file, {}, "/D");
        ASSERT_FALSE(st) << "the cut did not strike";
        prefix = engine.journal.get(engine.journalKey(remotePath)).first.Committed;
        // Enough of a prefix that reading it again shows beyond the chunks
        // a retry may read twice (the bound below); how much of what went
        // out the server had when the cut came depends on the timing.
        ASSERT_GT(prefix, (2 * static_cast<std::int64_t>(streams) + 2) * chunk);
        ASSERT_LT(prefix, big);
        EXPECT_EQ(engine.prefixDigests.size(), 1u);

        engine.markPoolDead();
        ASSERT_THAT(server.command("clear"), testing::StartsWith("OK"));
        clients = engine.conns(static_cast<int>(streams));
        ASSERT_TRUE(clients);
        Job retry;
        retry.Name = "D";
        const std::int64_t before = bytesRead();
        st = pipeline::uploadOne(engine, {}, *clients, retry, file, {}, "/D");
        ASSERT_TRUE(st) << st.error().message();
        const std::int64_t read = bytesRead() - before;
        std::cout << "    retry after a cut at " << prefix << " of " << big << " bytes read " << read << std::endl;
        // What was not written yet, and at most the chunks in flight when
        // the cut came (2 per stream), plus the server's replies.
        EXPECT_LE(read, big - prefix + 2 * static_cast<std::int64_t>(streams) * chunk + chunk)
            << "prefix " << prefix;
        EXPECT_EQ(file.Hash, sha256Hex(content));
        EXPECT_EQ(test::readText(onServer), content);
        EXPECT_EQ(retry.sent.load(), big);
        // Complete: nothing is kept for the file any more.
        EXPECT_EQ(engine.prefixDigests.size(), 0u);
    }

    // After a restart the prefix is hashed again, its progress shown.
    {
        Engine engine(cfg);
        ASSERT_TRUE(engine.Login("demo", "demo-password"));
        engine.journal.set(engine.journalKey(remotePath), JournalEntry{big, scanned->files.front()->ModTime, prefix});
        auto clients = engine.conns(static_cast<int>(streams));
        ASSERT_TRUE(clients);
        Job job;
        job.Name = "D";
        FileEntry file = *scanned->files.front();
        file.Rel = "big.bin";
        const std::int64_t before = bytesRead();
        auto st = pipeline::uploadOne(engine, {}, *clients, job, file, {}, "/D");
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_GE(bytesRead() - before, big);
        EXPECT_EQ(file.Hash, sha256Hex(content));
        EXPECT_EQ(job.sent.load(), big);
    }
}

TEST(Retry, PartOfSizeReadsAsTheUserWritesIt) {
    struct Case {
        std::int64_t part, whole;
        const char* text;
    };
    for (const auto& c : {Case{12400000000, 150000000000, "12,4 di 150 GB"}, Case{0, 25850000000, "0,0 di 25,9 GB"},
                          Case{999000000, 1000000000, "1,0 di 1,0 GB"}, Case{300000000, 700000000, "300 di 700 MB"},
                          Case{1048576, 20971520, "1,0 di 21,0 MB"}, Case{900000000000, 2000000000000, "0,9 di 2,0 TB"},
                          Case{999960000, 999960000, "1,0 di 1,0 GB"}})
        EXPECT_EQ(partOfSize(c.part, c.whole), c.text) << c.part << " of " << c.whole;
}

constexpr std::int64_t half = 2 * 1048576;

INSTANTIATE_TEST_SUITE_P(
    Rows, ResumeTable,
    ::testing::Values(
        Row{"complete_and_hash_known", size, true, false, size, true, 0, false, Outcome::skipped, 0, size},
        Row{"complete_hash_unknown", size, true, false, size, false, 0, false, Outcome::hashedKept, 0, size},
        Row{"manifest_same_hash", size, false, false, 0, false, 1, false, Outcome::hashedKept, 0, size},
        Row{"manifest_other_hash", size, false, false, 0, false, 2, false, Outcome::sentFromZero, size, size},
        Row{"no_journal_no_manifest", size, false, false, 0, false, 0, false, Outcome::sentFromZero, size, size},
        Row{"partial_resumed", half + 5, true, false, half, false, 0, false, Outcome::resumed, size - half, size},
        Row{"partial_remote_shorter", half - 1, true, false, half, false, 0, false, Outcome::sentFromZero, size, size},
        Row{"partial_but_touched", half, true, true, half, false, 0, false, Outcome::sentFromZero, size, size},
        Row{"forced_though_complete", size, true, false, size, true, 1, true, Outcome::sentFromZero, size, size},
        Row{"missing_on_server", -1, true, false, half, true, 1, false, Outcome::sentFromZero, size, size}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace marlivo
