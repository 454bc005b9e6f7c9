// Deliveries to an SSH server whose channel window is smaller than one data
// packet: dropbear (as Debian ships it, with OpenSSH's sftp-server) gives
// each channel 24,576 bytes by default. Requests then go out piece by piece,
// as the window opens, and every file must arrive byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "queue/engine.hpp"
#include "pipeline/pipeline.hpp"
#include "support/dropbear_server.hpp"
#include "support/jobs.hpp"
#include "support/random.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr std::int64_t MiB = 1048576;

TEST(SmallWindowServer, DeliveriesArriveWholeAtDropbearsDefaultWindowAndASmallerOne) {
    if (auto why = test::DropbearServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    // 0: dropbear's default (24,576 bytes); then a window a quarter of a
    // data packet.
    for (int window : {0, 8192}) {
        SCOPED_TRACE("dropbear -W " + std::to_string(window));
        test::ScopedHome home;
        test::TempDir src;
        test::DropbearServer server(window);
        Config cfg = server.clientConfig();
        cfg.ChunkMB = 1;
        cfg.StreamsPerFile = 4;
        pipeline::Timing timing;
        timing.retryWaits = std::vector<std::chrono::milliseconds>(3, 100ms);
        timing.pollPeriod = 100ms;
        Engine engine(cfg, pipeline::runner(timing));
        ASSERT_TRUE(engine.Login(server.user(), server.password()));
        std::map<std::string, std::string> files{{"reel1.mxf", test::randomBytes(6 * MiB + 17, 1)},
                                                 {"sub/reel2.mxf", test::randomBytes(2 * MiB + 32758, 2)},
                                                 {"ASSETMAP.xml", test::randomBytes(700, 3)},
                                                 {"empty.txt", ""}};
        for (auto& [rel, data] : files) src.write("Film/" + rel, data);
        auto added = engine.Add((src.path() / "Film").string());
        ASSERT_FALSE(added.error) << added.error->message();
        engine.Start();
        // Uploaded and closed, the job waits for the server's report, which
        // this server never writes.
        JobView v = test::waitFirstJobUploaded(engine);
        ASSERT_EQ(v.Status, "verifying") << v.Phase << " / " << v.Message << "\n" << server.errorOutput();
        for (auto& [rel, data] : files) EXPECT_EQ(test::readText(server.home() / "Film" / rel), data) << rel;
        EXPECT_TRUE(fs::exists(server.home() / "Film/_marlivo_manifest.json"));
    }
}

}  // namespace
}  // namespace marlivo
