// The pipeline's pieces that need no server: the written-prefix tracker, the
// digest states kept at written prefixes, whether a local file is still the
// one queued, the manifest's exact bytes, the
// hand-over queue, the connections of a run and how many of them carry a
// file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "connection/sftp.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"
#include "support/tempdir.hpp"

namespace marlivo::pipeline {
namespace {

// Checks three pieces on their own, through what their calls return: a tracker that turns
// acknowledged byte ranges into a contiguous prefix, the builder of the manifest text, and two
// hand-over points between threads, a channel and a set of connections. Threads supply the
// concurrency, while promises and stop tokens fix the order of events where it matters. Nothing
// here opens a connection. Several calls block by design, so the release of each waiter has to
// come before the step that depends on it.
constexpr std::int64_t MiB = 1048576;

// Each ack returns the end of the bytes written without a gap from the start. In the first row
// 8–16 MiB arrives first and the prefix stays 0; 0–8 MiB then closes the gap and the prefix jumps
// to 16 MiB, because the earlier range was remembered. The second row holds back two ranges, one
// of them short, and releases both with the last ack.
TEST(Tracker, OutOfOrderAcksNeverPassAGap) {
    struct Case {
        std::vector<std::pair<std::int64_t, std::int64_t>> acks;  // offset, length
        std::vector<std::int64_t> prefixes;                        // after each ack
    };
    const std::vector<Case> cases{
        {{{8 * MiB, 8 * MiB}, {0, 8 * MiB}, {16 * MiB, 8 * MiB}}, {0, 16 * MiB, 24 * MiB}},
        {{{16 * MiB, 4 * MiB}, {8 * MiB, 8 * MiB}, {0, 8 * MiB}}, {0, 0, 20 * MiB}},
        {{{0, 5}, {5, 5}, {10, 1}}, {5, 10, 11}},
    };
    for (const auto& c : cases) {
        Tracker t(0);
        for (std::size_t i = 0; i < c.acks.size(); ++i)
            EXPECT_EQ(t.ack(c.acks[i].first, c.acks[i].second), c.prefixes[i]) << "ack " << i;
        EXPECT_EQ(t.value(), c.prefixes.back());
    }
    // A resumed tracker counts from its starting offset, not from zero: the chunk at 308 MiB waits
    // until the one at 300 MiB arrives, then both count and the prefix is 316 MiB.
    Tracker resumed(300 * MiB);
    EXPECT_EQ(resumed.ack(308 * MiB, 8 * MiB), 300 * MiB);
    EXPECT_EQ(resumed.ack(300 * MiB, 8 * MiB), 316 * MiB);
}

TEST(Tracker, ConcurrentAcksEndAtTheFullLength) {
    Tracker t(0);
    constexpr int chunks = 4000;
    std::vector<std::jthread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            // The workers share out the chunks by index modulo 4, so each chunk is acked exactly
            // once. They go downwards, so the prefix cannot leave 0 until the worker with w = 3
            // reaches chunk 0 as its last ack.
            for (int i = chunks - 1 - w; i >= 0; i -= 4) t.ack(static_cast<std::int64_t>(i) * 10, 10);
        });
    // Destroying a jthread joins it, so the value is read only after the last ack.
    threads.clear();
    EXPECT_EQ(t.value(), chunks * 10);
}

// A kept state serves only the same local file (path, size, modification
// time) at the same prefix; asked for anything else it is gone, so that a
// file touched or sent from 0 never continues an old digest.
TEST(PrefixDigests, AStateServesOnlyTheSameFileAtTheSamePrefix) {
    const PrefixDigests::Of of{"/src/a.mxf", 100, 7, 40};
    auto withPrefix = [] {
        Sha256 h;
        h.update("prefix");
        return h;
    };
    struct Case {
        const char* name;
        PrefixDigests::Of asked;
        bool served;
    };
    for (const auto& c : {Case{"same", of, true}, Case{"other path", {"/src/b.mxf", 100, 7, 40}, false},
                          Case{"other size", {"/src/a.mxf", 101, 7, 40}, false},
                          Case{"touched", {"/src/a.mxf", 100, 8, 40}, false},
                          Case{"other prefix", {"/src/a.mxf", 100, 7, 48}, false},
                          Case{"from 0", {"/src/a.mxf", 100, 7, 0}, false}}) {
        SCOPED_TRACE(c.name);
        PrefixDigests kept;
        kept.put("demo@h:22:/D/a.mxf", of, withPrefix());
        EXPECT_FALSE(kept.take("demo@h:22:/D/other.mxf", of));
        auto got = kept.take("demo@h:22:/D/a.mxf", c.asked);
        ASSERT_EQ(got.has_value(), c.served);
        EXPECT_EQ(kept.size(), 0u);
        EXPECT_FALSE(kept.take("demo@h:22:/D/a.mxf", of));
        if (got) {
            got->update("rest");
            EXPECT_EQ(got->hexDigest(), sha256Hex("prefixrest"));
        }
    }
    // A few files at most: the oldest goes.
    PrefixDigests kept;
    for (std::size_t i = 0; i <= PrefixDigests::kept; ++i) kept.put("k" + std::to_string(i), of, withPrefix());
    EXPECT_EQ(kept.size(), PrefixDigests::kept);
    EXPECT_FALSE(kept.take("k0", of));
    EXPECT_TRUE(kept.take("k1", of));
}

TEST(LocalUnchanged, OnlyTheFileAsQueuedCounts) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    // The entry as the scan made it; each case then changes the file on disk
    // or what the entry holds.
    auto queued = [&](const std::string& rel) {
        FileEntry f;
        f.Local = dir.write(rel, "0123456789");
        f.Rel = rel;
        auto st = platform::stat(f.Local, true);
        EXPECT_TRUE(st.has_value());
        f.Size = st ? st->size : -1;
        f.ModTime = st ? st->modTimeNs : -1;
        return f;
    };
    struct Case {
        const char* name;
        std::function<void(FileEntry&)> change;
        bool unchanged;
    };
    for (const auto& c : std::vector<Case>{
             {"as queued", [](FileEntry&) {}, true},
             {"reached through a link", [&](FileEntry& f) {
                  const auto link = dir.path() / "link.bin";
                  fs::create_symlink(f.Local, link);
                  f.Local = link.string();
              }, true},
             {"touched, same size", [](FileEntry& f) { f.ModTime += 1; }, false},
             {"grown", [](FileEntry& f) { f.Size -= 1; }, false},
             {"removed", [](FileEntry& f) { fs::remove(f.Local); }, false},
             {"now a folder", [](FileEntry& f) {
                  fs::remove(f.Local);
                  fs::create_directory(f.Local);
              }, false},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path() / "link.bin");
        auto f = queued("f.bin");
        c.change(f);
        EXPECT_EQ(localUnchanged(f), c.unchanged);
        fs::remove_all(dir.path() / "f.bin");
    }
}

TEST(Manifest, BytesAreExact) {
    Job job;
    job.Name = "Film <ITA> & co";
    job.Kind = "dcp";
    job.Note = "";
    auto a = std::make_shared<FileEntry>();
    a->Rel = "ASSETMAP.xml";
    a->Size = 120;
    a->Hash = std::string(64, 'a');
    auto b = std::make_shared<FileEntry>();
    b->Rel = "reel1/pic\xE2\x80\xA8.mxf";
    b->Size = 0;
    b->Hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    job.Files = {a, b};

    auto m = buildManifest(job, std::chrono::system_clock::now());
    ASSERT_TRUE(m);
    EXPECT_THAT(m->uploadID, testing::MatchesRegex("[0-9]{8}T[0-9]{6}-[0-9a-f]{16}"));
    // 8 date digits, "T", 6 time digits, "-" and 16 hex digits make 32.
    EXPECT_EQ(m->uploadID.size(), 32u);

    // Everything but the two clock- and random-dependent values is fixed.
    std::string text = m->bytes;
    std::smatch created;
    ASSERT_TRUE(std::regex_search(text, created, std::regex("\"created\": \"([^\"]+)\"")));
    EXPECT_TRUE(std::regex_match(created[1].str(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})")))
        << created[1];
    // The match refers into text, so its position and length are taken before the replacement
    // changes the string. The id is searched for afterwards because "CREATED" is shorter and moves
    // what follows.
    text.replace(created.position(1), created.length(1), "CREATED");
    auto id = text.find(m->uploadID);
    ASSERT_NE(id, std::string::npos);
    text.replace(id, m->uploadID.size(), "ID");

    const std::string os = std::string(platform::osName()) + "/" + std::string(platform::archName());
    // Key order, indentation and the absence of a final newline are all part of the comparison.
    // Object keys are sorted, except in the file entries, which keep path, size, sha256.
    EXPECT_EQ(text, "{\n"
                    "  \"client\": {\n"
                    "    \"app\": \"Marlivo Uploader\",\n"
                    "    \"os\": \"" + os + "\",\n"
                    "    \"version\": \"1.0.0\"\n"
                    "  },\n"
                    "  \"created\": \"CREATED\",\n"
                    "  \"files\": [\n"
                    "    {\n"
                    "      \"path\": \"ASSETMAP.xml\",\n"
                    "      \"size\": 120,\n"
                    "      \"sha256\": \"" + std::string(64, 'a') + "\"\n"
                    "    },\n"
                    "    {\n"
                    "      \"path\": \"reel1/pic\\u2028.mxf\",\n"
                    "      \"size\": 0,\n"
                    "      \"sha256\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
                    "    }\n"
                    "  ],\n"
                    "  \"format\": \"marlivo-transfer/1\",\n"
                    "  \"kind\": \"dcp\",\n"
                    "  \"name\": \"Film \\u003cITA\\u003e \\u0026 co\",\n"
                    "  \"note\": \"\",\n"
                    "  \"upload_id\": \"ID\"\n"
                    "}");
}

// The server keeps one file per path: a job whose files share one is never
// described by a manifest, and the refusal names both local files.
TEST(Manifest, NeverListsAPathTwice) {
    Job job;
    job.Name = "film";
    job.Kind = "files";
    for (const char* local : {"/m/film/a/b.bin", "/m/film/c.bin", "/m/film/a\\b.bin"}) {
        auto f = std::make_shared<FileEntry>();
        f->Local = local;
        f->Rel = std::string(local).substr(8);
        if (f->Rel == "a\\b.bin") f->Rel = "a/b.bin";
        f->Hash = std::string(64, '0');
        job.Files.push_back(f);
    }
    auto m = buildManifest(job, std::chrono::system_clock::now());
    ASSERT_FALSE(m);
    EXPECT_TRUE(isLocalError(m.error()));
    EXPECT_EQ(m.error().message(),
              "i file /m/film/a/b.bin e /m/film/a\\b.bin andrebbero entrambi in a/b.bin sul server: rinominane uno");
    job.Files.pop_back();
    EXPECT_TRUE(buildManifest(job, std::chrono::system_clock::now()));
}

TEST(Channel, HandOverWithoutRoomWaitsForTheTaker) {
    Channel<int> ch(0);
    std::atomic<bool> delivered{false};
    std::jthread sender([&] {
        EXPECT_TRUE(ch.send(7));
        delivered = true;
    });
    // The pause gives the sender time to block in send. If it is scheduled late the check still
    // holds, since the flag is set only after send returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(delivered.load());  // nobody has taken it yet
    EXPECT_EQ(ch.receive(), 7);
    sender.join();
    EXPECT_TRUE(delivered.load());

    // A sender whose token fires before anybody takes the item gets it back.
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    // After the refused send, the closed channel yields nullopt rather than 8, which shows that
    // the item was not left behind.
    EXPECT_FALSE(ch.send(8, stop.get_token()));
    ch.close();
    EXPECT_EQ(ch.receive(), std::nullopt);
}

// Each further connection is there for its writer as soon as it is
// signed in, while other dials still hang; when the dialling ends, whatever
// did not come is null, and a dialling that failed as a whole says why.
TEST(Clients, EachConnectionIsHandedOverAsItComes) {
    // Only the identity of these clients is compared, so they need no session behind them.
    auto client = [] { return std::make_shared<connection::SftpClient>(nullptr); };
    auto first = client(), second = client(), third = client();
    std::promise<void> hang;
    auto released = hang.get_future().share();
    std::promise<bool> outcome;  // true: the dialling succeeds
    auto ends = outcome.get_future().share();
    Clients clients(first, 4, [&](const Clients::Ready& ready) -> Result<ClientList> {
        ready(second);  // signed in at once
        released.wait();  // the other dials hang
        ready(third);
        if (!ends.get()) return fail(errAuthFailed);
        return ClientList{first, second, third};
    });
    EXPECT_EQ(&clients.first(), first.get());
    auto one = clients.at(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, second);
    EXPECT_FALSE(clients.settled());
    // The stop is requested before the call, so at(2) returns at once with a success holding null.
    // Without the token it would wait forever, as the dial is released only further down.
    std::stop_source giveUp;
    giveUp.request_stop();
    auto waited = clients.at(2, giveUp.get_token());
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, nullptr);  // not there yet, and its waiter stopped

    hang.set_value();
    auto two = clients.at(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, third);
    outcome.set_value(false);
    // No connection was ever announced for index 3, so this waits for the dialling to end and then
    // reports its error instead of null.
    auto four = clients.at(3);
    ASSERT_FALSE(four);
    EXPECT_TRUE(four.error().is(errAuthFailed));
    EXPECT_FALSE(clients.all());
    EXPECT_TRUE(clients.settled());
}

TEST(Clients, WhatDidNotComeIsNull) {
    auto first = std::make_shared<connection::SftpClient>(nullptr);
    // The dialling succeeds with one connection out of three. Index 1 is then null without an
    // error, and all() gives the short list as it is, not padded to three.
    Clients clients(first, 3, [&](const Clients::Ready&) -> Result<ClientList> { return ClientList{first}; });
    auto one = clients.at(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, nullptr);
    auto all = clients.all();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
}

// From rate samples to the number of connections: each row is one
// measurement at the count the decisions before it set.
TEST(Growth, SamplesDecideTheConnections) {
    using enum GrowStep;
    struct Sample {
        double mbs;  // MB/s measured over the window
        GrowStep step;
        std::size_t to;
        bool limitHolds = false;
    };
    struct Case {
        std::string name;
        std::vector<Sample> samples;
        bool capped = false;
    };
    const std::vector<Case> cases{
        // Random loss: each connection adds its own share, up to the most.
        {"lossy link grows to the most",
         {{4, add, 6}, {6, add, 8}, {8, add, 10}, {10, add, 12}, {12, add, 14}, {14, add, 16}, {16, hold, 16},
          {16, hold, 16}}},
        // A clean link: two more connections add less than half a share
        // each; they are given back, and growing is tried again only after
        // the quiet windows.
        {"clean link gives the trial back",
         {{40, add, 6}, {41, giveBack, 4}, {40, hold, 4}, {40, hold, 4}, {40, hold, 4}, {40, add, 6}}},
        // Grown under loss; the link gets better: the connections are given
        // back one at a time while the rate does not fall without them.
        {"better link gives connections back",
         {{4, add, 6},
          {6, add, 8},
          {6.5, giveBack, 6},
          {6, hold, 6},
          {6, hold, 6},
          {6, giveBack, 5},
          {6, hold, 5},
          {6, hold, 5},
          {6, hold, 5},
          {6, giveBack, 4},
          {6, hold, 4}}},
        // Still needed: the rate falls without the connection, so it comes
        // back.
        {"a connection still needed comes back",
         {{4, add, 6}, {6, add, 8}, {6.2, giveBack, 6}, {6, hold, 6}, {6, hold, 6}, {6, giveBack, 5}, {5, add, 6}}},
        // The upload limit holds the rate: nothing is tried; once it no
        // longer does, growing starts.
        {"the limit holds the rate", {{4, hold, 4, true}, {4, hold, 4, true}, {4, add, 6}}},
        // A trial under way when the limit starts to hold gains nothing.
        {"the limit ends a trial", {{4, add, 6}, {4.2, giveBack, 4, true}}},
        // Grown, and then the limit holds the rate: nothing more is added,
        // and after the quiet windows the connections go back one at a
        // time, as the rate stays where the limit holds it.
        {"a limit set after growing",
         {{4, add, 6},
          {6, add, 8},
          {8, hold, 8, true},
          {8, hold, 8, true},
          {8, hold, 8, true},
          {8, giveBack, 7, true},
          {8, hold, 7, true}}},
        // The server took no more: never above what it took.
        {"a server that takes no more", {{4, hold, 4}, {4, hold, 4}, {4, hold, 4}, {4, hold, 4}}, true},
    };
    for (const auto& c : cases) {
        Growth g;
        g.count = g.base = 4;
        g.most = 16;
        g.step = 2;
        g.recheckAfter = 3;
        g.capped = c.capped;
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            const auto& s = c.samples[i];
            auto d = decideGrowth(g, RateSample{s.mbs * 1e6, s.limitHolds});
            EXPECT_EQ(d.step, s.step) << c.name << ", sample " << i;
            EXPECT_EQ(d.to, s.to) << c.name << ", sample " << i;
            EXPECT_EQ(g.count, s.to) << c.name << ", sample " << i;
            EXPECT_GE(g.count, g.base);
            EXPECT_LE(g.count, g.most);
            if (d.step != hold) {
                EXPECT_FALSE(d.why.empty()) << c.name << ", sample " << i;
            }
        }
    }
}

// Connections beyond the configured ones are dialled only when asked for;
// writers of those slots wait until their slot is in use. A server that
// takes no more caps the number without failing the run.
TEST(Clients, MoreConnectionsComeWhenAskedForAndARefusalOnlyCapsThem) {
    auto client = [] { return std::make_shared<connection::SftpClient>(nullptr); };
    auto first = client(), second = client(), third = client();
    std::atomic<int> asked{0};
    std::promise<void> refuse;
    auto refused = refuse.get_future().share();
    Clients clients(
        first, 2, [&](const Clients::Ready&) -> Result<ClientList> { return ClientList{first, second}; }, 16,
        [&](std::size_t n, const Clients::Ready& ready) -> Result<ClientList> {
            ++asked;
            if (n <= 3) {
                ready(third);
                return ClientList{first, second, third};
            }
            refused.wait();
            return fail(errAuthFailed);
        });
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients.most(), 16u);
    ASSERT_TRUE(clients.all());
    EXPECT_EQ(clients.inUse(), 2u);
    EXPECT_EQ(asked.load(), 0);  // nothing more dialled unasked
    std::stop_source none;
    none.request_stop();
    EXPECT_FALSE(clients.waitInUse(2, none.get_token()));

    clients.use(3);
    EXPECT_TRUE(clients.waitInUse(2, {}));
    auto three = clients.at(2);
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, third);

    clients.use(5);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        refuse.set_value();
    });
    auto five = clients.at(4);  // waits while it is dialled, then will not come
    later.join();
    ASSERT_TRUE(five);
    EXPECT_EQ(*five, nullptr);
    clients.waitDialled({});
    EXPECT_TRUE(clients.capped());
    EXPECT_EQ(clients.inUse(), 3u);
    EXPECT_FALSE(clients.failed());  // the run goes on
    clients.use(8);
    EXPECT_EQ(clients.inUse(), 3u);  // never above what the server took
    clients.use(2);                  // given back: parked, not closed
    EXPECT_EQ(clients.inUse(), 2u);
    clients.use(3);
    EXPECT_EQ(*clients.at(2), third);
}

// The run's buffer budget follows the connections in use.
TEST(ChunkBuffers, TheBudgetFollowsTheConnections) {
    ChunkBuffers b(4, 16);
    auto four = b.take(4, {});
    ASSERT_TRUE(four);
    auto none = b.tryTake(1);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    b.setCount(6);
    auto two = b.tryTake(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->buffers().size(), 2u);
    b.setCount(4);
    two->giveBack(two->buffers()[0]);
    auto still = b.tryTake(1);
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->empty());  // 5 held, 4 allowed
    *two = {};
    *four = {};
    EXPECT_EQ(b.peakHeld(), 6u);
    auto again = b.tryTake(4);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->buffers().size(), 4u);
}

}  // namespace
}  // namespace marlivo::pipeline
