// The fault suite's shared pieces: the seeded random points, the figures
// printed at the end, the real program with its own HOME and configuration,
// wanem between the program and the delivery server, and the two checks
// every run ends with (the journal claims nothing the server does not hold;
// what is reported verified is what the manifest says).
//
// Environment:
//   MARLIVO_FAULT_SEED  seed of every random point (default 20260611)
//   MARLIVO_FAULT_RUNS  random points per repeated case (default 3); more
//                       than the default also runs the cases that need the
//                       program's real keep-alive timings (about a minute
//                       each)
//   MARLIVO_WANEM       a built wanem to use instead of the one the build made
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "queue/snapshot.hpp"
#include "support/delivery_server.hpp"
#include "support/program.hpp"
#include "support/random.hpp"
#include "support/tempdir.hpp"

namespace marlivo::fault {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::int64_t MiB = 1048576;
inline const std::string user = "demo";
inline const std::string password = "demo-password";

// ------------------------------------------------------------ seeds and figures

std::uint64_t seed();
// Random points per repeated case.
int runsPerCase();
// The cases that take a minute each with the program's real timings.
bool slowCasesEnabled();
// A random source of its own for each case, so that running one case alone
// (--gtest_filter) gives it the same points as in the whole suite.
std::mt19937_64 rngFor(const std::string& caseName);
std::int64_t uniform(std::mt19937_64& rng, std::int64_t lo, std::int64_t hi);  // [lo, hi]

struct Figures {
    std::atomic<int> runs{0};
    std::atomic<int> completed{0};   // deliveries that ended verified "ok"
    std::atomic<int> corrupted{0};   // reported verified while the bytes differ
    std::atomic<int> overClaims{0};  // journal entries claiming bytes the server lacks
};
Figures& figures();

// ------------------------------------------------------------ files

void writeFile(const fs::path& p, const std::string& data);
std::string sha256File(const fs::path& p);

// ------------------------------------------------------------ checks

// What a remote path (below the user's root, starting with "/") should hold:
// the bytes of the local file it was sent from. Absent: no opinion.
using Expected = std::function<const std::string*(const std::string& remotePath)>;
// The files of a delivery folder, by path relative to it, as they should be
// below "/<folder>/" on the server. `files` must outlive the result.
Expected filesBelow(const std::string& folder, const std::map<std::string, std::string>& files);

// Reads the journal file and checks every entry whose remote file has an
// expected content: the server's file holds at least the claimed prefix and
// that prefix is the local file's. Each failing entry counts as an
// over-claim (and fails the test). Returns the claims found, by remote path.
std::map<std::string, std::int64_t> checkJournal(const fs::path& resumeJson, const fs::path& userRoot,
                                                 const Expected& expected, const std::string& where);

// For a delivery folder that the program reported verified: every file the
// manifest lists is on the server with the listed size and SHA-256, and,
// where `expected` knows the local bytes, equals them. A difference counts
// as corrupted. Returns the manifest's sizes by relative path.
std::map<std::string, std::int64_t> checkVerifiedFolder(const fs::path& folder, const Expected& expected,
                                                        const std::string& where);

// ------------------------------------------------------------ the real program

// Sign-in, state and log of the real program, started with a HOME of its own
// and a configuration that points it at `port` (the server, or wanem in
// front of it) with the server's pinned key.
class ProgramRig {
public:
    ProgramRig(const test::DeliveryServer& server, int port, int chunkMB = 1, int streams = 4);

    const fs::path& home() const { return home_->path(); }
    fs::path appDir() const { return home() / ".config" / "MarlivoUploader"; }
    fs::path journal() const { return appDir() / "resume.json"; }
    const std::string& configFile() const { return config_; }

    // Starts the program with the paths queued and waits for its page.
    std::unique_ptr<test::Program> start(const std::vector<std::string>& paths,
                                         std::map<std::string, std::optional<std::string>> env = {});
    // Signs in (which starts the queued jobs); false when refused.
    static bool login(test::Program& p);
    static std::optional<StateView> state(test::Program& p);
    static std::optional<JobView> job(test::Program& p, const std::string& name);
    // Polls the state until the job satisfies `pred` (then returns it) or the
    // time passes (then fails the test and returns what it last saw).
    static std::optional<JobView> waitJob(test::Program& p, const std::string& name,
                                          const std::function<bool(const JobView&)>& pred,
                                          std::chrono::milliseconds timeout);
    static bool isFinal(const JobView& j);

private:
    std::unique_ptr<test::TempDir> home_;
    std::unique_ptr<test::TempDir> cfgDir_;
    std::string config_;
};

// The retry waits the log names for a job, in order ("3s", "10s", ...).
std::vector<std::string> retryWaitsLogged(const std::string& log, const std::string& jobName);
// The program's retry schedule as the log prints it.
const std::vector<std::string>& retrySchedule();


// ------------------------------------------------------------ wanem

// The wanem binary, or empty when none was built (the cases that need it
// then use the server's own faults and say so).
std::string wanemBinary();

// One wanem process between loopback port port() and the target.
class Wanem {
public:
    Wanem(int targetPort, const std::vector<std::string>& faultArgs);
    ~Wanem();
    Wanem(const Wanem&) = delete;
    Wanem& operator=(const Wanem&) = delete;
    int port() const { return port_; }
    std::string log() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    test::TempDir dir_;
};

}  // namespace marlivo::fault
