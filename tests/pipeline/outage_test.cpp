// An outage of the server longer than the retries: the real program waits
// for the server instead of failing the night's work, with the queue behind
// the interrupted delivery, and goes on by itself once the server is back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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

std::map<std::string, JobView> jobsByName(test::Program& p) {
    StateView v;
    std::map<std::string, JobView> out;
    auto r = p.get("/api/state");
    if (r.status != 200 || !json::decodeDocument(r.body, v) || !v.Jobs) return out;
    for (auto& j : *v.Jobs) out[j.Name] = j;
    return out;
}

// Waits until the named job's view satisfies the predicate; the last view.
JobView waitJob(test::Program& p, const std::string& name, const std::function<bool(const JobView&)>& pred,
                std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    JobView last;
    while (std::chrono::steady_clock::now() < deadline) {
        auto jobs = jobsByName(p);
        if (auto it = jobs.find(name); it != jobs.end()) {
            last = it->second;
            if (pred(last)) return last;
        }
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << name << " stayed " << last.Status << " / " << last.Phase << " / " << last.Message << "\n"
                  << p.log();
    return last;
}

TEST(Outage, TheQueueWaitsForTheServerAndGoesOnWhenItAnswers) {
    // The server's files and host key outlive the server itself, which is
    // stopped and started again on the same port.
    test::TempDir shared;
    auto root = shared.path() / "root";
    std::filesystem::create_directories(root);
    test::DeliveryServerOptions so;
    so.hostKeyFile = shared.path() / "host_key";
    so.extraArgs = {"--root", root.string()};
    auto server = std::make_unique<test::DeliveryServer>(so);
    const int port = server->port();

    test::TempDir src;
    // Large enough that it is still being sent when the journal on disk
    // first claims part of it, a few seconds in, however many connections
    // the delivery grows to meanwhile.
    const std::string big = test::randomBytes(48 * 1048576, 71);
    const std::string small = test::randomBytes(5000, 72);
    src.write("Reel/big.bin", big);
    src.write("Trailer/small.bin", small);
    std::string config = src.write(
        "config.json", "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"host_key_sha256\":[\"" +
                           server->fingerprint() + "\"],\"chunk_mb\":1,\"streams_per_file\":2}");

    test::ProgramOptions o;
    o.args = {(src.path() / "Reel").string(), (src.path() / "Trailer").string()};
    o.configFile = config;
    o.env = {{"MARLIVO_TEST_RETRY_WAITS_MS", "100,100"}, {"MARLIVO_TEST_SERVER_WAIT_MS", "700"}};
    test::Program p(o);
    ASSERT_TRUE(p.waitForAddress());
    // Slow writes: the first file is caught in the middle.
    ASSERT_THAT(server->command("fault slow-writes 150 conns 100"), testing::StartsWith("OK"));
    ASSERT_EQ(p.post("/api/login", R"({"username":"demo","password":"demo-password"})").status, 200);
    waitJob(p, "Reel", [](const JobView& v) { return v.Status == "uploading" && v.Sent > 0; });
    // The outage comes once the journal claims part of the file, so that the
    // run after it resumes rather than starts over.
    auto claimed = [&] {
        for (const auto& [k, e] : journalOnDisk((p.appDir() / "resume.json").string()))
            if (k.ends_with("/Reel/big.bin") && e.Committed > 0) return true;
        return false;
    };
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!claimed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(claimed()) << "the journal never claimed part of the file\n" << p.log();

    server->stop();  // the outage: nothing answers on the port any more
    auto w = waitJob(p, "Reel", [](const JobView& v) { return v.Status == "waiting"; }, 30s);
    EXPECT_THAT(w.Phase, testing::MatchesRegex("In attesa del server dalle [0-9]{2}:[0-9]{2}"));
    EXPECT_NE(w.Message, "");
    // It goes on trying, well past the schedule of retries, and the job
    // behind it is neither started nor failed.
    ASSERT_TRUE(p.waitForLog("il server non risponde", 5s));
    std::this_thread::sleep_for(2s);
    auto jobs = jobsByName(p);
    EXPECT_EQ(jobs["Reel"].Status, "waiting");
    EXPECT_LE(jobs["Reel"].RetryIn, 1);
    EXPECT_EQ(jobs["Trailer"].Status, "queued");
    auto busy = p.get("/api/state");
    EXPECT_THAT(busy.body, testing::HasSubstr("\"busy\":true")) << "the program must not end while it waits";

    so.extraArgs = {"--root", root.string(), "--port", std::to_string(port)};
    server = std::make_unique<test::DeliveryServer>(so);
    EXPECT_EQ(waitJob(p, "Reel", [](const JobView& v) { return v.Status == "ok"; }).Status, "ok");
    EXPECT_EQ(waitJob(p, "Trailer", [](const JobView& v) { return v.Status == "ok"; }).Status, "ok");
    EXPECT_EQ(sha256Hex(test::readText(root / "demo/Reel/big.bin")), sha256Hex(big));
    EXPECT_EQ(test::readText(root / "demo/Trailer/small.bin"), small);
    std::smatch m;
    std::string log = p.log();
    EXPECT_TRUE(std::regex_search(log, m, std::regex("riprendo big\\.bin da ([1-9][0-9]*) byte"))) << log;
    EXPECT_THAT(log, testing::HasSubstr("job Reel: il server risponde di nuovo, riprendo"));
}

}  // namespace
}  // namespace marlivo
