// The SFTP client against the local delivery server: every operation the
// program uses, pipelined reads and writes, several threads on one
// connection, several SSH channels of one connection writing one file, and
// several connections writing one file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "connection/sftp.hpp"
#include "helpers.hpp"
#include "support/latency_proxy.hpp"

namespace marlivo::test {
namespace {

using connection::OpenMode;
using connection::RemoteFile;
using connection::SftpClient;

class SftpTest : public ::testing::Test {
protected:
    DeliveryServer srv;
    std::shared_ptr<connection::Conn> conn = mustDial(settingsFor(srv));
    SftpClient& sftp = *conn->sftp();
    std::filesystem::path home = srv.userRoot(demoUser);

    std::unique_ptr<RemoteFile> mustOpen(const std::string& path, OpenMode mode) {
        auto f = sftp.open(path, mode);
        if (!f) ADD_FAILURE() << path << ": " << f.error().message();
        return f ? std::move(*f) : nullptr;
    }

    // Reads the whole file through reads of `step` bytes.
    std::string readAll(const std::string& path, std::size_t step) {
        auto f = mustOpen(path, OpenMode::read);
        if (!f) return {};
        std::string out;
        for (;;) {
            std::string buf(step, '\0');
            auto n = f->read(buf.data(), step);
            if (!n) {
                ADD_FAILURE() << "read: " << n.error().message();
                break;
            }
            if (*n == 0) break;
            out.append(buf.data(), *n);
        }
        EXPECT_TRUE(f->close());
        return out;
    }
};

TEST_F(SftpTest, PipelinedWriteAndReadRoundTrip) {
    // Sizes around the request size, and one that needs many rounds of 64
    // requests in flight.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(32767), std::size_t(32768),
                             std::size_t(32769), std::size_t(65537), std::size_t(5 * 1024 * 1024 + 123)}) {
        SCOPED_TRACE(size);
        std::string data = randomBytes(size, static_cast<unsigned>(size));
        auto f = mustOpen("/rt.bin", OpenMode::writeCreateTruncate);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write(data.data(), data.size()));
        ASSERT_TRUE(f->close());
        EXPECT_EQ(slurp(home / "rt.bin"), data);
        for (std::size_t step : {std::size_t(1000), std::size_t(65536), std::size_t(4 * 1024 * 1024)}) {
            if (step < 4096 && size > 100000) continue;  // thousands of round trips teach nothing new
            EXPECT_EQ(readAll("/rt.bin", step), data) << "reads of " << step;
        }
    }
}

TEST_F(SftpTest, SequentialWritesAdvanceAndWriteAtLeavesThePositionAlone) {
    auto f = mustOpen("/seq.txt", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("hello ", 6));
    ASSERT_TRUE(f->writeAt(20, "tail", 4));
    ASSERT_TRUE(f->write("world", 5));
    ASSERT_TRUE(f->close());
    EXPECT_EQ(slurp(home / "seq.txt"), std::string("hello world") + std::string(9, '\0') + "tail");
}

TEST_F(SftpTest, PostedWritesOverlapAndEachIsFinishedOnItsOwn) {
    // Three buffers posted back to back, finished out of order: the requests
    // of later buffers go out while earlier replies are still coming.
    const std::size_t part = 3 * 1024 * 1024 + 5;
    std::string data = randomBytes(3 * part, 21);
    auto f = mustOpen("/posted.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(f);
    std::vector<std::uint64_t> tickets;
    for (std::size_t i = 0; i < 3; ++i) {
        std::string copy = data.substr(i * part, part);  // the buffer may change once posted
        auto t = f->postWrite(static_cast<std::int64_t>(i * part), copy.data(), copy.size());
        ASSERT_TRUE(t) << t.error().message();
        copy.assign(copy.size(), 'x');
        tickets.push_back(*t);
    }
    for (auto i : {2, 0, 1}) EXPECT_TRUE(f->finishWrite(tickets[static_cast<std::size_t>(i)])) << i;
    ASSERT_TRUE(f->close());
    EXPECT_EQ(slurp(home / "posted.bin"), data);

    // A refused write is reported by the finish of that write.
    srv.command("fault fail-writes");
    auto other = mustDial(settingsFor(srv));
    ASSERT_TRUE(other);
    auto g = other->sftp()->open("/posted-refused.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(g);
    auto t = (*g)->postWrite(0, data.data(), 100000);
    ASSERT_TRUE(t);
    auto st = (*g)->finishWrite(*t);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "operazione non riuscita sul server (write refused)");

    // Once one is refused, the rest of a long write is not posted: at most
    // the requests already in flight (a window, 64 at most) reach the
    // server, not the 256 that 8 MiB takes.
    const std::string big = randomBytes(8 * 1024 * 1024, 32);
    const auto before = srv.stat("refused");
    t = (*g)->postWrite(0, big.data(), big.size());
    ASSERT_TRUE(t);
    st = (*g)->finishWrite(*t);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "operazione non riuscita sul server (write refused)");
    EXPECT_LE(srv.stat("refused") - before, 64);
}

// Waiting for a reply costs no CPU: the thread sleeps on the socket until
// the server answers. A server that takes 2 s over a write keeps its request
// waiting; a loop that woke every few milliseconds, or spun, would use a good
// part of those 2 s. The bound (100 ms, against under 5 ms measured) leaves
// room for sanitizers and a loaded machine: it tells sleeping from polling,
// and times nothing.
TEST_F(SftpTest, WaitingForSlowRepliesUsesNoCpu) {
    srv.command("fault slow-writes 2000");
    auto slow = mustDial(settingsFor(srv));
    ASSERT_TRUE(slow);
    auto f = slow->sftp()->open("/slow.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(f) << f.error().message();
    const std::string data = randomBytes(32000, 41);  // one request: the server takes its writes one by one
    auto cpu = [] {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);  // every thread of this process: the connection's tasks too
        return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    };
    const auto start = std::chrono::steady_clock::now();
    const auto before = cpu();
    auto t = (*f)->postWrite(0, data.data(), data.size());
    ASSERT_TRUE(t);
    auto st = (*f)->finishWrite(*t);
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_GE(waited, std::chrono::seconds(2)) << "the server did not hold the replies back";
    EXPECT_LT(used.count(), 100) << "CPU used while waiting " << std::chrono::duration<double>(waited).count() << " s";
    std::printf("CPU while waiting: %lld ms in %.2f s\n", static_cast<long long>(used.count()),
                std::chrono::duration<double>(waited).count());
}

// A send that waits for room in its socket sleeps until the socket takes
// more bytes, not until the next reply arrives. Through a link that takes
// the client's bytes slowly (8 MB/s) while the server's replies keep coming
// back, a writer whose socket is full would otherwise be woken by each reply
// and go back to sleep: about one wake-up per request on top of those for
// room. Counted are the writing thread's voluntary context switches per
// WRITE request, which tells the two apart on any machine and times nothing.
TEST(SftpSendWait, ASendWaitingForRoomIsNotWokenByEachReply) {
#ifndef RUSAGE_THREAD
    GTEST_SKIP() << "no per-thread counts here";
#else
    DeliveryServer srv;
    LatencyProxy link{srv.port(), std::chrono::milliseconds(5), 8'000'000};
    auto s = settingsFor(srv);
    s.port = link.port();
    s.addr = "127.0.0.1:" + std::to_string(link.port());
    auto conn = mustDial(s);
    ASSERT_TRUE(conn);
    auto f = conn->sftp()->open("/room.bin", OpenMode::writeCreateTruncate, true);
    ASSERT_TRUE(f) << f.error().message();
    const std::string data = randomBytes(16 * 1024 * 1024, 43);
    auto switches = [] {
        rusage ru{};
        getrusage(RUSAGE_THREAD, &ru);  // the writer is this thread
        return ru.ru_nvcsw;
    };
    const auto before = switches();
    auto t = (*f)->postWrite(0, data.data(), data.size());
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE((*f)->finishWrite(*t));
    const double requests = static_cast<double>(data.size()) / 32768;
    const double perRequest = static_cast<double>(switches() - before) / requests;
    ASSERT_TRUE((*f)->close());
    EXPECT_EQ(slurp(srv.userRoot(demoUser) / "room.bin"), data);
    EXPECT_LT(perRequest, 0.8) << "wake-ups per write request";
    std::printf("writer wake-ups per write request: %.2f\n", perRequest);
#endif
}

// A stopped post sends no further request: a cancelled transfer must not
// keep writing what is left of its chunk.
TEST_F(SftpTest, PostingEndsWhenItsStopFires) {
    const std::string data = randomBytes(8 * 1024 * 1024, 31);
    srv.command("fault slow-writes 20");  // about 50 writes a second on the next connection
    auto slow = mustDial(settingsFor(srv));
    ASSERT_TRUE(slow);
    auto f = slow->sftp()->open("/stopped.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(f) << f.error().message();

    // Stopped before it starts: nothing goes out.
    std::stop_source before;
    before.request_stop();
    auto t = (*f)->postWrite(0, data.data(), data.size(), before.get_token());
    ASSERT_TRUE(t);
    auto st = (*f)->finishWrite(*t);
    ASSERT_FALSE(st);
    EXPECT_TRUE(isCancelled(st.error()));
    EXPECT_EQ(srv.stat("written"), 0);

    // Stopped on the way: what was sent is answered, the rest never leaves.
    std::stop_source midway;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        midway.request_stop();
    });
    t = (*f)->postWrite(0, data.data(), data.size(), midway.get_token());
    ASSERT_TRUE(t);
    st = (*f)->finishWrite(*t);
    ASSERT_FALSE(st);
    EXPECT_TRUE(isCancelled(st.error()));
    auto after = srv.stat("written");
    EXPECT_GT(after, 0);
    EXPECT_LE(after, 3 * 1024 * 1024) << "at most the requests in flight when it stopped";
    EXPECT_TRUE((*f)->close());
}

TEST_F(SftpTest, OpenModes) {
    struct Case {
        const char* name;
        OpenMode mode;
        bool existing;
        std::string after;  // the file after writing "XY" at 0; empty: the open fails
    } cases[] = {
        {"create-truncate on an existing file", OpenMode::writeCreateTruncate, true, "XY"},
        {"create keeps the bytes", OpenMode::writeCreate, true, "XYcdef"},
        {"write-only keeps the bytes", OpenMode::writeOnly, true, "XYcdef"},
        {"create makes a missing file", OpenMode::writeCreate, false, "XY"},
        {"write-only needs the file", OpenMode::writeOnly, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home / "m.txt");
        if (c.existing) spit(home / "m.txt", "abcdef");
        auto f = sftp.open("/m.txt", c.mode);
        if (c.after.empty()) {
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().message(), "/m.txt: file o cartella inesistente");
            continue;
        }
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_TRUE((*f)->writeAt(0, "XY", 2));
        ASSERT_TRUE((*f)->close());
        EXPECT_EQ(slurp(home / "m.txt"), c.after);
    }
    auto missing = sftp.open("/nope.txt", OpenMode::read);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "/nope.txt: file o cartella inesistente");
}

TEST_F(SftpTest, MkdirAllAndStatSize) {
    ASSERT_TRUE(sftp.mkdirAll("/a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(home / "a" / "b" / "c"));
    EXPECT_TRUE(sftp.mkdirAll("/a/b/c")) << "an existing folder is fine";
    EXPECT_TRUE(sftp.mkdirAll("/a/b/")) << "and so is an existing parent";
    EXPECT_TRUE(sftp.mkdirAll("/"));

    spit(home / "a" / "file", "12345");
    auto blocked = sftp.mkdirAll("/a/file/sub");
    ASSERT_FALSE(blocked);
    auto onFile = sftp.mkdirAll("/a/file");
    ASSERT_FALSE(onFile);
    EXPECT_EQ(onFile.error().message(), "/a/file: esiste già e non è una cartella");

    auto size = sftp.statSize("/a/file");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::optional<std::int64_t>(5));
    auto none = sftp.statSize("/a/missing");
    ASSERT_TRUE(none) << "a missing file is not an error";
    EXPECT_FALSE(none->has_value());
    auto under = sftp.statSize("/a/missing/deeper");
    ASSERT_TRUE(under);
    EXPECT_FALSE(under->has_value());
}

TEST_F(SftpTest, AWriteStillInFlightIsClosedAndMeasuredTogether) {
    // The WRITE, the CLOSE and the STAT go out together: the server carries
    // them out in order, so the size is that of the written, closed file.
    std::string data(300 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    auto f = mustOpen("/whole.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(f);
    auto ticket = f->postWrite(0, data.data(), data.size());
    ASSERT_TRUE(ticket);
    auto closed = f->closeAndStat();
    EXPECT_TRUE(f->finishWrite(*ticket));
    EXPECT_TRUE(closed.closed);
    ASSERT_TRUE(closed.size);
    EXPECT_EQ(*closed.size, std::optional<std::int64_t>(static_cast<std::int64_t>(data.size())));
    EXPECT_EQ(slurp(home / "whole.bin"), data);
    EXPECT_FALSE(f->closeAndStat().size) << "a closed file is not closed again";

    // A file gone meanwhile: closed, and measured as not there.
    auto g = mustOpen("/gone.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(g);
    std::filesystem::remove(home / "gone.bin");
    auto gone = g->closeAndStat();
    EXPECT_TRUE(gone.closed);
    ASSERT_TRUE(gone.size);
    EXPECT_FALSE(gone.size->has_value());
}

TEST_F(SftpTest, ReadAtTheEndReturnsZero) {
    std::string data = randomBytes(100000, 7);
    spit(home / "r.bin", data);
    auto f = mustOpen("/r.bin", OpenMode::read);
    ASSERT_TRUE(f);
    std::string buf(1 << 20, '\0');
    auto n = f->read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, data.size());
    EXPECT_EQ(buf.substr(0, *n), data);
    auto again = f->read(buf.data(), buf.size());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

TEST_F(SftpTest, ServerRefusalsBecomeErrors) {
    srv.command("fault fail-writes");
    auto other = mustDial(settingsFor(srv));  // the fault applies to the next connection
    ASSERT_TRUE(other);
    auto f = other->sftp()->open("/refused.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(f) << f.error().message();
    std::string data = randomBytes(300000, 3);
    auto st = (*f)->write(data.data(), data.size());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "operazione non riuscita sul server (write refused)");
    EXPECT_TRUE((*f)->close());
    // The connection is still fine for the next request.
    EXPECT_TRUE(other->sftp()->statSize("/refused.bin"));
}

TEST_F(SftpTest, PermissionDeniedIsAFinalRefusal) {
    std::filesystem::create_directories(home / "Locked");
    ASSERT_THAT(srv.command("deny-writes Locked"), testing::StartsWith("OK"));
    auto f = sftp.open("/Locked/x.bin", OpenMode::writeCreateTruncate);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "/Locked/x.bin: permesso negato");
    EXPECT_TRUE(f.error().is(connection::errPermissionDenied));
    EXPECT_TRUE(isRefusal(f.error()));
    EXPECT_FALSE(f.error().is(connection::errServerFailure));
    auto made = sftp.mkdirAll("/Locked/sub/deeper");
    ASSERT_FALSE(made);
    EXPECT_TRUE(isRefusal(made.error())) << made.error().message();
    // A generic failure is not final.
    srv.command("fault fail-writes");
    auto other = mustDial(settingsFor(srv));
    ASSERT_TRUE(other);
    auto g = other->sftp()->open("/open.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(g);
    std::string data = randomBytes(1000, 4);
    auto st = (*g)->write(data.data(), data.size());
    ASSERT_FALSE(st);
    EXPECT_FALSE(isRefusal(st.error()));
}

TEST_F(SftpTest, FreeSpaceIsReadWhereTheServerOffersIt) {
    auto real = sftp.freeSpace("/");
    ASSERT_TRUE(real) << real.error().message();
    ASSERT_TRUE(real->has_value());
    auto vfs = std::filesystem::space(home);  // others may write to this disk meanwhile
    EXPECT_NEAR(static_cast<double>(**real), static_cast<double>(vfs.available), 256.0 * 1048576);

    ASSERT_THAT(srv.command("disk free 40960"), testing::StartsWith("OK"));
    auto simulated = sftp.freeSpace("/");
    ASSERT_TRUE(simulated && simulated->has_value());
    EXPECT_EQ(**simulated, 40960);

    DeliveryServerOptions o;
    o.extraArgs = {"--no-statvfs"};
    DeliveryServer without(o);
    auto plain = mustDial(settingsFor(without));
    ASSERT_TRUE(plain);
    auto none = plain->sftp()->freeSpace("/");
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(none->has_value());
    EXPECT_THAT(without.command("disk"), testing::HasSubstr(" statvfs=0 ")) << "asked although not offered";
    EXPECT_TRUE(plain->sftp()->statSize("/"));  // and the session goes on
}

TEST_F(SftpTest, SeveralThreadsShareOneConnection) {
    // One big pipelined write while other threads stat and read small files
    // on the same client: every reply must reach its own caller.
    std::vector<std::string> small;
    for (int i = 0; i < 8; ++i) {
        small.push_back(randomBytes(1000 + 7919 * i, 100 + i));
        spit(home / ("s" + std::to_string(i)), small.back());
    }
    std::string big = randomBytes(24 * 1024 * 1024, 99);
    std::atomic<bool> writing{true};
    std::atomic<int> checks{0};
    std::thread writer([&] {
        auto f = mustOpen("/big.bin", OpenMode::writeCreateTruncate);
        for (std::size_t off = 0; f && off < big.size(); off += 8 * 1024 * 1024)
            EXPECT_TRUE(f->writeAt(static_cast<std::int64_t>(off), big.data() + off, 8 * 1024 * 1024));
        if (f) {
            EXPECT_TRUE(f->close());
        }
        writing = false;
    });
    // A large read at the same time: its replies fill the channel in the
    // other direction while the writer's requests fill the server's window.
    std::string stored = randomBytes(6 * 1024 * 1024 + 5, 77);
    spit(home / "stored.bin", stored);
    std::vector<std::thread> others;
    others.emplace_back([&] {
        for (int round = 0; writing || round < 2; ++round) EXPECT_EQ(readAll("/stored.bin", 4 * 1024 * 1024), stored);
    });
    for (int t = 0; t < 3; ++t) {
        others.emplace_back([&, t] {
            for (int round = 0; writing || round < 5; ++round) {
                int i = (round + t) % 8;
                auto size = sftp.statSize("/s" + std::to_string(i));
                ASSERT_TRUE(size) << size.error().message();
                EXPECT_EQ(size->value_or(-1), static_cast<std::int64_t>(small[i].size()));
                EXPECT_EQ(readAll("/s" + std::to_string(i), 4096), small[i]);
                ++checks;
            }
        });
    }
    writer.join();
    for (auto& t : others) t.join();
    EXPECT_GE(checks.load(), 15);
    EXPECT_EQ(sha256Hex(slurp(home / "big.bin")), sha256Hex(big));
}

// A connection with three SFTP channels to a server 40 ms away.
class SftpChannels : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = settingsFor(srv);
        s.port = link.port();
        s.addr = "127.0.0.1:" + std::to_string(link.port());
        s.sftpChannels = 3;
        conn = mustDial(s);
        ASSERT_TRUE(conn);
    }

    DeliveryServer srv;
    LatencyProxy link{srv.port(), std::chrono::milliseconds(40)};
    std::shared_ptr<connection::Conn> conn;
};

// Over a long link a spread file's writes go out over every SSH channel of
// the connection, each with a flow-control window of its own, while the
// writer posts one piece before it finishes the one before; the file lands
// byte for byte and closing it closes its handle on every channel.
TEST_F(SftpChannels, ALongLinkSpreadsWritesOverEveryChannel) {
    SftpClient& sftp = *conn->sftp();
    EXPECT_EQ(sftp.channels(), 3u);

    const std::size_t piece = 4 * 1024 * 1024;
    std::string data = randomBytes(6 * piece + 7, 77);
    auto f = sftp.open("/spread.bin", OpenMode::writeCreateTruncate, true);
    ASSERT_TRUE(f) << f.error().message();
    std::optional<std::uint64_t> prev;
    for (std::size_t off = 0; off < data.size(); off += piece) {
        auto t = (*f)->postWrite(static_cast<std::int64_t>(off), data.data() + off, std::min(piece, data.size() - off));
        ASSERT_TRUE(t) << t.error().message();
        if (prev) {
            ASSERT_TRUE((*f)->finishWrite(*prev));
        }
        prev = *t;
    }
    ASSERT_TRUE((*f)->finishWrite(*prev));
    ASSERT_TRUE((*f)->close());
    EXPECT_EQ(srv.command("sessions"), "OK sessions=3 writing=3");
    EXPECT_EQ(slurp(srv.userRoot(demoUser) / "spread.bin"), data);

    // The channels stay usable for single requests and reads.
    auto size = sftp.statSize("/spread.bin");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->value_or(-1), static_cast<std::int64_t>(data.size()));
}

// Over a long link files opened with one handle each take the channels in
// turn: three written at the same time over one connection do not share one
// channel's window, and each lands byte for byte.
TEST_F(SftpChannels, ALongLinkGivesFilesWrittenTogetherAChannelEach) {
    SftpClient& sftp = *conn->sftp();

    std::vector<std::string> data;
    std::vector<std::unique_ptr<RemoteFile>> files;
    for (int i = 0; i < 3; ++i) {
        data.push_back(randomBytes(3 * 1024 * 1024 + i, 80 + i));
        auto f = sftp.open("/f" + std::to_string(i), OpenMode::writeCreateTruncate);
        ASSERT_TRUE(f) << f.error().message();
        files.push_back(std::move(*f));
    }
    std::vector<std::uint64_t> tickets;
    for (int i = 0; i < 3; ++i) {
        auto t = files[i]->postWrite(0, data[i].data(), data[i].size());
        ASSERT_TRUE(t) << t.error().message();
        tickets.push_back(*t);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(files[i]->finishWrite(tickets[i]));
        ASSERT_TRUE(files[i]->close());
    }
    EXPECT_EQ(srv.command("sessions"), "OK sessions=3 writing=3");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(slurp(srv.userRoot(demoUser) / ("f" + std::to_string(i))), data[i]) << i;
}

TEST(SftpParallel, FourConnectionsWriteOneFileAtOffsets) {
    DeliveryServer srv;
    auto s = settingsFor(srv);
    std::vector<std::shared_ptr<connection::Conn>> conns;
    for (int i = 0; i < 4; ++i) conns.push_back(mustDial(s));
    for (auto& c : conns) ASSERT_TRUE(c);

    // Chunks handed out in turn, written in whatever order the threads run.
    constexpr std::size_t chunk = 1024 * 1024 + 17;
    std::string data = randomBytes(13 * chunk + 5, 42);
    auto first = conns[0]->sftp()->open("/par.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(first);
    std::vector<std::unique_ptr<RemoteFile>> handles;
    handles.push_back(std::move(*first));
    for (int i = 1; i < 4; ++i) {
        auto h = conns[i]->sftp()->open("/par.bin", OpenMode::writeOnly);
        ASSERT_TRUE(h) << h.error().message();
        handles.push_back(std::move(*h));
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            for (std::size_t off; (off = next.fetch_add(chunk)) < data.size();) {
                std::size_t n = std::min(chunk, data.size() - off);
                EXPECT_TRUE(handles[i]->writeAt(static_cast<std::int64_t>(off), data.data() + off, n));
            }
        });
    }
    for (auto& w : writers) w.join();
    for (auto& h : handles) EXPECT_TRUE(h->close());
    EXPECT_EQ(sha256Hex(slurp(srv.userRoot(demoUser) / "par.bin")), sha256Hex(data));
    auto size = conns[3]->sftp()->statSize("/par.bin");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->value_or(-1), static_cast<std::int64_t>(data.size()));
}

}  // namespace
}  // namespace marlivo::test
