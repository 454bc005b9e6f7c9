/*
 * Starts the real program and, where a case wants one, a wanem process in front of the server, and
 * compares what the program claims with what lies on the server's disk. A case usually builds a
 * rig, starts the program, signs in, polls the job and then runs the two checks on the journal and
 * the delivered folder. The checks fail the running case and also add to one process-wide set of
 * figures, which the global test environment judges after the last case. Random points come from
 * the suite seed mixed with a case name, so a printed seed is enough to draw them again.
 */
#include "fault.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "shell/statefiles.hpp"

extern char** environ;

namespace marlivo::fault {

// ------------------------------------------------------------ seeds and figures

namespace {

// Falls back when the variable is unset, is empty or has anything left over after the number:
// "12x" stops at the x, so the fallback is used rather than 12.
std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    auto n = std::strtoull(v, &end, 10);
    return end && *end == '\0' ? n : fallback;
}

// Both the fallback for the run count and the threshold for the slow cases, so raising it moves
// the two together.
constexpr int defaultRuns = 3;

}  // namespace

std::uint64_t seed() { return envNumber("MARLIVO_FAULT_SEED", 20260611); }

// A value of 0 is lifted to 1, so a repeated case still runs once.
int runsPerCase() { return static_cast<int>(std::max<std::uint64_t>(1, envNumber("MARLIVO_FAULT_RUNS", defaultRuns))); }

bool slowCasesEnabled() { return runsPerCase() > defaultRuns; }

// The name's hash is XORed into the seed: the same seed and name give the same sequence, whichever
// cases ran before. Renaming a case therefore changes its points.
std::mt19937_64 rngFor(const std::string& caseName) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a of the case name
    for (unsigned char c : caseName) h = (h ^ c) * 1099511628211ULL;
    return std::mt19937_64(seed() ^ h);
}

// Needs lo <= hi. Each call advances rng, so adding or reordering draws in a case shifts the
// points that follow for the same seed.
std::int64_t uniform(std::mt19937_64& rng, std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

// One instance shared by the test files and the final report, built on first use, so it does not
// depend on the order of static initialisation.
Figures& figures() {
    static Figures f;
    return f;
}

// ------------------------------------------------------------ files

void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string sha256File(const fs::path& p) { return sha256Hex(test::readText(p)); }

Expected filesBelow(const std::string& folder, const std::map<std::string, std::string>& files) {
    // The prefix is copied but the map is held by reference. The closing slash keeps similar names
    // apart: for folder "A", "/A/x/b.bin" looks up "x/b.bin", while "/AB/b.bin" gets no opinion.
    return [prefix = "/" + folder + "/", &files](const std::string& remote) -> const std::string* {
        if (!remote.starts_with(prefix)) return nullptr;
        auto it = files.find(remote.substr(prefix.size()));
        return it == files.end() ? nullptr : &it->second;
    };
}

// ------------------------------------------------------------ checks

namespace {

// Only the manifest's file list is decoded; fields() ties the JSON key "files" to the member.
struct ManifestFiles {
    std::vector<FileEntry> Files;
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("files", s.Files);
    }
};

// "user@host:port:/remote/path" -> "/remote/path".
std::string remotePathOfKey(const std::string& key) {
    auto at = key.find('@');
    auto sep = key.find(":/", at == std::string::npos ? 0 : at);
    return sep == std::string::npos ? std::string() : key.substr(sep + 1);
}

}  // namespace

std::map<std::string, std::int64_t> checkJournal(const fs::path& resumeJson, const fs::path& userRoot,
                                                 const Expected& expected, const std::string& where) {
    std::map<std::string, std::int64_t> claims;
    // No journal means nothing is claimed, which is a valid state and not a failure.
    if (!fs::exists(resumeJson)) return claims;
    std::string text = test::readText(resumeJson);
    // A broken document fails the test but is not counted as an over-claim, since no entry can be
    // read from it.
    if (auto st = json::parse(text); !st) {
        ADD_FAILURE() << where << ": the journal on disk is not a whole JSON document: " << st.error().message()
                      << "\n" << text.substr(0, 300);
        return claims;
    }
    // The snapshot with its change log, as a start of the program reads them.
    for (const auto& [key, e] : journalOnDisk(resumeJson.string())) {
        std::string remote = remotePathOfKey(key);
        const std::string* local = expected(remote);
        if (!local) continue;
        // Recorded before the comparison, so the caller also gets claims that turn out wrong, and
        // those of 0, which need no file on the server.
        claims[remote] = e.Committed;
        if (e.Committed == 0) continue;
        // The leading slash has to go: joining an absolute path would discard userRoot.
        fs::path onServer = userRoot / remote.substr(1);
        std::error_code ec;
        auto size = static_cast<std::int64_t>(fs::file_size(onServer, ec));
        // The server may hold more than was claimed, as bytes can land before the journal notes
        // them. The bound on the local size also keeps the memcmp below from reading past the
        // local bytes.
        bool ok = !ec && e.Committed <= size && e.Committed <= static_cast<std::int64_t>(local->size());
        if (ok) {
            std::string held(static_cast<std::size_t>(e.Committed), '\0');
            std::ifstream in(onServer, std::ios::binary);
            in.read(held.data(), e.Committed);
            // A short read counts as a failure too, since the rest of the buffer would still be
            // the zeros it was filled with.
            ok = in.gcount() == e.Committed && std::memcmp(held.data(), local->data(), held.size()) == 0;
        }
        if (!ok) {
            ++figures().overClaims;
            ADD_FAILURE() << where << ": the journal claims " << e.Committed << " bytes of " << remote
                          << " but the server holds " << (ec ? std::string("no file") : std::to_string(size) + " bytes")
                          << " whose prefix " << (ec ? "-" : "differs from the local file");
        }
    }
    return claims;
}

std::map<std::string, std::int64_t> checkVerifiedFolder(const fs::path& folder, const Expected& expected,
                                                        const std::string& where) {
    std::map<std::string, std::int64_t> sizes;
    ManifestFiles m;
    std::string text = test::readText(folder / "_marlivo_manifest.json");
    if (auto st = json::decodeDocument(text, m); !st) {
        // A delivery reported verified without a readable manifest counts as corrupted, and no
        // sizes are returned.
        ++figures().corrupted;
        ADD_FAILURE() << where << ": reported verified, but the manifest does not read: " << st.error().message();
        return sizes;
    }
    std::string remoteFolder = "/" + folder.filename().string();
    for (const auto& f : m.Files) {
        sizes[f.Rel] = f.Size;
        fs::path p = folder / f.Rel;
        std::string held = fs::exists(p) ? test::readText(p) : std::string();
        // Existence is tested on its own because a missing file reads here as an empty string,
        // which would otherwise match an entry of 0 bytes.
        bool matches = fs::exists(p) && static_cast<std::int64_t>(held.size()) == f.Size && sha256Hex(held) == f.Hash;
        if (!matches) {
            ++figures().corrupted;
            ADD_FAILURE() << where << ": reported verified, but " << f.Rel << " on the server is not what the "
                          << "manifest lists (" << f.Size << " bytes, " << f.Hash << ")";
            // Goes on to the next file, so that one bad file adds 1 to the figure and not 2.
            continue;
        }
        // The manifest and the server can agree with each other and both be wrong; only the local
        // bytes show that.
        if (const std::string* local = expected(remoteFolder + "/" + f.Rel); local && held != *local) {
            ++figures().corrupted;
            ADD_FAILURE() << where << ": " << f.Rel << " on the server differs from the local file ("
                          << held.size() << " against " << local->size() << " bytes)";
        }
    }
    return sizes;
}

// ------------------------------------------------------------ the real program

ProgramRig::ProgramRig(const test::DeliveryServer& server, int port, int chunkMB, int streams)
    : home_(std::make_unique<test::TempDir>()), cfgDir_(std::make_unique<test::TempDir>()) {
    config_ = cfgDir_->write("marlivo-uploader.json",
                             "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"host_key_sha256\":[\"" +
                                 server.fingerprint() + "\"],\"chunk_mb\":" + std::to_string(chunkMB) +
                                 ",\"streams_per_file\":" + std::to_string(streams) + "}");
}

std::unique_ptr<test::Program> ProgramRig::start(const std::vector<std::string>& paths,
                                                 std::map<std::string, std::optional<std::string>> env) {
    test::ProgramOptions o;
    o.args = paths;
    o.configFile = config_;
    o.home = home();
    o.env = std::move(env);
    auto p = std::make_unique<test::Program>(o);
    // The caller gets null after the recorded failure and has to test for it before using the
    // program.
    if (!p->waitForAddress()) {
        ADD_FAILURE() << "the program did not print its address; stderr: " << p->stderrText();
        return nullptr;
    }
    return p;
}

bool ProgramRig::login(test::Program& p) {
    auto r = p.post("/api/login", "{\"username\":\"" + user + "\",\"password\":\"" + password + "\"}");
    return r.connected && r.status == 200;
}

std::optional<StateView> ProgramRig::state(test::Program& p) {
    auto r = p.get("/api/state");
    // No connection, another status and an unreadable body all come back as nullopt, so a polling
    // caller simply asks again.
    if (!r.connected || r.status != 200) return std::nullopt;
    StateView v;
    if (!json::decodeDocument(r.body, v)) return std::nullopt;
    return v;
}

std::optional<JobView> ProgramRig::job(test::Program& p, const std::string& name) {
    auto s = state(p);
    if (!s || !s->Jobs) return std::nullopt;
    for (auto& j : *s->Jobs)
        if (j.Name == name) return j;
    return std::nullopt;
}

// Any other status counts as still under way, so a new final status must be added here or waitJob
// runs into its timeout.
bool ProgramRig::isFinal(const JobView& j) {
    return j.Status == "ok" || j.Status == "warning" || j.Status == "error" || j.Status == "failed" ||
           j.Status == "cancelled";
}

// Asks every 50 ms and puts up with polls that bring no answer. After a timeout the returned job
// does not satisfy pred, so a caller must still check its status and not just that a value came
// back.
std::optional<JobView> ProgramRig::waitJob(test::Program& p, const std::string& name,
                                           const std::function<bool(const JobView&)>& pred,
                                           std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::optional<JobView> last;
    while (std::chrono::steady_clock::now() < end) {
        if (auto j = job(p, name)) {
            last = j;
            if (pred(*j)) return j;
        }
        // An ended program cannot change the job any more, so the wait stops early instead of
        // using up the timeout.
        if (!p.running()) break;
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job " << name << " stayed "
                  << (last ? last->Status + " / " + last->Phase + " / " + last->Message : std::string("absent"))
                  << (p.running() ? "" : " (the program ended)") << "\nlog:\n" << p.log();
    return last;
}

const std::vector<std::string>& retrySchedule() {
    // Written as the log prints them, to compare directly with retryWaitsLogged. Together the
    // waits come to 183 s.
    static const std::vector<std::string> s{"3s", "10s", "20s", "30s", "1m0s", "1m0s"};
    return s;
}

std::vector<std::string> retryWaitsLogged(const std::string& log, const std::string& jobName) {
    std::vector<std::string> out;
    // The job name enters the pattern unescaped, so it must hold no regex characters. "job Grown:
    // errore di rete (x), nuovo tentativo tra 3s" gives "3s"; the dot does not match a line break,
    // so a match cannot run from one log line into another.
    std::regex re("job " + jobName + R"(: errore di rete \(.*\), nuovo tentativo tra (\S+))");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// ------------------------------------------------------------ wanem

std::string wanemBinary() {
    // The environment variable wins and is not checked for existence; a wrong path shows up when
    // Wanem tries to start it.
    if (const char* v = std::getenv("MARLIVO_WANEM"); v && *v) return v;
#ifdef MARLIVO_WANEM
    if (fs::exists(MARLIVO_WANEM)) return MARLIVO_WANEM;
#endif
    return {};
}

namespace {

// Binds to port 0, which makes the kernel pick a free port, reads the number back and closes the
// socket. The port is not reserved after that.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

Wanem::Wanem(int targetPort, const std::vector<std::string>& faultArgs) {
    std::string bin = wanemBinary();
    if (bin.empty()) throw std::runtime_error("wanem was not built");
    // Another process can take the port between freePort() and wanem's own bind, so each attempt
    // draws a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = freePort();
        std::vector<std::string> args{bin, "--listen", "127.0.0.1:" + std::to_string(port), "--to",
                                      "127.0.0.1:" + std::to_string(targetPort), "--rtt-ms", "0", "-v"};
        args.insert(args.end(), faultArgs.begin(), faultArgs.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must be complete before this loop
        // and stay unchanged until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string logPath = (dir_.path() / "wanem.log").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Append mode lets the two descriptors share the file without overwriting each other, and
        // keeps the output of earlier attempts for the exception thrown at the end.
        posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawn returns the error number itself and does not report through errno.
        if (rc != 0) throw std::runtime_error(std::string("spawn wanem: ") + std::strerror(rc));
        // wanem counts the bytes of every connection it forwards, so it is
        // probed only by seeing it listen in its log, never by connecting.
        auto end = std::chrono::steady_clock::now() + 5s;
        bool up = false, died = false;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            // A match also reaps the child, so its pid must not be signalled or waited for
            // afterwards; died records that.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                died = true;
                break;
            }
            if (log().find("listening on") != std::string::npos) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (up) {
            port_ = port;
            return;
        }
        // The destructor does not run when the constructor throws, so a wanem that never came up
        // has to be ended and reaped here.
        if (!died) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    throw std::runtime_error("wanem did not start: " + log());
}

Wanem::~Wanem() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Allows up to 300 x 10 ms, about 3 s, for an orderly end before SIGKILL. The child is reaped
    // in either case, and dir_ with its log is destroyed only after this body.
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string Wanem::log() const { return test::readText(dir_.path() / "wanem.log"); }

}  // namespace marlivo::fault

// ------------------------------------------------------------ main

namespace {

// Prints the suite's figures once every case has run; a corrupted delivery
// or an over-claiming journal fails the suite even if the case that saw it
// was skipped past.
class FiguresReport : public ::testing::Environment {
public:
    // Printed before the first case, so a suite that is cut short still shows the seed and run
    // count needed to repeat it.
    void SetUp() override {
        std::cout << "fault suite: seed=" << marlivo::fault::seed() << " runs per case="
                  << marlivo::fault::runsPerCase() << " slow cases="
                  << (marlivo::fault::slowCasesEnabled() ? "on" : "off")
                  << " wanem=" << (marlivo::fault::wanemBinary().empty() ? "none" : marlivo::fault::wanemBinary())
                  << " (MARLIVO_FAULT_SEED, MARLIVO_FAULT_RUNS)" << std::endl;
    }
    void TearDown() override {
        auto& f = marlivo::fault::figures();
        std::cout << "fault suite: runs=" << f.runs << " completed=" << f.completed << " corrupted=" << f.corrupted
                  << " journal-over-claims=" << f.overClaims << std::endl;
        // EXPECT and not ASSERT, so that both figures are judged even when the first one fails.
        EXPECT_EQ(f.corrupted.load(), 0) << "deliveries reported verified with other bytes than the manifest's";
        EXPECT_EQ(f.overClaims.load(), 0) << "journal entries claimed bytes the server did not hold";
    }
};

}  // namespace

// SIGPIPE is ignored because cases kill the peer of open connections, and a write to one must
// return an error instead of ending the suite. The environment has to be registered before the
// tests run; GoogleTest then owns and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::AddGlobalTestEnvironment(new FiguresReport);
    return RUN_ALL_TESTS();
}
