// The per-user folder, "settings.json" and the resume journal ("resume.json"
// and its change log "resume.changes").
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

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

std::string resumeIn(const ScopedHome& home) { return home.appDir() + "/resume.json"; }
std::string changesIn(const ScopedHome& home) { return home.appDir() + "/resume.changes"; }

std::optional<JournalEntry> onDiskEntry(const std::string& path, const std::string& key) {
    auto m = journalOnDisk(path);
    auto it = m.find(key);
    return it == m.end() ? std::nullopt : std::optional<JournalEntry>(it->second);
}

std::int64_t nanosAgo(std::chrono::hours h) {
    return (std::chrono::system_clock::now() - h).time_since_epoch() / std::chrono::nanoseconds(1);
}

TEST(StateFiles, JournalTruncatedFileStartsEmpty) {
    ScopedHome home;
    fs::create_directories(home.appDir());
    auto path = resumeIn(home);
    { std::ofstream(path) << R"({"entries":{"u@h:22:/a":{"size":10,"mtime":5,"commi)"; }
    Journal j;
    loadJournal(j);
    EXPECT_FALSE(j.get("u@h:22:/a").second);
    j.set("u@h:22:/b", {1, 2, 3});
    j.flush();
    EXPECT_EQ(journalOnDisk(path), (std::map<std::string, JournalEntry>{{"u@h:22:/b", {1, 2, 3}}}));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(changesIn(home)), 0600u);
}

// A journal written before the change log and the touch times existed is
// read as it is, member names in any letter case; the first load rewrites
// it in today's form with the same entries.
TEST(StateFiles, JournalOfAnOlderVersionIsReadAndEntriesReplaced) {
    ScopedHome home;
    fs::create_directories(home.appDir());
    auto path = resumeIn(home);
    { std::ofstream(path) << R"({"ENTRIES":{"k2":{"Size":10,"MTIME":5,"committed":7},"k1":{"size":1}}})"; }
    Journal j;
    loadJournal(j);
    EXPECT_EQ(j.get("k2").first, (JournalEntry{10, 5, 7}));
    EXPECT_EQ(j.get("k1").first, (JournalEntry{1, 0, 0}));
    EXPECT_FALSE(j.get("K1").second);  // keys are exact
    const std::map<std::string, JournalEntry> loaded{{"k1", {1, 0, 0}}, {"k2", {10, 5, 7}}};
    EXPECT_EQ(journalOnDisk(path), loaded);
    EXPECT_NE(readText(path).find("\"touched\":"), std::string::npos) << readText(path);
    // A new entry for an existing key replaces all three values.
    j.set("k2", {11, 6, 1});
    EXPECT_EQ(j.get("k2").first, (JournalEntry{11, 6, 1}));
    EXPECT_EQ(journalOnDisk(path), (std::map<std::string, JournalEntry>{{"k1", {1, 0, 0}}, {"k2", {11, 6, 1}}}));
    // An entry that claims nothing of a file is no entry.
    j.set("k2", {11, 6, 0});
    EXPECT_FALSE(j.get("k2").second);
    EXPECT_EQ(journalOnDisk(path), (std::map<std::string, JournalEntry>{{"k1", {1, 0, 0}}}));
}

// A lowered or replaced claim is on disk when `set` returns; a raised claim
// follows a little later; the latest state always ends up on disk.
TEST(StateFiles, JournalLoweredClaimIsOnDiskAtOnce) {
    ScopedHome home;
    Journal j;
    loadJournal(j);
    j.flushDelay = std::chrono::hours(1);  // no background write during the checks
    auto onDisk = [&](const std::string& key) { return onDiskEntry(j.path, key); };
    j.set("k", {100, 1, 10});
    j.flush();
    ASSERT_EQ(onDisk("k"), (JournalEntry{100, 1, 10}));

    j.set("k", {100, 1, 60});  // a raise may wait
    EXPECT_EQ(j.get("k").first.Committed, 60);

    j.set("k", {100, 1, 40});  // lower than before: written now
    EXPECT_EQ(onDisk("k"), (JournalEntry{100, 1, 40}));

    j.set("k", {200, 1, 40});  // another size: the claim is about another file
    EXPECT_EQ(onDisk("k"), (JournalEntry{200, 1, 40}));

    j.set("k", {200, 2, 40});  // another modification time
    EXPECT_EQ(onDisk("k"), (JournalEntry{200, 2, 40}));

    j.set("k", {200, 2, 0});  // the transfer starts over: nothing is claimed
    EXPECT_EQ(onDisk("k"), std::nullopt);

    j.set("k", {200, 2, 100});
    j.set("other", {5, 5, 5});
    j.flush();
    EXPECT_EQ(onDisk("k"), (JournalEntry{200, 2, 100}));
    EXPECT_EQ(onDisk("other"), (JournalEntry{5, 5, 5}));

    // Dropping verified entries: only those still as verified go.
    j.set("k", {200, 2, 150});
    j.dropVerified({{"k", {200, 2, 100}}, {"other", {5, 5, 5}}, {"absent", {1, 1, 1}}});
    EXPECT_EQ(j.get("k").first, (JournalEntry{200, 2, 150}));
    EXPECT_FALSE(j.get("other").second);
    j.flush();
    EXPECT_EQ(journalOnDisk(j.path), (std::map<std::string, JournalEntry>{{"k", {200, 2, 150}}}));
}

TEST(StateFiles, JournalRaisedClaimReachesTheDiskByItself) {
    ScopedHome home;
    Journal j;
    loadJournal(j);
    j.flushDelay = std::chrono::milliseconds(20);
    j.set("k", {100, 1, 10});
    j.set("k", {100, 1, 90});
    const JournalEntry want{100, 1, 90};
    for (int i = 0; i < 500 && onDiskEntry(j.path, "k") != want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(onDiskEntry(j.path, "k"), want);
}

// Entries not changed for the age limit are dropped when the journal is
// loaded. An older file has no touch times: its entries count as changed
// when the file was last written.
TEST(StateFiles, JournalEntriesPastTheAgeLimitAreDroppedAtLoad) {
    const auto oldTime = nanosAgo(std::chrono::hours(24 * 31));
    const auto recent = nanosAgo(std::chrono::hours(24 * 29));
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::int64_t> fileTime;  // the snapshot's modification time
        std::map<std::string, JournalEntry> kept;
    };
    const std::vector<Case> cases = {
        {"touch times",
         fmt::format(R"({{"entries":{{"old":{{"size":9,"mtime":1,"committed":9,"touched":{}}},)"
                     R"("young":{{"size":9,"mtime":1,"committed":4,"touched":{}}}}},"generation":"g1"}})",
                     oldTime, recent),
         std::nullopt,
         {{"young", {9, 1, 4}}}},
        {"older file written long ago", R"({"entries":{"a":{"size":9,"mtime":1,"committed":9}}})", oldTime, {}},
        {"older file written lately", R"({"entries":{"a":{"size":9,"mtime":1,"committed":9}}})", recent,
         {{"a", {9, 1, 9}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome home;
        fs::create_directories(home.appDir());
        auto path = resumeIn(home);
        { std::ofstream(path) << c.file; }
        if (c.fileTime) {
            timespec times[2] = {{c.fileTime.value() / 1000000000, 0}, {c.fileTime.value() / 1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        Journal j;
        loadJournal(j);
        EXPECT_EQ(j.Entries, c.kept);
        EXPECT_EQ(journalOnDisk(path), c.kept);  // and gone from the disk too
    }
}

// Whatever is cut short or left over in the change log never claims
// anything: a line without its end, a log of an earlier snapshot, a log
// beside a file of an older version.
TEST(StateFiles, JournalChangeLogAppliesOnlyToItsOwnSnapshot) {
    const auto t = nanosAgo(std::chrono::hours(1));
    const std::string snapshot =
        fmt::format(R"({{"entries":{{"a":{{"size":9,"mtime":1,"committed":3,"touched":{}}}}},"generation":"g2"}})", t);
    auto line = [&](const std::string& key, int committed) {
        return fmt::format(R"({{"key":"{}","size":9,"mtime":1,"committed":{},"touched":{}}})", key, committed, t) +
               "\n";
    };
    struct Case {
        const char* name;
        std::string snapshot, log;
        std::map<std::string, JournalEntry> want;
    };
    const std::vector<Case> cases = {
        {"lines applied in order", snapshot,
         "{\"generation\":\"g2\"}\n" + line("a", 5) + line("b", 2) + line("a", 7) + "{\"key\":\"b\",\"removed\":true}\n",
         {{"a", {9, 1, 7}}}},
        {"last line cut", snapshot, "{\"generation\":\"g2\"}\n" + line("a", 5) + line("a", 9).substr(0, 40),
         {{"a", {9, 1, 5}}}},
        {"last line without its end", snapshot,
         "{\"generation\":\"g2\"}\n" + line("b", 5).substr(0, line("b", 5).size() - 1), {{"a", {9, 1, 3}}}},
        {"log of an earlier snapshot", snapshot, "{\"generation\":\"g1\"}\n" + line("a", 9) + line("b", 9),
         {{"a", {9, 1, 3}}}},
        {"older file beside a log", R"({"entries":{"a":{"size":9,"mtime":1,"committed":3}}})",
         "{\"generation\":\"\"}\n" + line("a", 9), {{"a", {9, 1, 3}}}},
        {"log without its header", snapshot, line("a", 9), {{"a", {9, 1, 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome home;
        fs::create_directories(home.appDir());
        { std::ofstream(resumeIn(home)) << c.snapshot; }
        { std::ofstream(changesIn(home)) << c.log; }
        EXPECT_EQ(journalOnDisk(resumeIn(home)), c.want);
        Journal j;
        loadJournal(j);
        EXPECT_EQ(j.Entries, c.want);
        // Loading folds the log into a new snapshot; the next change goes on
        // from there.
        EXPECT_EQ(journalOnDisk(resumeIn(home)), c.want);
        j.set("c", {4, 4, 4});
        j.flush();
        auto want = c.want;
        want["c"] = {4, 4, 4};
        EXPECT_EQ(journalOnDisk(resumeIn(home)), want);
    }
}

// A change costs about its own line on disk, not the whole journal: with
// many entries the snapshot is not rewritten for each change, and the log
// grows by a bounded amount per change. A log that keeps growing with the
// changes of a few entries is folded into a new snapshot.
TEST(StateFiles, JournalChangeCostsItsOwnSizeWhateverTheJournalHolds) {
    ScopedHome home;
    fs::create_directories(home.appDir());
    constexpr int many = 20000;
    {
        std::ofstream f(resumeIn(home));
        f << "{\"entries\":{";
        for (int i = 0; i < many; ++i)
            f << (i ? "," : "") << fmt::format(R"("u@127.0.0.1:22:/Seq/frame.{:07}.dpx":{{"size":4096,"mtime":7,"committed":4096}})", i);
        f << "}}";
    }
    Journal j;
    loadJournal(j);
    j.flushDelay = std::chrono::hours(1);
    ASSERT_EQ(j.Entries.size(), static_cast<std::size_t>(many));
    struct stat before {};
    ASSERT_EQ(::stat(resumeIn(home).c_str(), &before), 0);
    const auto logBefore = fs::file_size(changesIn(home));

    constexpr int changes = 400;
    for (int i = 0; i < changes; ++i) {
        std::string key = fmt::format("u@127.0.0.1:22:/Seq/frame.{:07}.dpx", i);
        switch (i % 4) {
            case 0: j.set(key, {4096, 8, 100}); break;            // another file: written at once
            case 1: j.set(key, {4096, 7, 0}); break;              // starts over: no entry, at once
            case 2: j.set(key + ".new", {4096, 7, 4096}); break;  // a new entry
            case 3: j.dropVerified({{key, {4096, 7, 4096}}}); break;
        }
        j.flush();
    }
    struct stat after {};
    ASSERT_EQ(::stat(resumeIn(home).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the snapshot was rewritten";
    EXPECT_EQ(after.st_size, before.st_size);
    const auto grown = fs::file_size(changesIn(home)) - logBefore;
    EXPECT_LE(grown, static_cast<std::uintmax_t>(changes) * 150);
    EXPECT_GT(grown, 0u);
    EXPECT_EQ(journalOnDisk(resumeIn(home)), j.Entries);

    // Raising one claim again and again: the log stays bounded.
    const std::string key = "u@127.0.0.1:22:/big.mxf";
    for (int i = 1; i <= 5000; ++i) {
        j.set(key, {1 << 30, 1, i});
        j.flush();
    }
    EXPECT_LE(fs::file_size(changesIn(home)), 2 * fs::file_size(resumeIn(home)) + 262144);
    EXPECT_EQ(journalOnDisk(resumeIn(home)), j.Entries);
}

// A write that fails leaves the previous files as they were; the change
// lives on in memory.
TEST(StateFiles, FailedWriteKeepsTheOldFile) {
    ScopedHome home;
    fs::create_directories(home.appDir());
    auto resume = resumeIn(home);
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
    j.set("k2", {5, 5, 5});
    j.flush();
    EXPECT_EQ(journalOnDisk(resume), (std::map<std::string, JournalEntry>{{"k", {9, 9, 1}}, {"k2", {5, 5, 5}}}));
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

    // The files read as one state: the snapshot is the same before and
    // after the log is read (a compaction writes a new one first).
    auto consistent = [&] {
        for (;;) {
            std::string a = readText(path);
            auto m = journalOnDisk(path);
            if (readText(path) == a) return m;
        }
    };
    std::thread reader([&] {
        std::map<std::string, std::int64_t> seen;
        while (!done.load()) {
            auto entries = consistent();
            for (const auto& [k, e] : entries) {
                // Every step changes the size (written at once) and raises it.
                if (e.Size < seen[k]) {
                    problem = "older state on disk for " + k + ": " + std::to_string(e.Size) + " after " +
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
    std::map<std::string, JournalEntry> want;
    for (int w = 0; w < writers; ++w) want["u@h:2022:/film/reel" + std::to_string(w) + ".mxf"] = {steps, 7, steps + 1000};
    for (int i = 0; i < 500 && journalOnDisk(path) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    reader.join();
    EXPECT_EQ(problem, "");
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(journalOnDisk(path), want);
    EXPECT_EQ(namesIn(home.appDir()), (std::set<std::string>{"resume.json", "resume.changes"}));
}

}  // namespace
}  // namespace marlivo
