// The queue survives the program: after a quit, a kill or a broken queue
// file, the next start with the same per-user folder lists what was there,
// and a sign-in carries the deliveries on from the journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "queue/snapshot.hpp"
#include "shell/statefiles.hpp"
#include "support/delivery_server.hpp"
#include "support/program.hpp"
#include "support/random.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::int64_t claimed(const fs::path& journal) {
    for (const auto& [k, e] : journalOnDisk(journal.string()))
        if (k.ends_with(":/Long/big.bin")) return e.Committed;
    return 0;
}

std::map<std::string, JobView> jobsByName(test::Program& p) {
    std::map<std::string, JobView> out;
    auto r = p.get("/api/state");
    StateView v;
    if (r.status != 200 || !json::decodeDocument(r.body, v) || !v.Jobs) return out;
    for (auto& j : *v.Jobs) out[j.Name] = j;
    return out;
}

// Waits until the job has the status; the last view of it either way.
JobView waitStatus(test::Program& p, const std::string& name, const std::string& status,
                   std::chrono::milliseconds timeout = 60s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    JobView last;
    while (std::chrono::steady_clock::now() < end && p.running()) {
        auto jobs = jobsByName(p);
        if (auto it = jobs.find(name); it != jobs.end()) {
            last = it->second;
            if (last.Status == status) return last;
        }
        std::this_thread::sleep_for(50ms);
    }
    return last;
}

class KeptQueue : public testing::Test {
protected:
    void SetUp() override {
        test::DeliveryServerOptions so;
        so.verifyDelaySeconds = verifyDelay;
        server.emplace(so);
        config = src.write("config.json", "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server->port()) +
                                              ",\"host_key_sha256\":[\"" + server->fingerprint() +
                                              "\"],\"chunk_mb\":1}");
        small = test::randomBytes(100000, 5);
        big = test::randomBytes(32 * 1048576, 6);
        src.write("Short/a.bin", small);
        src.write("Long/big.bin", big);
    }

    std::unique_ptr<test::Program> start(std::vector<std::string> args = {}) {
        test::ProgramOptions o;
        o.args = std::move(args);
        o.configFile = config;
        o.home = home.path();
        auto p = std::make_unique<test::Program>(o);
        EXPECT_TRUE(p->waitForAddress());
        return p;
    }
    static bool login(test::Program& p) {
        return p.post("/api/login", R"({"username":"demo","password":"demo-password"})").status == 200;
    }
    // Starts with both folders, signs in, lets Short be delivered and Long
    // get part of the way (the journal claims a prefix), then stops the
    // program by `stop`.
    template <class Stop>
    void deliverOneAndStop(const std::string& shortStatus, Stop stop) {
        // A low rate on every connection, however many the run opens, keeps
        // Long uploading while Short is verified.
        ASSERT_THAT(server->command("fault conn-rate 262144 conns 100"), testing::StartsWith("OK"));
        auto p = start({(src.path() / "Short").string(), (src.path() / "Long").string()});
        ASSERT_TRUE(login(*p));
        ASSERT_EQ(waitStatus(*p, "Short", shortStatus).Status, shortStatus) << p->log();
        auto journal = p->appDir() / "resume.json";
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && claimed(journal) == 0) std::this_thread::sleep_for(50ms);
        ASSERT_GT(claimed(journal), 0) << "the journal never recorded a prefix\n" << p->log();
        ASSERT_EQ(jobsByName(*p)["Short"].Status, shortStatus) << "the server verified too soon";
        stop(*p);
        ASSERT_TRUE(p->waitExit(10s));
        atStop = claimed(journal);
        ASSERT_LT(atStop, static_cast<std::int64_t>(big.size()));
        ASSERT_THAT(server->command("clear"), testing::StartsWith("OK"));
    }
    // A second start with no paths lists both, Short as it ended and Long
    // queued with its ID; a sign-in resumes Long where the journal says.
    void secondStartResumes(const std::string& shortStatus) {
        auto p = start();
        auto before = jobsByName(*p);
        ASSERT_EQ(before.size(), 2u) << p->log();
        EXPECT_EQ(before["Short"].ID, 1);
        EXPECT_EQ(before["Short"].Status, shortStatus);
        if (shortStatus == "ok") {
            EXPECT_FALSE(before["Short"].Message.empty());  // the report's summary
        }
        EXPECT_EQ(before["Short"].Files, 1);
        EXPECT_EQ(before["Long"].ID, 2);
        EXPECT_EQ(before["Long"].Status, "queued");
        EXPECT_EQ(before["Long"].Total, static_cast<std::int64_t>(big.size()));

        // A path of the kept queue given again is refused as a duplicate.
        auto again = p->post("/api/add", "{\"path\":" + json::encode((src.path() / "Long").string()) + "}");
        EXPECT_EQ(again.status, 400);
        EXPECT_THAT(again.body, testing::HasSubstr("già in coda"));

        ASSERT_TRUE(login(*p));
        ASSERT_EQ(waitStatus(*p, "Long", "ok").Status, "ok") << p->log();
        // A kept verifying job is followed again from the sign-in on.
        ASSERT_EQ(waitStatus(*p, "Short", "ok").Status, "ok") << p->log();
        std::smatch m;
        std::string log = p->log();
        log = log.substr(log.rfind("avviato"));  // this start's lines only
        ASSERT_TRUE(std::regex_search(log, m, std::regex("riprendo big\\.bin da ([0-9]+) byte"))) << log;
        EXPECT_EQ(std::stoll(m[1]), atStop);
        EXPECT_EQ(sha256Hex(test::readText(server->userRoot("demo") / "Long/big.bin")), sha256Hex(big));
        // Short was not sent again.
        EXPECT_EQ(log.find("job Short caricato"), std::string::npos) << log;

        // A removed job is not kept.
        ASSERT_EQ(p->post("/api/remove", "{\"id\":1}").status, 200);
        ASSERT_EQ(p->post("/api/quit", "{}").status, 200);
        ASSERT_TRUE(p->waitExit(10s));
        auto third = start();
        auto after = jobsByName(*third);
        EXPECT_EQ(after.count("Short"), 0u);
        EXPECT_EQ(after["Long"].Status, "ok");
    }

    double verifyDelay = 0;  // before the server verifies a delivery
    std::optional<test::DeliveryServer> server;
    test::TempDir src;
    test::TempDir home;
    std::string config, small, big;
    std::int64_t atStop = 0;
};

TEST_F(KeptQueue, QuitKeepsTheQueueAndASignInResumesIt) {
    deliverOneAndStop("ok", [](test::Program& p) { ASSERT_EQ(p.post("/api/quit", "{}").status, 200); });
    secondStartResumes("ok");
}

// The server verifies Short only after a while: the kill finds it verifying.
class KeptQueueSlowVerify : public KeptQueue {
protected:
    KeptQueueSlowVerify() { verifyDelay = 12; }
};

TEST_F(KeptQueueSlowVerify, KilledMidUploadTheJobComesBackQueued) {
    deliverOneAndStop("verifying", [](test::Program& p) {
        // Killed once the file says what the queue holds (a change is
        // written a moment after it happens).
        auto file = p.appDir() / "queue.json";
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline &&
               test::readText(file).find("\"status\":\"verifying\"") == std::string::npos)
            std::this_thread::sleep_for(20ms);
        ::kill(p.pid(), SIGKILL);
    });
    secondStartResumes("verifying");
}

TEST(KeptQueueFile, ABrokenOrForeignQueueFileIsSetAsideAndTheProgramStarts) {
    test::TempDir src;
    std::string folder = src.write("Film/a.bin", "abc");
    for (std::string text : {"{\"format\":\"marlivo-queue/1\",\"jobs\":[{\"id\":1,", "{\"format\":\"other\",\"jobs\":[]}",
                             "[1,2,3]"}) {
        SCOPED_TRACE(text);
        test::TempDir home;
        fs::path dir = home.path() / ".config/MarlivoUploader";
        fs::create_directories(dir);
        std::ofstream(dir / "queue.json", std::ios::binary) << text;
        test::ProgramOptions o;
        o.args = {fs::path(folder).parent_path().string()};
        o.home = home.path();
        test::Program p(o);
        ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
        auto jobs = jobsByName(p);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs["Film"].ID, 1);
        EXPECT_EQ(jobs["Film"].Status, "queued");
        EXPECT_THAT(p.log(), testing::HasSubstr("coda salvata"));
        EXPECT_EQ(test::readText(dir / "queue.json.bad"), text);
        // The new queue is written in place of the broken one.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline &&
               test::readText(dir / "queue.json").find("Film") == std::string::npos)
            std::this_thread::sleep_for(50ms);
        EXPECT_THAT(test::readText(dir / "queue.json"), testing::HasSubstr("\"Film\""));
    }
}

}  // namespace
}  // namespace marlivo
