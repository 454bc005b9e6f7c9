// A delivery cut off by killing the program resumes after a restart where
// the journal says the written prefix ends, and the file arrives intact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "shell/statefiles.hpp"
#include "support/delivery_server.hpp"
#include "support/program.hpp"
#include "support/random.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;

// The largest prefix the journal on disk claims for any file.
std::int64_t claimed(const std::filesystem::path& journal) {
    std::int64_t best = 0;
    for (const auto& [k, e] : journalOnDisk(journal.string())) best = std::max(best, e.Committed);
    return best;
}

TEST(Restart, KilledMidFileResumesFromTheJournal) {
    test::DeliveryServer server;
    test::TempDir src;
    const std::string content = test::randomBytes(32 * 1048576, 99);
    std::string local = src.write("Big/big.bin", content);
    std::string config = src.write(
        "config.json", "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port()) +
                           ",\"host_key_sha256\":[\"" + server.fingerprint() + "\"],\"chunk_mb\":1}");
    test::TempDir home;

    // A low rate on every connection, however many the run opens, keeps
    // the first run busy long enough for the journal to record a prefix.
    ASSERT_THAT(server.command("fault conn-rate 262144 conns 100"), testing::StartsWith("OK"));
    std::int64_t atKill = 0;
    {
        test::ProgramOptions o;
        o.args = {(src.path() / "Big").string()};
        o.configFile = config;
        o.home = home.path();
        test::Program first(o);
        ASSERT_TRUE(first.waitForAddress());
        ASSERT_EQ(first.post("/api/login", R"({"username":"demo","password":"demo-password"})").status, 200);
        auto journal = first.appDir() / "resume.json";
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && claimed(journal) == 0) std::this_thread::sleep_for(50ms);
        ::kill(first.pid(), SIGKILL);
        first.waitExit(10s);
        atKill = claimed(journal);
        ASSERT_GT(atKill, 0) << "the journal never recorded a prefix";
        ASSERT_LT(atKill, static_cast<std::int64_t>(content.size()));
    }
    auto onServer = server.userRoot("demo") / "Big/big.bin";
    // The journal never claims more than the server holds.
    ASSERT_GE(static_cast<std::int64_t>(std::filesystem::file_size(onServer)), atKill);
    EXPECT_EQ(test::readText(onServer).substr(0, static_cast<std::size_t>(atKill)),
              content.substr(0, static_cast<std::size_t>(atKill)));

    ASSERT_THAT(server.command("clear"), testing::StartsWith("OK"));
    test::ProgramOptions o;
    o.args = {(src.path() / "Big").string()};
    o.configFile = config;
    o.home = home.path();
    test::Program second(o);
    ASSERT_TRUE(second.waitForAddress());
    ASSERT_EQ(second.post("/api/login", R"({"username":"demo","password":"demo-password"})").status, 200);
    ASSERT_TRUE(second.waitForLog("job Big verificato", 60s)) << second.log();
    std::smatch m;
    std::string log = second.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("riprendo big\\.bin da ([0-9]+) byte"))) << log;
    EXPECT_EQ(std::stoll(m[1]), atKill);
    EXPECT_EQ(sha256Hex(test::readText(onServer)), sha256Hex(content));
}

}  // namespace
}  // namespace marlivo
