// The per-user folder, "settings.json" and the resume journal "resume.json".
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "common/json.hpp"
#include "shell/log.hpp"
#include "shell/statefiles.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::ScopedHome;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Lowers the largest file size this process may write, for its lifetime.
// Writing past it then fails (EFBIG) instead of raising a signal.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit l = old_;
        l.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
    }
    ~FileSizeLimit() { lift(); }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &old_); }

private:
    rlimit old_{};
};

std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(StateFiles, FirstRun) {
    ScopedHome home;
    ASSERT_FALSE(fs::exists(home.appDir()));
    Settings s;
    loadSettings(s);
    Journal j;
    loadJournal(j);
    EXPECT_EQ(appDir(), home.appDir());
    ASSERT_TRUE(fs::is_directory(home.appDir()));
    EXPECT_EQ(modeOf(home.appDir()), 0700u);
    EXPECT_FALSE(fs::exists(home.appDir() + "/settings.json"));
    EXPECT_FALSE(fs::exists(home.appDir() + "/resume.json"));
    EXPECT_EQ(s.LastUser, "");
    EXPECT_TRUE(s.KnownHosts.empty());
    auto [e, found] = j.get("anything");
    EXPECT_FALSE(found);
    EXPECT_EQ(e, (JournalEntry{0, 0, 0}));
}

TEST(StateFiles, FolderFallsBackToTemporaryFolder) {
    test::TempDir tmp;
    test::ScopedEnv home("HOME", std::nullopt);
    test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv tmpdir("TMPDIR", tmp.str());
    EXPECT_EQ(appDir(), tmp.str() + "/MarlivoUploader");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "MarlivoUploader"));
}

TEST(StateFiles, SettingsReadAndWritten) {
    ScopedHome home;
    fs::create_directories(home.appDir());
    auto path = home.appDir() + "/settings.json";
    struct Case {
        const char* name;
        std::string file;
        std::string user;
        std::map<std::string, std::string> hosts;
    };
    const std::vector<Case> cases = {
        {"null hosts", R"({"last_user":"anna","known_hosts":null})", "anna", {}},
        {"member names in other cases", R"({"Last_User":"bruno","KNOWN_HOSTS":{"h:1":"SHA256:x"}})", "bruno",
         {{"h:1", "SHA256:x"}}},
        {"extra members", R"({"zzz":[1],"last_user":"c"})", "c", {}},
        {"invalid JSON applies nothing", R"({"last_user":"d",)", "", {}},
        {"empty file", "", "", {}},
        {"wrong type for one member", R"({"known_hosts":{"a:1":"k"},"last_user":5})", "", {{"a:1", "k"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(path, std::ios::trunc) << c.file; }
        Settings s;
        loadSettings(s);
        EXPECT_EQ(s.LastUser, c.user);
        EXPECT_EQ(s.KnownHosts, c.hosts);
    }

    // The file is written whole, indented by two spaces, keys sorted, no
    // final newline; an empty dictionary is {}.
    { std::ofstream(path, std::ios::trunc) << R"({"last_user":"anna","known_hosts":null})"; }
    Settings s;
    loadSettings(s);
    s.save();
    EXPECT_EQ(readText(path), "{\n  \"last_user\": \"anna\",\n  \"known_hosts\": {}\n}");
    EXPECT_EQ(modeOf(path), 0600u);
    {
        std::lock_guard lock(s.mu);
        s.LastUser = "<x>";
        s.KnownHosts["z.example:22"] = "SHA256:z";
        s.KnownHosts["[::1]:2022"] = "SHA256:a";
    }
    s.save();
    EXPECT_EQ(readText(path), "{\n  \"last_user\": \"\\u003cx\\u003e\",\n  \"known_hosts\": {\n"
                              "    \"[::1]:2022\": \"SHA256:a\",\n    \"z.example:22\": \"SHA256:z\"\n  }\n}");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(StateFiles, JournalTruncatedFileStartsEmpty) {
    ScopedHome home;
    fs::create_directories(home.appDir());
    auto path = home.appDir() + "/resume.json";
    { std::ofstream(path) << R"({"entries":{"u@h:22:/a":{"size":10,"mtime":5,"commi)"; }
    Journal j;
    loadJournal(j);
    EXPECT_FALSE(j.get("u@h:22:/a").second);
    j.set("u@h:22:/b", {1, 2, 3});
    j.flush();
    EXPECT_EQ(readText(path), R"({"entries":{"u@h:22:/b":{"size":1,"mtime":2,"committed":3}}})");
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(StateFiles, JournalReadsAndReplacesEntries) {
    ScopedHome home;
    fs::create_directories(home.appDir());
    auto path = home.appDir() + "/resume.json";
    { std::ofstream(path) << R"({"ENTRIES":{"k2":{"Size":10,"MTIME":5,"committed":7},"k1":{"size":1}}})"; }
    Journal j;
    loadJournal(j);
    EXPECT_EQ(j.get("k2").first, (JournalEntry{10, 5, 7}));
    EXPECT_EQ(j.get("k1").first, (JournalEntry{1, 0, 0}));
    EXPECT_FALSE(j.get("K1").second);  // keys are exact
    // A new entry for an existing key replaces all three values.
    j.set("k2", {11, 6, 1});
    EXPECT_EQ(j.get("k2").first, (JournalEntry{11, 6, 1}));
    EXPECT_EQ(readText(path), R"({"entries":{"k1":{"size":1,"mtime":0,"committed":0},)"
                              R"("k2":{"size":11,"mtime":6,"committed":1}}})");
}

// A lowered or replaced claim is on disk when `set` returns; a raised claim
// follows a little later; the latest state always ends up on disk.
TEST(StateFiles, JournalLoweredClaimIsOnDiskAtOnce) {
    ScopedHome home;
    Journal j;
    loadJournal(j);
    j.flushDelay = std::chrono::hours(1);  // no background write during the checks
    auto path = j.path;
    auto onDisk = [&](const std::string& key) {
        Journal d;
        d.path = path;
        (void)json::decodeDocument(readText(path), d);
        return d.Entries.count(key) ? std::optional<JournalEntry>(d.Entries[key]) : std::nullopt;
    };
    j.set("k", {100, 1, 0});
    j.flush();
    ASSERT_EQ(onDisk("k"), (JournalEntry{100, 1, 0}));

    j.set("k", {100, 1, 60});  // a raise may wait
    EXPECT_EQ(j.get("k").first.Committed, 60);

    j.set("k", {100, 1, 40});  // lower than before: written now
    EXPECT_EQ(onDisk("k"), (JournalEntry{100, 1, 40}));

    j.set("k", {200, 1, 40});  // another size: the claim is about another file
    EXPECT_EQ(onDisk("k"), (JournalEntry{200, 1, 40}));

    j.set("k", {200, 2, 40});  // another modification time
    EXPECT_EQ(onDisk("k"), (JournalEntry{200, 2, 40}));

    j.set("k", {200, 2, 0});  // the transfer starts over
    EXPECT_EQ(onDisk("k"), (JournalEntry{200, 2, 0}));

    j.set("k", {200, 2, 100});
    j.set("other", {5, 5, 5});
    j.flush();
    EXPECT_EQ(onDisk("k"), (JournalEntry{200, 2, 100}));
    EXPECT_EQ(onDisk("other"), (JournalEntry{5, 5, 5}));
}

TEST(StateFiles, JournalRaisedClaimReachesTheDiskByItself) {
    ScopedHome home;
    Journal j;
    loadJournal(j);
    j.flushDelay = std::chrono::milliseconds(20);
    j.set("k", {100, 1, 10});
    j.set("k", {100, 1, 90});
    auto want = R"({"entries":{"k":{"size":100,"mtime":1,"committed":90}}})";
    for (int i = 0; i < 500 && readText(j.path) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readText(j.path), want);
}

// A write that fails leaves the previous file as it was; the change lives
// on in memory.
TEST(StateFiles, FailedWriteKeepsTheOldFile) {
    ScopedHome home;
    fs::create_directories(home.appDir());
    auto resume = home.appDir() + "/resume.json";
    auto settings = home.appDir() + "/settings.json";
    const std::string oldResume = R"({"entries":{"k":{"size":9,"mtime":9,"committed":9}}})";
    const std::string oldSettings = R"({"last_user":"old","known_hosts":{}})";
    { std::ofstream(resume) << oldResume; }
    { std::ofstream(settings) << oldSettings; }
    // Writes fail past a file size far below any document. (Taking the write
    // bit away would not stop a test that runs as root.)
    FileSizeLimit limit(8);

    Journal j;
    loadJournal(j);
    j.set("k", {9, 9, 1});  // a lowered claim: written at once, or tried
    j.flush();
    EXPECT_EQ(readText(resume), oldResume);
    EXPECT_EQ(j.get("k").first.Committed, 1);

    Settings s;
    loadSettings(s);
    {
        std::lock_guard lock(s.mu);
        s.LastUser = "new";
    }
    s.save();
    EXPECT_EQ(readText(settings), oldSettings);
    EXPECT_EQ(s.LastUser, "new");
    // The partly written temporary files are gone.
    EXPECT_EQ(namesIn(home.appDir()), (std::set<std::string>{"resume.json", "settings.json"}));

    // Once writing works again, the next change writes everything.
    limit.lift();
    j.set("k", {9, 9, 0});
    EXPECT_EQ(readText(resume), R"({"entries":{"k":{"size":9,"mtime":9,"committed":0}}})");
}

TEST(StateFiles, WriteFileAtomic) {
    test::TempDir dir;
    auto p = (dir.path() / "f.json").string();
    writeFileAtomic(p, "one");
    EXPECT_EQ(readText(p), "one");
    EXPECT_EQ(modeOf(p), 0600u);
    writeFileAtomic(p, "two, longer");
    EXPECT_EQ(readText(p), "two, longer");
    writeFileAtomic(p, "");
    EXPECT_EQ(readText(p), "");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"f.json"});  // no temporary file stays
    // A file where an older version kept its temporary file is no obstacle.
    { std::ofstream(p + ".tmp") << "partial garbage that is much longer than the data"; }
    writeFileAtomic(p, "three");
    EXPECT_EQ(readText(p), "three");
    // A missing folder: nothing happens, nothing fails.
    writeFileAtomic((dir.path() / "no" / "f.json").string(), "x");
    EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

// Two instances may write the same state file at the same moment (after a
// token mismatch, or a probe that gave up). Each writer has a temporary file
// of its own, so whoever reads the file finds one writer's whole document,
// never a mix, and the last one written stands.
TEST(StateFiles, TwoProcessesWritingOneFile) {
    test::TempDir dir;
    const std::string path = (dir.path() / "settings.json").string();
    // Documents of different lengths, so that a mix would show.
    auto doc = [](int writer) {
        Settings s;
        s.LastUser = "writer" + std::to_string(writer);
        for (int i = 0; i < 50 * (writer + 1); ++i)
            s.KnownHosts["host" + std::to_string(i) + ":22"] = "SHA256:" + std::string(43, static_cast<char>('a' + writer));
        return json::encode(s, 2);
    };
    std::vector<std::string> docs;
    for (int w = 0; w < 4; ++w) docs.push_back(doc(w));
    writeFileAtomic(path, docs[0]);

    constexpr int rounds = 300;
    std::vector<pid_t> children;
    for (int proc = 0; proc < 2; ++proc) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Two threads in each process, each with its own document.
            std::vector<std::thread> ts;
            for (int t = 0; t < 2; ++t)
                ts.emplace_back([&, w = proc * 2 + t] {
                    for (int i = 0; i < rounds; ++i) writeFileAtomic(path, docs[static_cast<std::size_t>(w)]);
                });
            for (auto& t : ts) t.join();
            _exit(0);
        }
        children.push_back(pid);
    }
    int reads = 0, bad = 0;
    std::string example;
    auto running = [&] {
        for (pid_t c : children)
            if (::waitpid(c, nullptr, WNOHANG) == 0) return true;
        return false;
    };
    while (running()) {
        std::string text = readText(path);
        ++reads;
        if (std::find(docs.begin(), docs.end(), text) == docs.end()) {
            ++bad;
            if (example.empty()) example = text.substr(0, 200);
        }
    }
    for (pid_t c : children) ::waitpid(c, nullptr, 0);
    EXPECT_EQ(bad, 0) << "of " << reads << " reads; for example: " << example;
    EXPECT_NE(std::find(docs.begin(), docs.end(), readText(path)), docs.end());
    Settings s;
    EXPECT_TRUE(json::decodeDocument(readText(path), s));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"settings.json"});
}

// Settings and journal are read whole only from regular files of sane size:
// a pipe, a device or a huge file counts as no file (with a log line), and
// start-up never waits on it or reads it for ever.
TEST(StateFiles, OnlyRegularFilesOfBoundedSizeAreRead) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "non è un file regolare"},
        {"endless device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "non è un file regolare"},
        {"folder", [](const std::string& p) { fs::create_directory(p); }, "non è un file regolare"},
        {"larger than the bound",
         [](const std::string& p) {
             { std::ofstream(p) << R"({"last_user":"x","entries":{}})"; }
             fs::resize_file(p, static_cast<std::uintmax_t>(maxStateFileBytes) + 1);  // sparse
         },
         "file troppo grande"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome home;
        fs::create_directories(home.appDir());
        c.make(home.appDir() + "/settings.json");
        c.make(home.appDir() + "/resume.json");
        // In a child of its own: the log is set up once per process, and a
        // read that never ends must not take the test with it.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(20);
            setupLog();
            Settings s;
            loadSettings(s);
            Journal j;
            loadJournal(j);
            _exit(s.LastUser.empty() && s.KnownHosts.empty() && j.Entries.empty() ? 0 : 1);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), 0);
        std::string log = readText(home.appDir() + "/uploader.log");
        for (const char* name : {"settings.json", "resume.json"}) {
            EXPECT_NE(log.find(" file di stato " + home.appDir() + "/" + name + " ignorato: " + c.logged),
                      std::string::npos)
                << log;
        }
    }
}

// Many upload streams set entries at once. Whoever reads the file at any
// moment finds a complete document, never older than what was read before,
// and in the end the latest state.
TEST(StateFiles, JournalUnderManyWriters) {
    ScopedHome home;
    Journal j;
    loadJournal(j);
    j.flushDelay = std::chrono::milliseconds(5);
    const std::string path = j.path;
    constexpr int writers = 8;
    constexpr int steps = 300;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::string problem;

    std::thread reader([&] {
        std::map<std::string, std::int64_t> seen;
        while (!done.load()) {
            std::string text = readText(path);
            if (text.empty()) continue;  // not written yet
            Journal d;
            if (!json::decodeDocument(text, d)) {
                problem = "partial file: " + text.substr(0, 200);
                return;
            }
            for (const auto& [k, e] : d.Entries) {
                // Every step changes the size (written at once) and raises it.
                if (e.Size < seen[k]) {
                    problem = "older snapshot on disk for " + k + ": " + std::to_string(e.Size) + " after " +
                              std::to_string(seen[k]);
                    return;
                }
                seen[k] = e.Size;
            }
            ++reads;
        }
    });
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; ++w) {
        ts.emplace_back([&, w] {
            std::string key = "u@h:2022:/film/reel" + std::to_string(w) + ".mxf";
            for (int i = 1; i <= steps; ++i) {
                j.set(key, {i, 7, i});             // replaced claim: written before set returns
                j.set(key, {i, 7, i + 1000});      // raised claim: may wait for the flush
            }
        });
    }
    for (auto& t : ts) t.join();
    // Wait for the last raises to be written by the background flush.
    std::string want;
    {
        Journal copy;
        for (int w = 0; w < writers; ++w)
            copy.Entries["u@h:2022:/film/reel" + std::to_string(w) + ".mxf"] = {steps, 7, steps + 1000};
        want = json::encode(copy);
    }
    for (int i = 0; i < 500 && readText(path) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    reader.join();
    EXPECT_EQ(problem, "");
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(readText(path), want);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

}  // namespace
}  // namespace marlivo
