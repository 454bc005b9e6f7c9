// The command line: the switch -no-browser, then the paths to queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/cmdline.hpp"
#include "support/program.hpp"

namespace marlivo {
namespace {

using test::Program;
using test::ProgramOptions;

TEST(CommandLine, Parsing) {
    struct Case {
        std::vector<std::string> args;
        int exit;  // -1: parsed
        bool noBrowser;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {{}, -1, false, {}},
        {{"-no-browser"}, -1, true, {}},
        {{"--no-browser"}, -1, true, {}},
        {{"-no-browser=true"}, -1, true, {}},
        {{"--no-browser=false"}, -1, false, {}},
        {{"-no-browser=1"}, -1, true, {}},
        {{"-no-browser=F"}, -1, false, {}},
        {{"-no-browser", "-no-browser=false"}, -1, false, {}},  // the last one counts
        {{"a", "b"}, -1, false, {"a", "b"}},
        {{"-no-browser", "/x/film", "C:\\y"}, -1, true, {"/x/film", "C:\\y"}},
        // Switches end at the first argument that is not one.
        {{"film", "-no-browser"}, -1, false, {"film", "-no-browser"}},
        {{"-no-browser", "false"}, -1, true, {"false"}},
        {{"--", "-no-browser"}, -1, false, {"-no-browser"}},
        {{"-", "x"}, -1, false, {"-", "x"}},
        {{"", "-no-browser"}, -1, false, {"", "-no-browser"}},
        // Errors: an undefined switch or a bad value ends with 2; help with 0.
        {{"-x"}, 2, false, {}},
        {{"--nobrowser"}, 2, false, {}},
        {{"-No-Browser"}, 2, false, {}},
        {{"-no-browser=yes"}, 2, false, {}},
        {{"-no-browser="}, 2, false, {}},
        {{"---no-browser"}, 2, false, {}},
        {{"-=x"}, 2, false, {}},
        {{"-no-browser", "-y", "film"}, 2, false, {}},
        // An argument holding a NUL byte comes from no real command line.
        {{std::string("film\0x", 6)}, 2, false, {}},
        {{"-no-browser", "a", std::string("\0", 1)}, 2, false, {}},
        {{std::string("-no-browser\0", 12)}, 2, false, {}},
        {{"-h"}, 0, false, {}},
        {{"-help"}, 0, false, {}},
        {{"--help"}, 0, false, {}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        auto r = parseCommandLine(c.args);
        if (c.exit < 0) {
            ASSERT_TRUE(r.line);
            EXPECT_EQ(r.line->noBrowser, c.noBrowser);
            EXPECT_EQ(r.line->paths, c.paths);
        } else {
            ASSERT_FALSE(r.line);
            EXPECT_EQ(r.exitCode, c.exit);
            // The message always carries the usage with the switch's help.
            EXPECT_NE(r.message.find("-no-browser"), std::string::npos);
            EXPECT_NE(r.message.find("non aprire il browser (stampa l'indirizzo)"), std::string::npos);
        }
    }
    auto r = parseCommandLine({"a", std::string("film\0x", 6)});
    EXPECT_EQ(r.message.rfind("argomento non valido (contiene un carattere NUL): film\\0x\n", 0), 0u) << r.message;
}

// The real program: the parser's message and usage go to standard error
// before anything else happens (no log, no per-user folder).
TEST(CommandLine, ProgramExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* inMessage;
    };
    const std::vector<Case> cases = {
        {{"-x"}, 2, "-x"},
        {{"-no-browser=maybe"}, 2, "maybe"},
        {{"-h"}, 0, "Usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ProgramOptions o;
        o.noBrowser = false;
        o.args = c.args;
        Program p(o);
        EXPECT_EQ(p.waitExit(), c.exit);
        EXPECT_EQ(p.stdoutText(), "");
        std::string err = p.stderrText();
        EXPECT_NE(err.find(c.inMessage), std::string::npos) << err;
        EXPECT_NE(err.find("-no-browser"), std::string::npos) << err;
        EXPECT_NE(err.find("non aprire il browser (stampa l'indirizzo)"), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(p.appDir())) << "something happened before the parse ended";
        EXPECT_EQ(p.browserLog(), "");
    }
}

TEST(CommandLine, SwitchSpellingsOnTheRealProgram) {
    // With the switch the address goes to standard output and no browser
    // is started; without it the browser is started at that address.
    for (const char* sw : {"-no-browser", "--no-browser", "-no-browser=true", "--no-browser=TRUE"}) {
        SCOPED_TRACE(sw);
        ProgramOptions o;
        o.noBrowser = false;
        o.args = {sw};
        Program p(o);
        ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
        EXPECT_EQ(p.post("/api/quit", "{}").status, 200);
        EXPECT_EQ(p.waitExit(), 0);
        EXPECT_EQ(p.browserLog(), "");
    }
    ProgramOptions o;
    o.noBrowser = false;
    o.args = {"--no-browser=false"};
    Program p(o);
    std::string line;
    for (int i = 0; i < 1000 && (line = p.browserLog()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(p.stdoutText(), "");
    // The browser was sent to this instance's page.
    auto instance = test::readText(p.appDir() / "instance.json");
    EXPECT_NE(instance.find("\"token\":\""), std::string::npos);
    std::string token = instance.substr(instance.find("\"token\":\"") + 9, 48);
    EXPECT_NE(line.find("http://127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find("/?t=" + token), std::string::npos) << line;
}

}  // namespace
}  // namespace marlivo
