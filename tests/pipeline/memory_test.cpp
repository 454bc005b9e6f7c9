// The memory a delivery holds for file data. However the files go (several
// small ones at a time, or one large one over every stream), the run's data
// buffers stay within 2 x streams x chunk. Measured as the peak resident
// memory of this process during the upload, after the kernel's record of
// the peak has been reset; the delivery server is a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "pipeline/pipeline.hpp"
#include "queue/engine.hpp"
#include "support/delivery_server.hpp"
#include "support/random.hpp"
#include "support/sanitizers.hpp"
#include "support/tempdir.hpp"


namespace marlivo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1048576;

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"); -1 when absent.
std::int64_t statusBytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        return std::stoll(line.substr(field.size() + 1)) * 1024;  // the kernel writes kB
    }
    return -1;
}

// Sets the peak resident memory back to what is resident now.
bool resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

TEST(Memory, ADeliveryHoldsAtMostTwoChunksPerStreamWhateverTheFileSizes) {
    if (test::underSanitizer) GTEST_SKIP() << "a sanitizer's own memory makes the figures meaningless";
    struct Case {
        std::string name;
        std::int64_t streams;
        int files;
        std::int64_t size;
    };
    // Files of exactly one chunk go several at a time (4 per connection):
    // before, each held its own buffers.
    const std::vector<Case> cases = {
        {"Chunks4", 4, 64, 8 * MiB},
        {"Chunks16", 16, 64, 8 * MiB},
        {"Large4", 4, 2, 100 * MiB},
    };
    test::ScopedHome home;
    test::TempDir src;
    test::DeliveryServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(src.path() / c.name);
        for (int i = 0; i < c.files; ++i) {
            std::ofstream f(src.path() / c.name / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
            for (std::int64_t done = 0; done < c.size; done += MiB) {
                auto piece = test::randomBytes(static_cast<std::size_t>(std::min(MiB, c.size - done)),
                                               static_cast<std::uint64_t>(i * 1000 + done / MiB));
                f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            }
        }
        Config cfg = server.clientConfig();
        cfg.StreamsPerFile = c.streams;
        ASSERT_EQ(cfg.ChunkMB, 8);
        pipeline::Timing timing;
        timing.pollPeriod = 100ms;
        Engine engine(cfg, pipeline::runner(timing));
        ASSERT_TRUE(engine.Login("demo", "demo-password"));
        auto added = engine.Add((src.path() / c.name).string());
        ASSERT_FALSE(added.error) << added.error->message();
        auto job = added.job;

        if (!resetPeak()) GTEST_SKIP() << "the peak resident memory cannot be reset here";
        const std::int64_t base = statusBytes("VmRSS");
        ASSERT_GT(base, 0);
        engine.Start();
        std::string st;
        auto end = std::chrono::steady_clock::now() + 240s;
        while (std::chrono::steady_clock::now() < end) {
            st = engine.withLock([&] { return job->Status; });
            if (st != status::queued && st != status::uploading) break;
            std::this_thread::sleep_for(50ms);
        }
        const std::int64_t grown = statusBytes("VmHWM") - base;
        ASSERT_THAT(st, testing::AnyOf(status::verifying, status::ok))
            << engine.withLock([&] { return job->Message; });
        const std::int64_t buffers = 2 * c.streams * cfg.chunkBytes();
        std::cout << "    " << c.name << ": peak grew by " << grown / MiB << " MiB (buffers allowed "
                  << buffers / MiB << " MiB)" << std::endl;
        // The buffers, and some room for the connections' own queues and
        // the threads' stacks.
        EXPECT_LE(grown, buffers + 32 * MiB);
        fs::remove_all(src.path() / c.name);
    }
}

}  // namespace
}  // namespace marlivo
