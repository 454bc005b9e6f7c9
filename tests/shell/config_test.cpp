// The configuration: compiled-in defaults, one optional JSON file found by a
// fixed search, and the bounds applied afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "build_config.hpp"
#include "common/json.hpp"
#include "shell/config.hpp"
#include "shell/statefiles.hpp"
#include "support/program.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using test::Program;
using test::ProgramOptions;
using test::ScopedEnv;
using test::ScopedHome;
using test::TempDir;

// Loads the configuration with the file given through the variable.
Config loadWith(const std::string& text) {
    // Both locals live until the return value is built, so the file and the variable are still in
    // place while loadConfig searches.
    TempDir dir;
    auto path = dir.write("conf.json", text);
    ScopedEnv env("MARLIVO_UPLOADER_CONFIG", path);
    return loadConfig();
}

// With the variable naming no file, the search still covers the two places derived from the test
// binary's own folder. The test therefore relies on no marlivo-uploader.json lying there.
TEST(Config, DefaultsWithoutAnyFile) {
    ScopedHome home;
    ScopedEnv env("MARLIVO_UPLOADER_CONFIG", std::nullopt);
    Config c = loadConfig();
    EXPECT_EQ(c.Host, MARLIVO_DEFAULT_HOST);
    // The build gives the default port as text, so it is converted before the comparison.
    EXPECT_EQ(c.Port, std::stoll(MARLIVO_DEFAULT_PORT));
    EXPECT_EQ(c.StreamsPerFile, 4);
    EXPECT_EQ(c.ChunkMB, 8);
    // 8 MB counted in units of 1048576 bytes: 8 * 1048576 = 8388608.
    EXPECT_EQ(c.chunkBytes(), 8388608);
    EXPECT_EQ(c.RemoteBase, "/");
    EXPECT_EQ(c.PortalURL, MARLIVO_DEFAULT_PORTAL_URL);
    EXPECT_TRUE(c.TcpBBR);
    // A build may come without a host key. The list must then be empty, not hold one empty string.
    if (std::string(MARLIVO_DEFAULT_HOST_KEY).empty())
        EXPECT_TRUE(c.HostKeys.empty());
    else
        EXPECT_EQ(c.HostKeys, std::vector<std::string>{MARLIVO_DEFAULT_HOST_KEY});
}

// Each case is written as a change from the defaults, and all eight settings are compared every
// time, so a file that sets one value and disturbs another is caught too.
TEST(Config, ValuesAndBounds) {
    ScopedHome home;
    const Config d = defaultConfig();
    struct Case {
        const char* name;
        std::string file;
        // A null function means that the defaults are expected unchanged, as for the empty object
        // and for the refused files.
        std::function<void(Config&)> want;  // change from the defaults
        bool invalid = false;               // the file is refused: defaults, and the reason kept
    };
    // Numbers out of bounds are handled in two ways. Streams are cut to the nearest end of 1..16
    // (0 gives 1, 40 gives 16), while a chunk size below 1 goes back to the default 8. Many of the
    // refused files also carry a good host, so that taking over part of such a file would show up
    // as h.example in the result.
    const std::vector<Case> cases = {
        {"empty object", "{}", nullptr},
        {"only the port", R"({"port": 22})", [](Config& c) { c.Port = 22; }},
        {"streams 0", R"({"streams_per_file": 0})", [](Config& c) { c.StreamsPerFile = 1; }},
        {"streams 40", R"({"streams_per_file": 40})", [](Config& c) { c.StreamsPerFile = 16; }},
        {"streams -3", R"({"streams_per_file": -3})", [](Config& c) { c.StreamsPerFile = 1; }},
        {"streams 16", R"({"streams_per_file": 16})", [](Config& c) { c.StreamsPerFile = 16; }},
        {"streams 1", R"({"streams_per_file": 1})", [](Config& c) { c.StreamsPerFile = 1; }},
        {"chunk 0", R"({"chunk_mb": 0})", [](Config& c) { c.ChunkMB = 8; }},
        {"chunk -1", R"({"chunk_mb": -1})", [](Config& c) { c.ChunkMB = 8; }},
        {"chunk 1", R"({"chunk_mb": 1})", [](Config& c) { c.ChunkMB = 1; }},
        {"remote base empty", R"({"remote_base": ""})", [](Config& c) { c.RemoteBase = "/"; }},
        {"remote base kept", R"({"remote_base": "/consegne"})", [](Config& c) { c.RemoteBase = "/consegne"; }},
        {"member name in another case", R"({"Streams_Per_File": 2})", [](Config& c) { c.StreamsPerFile = 2; }},
        {"bbr off", R"({"tcp_bbr": false})", [](Config& c) { c.TcpBBR = false; }},
        {"bbr as text", R"({"tcp_bbr": "no"})", nullptr, true},
        {"host keys emptied by a list", R"({"host_key_sha256": []})", [](Config& c) { c.HostKeys.clear(); }},
        {"host keys emptied by null", R"({"host_key_sha256": null})", [](Config& c) { c.HostKeys.clear(); }},
        {"host keys given", R"({"host_key_sha256": [" SHA256:abc ", "SHA256:def"]})",
         [](Config& c) { c.HostKeys = {" SHA256:abc ", "SHA256:def"}; }},
        {"every member", R"({"host":"h.example","port":2222,"host_key_sha256":["k"],"streams_per_file":3,)"
                         R"("chunk_mb":2,"remote_base":"/r","portal_url":"https://p.example","extra":true})",
         [](Config& c) {
             // The file also holds a member "extra" that has no setting here; it must neither make
             // the file invalid nor keep the others from being read.
             c.Host = "h.example";
             c.Port = 2222;
             c.HostKeys = {"k"};
             c.StreamsPerFile = 3;
             c.ChunkMB = 2;
             c.RemoteBase = "/r";
             c.PortalURL = "https://p.example";
         }},
        // A file with a value of the wrong type is invalid as a whole.
        {"port as text", R"({"host":"h.example","port":"22"})", nullptr, true},
        {"port as text 2412", R"({"host":"h.example","port":"2412"})", nullptr, true},
        {"port with a fraction", R"({"host":"h.example","port": 22.5})", nullptr, true},
        {"streams with a fraction", R"({"streams_per_file": 2.5})", nullptr, true},
        {"not JSON", R"({"port": 22,)", nullptr, true},
        {"trailing comma", R"({"host":"h.example","port": 22,})", nullptr, true},
        {"JSON but not an object", R"([1,2])", nullptr, true},
        {"something after the object", R"({"port": 22} {})", nullptr, true},
        {"NUL and something after the object", std::string("{\"port\": 22}\0junk", 17), nullptr, true},
        // Ports outside 1..65535 make the file invalid; they would otherwise
        // be cut down to some other port (2^32 + 22 to 22).
        {"port 1", R"({"port": 1})", [](Config& c) { c.Port = 1; }},
        {"port 65535", R"({"port": 65535})", [](Config& c) { c.Port = 65535; }},
        {"port 0", R"({"host":"h.example","port": 0})", nullptr, true},
        {"port 65536", R"({"host":"h.example","port": 65536})", nullptr, true},
        {"port 2^32 + 22", R"({"host":"h.example","port": 4294967318})", nullptr, true},
        {"negative port", R"({"host":"h.example","port": -22})", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config got = loadWith(c.file);
        Config want = d;
        if (c.want) c.want(want);
        // The cases already state the value after bounding, such as 16 for 40 streams. Bounding
        // the expectation again brings the untouched defaults under the same rules as the loaded
        // configuration.
        boundConfig(want);
        EXPECT_EQ(got.Host, want.Host);
        EXPECT_EQ(got.Port, want.Port);
        EXPECT_EQ(got.HostKeys, want.HostKeys);
        EXPECT_EQ(got.StreamsPerFile, want.StreamsPerFile);
        EXPECT_EQ(got.ChunkMB, want.ChunkMB);
        EXPECT_EQ(got.RemoteBase, want.RemoteBase);
        EXPECT_EQ(got.PortalURL, want.PortalURL);
        EXPECT_EQ(got.TcpBBR, want.TcpBBR);
        EXPECT_EQ(got.invalid.has_value(), c.invalid);
        // The EXPECT above does not stop the test, so this condition keeps an empty optional from
        // being dereferenced when the two disagree.
        if (got.invalid && c.invalid) {
            // Just the file name can be compared, because loadWith makes the folder itself and
            // does not hand its path back.
            EXPECT_EQ(std::filesystem::path(got.invalid->Path).filename(), "conf.json");
            EXPECT_FALSE(got.invalid->Reason.empty());
        }
    }
}

// The first value is 2^63 - 1, whose size in bytes does not fit in 64 bits. The second gives
// 104857600000000 bytes, which fits in 64 bits but not in 32. The test leaves open what value the
// setting is cut to, if at all.
TEST(Config, HugeChunkSizeStaysUsable) {
    ScopedHome home;
    for (const char* text : {R"({"chunk_mb": 9223372036854775807})", R"({"chunk_mb": 100000000})"}) {
        Config c = loadWith(text);
        EXPECT_GE(c.ChunkMB, 1);
        EXPECT_GT(c.chunkBytes(), 0) << text;
        // Dividing back must give the same number of megabytes; a product that had wrapped round
        // could be positive and still fail here.
        EXPECT_EQ(c.chunkBytes() / 1048576, c.ChunkMB);
    }
}

// The list is built from the variable and the program's location; the search later walks it from
// the front, so the order checked here decides which file wins.
TEST(Config, CandidatesInOrder) {
    {
        ScopedEnv env("MARLIVO_UPLOADER_CONFIG", "/somewhere/conf.json");
        auto c = configCandidates();
        // This has to be an ASSERT, since the lines below index the list up to 2.
        ASSERT_EQ(c.size(), 3u);
        EXPECT_EQ(c[0], "/somewhere/conf.json");
        // The link /proc/self/exe leads to the running binary, here the test program, so the
        // expected folders do not depend on the current directory.
        auto exeDir = std::filesystem::canonical("/proc/self/exe").parent_path();
        EXPECT_EQ(c[1], (exeDir / "marlivo-uploader.json").string());
        // Going up by parent_path leaves no ".." in the path: a program in /a/bin gives
        // /a/Resources/marlivo-uploader.json.
        EXPECT_EQ(c[2], (exeDir.parent_path() / "Resources" / "marlivo-uploader.json").string());
    }
    {
        ScopedEnv env("MARLIVO_UPLOADER_CONFIG", "");
        EXPECT_EQ(configCandidates().size(), 2u);  // an empty value is no candidate
    }
}

// ---------------------------------------------------------------- the real program

// A copy of the program in T/bin, so that T/bin/marlivo-uploader.json lies
// beside it and T/Resources/marlivo-uploader.json in the folder the search
// reaches through "..".
struct Installed {
    TempDir root;
    std::string exe;
    std::string beside;
    std::string resources;
    Installed() {
        // The folders must exist before the copy, as copy_file does not create them.
        std::filesystem::create_directories(root.path() / "bin");
        std::filesystem::create_directories(root.path() / "Resources");
        exe = (root.path() / "bin" / "marlivo-uploader").string();
        std::filesystem::copy_file(test::programBinary(), exe);
        // These two are paths and nothing more. A test that wants a candidate to exist writes the
        // file itself, and one that does not write it tests the missing case.
        beside = (root.path() / "bin" / "marlivo-uploader.json").string();
        resources = (root.path() / "Resources" / "marlivo-uploader.json").string();
    }
};

std::string hostConfig(const std::string& host) {
    return R"({"host":")" + host + R"(","portal_url":"https://)" + host + R"(/portal"})";
}

// The configuration values the state view shows.
struct View {
    std::string Host, Portal;
    std::optional<ConfigError> BadConfig;
    // The JSON decoder learns from this template which member goes into which field; the names
    // must match those the state view sends.
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("host", s.Host);
        v("portal", s.Portal);
        v("config_error", s.BadConfig);
    }
};

// Starts the copy, reads the host the state view reports, and ends it.
struct Outcome {
    std::string host, portal, log;
    std::optional<ConfigError> invalid;
};
// A nullopt for envFile means that the variable names no file. The caller's folders must outlast
// this call, since the program runs from them and reads its candidates there.
Outcome runInstalled(const Installed& inst, std::optional<std::string> envFile) {
    ProgramOptions o;
    o.binary = inst.exe;
    o.configFile = envFile;
    Program p(o);
    Outcome r;
    if (!p.waitForAddress()) {
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // by hand and an empty outcome goes back.
        ADD_FAILURE() << "no address; stderr: " << p.stderrText();
        return r;
    }
    auto state = p.get("/api/state");
    View view;
    EXPECT_TRUE(json::decodeDocument(state.body, view)) << state.body;
    r.host = view.Host;
    r.portal = view.Portal;
    r.invalid = view.BadConfig;
    EXPECT_EQ(p.post("/api/quit", "{}").status, 200);
    EXPECT_EQ(p.waitExit(), 0);
    // The log is read after the program has ended, so that it is complete; tests that expect a
    // line to be absent depend on this.
    r.log = p.log();
    return r;
}

// The search resumes one character after each hit, so overlapping hits count separately: "aa"
// occurs twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(ConfigSearch, VariableWinsOverTheFileBesideTheProgram) {
    Installed inst;
    TempDir other;
    auto envFile = other.write("mine.json", hostConfig("env.example"));
    { std::ofstream(inst.beside) << hostConfig("beside.example"); }
    Outcome r = runInstalled(inst, envFile);
    EXPECT_EQ(r.host, "env.example");
    EXPECT_EQ(r.portal, "https://env.example/portal");
    // The newline is part of the text sought, so the path must end the line.
    EXPECT_NE(r.log.find("config caricata da " + envFile + "\n"), std::string::npos) << r.log;
    // One line about the configuration in the whole log shows that no second candidate was
    // reported, whether loaded or refused.
    EXPECT_EQ(count(r.log, "config "), 1) << r.log;
}

// A file that is there but invalid is the one the user meant: it ends the
// search (the file beside the program would name another server), the
// defaults stand, and the state view tells which file and why.
TEST(ConfigSearch, InvalidCandidateEndsTheSearch) {
    Installed inst;
    TempDir other;
    // The trailing comma alone spoils this file; its host and port would otherwise be usable, and
    // mine.example must not come through.
    auto envFile = other.write("broken.json", R"({"host":"mine.example","port":2412,})");
    { std::ofstream(inst.beside) << hostConfig("beside.example"); }
    { std::ofstream(inst.resources) << hostConfig("resources.example"); }
    Outcome r = runInstalled(inst, envFile);
    EXPECT_EQ(r.host, MARLIVO_DEFAULT_HOST);
    ASSERT_TRUE(r.invalid);
    EXPECT_EQ(r.invalid->Path, envFile);
    EXPECT_FALSE(r.invalid->Reason.empty());
    // The log and the state view must give the same reason, so the one from the view is looked up
    // in the log.
    EXPECT_NE(r.log.find("config " + envFile + " non valida: " + r.invalid->Reason + "\n"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("config caricata"), std::string::npos) << r.log;
    EXPECT_EQ(count(r.log, "config "), 1) << r.log;
}

// Three candidates, three fates: the first does not exist and is skipped, the second has its port
// as text and ends the search, and the third is good but out of reach.
TEST(ConfigSearch, MissingCandidateIsPassedOverAndWrongTypeStops) {
    Installed inst;
    { std::ofstream(inst.beside) << R"({"host":"beside.example","port":"22"})"; }
    { std::ofstream(inst.resources) << hostConfig("resources.example"); }
    // The variable names a file that does not exist: skipped without a word.
    Outcome r = runInstalled(inst, inst.root.str() + "/missing.json");
    EXPECT_EQ(r.host, MARLIVO_DEFAULT_HOST);
    ASSERT_TRUE(r.invalid);
    EXPECT_EQ(r.invalid->Path, inst.beside);
    EXPECT_NE(r.log.find("config " + inst.beside + " non valida: "), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("resources"), std::string::npos) << r.log;  // never read
    EXPECT_EQ(r.log.find("missing.json"), std::string::npos) << r.log;
}

// The file beside the program is used when the variable names none, and the
// one in Resources when neither is there; its path is cleaned (no "..").
TEST(ConfigSearch, ResourcesWhenNothingElseIsThere) {
    Installed inst;
    { std::ofstream(inst.resources) << hostConfig("resources.example"); }
    Outcome r = runInstalled(inst, std::nullopt);
    EXPECT_EQ(r.host, "resources.example");
    EXPECT_FALSE(r.invalid);
    EXPECT_NE(r.log.find("config caricata da " + inst.resources + "\n"), std::string::npos) << r.log;
}

// A candidate that is no regular file, or is too large, is invalid: logged,
// never waited on or read for ever. (A pipe held start-up for ever;
// /dev/zero ended the program.)
TEST(ConfigSearch, CandidatesThatAreNoRegularFiles) {
    struct Case {
        const char* name;
        // The candidate is made inside a folder that belongs to the case's own run; the device is
        // the exception and ignores it.
        std::function<std::string(const TempDir&)> make;  // returns the candidate's path
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"endless device", [](const TempDir&) { return std::string("/dev/zero"); }, "non è un file regolare"},
        {"pipe",
         [](const TempDir& d) {
             auto p = d.str() + "/conf.json";
             // Opening a pipe for reading normally blocks until a writer appears, and here none
             // ever does.
             EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
             return p;
         },
         "non è un file regolare"},
        {"folder",
         [](const TempDir& d) {
             std::filesystem::create_directory(d.path() / "conf.json");
             return d.str() + "/conf.json";
         },
         "non è un file regolare"},
        {"larger than the bound",
         [](const TempDir& d) {
             auto p = d.write("conf.json", hostConfig("huge.example"));
             // The file begins with a good configuration and is then extended to one byte over the
             // limit, so its size is what has to be refused.
             std::filesystem::resize_file(p, static_cast<std::uintmax_t>(maxStateFileBytes) + 1);
             return p;
         },
         "file troppo grande"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed inst;
        TempDir other;
        std::string candidate = c.make(other);
        { std::ofstream(inst.beside) << hostConfig("beside.example"); }
        Outcome r = runInstalled(inst, candidate);
        EXPECT_EQ(r.host, MARLIVO_DEFAULT_HOST);
        ASSERT_TRUE(r.invalid);
        EXPECT_EQ(r.invalid->Path, candidate);
        EXPECT_NE(r.invalid->Reason.find(c.reason), std::string::npos) << r.invalid->Reason;
        EXPECT_NE(r.log.find("config " + candidate + " non valida: " + c.reason), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("config caricata"), std::string::npos) << r.log;
    }
}

// Having no file at all is a normal start: the defaults stand, no error is shown, and the log does
// not mention the configuration.
TEST(ConfigSearch, NoFileAnywhere) {
    Installed inst;
    Outcome r = runInstalled(inst, std::nullopt);
    EXPECT_EQ(r.host, MARLIVO_DEFAULT_HOST);
    EXPECT_EQ(r.portal, MARLIVO_DEFAULT_PORTAL_URL);
    EXPECT_FALSE(r.invalid);
    EXPECT_EQ(r.log.find("config"), std::string::npos) << r.log;
}

}  // namespace
}  // namespace marlivo
