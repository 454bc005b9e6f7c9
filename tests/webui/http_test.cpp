// The loopback server of the real program: the access check, the JSON
// envelope, the body reader, the page route, quitting and the hand-over to a
// running instance.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/program.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::Program;
using test::ProgramOptions;
using test::RequestOptions;

const char* const csp =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; connect-src 'self'";

ProgramOptions at(const std::filesystem::path& home) {
    ProgramOptions o;
    o.home = home;
    return o;
}

// The stand-in browser runs on its own after the program returned.
std::string waitBrowser(const Program& p) {
    for (int i = 0; i < 500 && p.browserLog().empty(); ++i) std::this_thread::sleep_for(10ms);
    return p.browserLog();
}

void expectForbidden(const HttpReply& r) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

void expectNotFound(const HttpReply& r) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

void expectJson(const HttpReply& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

// One running program shared by the cases that do not end it.
class Server : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        program = new Program();
        ASSERT_TRUE(program->waitForAddress()) << program->stderrText();
    }
    static void TearDownTestSuite() {
        delete program;
        program = nullptr;
    }
    static Program* program;
    Program& p() { return *program; }
};
Program* Server::program = nullptr;

TEST_F(Server, HostMustNameThisListenerExactly) {
    std::string port = std::to_string(p().port());
    std::string other = std::to_string(p().port() == 65535 ? 1 : p().port() + 1);
    struct Case {
        std::string host;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LOCALHOST:" + port, false},
        {"Localhost:" + port, false},
        {"[::1]:" + port, false},
        {"127.0.0.1:" + other, false},
        {"localhost:" + other, false},
        {"127.0.0.1", false},
        {"localhost", false},
        {"127.0.0.1:0" + port, false},
        {"127.1:" + port, false},
        {"127.0.0.2:" + port, false},
        {"evil.example:" + port, false},
        {"127.0.0.1:" + port + ".evil.example", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Host: " + c.host);
        RequestOptions o;
        o.host = c.host;
        for (const char* path : {"/api/ping", "/api/state"}) {
            auto r = p().get(path, o);
            if (c.ok)
                EXPECT_EQ(r.status, 200) << path;
            else
                expectForbidden(r);
        }
        // A refused POST never reaches its endpoint either, and its unread
        // body ends the connection.
        if (!c.ok) {
            auto r = p().post("/api/quit", "{}", o);
            expectForbidden(r);
            EXPECT_EQ(r.header("Connection"), "close");
        }
    }
    // A request that names two hosts is judged by neither, whichever comes first.
    for (const auto& hosts : {"127.0.0.1:" + port + "\r\nHost: evil.example:" + port,
                              "evil.example:" + port + "\r\nHost: 127.0.0.1:" + port}) {
        std::string reply = p().raw("GET /api/state HTTP/1.1\r\nHost: " + hosts + "\r\nX-Token: " + p().token() +
                                    "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403") << reply;
    }
    EXPECT_TRUE(p().running());
}

TEST_F(Server, TokenMustMatchExactly) {
    const std::string t = p().token();
    std::string changed = t;
    changed[20] = changed[20] == 'a' ? 'b' : 'a';
    std::string upper = t;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::optional<std::string> token;  // nullopt: no header at all
        bool ok;
    };
    const std::vector<Case> cases = {
        {"right", t, true},
        {"one character shorter", t.substr(0, t.size() - 1), false},
        {"one character longer", t + "0", false},
        {"same length, one character changed", changed, false},
        {"upper case", upper == t ? t + "x" : upper, false},
        {"empty", std::string(), false},
        {"missing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestOptions o;
        o.sendToken = c.token.has_value();
        o.token = c.token;
        for (const char* path : {"/api/ping", "/api/state"}) {
            auto r = p().get(path, o);
            if (c.ok)
                EXPECT_EQ(r.status, 200);
            else
                expectForbidden(r);
        }
        if (!c.ok) expectForbidden(p().post("/api/quit", "{}", o));
    }
    // Only the first X-Token header counts.
    RequestOptions two;
    two.token = "wrong";
    two.headers = {{"X-Token", t}};
    EXPECT_EQ(p().get("/api/ping", two).status, 403);
    EXPECT_TRUE(p().running());
}

TEST_F(Server, PageWithoutToken) {
    for (const char* path : {"/", "/?t=whatever", "/?t="}) {
        SCOPED_TRACE(path);
        RequestOptions o;
        o.sendToken = false;
        o.host = "somewhere.example";  // the page route makes no access check
        auto r = p().get(path, o);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.header("Content-Security-Policy"), csp);
        EXPECT_NE(r.body.find("<html"), std::string::npos);
    }
    // Any method is served.
    RequestOptions o;
    o.sendToken = false;
    EXPECT_EQ(p().post("/", "{}", o).status, 200);
    EXPECT_EQ(p().request("PUT", "/", "x", o).status, 200);
}

TEST_F(Server, UnknownPathsFallToThePage) {
    for (const char* path : {"/index.html", "/api/nope", "/api/ping/", "/api", "/api/", "/API/PING", "/api/state/x",
                             "//api/ping", "/favicon.ico/x", "/FAVICON.ICO"}) {
        SCOPED_TRACE(path);
        expectNotFound(p().get(path));  // with a valid token
        RequestOptions o;
        o.sendToken = false;
        expectNotFound(p().get(path, o));  // and without one: no access check
        expectNotFound(p().post(path, "{}"));
    }
}

TEST_F(Server, FaviconIsTheApplicationIconWithoutToken) {
    RequestOptions o;
    o.sendToken = false;
    auto r = p().get("/favicon.ico", o);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/x-icon");
    std::ifstream f(std::string(MARLIVO_SOURCE_DIR) + "/assets/marlivo-uploader.ico", std::ios::binary);
    std::string icon((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(icon.empty());
    EXPECT_EQ(r.body, icon);
    expectNotFound(p().post("/favicon.ico", "{}"));
}

TEST_F(Server, EnvelopeAndBodyReader) {
    expectJson(p().get("/api/ping"), 200, "{\"ok\":true}\n");
    expectJson(p().post("/api/ping", ""), 200, "{\"ok\":true}\n");
    auto state = p().get("/api/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.header("Content-Type"), "application/json");
    EXPECT_EQ(state.header("Cache-Control"), "no-store");
    EXPECT_EQ(state.body.substr(0, 20), "{\"version\":\"1.0.0\",\"");
    EXPECT_EQ(state.body.back(), '\n');

    struct Case {
        const char* name;
        std::string method, path, body;
        int status;
        std::string reply;  // exact; empty: any error
    };
    const std::vector<Case> cases = {
        {"GET on a body route", "GET", "/api/login", "", 400, "{\"error\":\"metodo non ammesso\"}\n"},
        {"PUT on a body route", "PUT", "/api/start", "{}", 400, "{\"error\":\"metodo non ammesso\"}\n"},
        {"DELETE on quit", "DELETE", "/api/quit", "{}", 400, "{\"error\":\"metodo non ammesso\"}\n"},
        {"GET on quit", "GET", "/api/quit", "", 400, "{\"error\":\"metodo non ammesso\"}\n"},
        {"empty body", "POST", "/api/start", "", 400, "{\"error\":\"EOF\"}\n"},
        {"white space only", "POST", "/api/start", " \r\n\t ", 400, "{\"error\":\"EOF\"}\n"},
        {"empty object runs the endpoint", "POST", "/api/start", "{}", 400,
         "{\"error\":\"accedi prima di caricare\"}\n"},
        {"null runs the endpoint", "POST", "/api/start", "null", 400, "{\"error\":\"accedi prima di caricare\"}\n"},
        {"only the first value is read", "POST", "/api/remove", "{\"id\":5} and anything after", 200,
         "{\"ok\":true}\n"},
        {"invalid JSON", "POST", "/api/remove", "{\"id\":", 400, ""},
        {"not an object", "POST", "/api/remove", "[1]", 400, ""},
        {"wrong type", "POST", "/api/remove", "{\"id\":\"1\"}", 400, ""},
        {"fraction for the id", "POST", "/api/remove", "{\"id\":1.5}", 400, ""},
        {"unknown members ignored", "POST", "/api/remove", "{\"id\":1,\"whatever\":[1,{}]}", 200,
         "{\"ok\":true}\n"},
        {"ping accepts a body", "POST", "/api/ping", "garbage", 200, "{\"ok\":true}\n"},
        {"deep nesting", "POST", "/api/remove", std::string(100000, '['), 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = p().request(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply);
        } else {
            EXPECT_EQ(r.body.substr(0, 10), "{\"error\":\"") << r.body;
            EXPECT_NE(r.body, "{\"error\":\"\"}\n");
        }
    }
    EXPECT_TRUE(p().running());
}

TEST_F(Server, BodyLimit) {
    const std::size_t limit = 1048576;
    auto noteOf = [](std::size_t total) {
        // {"note":"xxx…"} of exactly `total` bytes
        std::string head = "{\"note\":\"", tail = "\"}";
        return head + std::string(total - head.size() - tail.size(), 'x') + tail;
    };
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"value of exactly 1 MiB", noteOf(limit), 200, "{\"ok\":true}\n"},
        {"value one byte past 1 MiB", noteOf(limit + 1), 400, "{\"error\":\"http: request body too large\"}\n"},
        {"2 MiB text member", noteOf(2 * limit), 400, "{\"error\":\"http: request body too large\"}\n"},
        {"9 MiB text member", noteOf(9 * limit), 400, "{\"error\":\"http: request body too large\"}\n"},
        {"short value followed by 2 MiB", "{\"id\":0}" + std::string(2 * limit, ' '), 200, "{\"ok\":true}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = p().post("/api/note", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_TRUE(p().running());
    // The server is still there for the next request.
    expectJson(p().get("/api/ping"), 200, "{\"ok\":true}\n");
}

// Bodies as a client may frame them: no length at all, or in chunks.
TEST_F(Server, BodyFraming) {
    std::string host = "Host: 127.0.0.1:" + std::to_string(p().port()) + "\r\nX-Token: " + p().token() + "\r\n";
    auto started = std::chrono::steady_clock::now();
    std::string noLength = p().raw("POST /api/start HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 8s);
    EXPECT_EQ(noLength.substr(0, 12), "HTTP/1.1 400") << noLength;
    EXPECT_NE(noLength.find("{\"error\":\"EOF\"}"), std::string::npos) << noLength;
    // The answer does not wait for the read time-out of the server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

    std::string chunked = p().raw("POST /api/start HTTP/1.1\r\n" + host +
                                      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                      "1\r\n{\r\n1\r\n}\r\n0\r\n\r\n",
                                  8s);
    EXPECT_NE(chunked.find("{\"error\":\"accedi prima di caricare\"}"), std::string::npos) << chunked;
}

// ---------------------------------------------------------------- life of the program

TEST(Program, InstanceRecordAndQuit) {
    Program p;
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    auto record = p.appDir() / "instance.json";
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(test::readText(record), "{\"port\":" + std::to_string(p.port()) + ",\"token\":\"" + p.token() +
                                          "\",\"pid\":" + std::to_string(p.pid()) + "}");
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(p.stdoutText(), p.address() + "\n");
    EXPECT_EQ(p.browserLog(), "");  // -no-browser

    expectJson(p.post("/api/quit", "{}"), 200, "{\"ok\":true}\n");
    RequestOptions brief;
    brief.timeout = 2s;
    auto second = p.post("/api/quit", "{}", brief);  // may or may not get through
    if (second.connected) {
        EXPECT_EQ(second.status, 200);
    }
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_FALSE(std::filesystem::exists(record));
    std::string log = p.log();
    EXPECT_NE(log.find(" Marlivo Uploader 1.0.0 avviato ("), std::string::npos) << log;
    EXPECT_NE(log.find(" uscita richiesta dall'utente\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("uscita richiesta dall'utente", log.find("uscita richiesta dall'utente") + 1),
              std::string::npos)
        << "logged twice: " << log;
    EXPECT_EQ(p.stderrText(), "");
}

TEST(Program, SecondStartHandsOver) {
    test::TempDir media;
    auto a1 = media.write("uno/clip.mov", "1");
    auto a2 = media.write("due/clip.mov", "2");
    Program first;
    ASSERT_TRUE(first.waitForAddress()) << first.stderrText();

    for (bool withPaths : {true, false}) {
        SCOPED_TRACE(withPaths ? "with paths" : "without paths");
        std::filesystem::remove(first.home() / "browser.log");
        ProgramOptions o;
        o.home = first.home();
        if (withPaths) o.args = {media.str() + "/uno", media.str() + "/due"};
        auto logBefore = first.log().size();
        Program second(o);
        EXPECT_EQ(second.waitExit(), 0);
        EXPECT_EQ(second.stdoutText(), "");  // -no-browser does not matter here
        // The browser was sent to the first instance's page.
        EXPECT_EQ(waitBrowser(second), first.address() + "\n");
        std::string added = first.log().substr(logBefore);
        EXPECT_NE(added.find(" Marlivo Uploader 1.0.0 avviato ("), std::string::npos) << added;
        bool handOverLine =
            added.find(" istanza già attiva: i file trascinati vanno aggiunti dalla finestra aperta\n") !=
            std::string::npos;
        EXPECT_EQ(handOverLine, withPaths) << added;
        EXPECT_EQ(added.find("config"), std::string::npos) << added;  // no configuration loaded
    }
    // Nothing was queued; the first instance still serves, and its record.
    auto state = first.get("/api/state");
    EXPECT_NE(state.body.find("\"jobs\":null"), std::string::npos) << state.body;
    EXPECT_NE(test::readText(first.appDir() / "instance.json").find(first.token()), std::string::npos);
}

TEST(Program, StaleOrForeignRecordIsReplaced) {
    test::TempDir home;
    auto dir = home.path() / ".config" / "MarlivoUploader";
    std::filesystem::create_directories(dir);
    Program first(at(home.path()));
    ASSERT_TRUE(first.waitForAddress()) << first.stderrText();
    struct Case {
        const char* name;
        std::string record;
    };
    const std::vector<Case> cases = {
        // A record whose token was changed by hand: the running instance
        // answers 403, so the new start serves by itself.
        {"changed token", "{\"port\":" + std::to_string(first.port()) + ",\"token\":\"" +
                              std::string(48, '0') + "\",\"pid\":1}"},
        // Nothing listens on the recorded port any more.
        {"stale port", "{\"port\":1,\"token\":\"" + first.token() + "\",\"pid\":1}"},
        {"garbage", "not json"},
        {"port zero", "{\"PORT\":0}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(dir / "instance.json", std::ios::trunc) << c.record; }
        Program next(at(home.path()));
        ASSERT_TRUE(next.waitForAddress(10s)) << next.stderrText();
        EXPECT_NE(next.port(), first.port());
        EXPECT_EQ(test::readText(dir / "instance.json"),
                  "{\"port\":" + std::to_string(next.port()) + ",\"token\":\"" + next.token() +
                      "\",\"pid\":" + std::to_string(next.pid()) + "}");
        EXPECT_EQ(next.post("/api/quit", "{}").status, 200);
        EXPECT_EQ(next.waitExit(), 0);
    }
    // A record written with other letter cases and extra members is read.
    { std::ofstream(dir / "instance.json", std::ios::trunc) << "{\"Port\":" << first.port() << ",\"TOKEN\":\""
                                                            << first.token() << "\",\"extra\":[1]}"; }
    Program again(at(home.path()));
    EXPECT_EQ(again.waitExit(), 0);
    EXPECT_EQ(waitBrowser(again), first.address() + "\n");
}

}  // namespace
}  // namespace marlivo
