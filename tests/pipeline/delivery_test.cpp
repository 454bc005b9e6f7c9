// Deliveries from end to end: the engine and the upload pipeline in this
// process, the local delivery server as the peer, real files on both sides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <cstdio>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "pipeline/pipeline.hpp"
#include "queue/engine.hpp"
#include "shell/log.hpp"
#include "shell/statefiles.hpp"
#include "support/engine_server.hpp"
#include "support/random.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1048576;

class DeliveryTest : public test::EngineServerTest {
protected:
    void SetUp() override { startServer({}); }

    std::map<std::int64_t, std::shared_ptr<Job>> jobs;

    // Adds a folder of the source tree and returns the job id.
    std::int64_t add(const std::string& folder) {
        auto added = engine->Add((src.path() / folder).string());
        EXPECT_FALSE(added.error) << added.error->message();
        if (!added.job) return 0;
        jobs[added.job->ID] = added.job;
        return added.job->ID;
    }

    // Bytes written to the server for the job since it was added or retried.
    std::int64_t transferred(std::int64_t id) { return jobs.at(id)->transferred.load(); }

    // Whether the journal claims more of these files of the job than the
    // server has acknowledged. The acknowledged bytes are read first, so
    // that the journal is never compared with a figure older than itself.
    bool journalClaimsMore(std::int64_t id, const std::vector<std::string>& keys) {
        const std::int64_t written = transferred(id);
        std::int64_t claimed = 0;
        for (const auto& key : keys)
            if (auto [entry, found] = engine->journal.get(key); found) claimed += entry.Committed;
        return claimed > written;
    }

    std::optional<JobView> view(std::int64_t id) {
        auto s = engine->Snapshot();
        if (s.Jobs)
            for (auto& j : *s.Jobs)
                if (j.ID == id) return j;
        return std::nullopt;
    }

    // Waits until the job's view satisfies the predicate.
    JobView waitFor(std::int64_t id, const std::function<bool(const JobView&)>& pred,
                    std::chrono::milliseconds timeout = 60s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::optional<JobView> v;
        while (std::chrono::steady_clock::now() < deadline) {
            v = view(id);
            if (v && pred(*v)) return *v;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "job " << id << " stayed " << (v ? v->Status + " / " + v->Phase + " / " + v->Message : "absent");
        return v.value_or(JobView{});
    }
    JobView waitStatus(std::int64_t id, const std::string& st, std::chrono::milliseconds timeout = 60s) {
        return waitFor(id, [&](const JobView& v) { return v.Status == st; }, timeout);
    }

    fs::path remote(const std::string& rel) const { return server->userRoot(user) / rel; }

    // Every file below the local folder is on the server, byte for byte.
    void expectDelivered(const std::string& folder, const std::string& remoteFolder) {
        for (auto& e : fs::recursive_directory_iterator(src.path() / folder)) {
            if (!e.is_regular_file()) continue;
            auto rel = fs::relative(e.path(), src.path() / folder).generic_string();
            EXPECT_EQ(test::readText(remote(remoteFolder + "/" + rel)), test::readText(e.path())) << rel;
        }
    }
};

TEST_F(DeliveryTest, DcpIsDeliveredVerifiedAndReported) {
    server.reset();
    test::DeliveryServerOptions o;
    o.verifyDelaySeconds = 1;
    startServer(o);
    std::string dcp = (src.path() / "Film_FTR").string();
    ASSERT_EQ(std::system(("/usr/bin/python3 " MARLIVO_SOURCE_DIR "/server/make_demo_dcp.py " + dcp +
                           " --reels 2 --reel-mb 3 --encrypted >/dev/null")
                              .c_str()),
              0);
    signIn();
    auto id = add("Film_FTR");
    ASSERT_EQ(view(id)->Kind, "dcp");
    engine->Start();

    waitFor(id, [](const JobView& v) { return v.Phase == "Verifica in corso sul server (hash di ogni file)"; });
    auto done = waitStatus(id, "ok");
    expectDelivered("Film_FTR", "Film_FTR");
    EXPECT_EQ(done.RemoteDir, "/Film_FTR");
    EXPECT_EQ(done.Sent, done.Total);
    ASSERT_TRUE(done.report);
    EXPECT_EQ(done.Message, done.report->Summary);
    EXPECT_EQ(done.report->ManifestSHA256, sha256Hex(test::readText(remote("Film_FTR/_marlivo_manifest.json"))));
    ASSERT_TRUE(done.report->DCP && done.report->DCP->size() == 1);
    const auto& cpls = (*done.report->DCP)[0].CPLs;
    ASSERT_TRUE(cpls && cpls->size() == 1);
    EXPECT_TRUE((*cpls)[0].Encrypted);
    EXPECT_FALSE(engine->Busy());
}

// How many replies the first WRITE of a delivery waited for one after
// another, counted on the server: each of its SFTP replies is held 100 ms
// and every request and reply is logged in order, so a request logged
// before an earlier reply left was sent without waiting for it. On the SFTP
// session that carries the first WRITE, a request's depth is one more than
// the deepest request whose reply had left before it came.
struct SftpEvent {
    int session = 0;
    bool reply = false;
    int type = 0;  // a request's packet type; for a reply, that of its request
    std::string id;
    std::string path;  // of an OPEN, MKDIR or STAT
};

std::vector<SftpEvent> sftpEvents(const fs::path& serverLog) {
    std::ifstream in(serverLog);
    std::vector<SftpEvent> events;
    std::map<std::pair<int, std::string>, int> requested;  // (session, id) -> request type
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("sftp session ");
        if (at == std::string::npos) continue;
        SftpEvent ev;
        char kind[16] = {}, id[32] = {};
        if (std::sscanf(line.c_str() + at, "sftp session %d %15s type=%d id=%31s", &ev.session, kind, &ev.type, id) != 4)
            continue;
        ev.reply = std::string(kind) == "reply";
        ev.id = id;
        if (auto p = line.find(" path=", at); p != std::string::npos) ev.path = line.substr(p + 6);
        if (ev.reply) ev.type = requested[{ev.session, ev.id}];
        else requested[{ev.session, ev.id}] = ev.type;
        events.push_back(std::move(ev));
    }
    return events;
}

constexpr int fxpOpen = 3, fxpClose = 4, fxpWrite = 6, fxpStat = 17;

// A request's depth on its SFTP session: one more than the deepest request
// of the session whose reply had left before it came.
std::vector<int> depthsOnSession(const std::vector<SftpEvent>& events) {
    std::vector<int> out(events.size(), 0);
    std::map<std::pair<int, std::string>, int> depth;  // (session, id) -> depth
    std::map<int, int> answered;                       // session -> deepest answered
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& ev = events[i];
        if (ev.reply) {
            answered[ev.session] = std::max(answered[ev.session], depth[{ev.session, ev.id}]);
        } else {
            out[i] = depth[{ev.session, ev.id}] = answered[ev.session] + 1;
        }
    }
    return out;
}

int depthOfFirstWrite(const fs::path& serverLog) {
    auto events = sftpEvents(serverLog);
    int writer = -1;
    for (auto& ev : events)
        if (!ev.reply && ev.type == fxpWrite) {
            writer = ev.session;
            break;
        }
    std::vector<SftpEvent> mine;
    for (auto& ev : events)
        if (ev.session == writer) mine.push_back(ev);
    auto depths = depthsOnSession(mine);
    for (std::size_t i = 0; i < mine.size(); ++i)
        if (!mine[i].reply && mine[i].type == fxpWrite) return depths[i];
    return -1;
}

// How many replies the manifest's WRITE (the last WRITE of a delivery)
// waited for one after another once the files' last WRITE was answered,
// over every session: what comes after that reply is the end of the
// delivery alone.
int depthOfManifestAfterLastWrite(const fs::path& serverLog) {
    auto events = sftpEvents(serverLog);
    std::size_t manifest = events.size();
    for (std::size_t i = events.size(); i-- > 0;)
        if (!events[i].reply && events[i].type == fxpWrite) {
            manifest = i;
            break;
        }
    if (manifest == events.size()) return -1;
    std::size_t from = manifest;
    for (std::size_t i = manifest; i-- > 0;)
        if (events[i].reply && events[i].type == fxpWrite) {
            from = i;
            break;
        }
    if (from == manifest) return -1;
    std::map<std::pair<int, std::string>, int> depth;  // requests before `from` stay at 0
    int answered = 0;
    for (std::size_t i = from + 1; i <= manifest; ++i) {
        const auto& ev = events[i];
        if (ev.reply) answered = std::max(answered, depth[{ev.session, ev.id}]);
        else depth[{ev.session, ev.id}] = answered + 1;
    }
    return depth[{events[manifest].session, events[manifest].id}];
}

TEST_F(DeliveryTest, TheFirstWriteWaitsForFewRepliesOneAfterAnother) {
    server.reset();
    test::DeliveryServerOptions o;
    o.extraArgs = {"--reply-delay-ms", "100"};
    startServer(o);
    src.write("Deep/a/b/x.bin", test::randomBytes(3 * MiB, 7));
    src.write("Deep/c/y.bin", test::randomBytes(MiB / 2, 8));
    // A delivery tried before: its folder and manifest are on the server.
    fs::create_directories(remote("Deep"));
    std::ofstream(remote("Deep/_marlivo_manifest.json")) << R"({"files": []})";
    engine = std::make_unique<Engine>(cfg, pipeline::runner(timing));
    auto id = add("Deep");
    waitStatus(id, "queued");
    ASSERT_TRUE(engine->Login(user, password));
    engine->Start();
    waitFor(id, [](const JobView& v) { return v.Status == "verifying" || v.Status == "ok"; });
    expectDelivered("Deep", "Deep");
    // INIT with the account file's OPEN behind it; then together the
    // earlier manifest's OPEN and the folders' MKDIRs, STATs and free space;
    // the manifest's READs and CLOSE; the file's OPEN; its first WRITE. One
    // request after another, these were nine.
    EXPECT_LE(depthOfFirstWrite(server->logFile()), 5);
}

TEST_F(DeliveryTest, TheManifestIsWrittenOneRoundTripAfterTheLastFile) {
    server.reset();
    test::DeliveryServerOptions o;
    o.extraArgs = {"--reply-delay-ms", "100"};
    startServer(o);
    src.write("End/a.bin", test::randomBytes(MiB / 2, 11));
    src.write("End/b.bin", test::randomBytes(3 * MiB + 5, 12));
    signIn();
    auto id = add("End");
    engine->Start();
    waitFor(id, [](const JobView& v) { return v.Status == "verifying" || v.Status == "ok"; });
    expectDelivered("End", "End");
    EXPECT_THAT(test::readText(remote("End/_marlivo_manifest.json")), testing::HasSubstr("\"path\": \"b.bin\""));
    // Once the last file's writes are answered: its closes and size check
    // with the manifest's OPEN; then the manifest's WRITE and CLOSE. One
    // after another (the OPEN waiting for the size), the WRITE was third.
    EXPECT_EQ(depthOfManifestAfterLastWrite(server->logFile()), 2);
}

TEST_F(DeliveryTest, ASmallFileIsWrittenClosedAndMeasuredInOneRoundTrip) {
    server.reset();
    test::DeliveryServerOptions o;
    o.extraArgs = {"--reply-delay-ms", "100"};
    startServer(o);
    src.write("Xml/ASSETMAP.xml", test::randomBytes(3000, 13));
    src.write("Xml/VOLINDEX.xml", test::randomBytes(141, 14));
    signIn();
    auto id = add("Xml");
    engine->Start();
    waitFor(id, [](const JobView& v) { return v.Status == "verifying" || v.Status == "ok"; });
    expectDelivered("Xml", "Xml");
    auto events = sftpEvents(server->logFile());
    auto depths = depthsOnSession(events);
    for (const char* name : {"/Xml/ASSETMAP.xml", "/Xml/VOLINDEX.xml"}) {
        SCOPED_TRACE(name);
        int opened = -1, measured = -1;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].reply || events[i].path != name) continue;
            if (events[i].type == fxpOpen && opened < 0) opened = depths[i];
            if (events[i].type == fxpStat && opened >= 0 && measured < 0) measured = depths[i];
        }
        ASSERT_GT(opened, 0);
        ASSERT_GT(measured, 0);
        // The OPEN; then the WRITE, the CLOSE and the STAT together. One
        // after another (the WRITE's answer, then the CLOSE and the STAT)
        // the STAT came two replies after the OPEN's.
        EXPECT_EQ(measured - opened, 1);
    }
}

TEST_F(DeliveryTest, TheNextLargeFileIsOpenedWhileTheOneBeforeIsSent) {
    server.reset();
    test::DeliveryServerOptions o;
    o.extraArgs = {"--reply-delay-ms", "50"};
    startServer(o);
    src.write("Two/a.bin", test::randomBytes(6 * MiB, 9));
    src.write("Two/b.bin", test::randomBytes(6 * MiB, 10));
    signIn();
    auto id = add("Two");
    engine->Start();
    waitFor(id, [](const JobView& v) { return v.Status == "verifying" || v.Status == "ok"; });
    expectDelivered("Two", "Two");
    // The server logs every request in the order it came: b.bin is opened
    // before a.bin's size is asked for once its writes are answered.
    std::ifstream in(server->logFile());
    std::string line;
    int lineNo = 0, openB = 0, statA = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!openB && line.find("request type=3 ") != std::string::npos && line.ends_with("path=/Two/b.bin"))
            openB = lineNo;
        if (!statA && line.find("request type=17 ") != std::string::npos && line.ends_with("path=/Two/a.bin"))
            statA = lineNo;
    }
    ASSERT_GT(openB, 0);
    ASSERT_GT(statA, 0);
    EXPECT_LT(openB, statA);
}

// The connection of the sign-in, which every large file's first stream
// uses, writes so slowly that the chunk it takes is still being written when
// the other connections have written all the rest of the first file. The
// others are a little slow too, so that they cannot write the whole of it
// before the slow one has taken a chunk, however loaded the machine. The
// second file does not wait for that chunk: its first writes reach the
// server on the other connections before the first file's last handle is
// closed,
// while the first is still "sending". Each file is marked sent only once its
// own tail is over, the journal never claims more than the server
// acknowledged, both files arrive byte for byte and the manifest lists them
// in the job's order.
TEST_F(DeliveryTest, TheNextFileStartsOnIdleConnectionsWhileTheOneBeforeDrains) {
    server.reset();
    test::DeliveryServerOptions o;
    o.extraArgs = {"--reply-delay-ms", "1"};  // logs every request, with the file of a WRITE or CLOSE
    startServer(o);
    constexpr std::int64_t size = 8 * MiB + 123;
    src.write("Pair/a.bin", test::randomBytes(size, 41));
    src.write("Pair/b.bin", test::randomBytes(size, 42));
    // About 3 s for a 1 MiB chunk on it, 0.15 s on the others.
    ASSERT_THAT(server->command("fault slow-writes 5 conns 100"), testing::StartsWith("OK"));
    ASSERT_THAT(server->command("fault slow-writes 100 conns 1"), testing::StartsWith("OK"));
    signIn();
    auto id = add("Pair");
    engine->Start();
    const std::vector<std::string> keys{engine->journalKey("/Pair/a.bin"), engine->journalKey("/Pair/b.bin")};
    bool journalAhead = false, sentEarly = false, overSize = false, both = false;
    auto v = waitFor(
        id,
        [&](const JobView& j) {
            journalAhead |= journalClaimsMore(id, keys);
            overSize |= j.Sent > j.Total;
            if (auto files = engine->JobFiles(id); files && files->Files && files->Files->size() == 2) {
                const auto& a = (*files->Files)[0];
                const auto& b = (*files->Files)[1];
                both |= a.State == "sending" && b.State == "sending";
                for (const auto& f : *files->Files) {
                    overSize |= f.Sent > f.Size;
                    // Marked sent before its bytes are all on the server.
                    if (f.State == "sent" && static_cast<std::int64_t>(fs::file_size(remote("Pair/" + f.Path))) != f.Size)
                        sentEarly = true;
                }
            }
            return j.Status == "verifying" || j.Status == "ok" || j.Status == "failed";
        },
        120s);
    ASSERT_NE(v.Status, "failed") << v.Message;
    EXPECT_FALSE(journalAhead) << "the journal claimed bytes the server had not acknowledged";
    EXPECT_FALSE(sentEarly);
    EXPECT_FALSE(overSize);
    EXPECT_TRUE(both) << "the second file never went while the first one's tail was written";
    EXPECT_EQ(v.Sent, 2 * size);
    waitStatus(id, "ok");
    expectDelivered("Pair", "Pair");
    const std::string manifest = test::readText(remote("Pair/_marlivo_manifest.json"));
    EXPECT_LT(manifest.find("\"a.bin\""), manifest.find("\"b.bin\""));

    // In the server's log: b.bin's first WRITE comes before a.bin's last
    // CLOSE.
    std::ifstream in(server->logFile());
    std::string line;
    int lineNo = 0, firstWriteB = 0, lastCloseA = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!firstWriteB && line.find("request type=6 ") != std::string::npos && line.ends_with("/Pair/b.bin"))
            firstWriteB = lineNo;
        if (line.find("request type=4 ") != std::string::npos && line.ends_with("/Pair/a.bin")) lastCloseA = lineNo;
    }
    ASSERT_GT(firstWriteB, 0);
    ASSERT_GT(lastCloseA, 0);
    EXPECT_LT(firstWriteB, lastCloseA);
}

// The slow connection of the sign-in is cut while the first file's tail is
// written on it and the second file goes on the others: the first file's
// failure stops the run (the second one's writes stop with it), the run is
// tried again for that failure, and the retry delivers both byte for byte
// with a journal that never claimed more than the server acknowledged.
TEST_F(DeliveryTest, AFailureInTheDrainingFileStopsTheRunAndTheRetryDeliversBoth) {
    setupLog();  // this test reads the log
    src.write("Cut2/a.bin", test::randomBytes(8 * MiB + 5, 43));
    src.write("Cut2/b.bin", test::randomBytes(48 * MiB + 7, 44));
    // Every connection a little slow, so that b.bin takes a while; the
    // sign-in's one slower still, and cut once its first chunk of a.bin is
    // mostly written.
    ASSERT_THAT(server->command("fault slow-writes 2 conns 100"), testing::StartsWith("OK"));
    ASSERT_THAT(server->command("fault slow-writes 25 conns 1"), testing::StartsWith("OK"));
    ASSERT_THAT(server->command("fault cut-after-bytes 900000 conns 1"), testing::StartsWith("OK"));
    signIn();
    auto id = add("Cut2");
    engine->Start();
    const std::vector<std::string> keys{engine->journalKey("/Cut2/a.bin"), engine->journalKey("/Cut2/b.bin")};
    bool journalAhead = false, overSize = false;
    auto v = waitFor(
        id,
        [&](const JobView& j) {
            journalAhead |= journalClaimsMore(id, keys);
            overSize |= j.Sent > j.Total;
            return j.Status == "ok" || j.Status == "failed";
        },
        120s);
    EXPECT_EQ(v.Status, "ok") << v.Message;
    EXPECT_FALSE(journalAhead) << "the journal claimed bytes the server had not acknowledged";
    EXPECT_FALSE(overSize);
    expectDelivered("Cut2", "Cut2");
    const std::string log = test::readText(fs::path(home.appDir()) / "uploader.log");
    EXPECT_THAT(log, testing::HasSubstr("errore di rete (scrittura di a.bin interrotta")) << log;
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("b.bin interrotta"))) << log;
}

TEST_F(DeliveryTest, FileReportedBadIsForcedAndSentAgainInFull) {
    src.write("Reel/a.bin", test::randomBytes(2 * MiB, 1));
    src.write("Reel/b.bin", test::randomBytes(3 * MiB + 17, 2));
    src.write("Reel/c.bin", test::randomBytes(MiB / 2, 3));
    signIn();
    ASSERT_THAT(server->command("damage b.bin"), testing::StartsWith("OK"));
    auto id = add("Reel");
    engine->Start();

    auto bad = waitStatus(id, "error");
    ASSERT_TRUE(bad.report && bad.report->BadFiles);
    EXPECT_THAT(*bad.report->BadFiles, testing::ElementsAre("b.bin"));
    // A verdict of errors verifies nothing: every file keeps its entry.
    auto entries = [&] {
        std::vector<std::string> out;
        for (const char* rel : {"a.bin", "b.bin", "c.bin"})
            if (engine->journal.get(engine->journalKey(std::string("/Reel/") + rel)).second) out.push_back(rel);
        return out;
    };
    EXPECT_THAT(entries(), testing::ElementsAre("a.bin", "b.bin", "c.bin"));

    engine->Retry(id);
    auto again = waitStatus(id, "ok");
    expectDelivered("Reel", "Reel");
    // Only the forced file went over the wire again.
    EXPECT_EQ(transferred(id), 3 * MiB + 17);
    EXPECT_EQ(again.Sent, again.Total);
    EXPECT_EQ(again.Forced, std::nullopt);

    // Verified intact: nothing can need their entries any more, in memory
    // or on disk.
    for (int i = 0; i < 250 && !entries().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_THAT(entries(), testing::IsEmpty());
    engine->journal.flush();
    EXPECT_THAT(journalOnDisk(engine->journal.path), testing::IsEmpty());
}

TEST_F(DeliveryTest, CutConnectionIsRetriedAndResumedWithoutResendingFinishedFiles) {
    src.write("Cut/1.bin", test::randomBytes(3 * MiB, 4));
    src.write("Cut/2.bin", test::randomBytes(3 * MiB, 5));
    src.write("Cut/3.bin", test::randomBytes(3 * MiB, 6));
    // Each connection of the first run is cut once it has written 1.5 MB,
    // part-way through the run: three of them carry the 9 MiB, so one of them
    // surely gets there, however the chunks fall between them.
    ASSERT_THAT(server->command("fault cut-after-bytes 1500000 conns 4"), testing::StartsWith("OK"));
    // A first wait long enough for the phase to be seen between two looks,
    // and for the faults to be cleared before the retry dials again.
    timing.retryWaits.front() = 1s;
    signIn();
    auto id = add("Cut");
    engine->Start();
    waitFor(id, [](const JobView& v) { return v.Phase.starts_with("Connessione interrotta, riprovo tra 1 s (tentativo 1/6)"); });
    ASSERT_THAT(server->command("clear"), testing::StartsWith("OK"));
    auto done = waitStatus(id, "ok");
    expectDelivered("Cut", "Cut");
    EXPECT_EQ(done.Sent, done.Total);
    // What was written before the cut is not sent again: at most the chunks
    // in flight on the cut streams are.
    EXPECT_LE(transferred(id), done.Total + 4 * MiB);
}

// The rerun after a cut counts again what the server holds; the progress it
// shows meanwhile never falls below what the journal held at the cut.
TEST_F(DeliveryTest, RerunAfterACutNeverShowsLessThanTheJournalHolds) {
    src.write("Floor/1.bin", test::randomBytes(3 * MiB, 7));
    src.write("Floor/2.bin", test::randomBytes(16 * MiB, 8));
    ASSERT_THAT(server->command("fault cut-after-bytes 3000000 conns 1"), testing::StartsWith("OK"));
    signIn();
    auto id = add("Floor");
    auto journalled = [&] {
        std::int64_t held = 0;
        for (const char* rel : {"1.bin", "2.bin"}) {
            auto [entry, found] = engine->journal.get(engine->journalKey(joinSlash(joinSlash(cfg.RemoteBase, "Floor"), rel)));
            if (found) held += entry.Committed;
        }
        return held;
    };
    // Every view of the run, from the moment the retry wait begins.
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> known{-1}, lowest{-1};
    std::jthread sampler([&] {
        while (!stop.load()) {
            auto v = view(id);
            if (!v) break;
            if (known.load() < 0 && v->Phase.starts_with("Connessione interrotta")) known = journalled();
            if (known.load() >= 0 && (lowest.load() < 0 || v->Sent < lowest.load())) lowest = v->Sent;
            std::this_thread::sleep_for(100us);  // often enough to see a rerun's first milliseconds
        }
    });
    engine->Start();
    auto done = waitStatus(id, "ok");
    stop = true;
    sampler.join();
    EXPECT_EQ(done.Sent, done.Total);
    ASSERT_GT(known.load(), 0) << "the cut came before anything was journalled";
    EXPECT_GE(lowest.load(), known.load());
}

TEST_F(DeliveryTest, LocalFileChangedAfterQueuingFailsWithoutRetry) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::function<std::string(const fs::path&)> message;
    };
    const std::vector<Case> cases{
        {"deleted", [](const fs::path& p) { fs::remove(p); },
         [](const fs::path& p) { return "file non più disponibile: " + p.string(); }},
        {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "x"; },
         [](const fs::path&) {
             return std::string("il file sub/f.bin è cambiato dopo l'aggiunta alla coda: rimuovilo e aggiungilo di nuovo");
         }},
    };
    signIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = "Changed_" + c.name;
        auto file = fs::path(src.write(folder + "/sub/f.bin", test::randomBytes(1000, 7)));
        auto id = add(folder);
        c.change(file);
        std::string before = server->command("stats");
        engine->Start();
        auto v = waitStatus(id, "failed");
        EXPECT_EQ(v.Message, c.message(file));
        EXPECT_EQ(v.Phase, "");
        EXPECT_EQ(server->command("stats"), before) << "no connection was made";
    }
}

TEST_F(DeliveryTest, CancelStopsATransferAndARetryWait) {
    src.write("Slow/big.bin", test::randomBytes(6 * MiB, 8));
    src.write("Wait/small.bin", test::randomBytes(1000, 9));
    timing.retryWaits = std::vector<std::chrono::milliseconds>(6, 30s);
    signIn();

    ASSERT_THAT(server->command("fault slow-writes 100 conns 3"), testing::StartsWith("OK"));
    auto slow = add("Slow");
    engine->Start();
    waitFor(slow, [](const JobView& v) { return v.Status == "uploading" && v.Sent > 0; });
    engine->Cancel(slow);
    auto c = waitStatus(slow, "cancelled", 20s);
    EXPECT_EQ(c.Message, "Caricamento annullato");
    EXPECT_EQ(c.Phase, "");

    ASSERT_THAT(server->command("clear"), testing::StartsWith("OK"));
    ASSERT_THAT(server->command("fault fail-writes conns 20"), testing::StartsWith("OK"));
    engine->markPoolDead();  // the next run dials connections that fail their writes
    auto waiting = add("Wait");
    engine->Start();
    waitFor(waiting, [](const JobView& v) { return v.Phase == "Connessione interrotta, riprovo tra 30 s (tentativo 1/6)"; });
    auto t0 = std::chrono::steady_clock::now();
    engine->Cancel(waiting);
    auto w = waitStatus(waiting, "cancelled", 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(w.Message, "Caricamento annullato");
}

// A pause stops the transfer at once and keeps what the server has in the
// journal; the queue goes on; a resume sends only the rest.
TEST_F(DeliveryTest, PauseKeepsTheJournalAndResumeSendsOnlyTheRest) {
    constexpr std::int64_t size = 32 * MiB;
    src.write("Paused/big.bin", test::randomBytes(size, 12));
    src.write("Next/small.bin", test::randomBytes(1000, 13));
    signIn();

    // Every connection writes slowly, so that the pause finds the file half-way.
    ASSERT_THAT(server->command("fault slow-writes 400 conns 100"), testing::StartsWith("OK"));
    auto paused = add("Paused");
    auto next = add("Next");
    engine->Start();
    // The pause comes once a quarter of the file is acknowledged: its first
    // chunks are then whole, and the written prefix the transfer claims as it
    // stops is not empty on any machine but a very skewed one.
    waitFor(paused, [&](const JobView& v) { return v.Status == "uploading" && transferred(paused) >= size / 4; });
    engine->Pause(paused);
    auto p = waitStatus(paused, "paused", 20s);
    auto key = engine->journalKey(p.RemoteDir + "/big.bin");
    EXPECT_EQ(p.Message, "In pausa: riprende da quanto già caricato");
    EXPECT_EQ(waitStatus(next, "ok").Status, "ok") << "the queue goes on past a paused job";
    expectDelivered("Next", "Next");

    // What the journal claims: never more than was acknowledged, and not the
    // whole file (the pause stopped it half-way).
    auto [entry, found] = engine->journal.get(key);
    const std::int64_t atPause = transferred(paused);
    if (!found) entry.Committed = 0;  // no whole chunk at the start: nothing claimed
    EXPECT_LE(entry.Committed, atPause);
    EXPECT_LT(entry.Committed, size);

    ASSERT_THAT(server->command("clear"), testing::StartsWith("OK"));
    engine->Resume(paused);
    EXPECT_EQ(waitStatus(paused, "ok").Status, "ok");
    expectDelivered("Paused", "Paused");
    EXPECT_LE(transferred(paused) - atPause, size - entry.Committed) << "the resume sent again what the server had";
}

TEST_F(DeliveryTest, FilesAlreadyOnTheServerAreHashedNotSent) {
    src.write("Again/x.bin", test::randomBytes(2 * MiB, 10));
    src.write("Again/y.bin", test::randomBytes(100, 11));
    signIn();
    auto first = add("Again");
    engine->Start();
    waitStatus(first, "ok");

    // Another computer: no journal, the same server and folder.
    engine.reset();
    test::ScopedHome other;
    signIn();
    auto second = add("Again");
    engine->Start();
    auto v = waitStatus(second, "ok");
    EXPECT_EQ(v.Sent, v.Total);
    EXPECT_EQ(transferred(second), 0);
    expectDelivered("Again", "Again");
}

TEST_F(DeliveryTest, EmptySmallAndMultiChunkFiles) {
    cfg.ChunkMB = 8;
    src.write("Sizes/empty.bin", "");
    src.write("Sizes/small.bin", test::randomBytes(100000, 12));
    src.write("Sizes/twenty.bin", test::randomBytes(20 * MiB, 13));
    signIn();
    auto id = add("Sizes");
    engine->Start();
    waitStatus(id, "ok");
    expectDelivered("Sizes", "Sizes");
}

// Files that someone left on the server, longer than the ones delivered now,
// and that neither the journal nor a manifest speaks of: each arrives exactly
// as it is here, whether it went over one handle (truncated as it is opened)
// or over several (cut to size once written).
TEST_F(DeliveryTest, LongerFilesLeftOnTheServerAreReplacedExactly) {
    const std::map<std::string, std::int64_t> sizes = {
        {"empty.bin", 0}, {"small.bin", 70000}, {"multi.bin", 3 * MiB + 5}};
    std::error_code ec;
    fs::create_directories(remote("Stale"), ec);
    for (const auto& [name, size] : sizes) {
        src.write("Stale/" + name, test::randomBytes(static_cast<std::size_t>(size), 20));
        std::ofstream(remote("Stale/" + name), std::ios::binary)
            << test::randomBytes(static_cast<std::size_t>(size + 2 * MiB), 21);
    }
    signIn();
    auto id = add("Stale");
    engine->Start();
    waitStatus(id, "ok");
    expectDelivered("Stale", "Stale");
}

TEST_F(DeliveryTest, ImageSequenceGoesSeveralFilesAtATimeAndSurvivesAFailingConnection) {
    for (int i = 0; i < 240; ++i)
        src.write(fmt::format("Seq/reel{}/frame_{:05}.dpx", i % 3, i), test::randomBytes(1000 + static_cast<std::size_t>(i) * 37, 100 + i));
    src.write("Seq/big.bin", test::randomBytes(3 * MiB, 99));  // one large file in the middle of the run
    timing.retryWaits.front() = 1s;  // long enough for the retry's phase to be seen between two looks
    signIn();
    // Every write on one of the further connections fails: the files on
    // it fail, the run is retried, and what was sent stays sent.
    ASSERT_THAT(server->command("fault fail-writes conns 1"), testing::StartsWith("OK"));
    auto id = add("Seq");
    engine->Start();
    bool retried = false;
    auto done = waitFor(
        id,
        [&](const JobView& v) {
            retried |= v.Phase.starts_with("Connessione interrotta");
            return v.Status == "ok";
        },
        120s);
    EXPECT_TRUE(retried);
    expectDelivered("Seq", "Seq");
    EXPECT_EQ(done.Files, 241);
    EXPECT_EQ(done.Sent, done.Total);
}

TEST_F(DeliveryTest, AFileGoesOverTheConnectionsThereAreWhileOthersCannotBeDialled) {
    src.write("Fewer/big.bin", test::randomBytes(9 * MiB + 321, 16));
    signIn();
    // Two of the three further connections hang once signed in, until their
    // dial times out long after the file is sent: the writers waiting for
    // them leave their share to the other two and do not hold the file up.
    ASSERT_THAT(server->command("fault freeze-after-bytes 0 conns 2"), testing::StartsWith("OK"));
    auto id = add("Fewer");
    engine->Start();
    bool retried = false;
    auto v = waitFor(
        id,
        [&](const JobView& j) {
            retried |= j.Phase.starts_with("Connessione interrotta");
            return j.Status == "verifying" || j.Status == "ok";
        },
        15s);  // sent before the hanging dials reach their 20 s deadline
    EXPECT_FALSE(retried);
    EXPECT_EQ(v.Sent, v.Total);
    waitStatus(id, "ok");
    expectDelivered("Fewer", "Fewer");
}

// One of the file's connections writes very slowly. Once every chunk is
// handed out, the connections with nothing left write the chunks it still
// holds: the file arrives whole, the progress, the bytes counted as written
// and the journal count each chunk once although the server was sent some
// twice.
TEST_F(DeliveryTest, ChunksHeldByASlowConnectionAreTakenOverAtTheEnd) {
    // A chunk is longer than a connection keeps in flight, so that the slow
    // one is still sending its chunk when the others are done; the file has
    // more chunks than the fast ones can hold at once, so that the slow one
    // has one however late its writer starts.
    constexpr std::int64_t size = 64 * MiB + 4321;
    cfg.ChunkMB = 4;
    src.write("Tail/big.bin", test::randomBytes(size, 31));
    setupLog();  // this test reads the log
    // The connection of the sign-in, which the run's first stream uses from
    // the start: the slow one is one of the file's however long the others
    // take to be dialled.
    ASSERT_THAT(server->command("fault slow-writes 40 conns 1"), testing::StartsWith("OK"));
    signIn();
    auto id = add("Tail");
    engine->Start();
    const auto key = engine->journalKey("/Tail/big.bin");
    std::int64_t mostSent = 0;
    bool journalAhead = false;
    auto v = waitFor(
        id,
        [&](const JobView& j) {
            mostSent = std::max(mostSent, j.Sent);
            journalAhead |= journalClaimsMore(id, {key});
            return j.Status == "verifying" || j.Status == "ok";
        },
        120s);
    EXPECT_EQ(v.Sent, size);
    EXPECT_LE(mostSent, size);
    EXPECT_EQ(transferred(id), size);
    EXPECT_FALSE(journalAhead) << "the journal claimed bytes the server had not acknowledged";
    waitStatus(id, "ok");
    expectDelivered("Tail", "Tail");

    const std::string log = test::readText(fs::path(home.appDir()) / "uploader.log");
    EXPECT_THAT(log, testing::ContainsRegex("big\\.bin: [0-9]+ blocchi ripresi da connessioni libere")) << log;
    // The server was sent more than the file and the manifest: a chunk
    // went twice.
    const std::string stats = server->command("stats");
    auto at = stats.find("written=");
    ASSERT_NE(at, std::string::npos) << stats;
    const auto manifest = static_cast<std::int64_t>(fs::file_size(remote("Tail/_marlivo_manifest.json")));
    EXPECT_GT(std::stoll(stats.substr(at + 8)), size + manifest) << stats;
}

TEST_F(DeliveryTest, WrongSizeOnTheServerIsRetriedAndNeverVerified) {
    src.write("Size/f.bin", test::randomBytes(5000, 14));
    signIn();
    ASSERT_THAT(server->command("fault wrong-size conns 50"), testing::StartsWith("OK"));
    engine->markPoolDead();
    auto id = add("Size");
    engine->Start();
    bool sawVerifying = false;
    auto v = waitFor(id, [&](const JobView& j) {
        sawVerifying |= j.Status == "verifying";
        return j.Status == "failed";
    });
    EXPECT_FALSE(sawVerifying);
    EXPECT_EQ(v.Message, "dimensione sul server di f.bin diversa (5001 invece di 5000)");
}

TEST_F(DeliveryTest, RefusedSignInWhileGrowingThePoolFailsAtOnce) {
    src.write("Refused/f.bin", test::randomBytes(5000, 15));
    // The signed-in connection writes slowly, so that the run, which starts
    // on it at once, is still going when the further sign-ins are refused.
    ASSERT_THAT(server->command("fault slow-writes 1500 conns 1"), testing::StartsWith("OK"));
    signIn();
    ASSERT_THAT(server->command("fault refuse-login conns 20"), testing::StartsWith("OK"));
    auto id = add("Refused");
    engine->Start();
    auto v = waitStatus(id, "failed");
    EXPECT_EQ(v.Message, "Utente o password non validi, oppure account scaduto");
    EXPECT_EQ(v.Phase, "");
}

// An empty folder fails its scan; once a file is in it, Retry scans it again
// and delivers the file into the folder of its name. Nothing ever goes to the
// base folder itself, and a job without files never runs.
TEST_F(DeliveryTest, RetryOfAFailedScanDeliversIntoItsOwnFolder) {
    fs::create_directories(src.path() / "Vuota");
    signIn();
    auto a = engine->Add((src.path() / "Vuota").string());
    ASSERT_TRUE(a.error);
    ASSERT_TRUE(a.job);
    jobs[a.job->ID] = a.job;
    EXPECT_EQ(a.error->message(), "la cartella è vuota");
    src.write("Vuota/clip.mov", test::randomBytes(5000, 20));
    engine->Retry(a.job->ID);
    auto v = waitStatus(a.job->ID, "ok");
    EXPECT_EQ(v.Name, "Vuota");
    EXPECT_EQ(v.RemoteDir, "/Vuota");
    EXPECT_EQ(v.Files, 1);
    expectDelivered("Vuota", "Vuota");
    EXPECT_FALSE(fs::exists(remote("_marlivo_manifest.json")));

    // The run itself refuses a job without a name or without files.
    struct Case {
        std::string name;
        std::vector<std::shared_ptr<FileEntry>> files;
    };
    auto file = std::make_shared<FileEntry>();
    file->Local = (src.path() / "Vuota" / "clip.mov").string();
    file->Rel = "clip.mov";
    file->Size = 5000;
    for (const auto& c : std::vector<Case>{{"", {}}, {"Nome", {}}, {"", {file}}}) {
        SCOPED_TRACE("[" + c.name + "] " + std::to_string(c.files.size()));
        auto job = std::make_shared<Job>();
        job->Name = c.name;
        job->Files = c.files;
        job->Status = status::uploading;
        std::string before = server->command("stats");
        auto st = pipeline::runJob(*engine, {}, job, timing);
        ASSERT_FALSE(st);
        EXPECT_TRUE(isLocalError(st.error()));
        EXPECT_EQ(st.error().message(), "consegna senza nome o senza file: rimuovila e aggiungila di nuovo");
        EXPECT_EQ(server->command("stats"), before) << "nothing was written";
    }
    EXPECT_FALSE(fs::exists(remote("_marlivo_manifest.json")));
}

// A file rewritten while it is sent (read partly before, partly after the
// change) would be delivered torn and verified, the manifest listing the
// bytes read. Its size and time are checked once its last chunk is read: a
// file changed in place is sent again from 0; one that keeps changing, or
// that no longer has its queued size, fails without retry; the journal keeps
// no claim for it.
TEST_F(DeliveryTest, FileChangedWhileItIsSentIsSentAgainOrFails) {
    enum class Outcome { sentAsChanged, failed };
    struct Case {
        std::string name;
        bool keepsChanging;  // rewritten over and over while the job runs
        std::function<void(const fs::path&, int)> change;
        Outcome outcome;
    };
    const std::int64_t size = 24 * MiB;
    auto rewrite = [size](const fs::path& p, int round) {
        std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
        auto data = test::randomBytes(static_cast<std::size_t>(size), 1000 + static_cast<std::uint64_t>(round));
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
    };
    const std::vector<Case> cases = {
        {"InPlace", false, rewrite, Outcome::sentAsChanged},
        {"KeepsChanging", true, rewrite, Outcome::failed},
        {"Grown", false,
         [](const fs::path& p, int) { std::ofstream(p, std::ios::binary | std::ios::app) << test::randomBytes(MiB, 3); },
         Outcome::failed},
    };
    signIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = fs::path(src.write(c.name + "/f.bin", test::randomBytes(static_cast<std::size_t>(size), 30)));
        // Slow writes, so that the change lands while the file is read.
        ASSERT_THAT(server->command("clear"), testing::StartsWith("OK"));
        ASSERT_THAT(server->command("fault slow-writes 40 conns 1000"), testing::StartsWith("OK"));
        engine->markPoolDead();
        auto id = add(c.name);
        engine->Start();
        waitFor(id, [](const JobView& v) { return v.Status == "uploading" && v.Sent >= 2 * MiB; });
        c.change(file, 0);
        std::atomic<bool> stop{false};
        std::thread changer([&] {
            for (int round = 1; c.keepsChanging && !stop; ++round) {
                std::this_thread::sleep_for(150ms);
                c.change(file, round);
            }
        });
        bool retried = false;
        auto v = waitFor(id, [&](const JobView& j) {
            retried |= j.Phase.starts_with("Connessione interrotta");
            return j.Status == "ok" || j.Status == "failed" || j.Status == "error";
        }, 120s);
        stop = true;
        changer.join();
        EXPECT_FALSE(retried);
        auto [entry, found] = engine->journal.get(engine->journalKey("/" + c.name + "/f.bin"));
        if (c.outcome == Outcome::sentAsChanged) {
            EXPECT_EQ(v.Status, "ok") << v.Message;
            // Compared as a whole: a diff of two large binary texts would
            // take more memory than the machine has.
            EXPECT_TRUE(test::readText(remote(c.name + "/f.bin")) == test::readText(file)) << "the bytes as changed, whole";
            EXPECT_EQ(v.Sent, v.Total);
            // The whole file, until the verdict drops the entry.
            EXPECT_TRUE(!found || entry.Committed == size) << "claims " << entry.Committed;
        } else {
            EXPECT_EQ(v.Status, "failed");
            EXPECT_EQ(v.Message, "f.bin: il file è cambiato durante l'invio");
            EXPECT_TRUE(!found || entry.Committed == 0) << "claims " << entry.Committed;
            EXPECT_FALSE(fs::exists(remote(c.name + "/_marlivo_manifest.json")));
        }
    }
}

// A sign-out ends the report polls; the next sign-in starts them again, so
// a report written meanwhile still reaches its job.
TEST_F(DeliveryTest, ReportWrittenWhileSignedOutArrivesAfterTheNextSignIn) {
    server.reset();
    test::DeliveryServerOptions o;
    o.verifyDelaySeconds = 1;
    startServer(o);
    src.write("Later/a.bin", test::randomBytes(3000, 40));
    signIn();
    auto id = add("Later");
    engine->Start();
    waitStatus(id, "verifying");
    // The worker ends once the queue is empty; until then sign-out waits.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!engine->Logout() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(engine->loggedIn());
    // The server's verdict is written while nobody is signed in.
    auto report = remote("Later/_marlivo_report.json");
    end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end &&
           !(fs::exists(report) && test::readText(report).find("\"running\"") == std::string::npos))
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(5 * timing.pollPeriod);
    EXPECT_EQ(view(id)->Status, "verifying");
    EXPECT_TRUE(engine->Busy());

    ASSERT_TRUE(engine->Login(user, password));
    auto v = waitStatus(id, "ok", 10s);
    EXPECT_EQ(v.Phase, "");
    EXPECT_FALSE(engine->Busy());
}

// A queued file replaced by a pipe (of the same size: 0) must not hold the
// worker: the job fails at once and the next one runs.
TEST_F(DeliveryTest, QueuedFileReplacedByAPipeFailsAndTheQueueGoesOn) {
    auto empty = fs::path(src.write("Pipe/empty.bin", ""));
    src.write("Next/n.bin", test::randomBytes(1000, 50));
    signIn();
    auto piped = add("Pipe");
    auto next = add("Next");
    fs::remove(empty);
    ASSERT_EQ(::mkfifo(empty.c_str(), 0600), 0);
    engine->Start();
    auto v = waitStatus(piped, "failed", 10s);
    if (v.Status != "failed") {
        // Free a reader stuck in the pipe, so that the test can end.
        int fd = ::open(empty.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(v.Message, "il file empty.bin è cambiato dopo l'aggiunta alla coda: rimuovilo e aggiungilo di nuovo");
    waitStatus(next, "ok");
}

}  // namespace
}  // namespace marlivo
