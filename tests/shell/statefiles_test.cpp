// The per-user folder, "settings.json" and the resume journal "resume.json".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.hpp"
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
    // The temporary file cannot be created: a folder has its name. (Taking
    // the write bit away would not stop a test that runs as root.)
    fs::create_directory(resume + ".tmp");
    fs::create_directory(settings + ".tmp");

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

    // Once writing works again, the next change writes everything.
    fs::remove(resume + ".tmp");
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
    EXPECT_FALSE(fs::exists(p + ".tmp"));
    // A temporary file left behind by an earlier failure is simply replaced.
    { std::ofstream(p + ".tmp") << "partial garbage that is much longer than the data"; }
    writeFileAtomic(p, "three");
    EXPECT_EQ(readText(p), "three");
    // A missing folder: nothing happens, nothing fails.
    writeFileAtomic((dir.path() / "no" / "f.json").string(), "x");
    EXPECT_FALSE(fs::exists(dir.path() / "no"));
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
