// kill -9 of the program at random moments of a 256 MiB upload. After every
// kill the journal on disk claims only bytes that the server holds and that
// are the local file's; the next start resumes exactly there; the delivery
// completes with the local bytes.
#include <gmock/gmock.h>

#include <signal.h>

#include <iostream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "fault.hpp"

namespace marlivo::fault {
namespace {

// The offsets of the "riprendo <rel> da N byte" lines in a piece of log.
std::vector<std::int64_t> resumeOffsets(const std::string& log, const std::string& rel) {
    std::vector<std::int64_t> out;
    std::regex re("riprendo " + std::regex_replace(rel, std::regex(R"([.])"), R"(\.)") + " da ([0-9]+) byte");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) out.push_back(std::stoll((*it)[1]));
    return out;
}

TEST(Kill, KilledAtRandomMomentsTheUploadResumesFromWhatTheServerHolds) {
    auto rng = rngFor("kill");
    test::DeliveryServer server;
    test::TempDir src;
    const std::int64_t size = 256 * MiB;
    const std::string content = test::randomBytes(static_cast<std::size_t>(size), seed());
    const fs::path master = src.path() / "master.bin";
    writeFile(master, content);
    const std::string sha = sha256Hex(content);
    const int runs = runsPerCase();

    for (int run = 1; run <= runs; ++run) {
        const std::string name = fmt::format("Kill{:02}", run);
        const fs::path folder = src.path() / name;
        fs::create_directories(folder);
        fs::create_hard_link(master, folder / "big.bin");  // the same bytes, another delivery
        const std::string remote = "/" + name + "/big.bin";
        const fs::path onServer = server.userRoot(user) / name / "big.bin";
        Expected expected = [&](const std::string& r) -> const std::string* { return r == remote ? &content : nullptr; };

        // The first kill comes once the server has taken a random number of
        // bytes; in half the runs a second kill hits the resumed run a random
        // time after its sign-in (while it re-reads the prefix, or later).
        const int kills = static_cast<int>(uniform(rng, 1, 2));
        const std::int64_t target = uniform(rng, 1, size * 97 / 100);
        const auto secondDelay = std::chrono::milliseconds(uniform(rng, 0, 4000));
        const std::string where = fmt::format("kill run {}/{} (seed {}, first kill at {} bytes{})", run, runs, seed(),
                                              target,
                                              kills == 2 ? fmt::format(", second {} ms after sign-in", secondDelay.count())
                                                         : std::string());
        SCOPED_TRACE(where);
        std::cout << "[ " << where << " ]" << std::endl;
        ++figures().runs;

        ProgramRig rig(server, server.port());
        std::int64_t claim = 0;  // what the journal on disk claims for the file, checked against the server
        std::size_t logSeen = 0;
        bool finished = false;
        for (int k = 0; k < kills && !finished; ++k) {
            // Slow writes on every connection this start may open (the
            // sign-in, the file's four and those added as the rate grows)
            // stretch the upload over about 16 s.
            ASSERT_THAT(server.command("fault slow-writes 8 conns 16"), testing::StartsWith("OK"));
            const std::int64_t base = server.stat("written");
            auto p = rig.start({folder.string()});
            ASSERT_TRUE(p);
            ASSERT_TRUE(ProgramRig::login(*p)) << p->log();
            if (k == 0) {
                auto end = std::chrono::steady_clock::now() + 300s;
                while (server.stat("written") - base < target) {
                    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the upload never reached the kill point";
                    std::this_thread::sleep_for(5ms);
                }
            } else {
                std::this_thread::sleep_for(secondDelay);
            }
            if (auto j = ProgramRig::job(*p, name); j && ProgramRig::isFinal(*j)) finished = true;
            ::kill(p->pid(), SIGKILL);
            ASSERT_TRUE(p->waitExit(10s));
            ASSERT_THAT(server.command("clear"), testing::StartsWith("OK"));

            // The start that was just killed resumed where the journal said.
            std::string log = p->log();
            for (auto off : resumeOffsets(log.substr(logSeen), "big.bin")) EXPECT_EQ(off, claim);
            logSeen = log.size();

            auto claims = checkJournal(rig.journal(), server.userRoot(user), expected, where);
            claim = claims.count(remote) ? claims[remote] : 0;
            std::error_code ec;
            auto held = fs::file_size(onServer, ec);
            std::cout << "    kill " << k + 1 << ": server had " << (ec ? 0 : held)
                      << " bytes of the file, the journal claims " << claim << std::endl;
        }

        // The start that completes the delivery.
        auto p = rig.start({folder.string()});
        ASSERT_TRUE(p);
        ASSERT_TRUE(ProgramRig::login(*p)) << p->log();
        auto done = ProgramRig::waitJob(*p, name, ProgramRig::isFinal, 300s);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->Status, "ok") << done->Message << "\n" << p->log();
        auto offsets = resumeOffsets(p->log().substr(logSeen), "big.bin");
        if (claim > 0 && claim < size) {
            EXPECT_THAT(offsets, testing::ElementsAre(claim)) << "the restart must resume where the journal says";
        } else {
            EXPECT_THAT(offsets, testing::IsEmpty());
        }
        if (done->Status == "ok") {
            // Compares the server's file with the manifest and the local bytes.
            checkVerifiedFolder(server.userRoot(user) / name, expected, where);
            ++figures().completed;
        } else if (fs::exists(onServer) && sha256File(onServer) != sha) {
            std::cout << "    the file on the server differs from the local one" << std::endl;
        }
        checkJournal(rig.journal(), server.userRoot(user), expected, where);

        p.reset();
        fs::remove_all(server.userRoot(user) / name);
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace marlivo::fault
