// "/api/pick" with stand-in choosers: the program runs the chooser it finds
// on PATH (zenity, else kdialog) and queues the paths it prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "support/program.hpp"

namespace marlivo {
namespace {

using test::Program;
using test::ProgramOptions;

// Writes its arguments, one per line, to $HOME/chooser.args, prints
// $HOME/chooser.out and exits with the status in $HOME/chooser.exit.
const char* const standIn =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$HOME/chooser.args\"\n"
    "if [ -f \"$HOME/chooser.out\" ]; then /bin/cat \"$HOME/chooser.out\"; fi\n"
    "code=0\n"
    "if [ -f \"$HOME/chooser.exit\" ]; then read code < \"$HOME/chooser.exit\"; fi\n"
    "exit $code\n";

const std::string folderTitle = "Scegli la cartella del DCP (quella che contiene ASSETMAP) / Choose the DCP folder";
const std::string filesTitle = "Scegli i file da caricare / Choose files to upload";

class Chooser {
public:
    explicit Chooser(const std::string& tool, std::optional<std::string> display = ":99")
        : p_(options(tool, display)) {}
    static ProgramOptions options(const std::string& tool, std::optional<std::string> display) {
        ProgramOptions o;
        o.keepPath = false;  // no chooser of this machine
        if (!tool.empty()) o.tools[tool] = standIn;
        // The stand-ins need no display, but the program wants to know that
        // a graphical session is there.
        o.env["DISPLAY"] = display;
        o.env["WAYLAND_DISPLAY"] = std::nullopt;
        return o;
    }
    Program& p() { return p_; }
    void script(const std::string& out, int exit = 0) {
        std::filesystem::remove(p_.home() / "chooser.args");
        { std::ofstream(p_.home() / "chooser.out", std::ios::binary | std::ios::trunc) << out; }
        { std::ofstream(p_.home() / "chooser.exit", std::ios::trunc) << exit << "\n"; }
    }
    std::string args() const { return test::readText(p_.home() / "chooser.args"); }
    bool ran() const { return std::filesystem::exists(p_.home() / "chooser.args"); }

private:
    Program p_;
};

TEST(Pick, ZenityOutputBecomesJobs) {
    test::TempDir media;
    auto dirA = media.str() + "/DCP uno";
    auto dirB = media.str() + "/due";
    media.write("DCP uno/ASSETMAP.xml", "<x/>");
    media.write("due/clip.mov", "clip");
    Chooser c("zenity");
    ASSERT_TRUE(c.p().waitForAddress()) << c.p().stderrText();

    // Byte-order mark, Windows line ends, blank lines, blanks around.
    c.script("\xEF\xBB\xBF" + dirA + "\r\n\r\n   " + dirB + "  \r\n\r\n");
    auto r = c.p().post("/api/pick", R"({"type":"folder"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"added\":2,\"errors\":null}\n");
    std::string args = c.args();
    EXPECT_NE(args.find("--file-selection\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--directory\n"), std::string::npos) << args;
    EXPECT_NE(args.find(folderTitle), std::string::npos) << args;
    auto state = c.p().get("/api/state").body;
    EXPECT_NE(state.find("\"source\":\"" + dirA + "\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"source\":\"" + dirB + "\""), std::string::npos) << state;
    EXPECT_LT(state.find(dirA), state.find(dirB));

    // Only "folder", exactly, shows the folder chooser.
    for (const char* body : {R"({"type":"Folder"})", R"({"type":"FOLDER"})", R"({"type":"files"})", R"({"type":""})",
                             R"({})", R"({"TYPE":"folder "})"}) {
        SCOPED_TRACE(body);
        c.script("");
        auto r = c.p().post("/api/pick", body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"added\":0,\"errors\":null}\n");
        std::string args = c.args();
        EXPECT_EQ(args.find("--directory"), std::string::npos) << args;
        EXPECT_NE(args.find("--multiple\n"), std::string::npos) << args;
        EXPECT_NE(args.find(filesTitle), std::string::npos) << args;
    }
    // The key matches in any letter case.
    c.script("");
    EXPECT_EQ(c.p().post("/api/pick", R"({"TYPE":"folder"})").status, 200);
    EXPECT_NE(c.args().find("--directory\n"), std::string::npos);

    // Cancelled: the chooser ends with status 1; whatever it printed is
    // not taken.
    c.script(media.str() + "/due/clip.mov\n", 1);
    r = c.p().post("/api/pick", R"({"type":"files"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"added\":0,\"errors\":null}\n");

    // Any other failure of the chooser.
    c.script("", 3);
    r = c.p().post("/api/pick", R"({"type":"files"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind("{\"error\":\"finestra di selezione non disponibile: ", 0), 0u) << r.body;
    EXPECT_NE(r.body.find(" (incolla il percorso nel campo)\"}\n"), std::string::npos) << r.body;

    // Three files, one of them already queued: 200, two added, one error.
    auto f1 = media.write("tre/a.mov", "a");
    auto f2 = media.write("tre/b.mov", "b");
    c.script(f1 + "\n" + dirB + "\n" + f2 + "\n");
    r = c.p().post("/api/pick", R"({"type":"files"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"added\":2,\"errors\":[\"due: già in coda\"]}\n");

    // Unlike "/api/add", nothing queued is still status 200.
    c.script(f1 + "\n" + media.str() + "/missing.mov\n");
    r = c.p().post("/api/pick", R"({"type":"files"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("{\"added\":0,\"errors\":[\"a.mov: già in coda\",\"missing.mov: impossibile leggere ", 0),
              0u)
        << r.body;

    // A wrong method never shows a chooser.
    c.script("");
    r = c.p().get("/api/pick");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"metodo non ammesso\"}\n");
    EXPECT_FALSE(c.ran());
}

// A chooser stays open as long as the user likes: the page's other
// requests, and a second chooser, are served meanwhile.
TEST(Pick, OpenChooserHoldsUpNothingElse) {
    test::TempDir media;
    media.write("film/clip.mov", "x");
    ProgramOptions o = Chooser::options("", ":99");
    o.tools["zenity"] =
        "#!/bin/sh\n"
        "i=0\n"
        "while [ ! -f \"$HOME/chooser.go\" ] && [ $i -lt 600 ]; do /bin/sleep 0.05; i=$((i+1)); done\n"
        "/bin/cat \"$HOME/chooser.out\"\n";
    Program p(o);
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    { std::ofstream(p.home() / "chooser.out") << media.str() << "/film\n"; }
    auto first = std::async(std::launch::async, [&] { return p.post("/api/pick", R"({"type":"folder"})"); });
    auto second = std::async(std::launch::async, [&] { return p.post("/api/pick", R"({"type":"files"})"); });
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p.get("/api/state").status, 200);
        EXPECT_EQ(p.get("/api/ping").body, "{\"ok\":true}\n");
    }
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    { std::ofstream(p.home() / "chooser.go") << "go"; }
    auto a = first.get(), b = second.get();
    // The same folder from both: one is queued, the other is a duplicate.
    std::multiset<std::string> bodies{a.body, b.body};
    EXPECT_EQ(bodies, (std::multiset<std::string>{"{\"added\":1,\"errors\":null}\n",
                                                  "{\"added\":0,\"errors\":[\"film: già in coda\"]}\n"}));
}

TEST(Pick, ShortOutputIsTakenUnchanged) {
    Chooser c("zenity");
    ASSERT_TRUE(c.p().waitForAddress()) << c.p().stderrText();
    // Two bytes that only begin a byte-order mark are a path of their own.
    c.script("\xEF\xBB");
    auto r = c.p().post("/api/pick", R"({"type":"files"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("{\"added\":0,\"errors\":[\"", 0), 0u) << r.body;
    EXPECT_NE(r.body.find("impossibile leggere"), std::string::npos) << r.body;
}

TEST(Pick, KdialogWhenThereIsNoZenity) {
    test::TempDir media;
    media.write("film/clip.mov", "clip");
    Chooser c("kdialog");
    ASSERT_TRUE(c.p().waitForAddress()) << c.p().stderrText();
    c.script(media.str() + "/film\n");
    auto r = c.p().post("/api/pick", R"({"type":"folder"})");
    EXPECT_EQ(r.body, "{\"added\":1,\"errors\":null}\n");
    EXPECT_NE(c.args().find("--getexistingdirectory\n"), std::string::npos) << c.args();
    c.script("", 1);
    r = c.p().post("/api/pick", R"({"type":"files"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"added\":0,\"errors\":null}\n");
    EXPECT_NE(c.args().find("--getopenfilename\n"), std::string::npos) << c.args();
}

// Without a graphical session no chooser can be shown, even when one is
// installed (zenity would end as if the user had cancelled).
TEST(Pick, NoGraphicalSession) {
    for (const char* tool : {"zenity", "kdialog"}) {
        SCOPED_TRACE(tool);
        Chooser c(tool, std::nullopt);
        ASSERT_TRUE(c.p().waitForAddress()) << c.p().stderrText();
        c.script("/tmp\n", 1);
        auto r = c.p().post("/api/pick", R"({"type":"folder"})");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body.rfind("{\"error\":\"finestra di selezione non disponibile: ", 0), 0u) << r.body;
        EXPECT_NE(r.body.find(" (incolla il percorso nel campo)\"}\n"), std::string::npos) << r.body;
        EXPECT_FALSE(c.ran());
    }
}

// The chooser inherits none of the program's sockets or files: only the
// standard three descriptors (its output is the pipe the program reads).
TEST(Pick, ChooserInheritsNoSocketOrFile) {
    ProgramOptions o = Chooser::options("", ":99");
    o.tools["zenity"] =
        "#!/bin/sh\n"
        "for f in /proc/$$/fd/*; do printf '%s %s\\n' \"${f##*/}\" \"$(/bin/readlink \"$f\")\"; done "
        "> \"$HOME/chooser.fds\"\n"
        "exit 1\n";  // cancelled
    Program p(o);
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    // Another connection is open meanwhile, besides the listener and the
    // request that runs the chooser.
    auto other = std::async(std::launch::async, [&] { return p.raw("GET / HTTP/1.1\r\n", std::chrono::seconds(3)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto r = p.post("/api/pick", R"({"type":"folder"})");
    EXPECT_EQ(r.status, 200) << r.body;
    other.wait();
    std::string fds = test::readText(p.home() / "chooser.fds");
    ASSERT_FALSE(fds.empty());
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("uploader.log"), std::string::npos) << fds;
}

TEST(Pick, NoChooserAtAll) {
    Chooser c("");
    ASSERT_TRUE(c.p().waitForAddress()) << c.p().stderrText();
    for (const char* body : {R"({"type":"folder"})", R"({})"}) {
        auto r = c.p().post("/api/pick", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body.rfind("{\"error\":\"finestra di selezione non disponibile: ", 0), 0u) << r.body;
        EXPECT_NE(r.body.find(" (incolla il percorso nel campo)\"}\n"), std::string::npos) << r.body;
    }
    EXPECT_NE(c.p().get("/api/state").body.find("\"jobs\":null"), std::string::npos);
    EXPECT_TRUE(c.p().running());
}

}  // namespace
}  // namespace marlivo
