// The network between the program and the server fails: connections cut at
// random byte offsets (by the server or by wanem at the TCP level), and a
// server that stops answering. Each time the job retries on the program's
// schedule and the files arrive intact.
#include <gmock/gmock.h>

#include <iostream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "connection/pool.hpp"
#include "fault.hpp"

namespace marlivo::fault {
namespace {

// A delivery of one multi-chunk file and two small ones, one in a sub-folder.
struct Delivery {
    std::string name;
    fs::path folder;
    std::map<std::string, std::string> files;  // relative path -> bytes

    Delivery(const fs::path& src, std::string n, std::uint64_t s) : name(std::move(n)), folder(src / name) {
        files["big.bin"] = test::randomBytes(24 * MiB, s);
        files["a.txt"] = test::randomBytes(1000, s + 1);
        files["sub/c.bin"] = test::randomBytes(300 * 1024, s + 2);
        for (const auto& [rel, data] : files) writeFile(folder / rel, data);
    }
    Expected expected() const { return filesBelow(name, files); }
};

// The waits logged for the job follow the program's schedule from its start.
void expectScheduleFollowed(const std::vector<std::string>& waits) {
    const auto& schedule = retrySchedule();
    ASSERT_LE(waits.size(), schedule.size());
    EXPECT_THAT(waits, testing::ElementsAreArray(schedule.begin(), schedule.begin() + static_cast<long>(waits.size())));
}

TEST(Cut, ConnectionsCutAtRandomOffsetsAreRetriedAndTheFilesArrive) {
    auto rng = rngFor("cut");
    test::DeliveryServer server;
    test::TempDir src;
    const bool haveWanem = !wanemBinary().empty();
    if (!haveWanem) std::cout << "    wanem was not built: every cut is made by the server" << std::endl;
    const int runs = runsPerCase();
    int retried = 0;

    for (int run = 1; run <= runs; ++run) {
        Delivery d(src.path(), fmt::format("Cut{:02}", run), seed() + static_cast<std::uint64_t>(run) * 10);
        // Alternately the server (after B bytes of file data) and wanem (after
        // B bytes of anything upstream, the SSH handshake included) cut the
        // first K connections, the sign-in's among them.
        const bool viaWanem = haveWanem && run % 2 == 0;
        const std::int64_t bytes = uniform(rng, 1, 8 * MiB);
        const std::int64_t conns = uniform(rng, 1, 4);
        const std::string where = fmt::format("cut run {}/{} (seed {}): {} cuts after {} bytes on {} connection(s)",
                                              run, runs, seed(), viaWanem ? "wanem" : "the server", bytes, conns);
        SCOPED_TRACE(where);
        std::cout << "[ " << where << " ]" << std::endl;
        ++figures().runs;

        std::unique_ptr<Wanem> w;
        if (viaWanem) {
            w = std::make_unique<Wanem>(server.port(), std::vector<std::string>{"--cut-after-bytes", std::to_string(bytes),
                                                                                "--fault-conns", std::to_string(conns)});
        } else {
            ASSERT_THAT(server.command(fmt::format("fault cut-after-bytes {} conns {}", bytes, conns)),
                        testing::StartsWith("OK"));
        }
        ProgramRig rig(server, w ? w->port() : server.port());
        auto p = rig.start({d.folder.string()});
        ASSERT_TRUE(p);
        // A cut during the sign-in refuses it; the user signs in again.
        bool in = false;
        for (int i = 0; i < 6 && !in; ++i) {
            in = ProgramRig::login(*p);
            if (!in) std::this_thread::sleep_for(300ms);
        }
        ASSERT_TRUE(in) << p->log();

        // While the job waits to retry nothing writes: that is when the
        // journal is read against the server.
        bool checkedInWait = false;
        auto done = ProgramRig::waitJob(
            *p, d.name,
            [&](const JobView& j) {
                if (!checkedInWait && j.Phase.starts_with("Connessione interrotta")) {
                    checkJournal(rig.journal(), server.userRoot(user), d.expected(), where + ", during the retry wait");
                    checkedInWait = true;
                }
                return ProgramRig::isFinal(j);
            },
            300s);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->Status, "ok") << done->Message << "\n" << p->log();
        auto waits = retryWaitsLogged(p->log(), d.name);
        expectScheduleFollowed(waits);
        if (!waits.empty()) ++retried;
        if (done->Status == "ok") {
            auto sizes = checkVerifiedFolder(server.userRoot(user) / d.name, d.expected(), where);
            EXPECT_EQ(sizes.size(), d.files.size());
            ++figures().completed;
        }
        checkJournal(rig.journal(), server.userRoot(user), d.expected(), where);
        p.reset();
        ASSERT_THAT(server.command("clear"), testing::StartsWith("OK"));
        fs::remove_all(server.userRoot(user) / d.name);
    }
    std::cout << "    cuts: " << runs << " runs, " << retried << " retried" << std::endl;
}

// Bytes the process has read through read() and its kind: its source files,
// and the little it reads besides (configuration, journal, page requests).
std::int64_t bytesReadBy(pid_t pid) {
    std::smatch m;
    std::string io = test::readText(fmt::format("/proc/{}/io", pid));
    if (!std::regex_search(io, m, std::regex("rchar: ([0-9]+)"))) return -1;
    return std::stoll(m[1]);
}

// Every connection of the first run is cut half-way through one large file:
// the retry continues the file's digest where the journal's prefix ends, so
// the program reads the file about once in all, and the delivery is verified
// with the file's own SHA-256.
TEST(Cut, TheRetryDoesNotReadTheSentPrefixAgain) {
    test::DeliveryServer server;
    test::TempDir src;
    constexpr std::int64_t size = 64 * MiB + 5;
    constexpr int streams = 4;
    const std::string name = "CutOnce";
    std::map<std::string, std::string> files{{"big.bin", test::randomBytes(size, seed() + 3)}};
    for (const auto& [rel, data] : files) writeFile(src.path() / name / rel, data);
    ++figures().runs;

    ASSERT_THAT(server.command(fmt::format("fault cut-after-bytes {} conns {}", 10 * MiB, streams)),
                testing::StartsWith("OK"));
    ProgramRig rig(server, server.port(), 1, streams);
    auto p = rig.start({(src.path() / name).string()});
    ASSERT_TRUE(p);
    ASSERT_TRUE(ProgramRig::login(*p));
    bool cleared = false;
    auto done = ProgramRig::waitJob(
        *p, name,
        [&](const JobView& j) {
            if (!cleared && j.Phase.starts_with("Connessione interrotta")) {
                cleared = true;
                EXPECT_THAT(server.command("clear"), testing::StartsWith("OK"));
            }
            return ProgramRig::isFinal(j);
        },
        120s);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->Status, "ok") << done->Message << "\n" << p->log();
    std::smatch m;
    const std::string log = p->log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("riprendo big\\.bin da ([0-9]+) byte"))) << log;
    const std::int64_t resumedAt = std::stoll(m[1]);
    const std::int64_t read = bytesReadBy(p->pid());
    std::cout << "    resumed at " << resumedAt << " of " << size << ": the program read " << read << " bytes"
              << std::endl;
    ASSERT_GT(resumedAt, 4 * streams * MiB) << "too short a prefix to tell";
    // The file once, and once more the chunks read ahead of the written
    // prefix when the cut came: those in flight (2 per stream), and those
    // written beyond the gap that the cut left.
    EXPECT_LE(read, size + 4 * streams * MiB);
    checkVerifiedFolder(server.userRoot(user) / name, filesBelow(name, files), "cut once");
    ++figures().completed;
    checkJournal(rig.journal(), server.userRoot(user), filesBelow(name, files), "cut once");
}

// At the level of one connection, with short keep-alive timings: a TCP
// connection that stops moving (wanem holds every byte, both sockets stay
// open) is closed by the keep-alive task, and the write waiting on it ends.
TEST(Stall, AConnectionStalledInTheNetworkIsClosedByItsKeepAlive) {
    if (wanemBinary().empty()) GTEST_SKIP() << "wanem was not built";
    auto rng = rngFor("stall-connection");
    test::DeliveryServer server;
    const std::int64_t bytes = uniform(rng, 256 * 1024, 4 * MiB);
    Wanem w(server.port(), {"--stall-after-bytes", std::to_string(bytes), "--fault-conns", "1"});
    connection::DialSettings s;
    s.host = "127.0.0.1";
    s.port = w.port();
    s.addr = "127.0.0.1:" + std::to_string(w.port());
    s.hostKeyCheck = [](const std::string&) -> Status { return {}; };
    s.keepAlivePeriod = 300ms;
    s.keepAliveTimeout = 1500ms;
    auto c = connection::dial(s, user, password);
    ASSERT_TRUE(c) << c.error().message();
    auto f = (*c)->sftp()->open("/stalled.bin", connection::OpenMode::writeCreateTruncate);
    ASSERT_TRUE(f) << f.error().message();
    std::string data = test::randomBytes(16 * MiB, seed());
    auto t0 = std::chrono::steady_clock::now();
    auto st = (*f)->writeAt(0, data.data(), data.size());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::cout << "    the write ended " << took.count() << " ms after it began: " << (st ? "ok" : st.error().message())
              << std::endl;
    ASSERT_FALSE(st) << "the write went through a stalled connection";
    // The next keep-alive request goes out within one period of the stall
    // and is given the time-out (the slack covers a loaded machine).
    EXPECT_LE(took, s.keepAlivePeriod + s.keepAliveTimeout + 3s);
    EXPECT_TRUE((*c)->dead());
    EXPECT_THAT(w.log(), testing::HasSubstr("stall after"));
}

// With the program's real timings: the connection of a server that stops
// answering is dropped by the keep-alive (45 s for an answer, asked every
// 15 s), and the job retries and completes.
TEST(Stall, ASilentServerIsDroppedByTheKeepAliveAndTheJobCompletes) {
    if (!slowCasesEnabled())
        GTEST_SKIP() << "needs the program's real keep-alive timings, about a minute per case: set MARLIVO_FAULT_RUNS "
                        "above 3";
    auto rng = rngFor("stall");
    struct Case {
        std::string name;
        bool viaWanem;
    };
    std::vector<Case> cases{{"StallServer", false}};
    if (!wanemBinary().empty()) cases.push_back({"StallNetwork", true});
    for (const auto& c : cases) {
        test::DeliveryServer server;
        test::TempDir src;
        Delivery d(src.path(), c.name, seed() + 7);
        const std::int64_t bytes = uniform(rng, 1 * MiB, 4 * MiB);
        const std::string where =
            fmt::format("{} (seed {}): {} stops after {} bytes", c.name, seed(), c.viaWanem ? "wanem" : "the server", bytes);
        SCOPED_TRACE(where);
        std::cout << "[ " << where << " ]" << std::endl;
        ++figures().runs;

        // Either way the sign-in's connection goes silent: it carries the
        // first stream and every single operation of the run.
        std::unique_ptr<Wanem> w;
        if (c.viaWanem)
            w = std::make_unique<Wanem>(server.port(), std::vector<std::string>{"--stall-after-bytes", std::to_string(bytes),
                                                                                "--fault-conns", "1"});
        ProgramRig rig(server, w ? w->port() : server.port());
        auto p = rig.start({d.folder.string()});
        ASSERT_TRUE(p);
        if (!c.viaWanem) {
            ASSERT_THAT(server.command(fmt::format("fault freeze-after-bytes {} conns 1", bytes)), testing::StartsWith("OK"));
        }
        ASSERT_TRUE(ProgramRig::login(*p));

        std::optional<std::chrono::steady_clock::time_point> stalled, dropped;
        auto done = ProgramRig::waitJob(
            *p, d.name,
            [&](const JobView& j) {
                auto now = std::chrono::steady_clock::now();
                if (!stalled && (c.viaWanem ? w->log().find("stall after") != std::string::npos
                                            : test::readText(server.logFile()).find("frozen") != std::string::npos))
                    stalled = now;
                if (!dropped && p->log().find("keepalive scaduto: chiudo la connessione") != std::string::npos)
                    dropped = now;
                return ProgramRig::isFinal(j);
            },
            300s);
        ASSERT_TRUE(done);
        ASSERT_TRUE(stalled) << "the fault never struck";
        ASSERT_TRUE(dropped) << "the keep-alive never dropped the connection\n" << p->log();
        auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(*dropped - *stalled);
        std::cout << "    dropped " << silent.count() << " ms after the connection went silent" << std::endl;
        // The next request goes out at most 15 s after the silence begins and
        // gets 45 s: the drop comes 45 to 60 s after it (polling adds up to a few
        // seconds on a loaded machine).
        EXPECT_LE(silent, 63s);
        EXPECT_GE(silent, 40s);
        EXPECT_EQ(done->Status, "ok") << done->Message << "\n" << p->log();
        expectScheduleFollowed(retryWaitsLogged(p->log(), d.name));
        EXPECT_FALSE(retryWaitsLogged(p->log(), d.name).empty());
        if (done->Status == "ok") {
            checkVerifiedFolder(server.userRoot(user) / d.name, d.expected(), where);
            ++figures().completed;
        }
        checkJournal(rig.journal(), server.userRoot(user), d.expected(), where);
    }
}

// With the program's real timings: a server that keeps answering every
// keep-alive but leaves the sign-in connection's writes unanswered from some
// byte on. Writes waiting 60 s with none answered (checked at each 15 s
// keep-alive) drop the connection as a cut would, and the job retries and
// completes.
TEST(Stall, WritesLeftUnansweredWhileKeepAlivesPassAreDroppedAndTheJobCompletes) {
    if (!slowCasesEnabled())
        GTEST_SKIP() << "needs the program's real stall timings, about 75 s: set MARLIVO_FAULT_RUNS above 3";
    auto rng = rngFor("held-writes");
    test::DeliveryServer server;
    test::TempDir src;
    Delivery d(src.path(), "HeldWrites", seed() + 11);
    const std::int64_t bytes = uniform(rng, 1 * MiB, 4 * MiB);
    const std::string where =
        fmt::format("held writes (seed {}): the server answers no write after {} bytes", seed(), bytes);
    SCOPED_TRACE(where);
    std::cout << "[ " << where << " ]" << std::endl;
    ++figures().runs;
    ProgramRig rig(server, server.port());
    auto p = rig.start({d.folder.string()});
    ASSERT_TRUE(p);
    ASSERT_THAT(server.command(fmt::format("fault hold-writes-after-bytes {} conns 1", bytes)),
                testing::StartsWith("OK"));
    ASSERT_TRUE(ProgramRig::login(*p));

    std::optional<std::chrono::steady_clock::time_point> held, dropped;
    auto done = ProgramRig::waitJob(
        *p, d.name,
        [&](const JobView& j) {
            auto now = std::chrono::steady_clock::now();
            if (!held && test::readText(server.logFile()).find("writes held") != std::string::npos) held = now;
            if (!dropped && p->log().find("scritture senza risposta da") != std::string::npos) dropped = now;
            return ProgramRig::isFinal(j);
        },
        300s);
    ASSERT_TRUE(done);
    ASSERT_TRUE(held) << "the fault never struck";
    ASSERT_TRUE(dropped) << "the held writes never dropped the connection\n" << p->log();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(*dropped - *held);
    std::cout << "    dropped " << waited.count() << " ms after the server stopped answering writes" << std::endl;
    EXPECT_GE(waited, 55s);
    EXPECT_LE(waited, 85s);  // 60 s, up to one 15 s tick more, and the polling here
    EXPECT_EQ(p->log().find("keepalive scaduto"), std::string::npos) << "the keep-alives were answered throughout";
    EXPECT_EQ(done->Status, "ok") << done->Message << "\n" << p->log();
    EXPECT_FALSE(retryWaitsLogged(p->log(), d.name).empty());
    if (done->Status == "ok") {
        checkVerifiedFolder(server.userRoot(user) / d.name, d.expected(), where);
        ++figures().completed;
    }
    checkJournal(rig.journal(), server.userRoot(user), d.expected(), where);
}

}  // namespace
}  // namespace marlivo::fault
