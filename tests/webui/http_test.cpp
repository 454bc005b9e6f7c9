// The loopback server of the real program: the access check, the JSON
// envelope, the body reader, the page route, quitting and the hand-over to a
// running instance.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "support/program.hpp"
#include "support/sanitizers.hpp"
#include "support/tempdir.hpp"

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

// Headers that frame a body more than one way, or not at all in a form the
// server reads the same way as every other reader, are refused with 400 at
// once: not served by one reading of them (two lengths: the first was used),
// and not left to the read time-out (a negative length was answered "too
// large" after 10 s; a header ending in a bare LF got no answer at all).
TEST_F(Server, AmbiguousFramingIsRefusedAtOnce) {
    // Served, the ping would answer 200 whatever the body.
    const std::string start = "POST /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p().port()) +
                              "\r\nX-Token: " + p().token() + "\r\n";
    struct Case {
        const char* name;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"two lengths", start + "Content-Length: 2\r\nContent-Length: 20\r\n\r\n{}"},
        {"two equal lengths", start + "Content-Length: 2\r\ncontent-length: 2\r\n\r\n{}"},
        {"a list of lengths", start + "Content-Length: 2, 2\r\n\r\n{}"},
        {"length and chunks", start + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
        {"chunks and length", start + "transfer-encoding: chunked\r\nCONTENT-LENGTH: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
        {"negative length", start + "Content-Length: -1\r\n\r\n{}"},
        {"length with a sign", start + "Content-Length: +2\r\n\r\n{}"},
        {"empty length", start + "Content-Length:\r\n\r\n{}"},
        {"length beyond 64 bits", start + "Content-Length: 18446744073709551618\r\n\r\n{}"},
        {"an encoding other than chunks", start + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
        {"two encodings", start + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"head ending in bare LFs", start + "Content-Length: 2\n\n{}"},
        {"head ending in CRLF and a bare LF", start + "Content-Length: 2\r\n\n{}"},
        {"bare LF inside the head", "POST /api/ping HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(p().port()) +
                                        "\r\nX-Token: " + p().token() + "\r\nContent-Length: 2\r\n\r\n{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        std::string reply = p().raw(c.request, 9s);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;
        EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)), "400 Bad Request\n") << reply;
    }
    // One plain length still works, and so do chunks alone.
    std::string plain = p().raw(start + "Content-Length: 2\r\nConnection: close\r\n\r\n{}", 8s);
    EXPECT_EQ(plain.substr(0, 12), "HTTP/1.1 200") << plain;
    std::string chunks =
        p().raw(start + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 8s);
    EXPECT_EQ(chunks.substr(0, 12), "HTTP/1.1 200") << chunks;
}

// ---------------------------------------------------------------- slow and greedy clients

// A raw connection to the program's port, for clients that misbehave.
class RawClient {
public:
    explicit RawClient(int port) : since(std::chrono::steady_clock::now()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends what it can; false once the server has closed or reset.
    bool send(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Whether the server has closed the connection (end of stream or reset),
    // waiting at most `wait`; what arrived before goes to `received`.
    bool closedWithin(std::chrono::milliseconds wait) {
        auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            received.append(buf, static_cast<std::size_t>(n));
        }
    }

    bool connected = false;
    std::chrono::steady_clock::time_point since;
    std::string received;

private:
    int fd_ = -1;
};

// The number of threads of a process.
int threadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// A hundred clients that never finish their request header hold no thread
// each and do not keep the page from working; each is cut 10 s after it
// connected, however its bytes trickle in (one a second here).
TEST(Program, SlowHeadersAreCutAndThePageKeepsWorking) {
    Program p;
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    const std::string start = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) + "\r\n";
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(std::make_unique<RawClient>(p.port()));
        ASSERT_TRUE(slow.back()->connected);
        ASSERT_TRUE(slow.back()->send(start));
    }
    RawClient trickle(p.port());
    ASSERT_TRUE(trickle.send(start));
    std::atomic<bool> stop{false};
    std::atomic<bool> cut{false};
    std::chrono::steady_clock::duration trickleLasted{};
    std::thread trickler([&] {
        const std::string more = "X-Slow: one byte a second\r\n";
        for (std::size_t i = 0; !stop; ++i) {
            if (!trickle.send(std::string(1, more[i % more.size()])) || trickle.closedWithin(1000ms)) {
                trickleLasted = std::chrono::steady_clock::now() - trickle.since;
                cut = true;
                return;
            }
        }
    });

    // A body trickled one byte a second is cut as well, about 10 s after its
    // header arrived.
    RawClient bodyTrickle(p.port());
    ASSERT_TRUE(bodyTrickle.send("POST /api/note HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) +
                                 "\r\nX-Token: " + p.token() + "\r\nContent-Length: 100000\r\n\r\n{"));
    std::atomic<bool> bodyCut{false};
    std::chrono::steady_clock::duration bodyLasted{};
    std::thread bodyTrickler([&] {
        while (!stop) {
            if (!bodyTrickle.send(" ") || bodyTrickle.closedWithin(1000ms)) {
                bodyLasted = std::chrono::steady_clock::now() - bodyTrickle.since;
                bodyCut = true;
                return;
            }
        }
    });

    // The page is served at once all the while.
    auto asked = std::chrono::steady_clock::now();
    auto state = p.get("/api/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    expectJson(p.get("/api/ping"), 200, "{\"ok\":true}\n");
    int threads = threadsOf(p.pid());
    EXPECT_GT(threads, 0);
    EXPECT_LT(threads, 80) << "the waiting connections hold threads";

    // Every slow client is cut about 10 s after it connected.
    for (auto& c : slow) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->since + 14s - std::chrono::steady_clock::now());
        EXPECT_TRUE(c->closedWithin(std::max(left, 0ms)));
        EXPECT_EQ(c->received, "");
    }
    for (int i = 0; i < 200 && !(cut && bodyCut); ++i) std::this_thread::sleep_for(100ms);
    stop = true;
    trickler.join();
    bodyTrickler.join();
    EXPECT_TRUE(cut.load()) << "the trickling client was never cut";
    EXPECT_GE(trickleLasted, 9s);
    EXPECT_LT(trickleLasted, 14s);
    EXPECT_TRUE(bodyCut.load()) << "the trickled body was never cut";
    EXPECT_LT(bodyLasted, 14s);
    EXPECT_EQ(p.get("/api/state").status, 200);
}

// A request header is bounded in bytes (64 KiB) and lines (100): a longer
// one is refused with 431 (or the connection is cut) without being read on;
// a large header within the bounds is served.
TEST(Program, HeaderSizeAndLinesAreBounded) {
    Program p;
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    const std::string start = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) +
                              "\r\nX-Token: " + p.token() + "\r\n";
    auto lines = [](int n, std::size_t width) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "X-Pad-" + std::to_string(i) + ": " + std::string(width, 'p') + "\r\n";
        return out;
    };
    struct Case {
        const char* name;
        std::string header;
        bool served;
    };
    const std::vector<Case> cases = {
        {"100 lines, 50 KiB", start + lines(96, 520) + "Connection: close\r\n\r\n", true},
        {"101 short lines", start + lines(97, 4) + "Connection: close\r\n\r\n", false},
        {"more than 64 KiB", start + lines(70, 1000) + "Connection: close\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(p.port());
        client.send(c.header);
        EXPECT_TRUE(client.closedWithin(10s));
        if (c.served) {
            EXPECT_EQ(client.received.substr(0, 12), "HTTP/1.1 200") << client.received.substr(0, 200);
        } else if (!client.received.empty()) {
            EXPECT_EQ(client.received.substr(0, 12), "HTTP/1.1 431") << client.received.substr(0, 200);
        }
    }
    // Header lines without end (40 MB were read whole): the server stops
    // taking them long before.
    RawClient flood(p.port());
    flood.send(start);
    std::size_t sent = 0;
    const std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
    std::string block;
    for (int i = 0; i < 64; ++i) block += line;
    while (sent < 40u * 1024 * 1024 && flood.send(block)) sent += block.size();
    EXPECT_LT(sent, 8u * 1024 * 1024) << "the server read on";
    EXPECT_EQ(p.get("/api/state").status, 200);
}

// A loopback listener that counts who connects; nothing is ever accepted,
// so a connection shows as one waiting in its backlog.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool connectedWithin(std::chrono::milliseconds wait) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }
    int port = 0;

private:
    int fd_ = -1;
};

// An invalid configuration file is shown in the state view and sign-in is
// refused without a connection anywhere: not to the server the file meant,
// not to the one a later candidate names (the file beside the program here,
// which points at the listener), not to the built-in one. Before, the file
// was passed over and the password went to the next server found.
TEST(Program, InvalidConfigurationRefusesSignInWithoutConnecting) {
    Listener server;
    const std::string here = "\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port);
    const std::vector<std::pair<const char*, std::string>> files = {
        {"trailing comma", "{" + here + ",}"},
        {"port 0", R"({"host":"127.0.0.1","port":0})"},
        {"port 65536", R"({"host":"127.0.0.1","port":65536})"},
        {"port as text", R"({"host":"127.0.0.1","port":"2412"})"},
        {"port with a fraction", R"({"host":"127.0.0.1","port":22.5})"},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        test::TempDir root;
        std::filesystem::create_directories(root.path() / "bin");
        std::string exe = (root.path() / "bin" / "marlivo-uploader").string();
        std::filesystem::copy_file(test::programBinary(), exe);
        { std::ofstream(root.path() / "bin" / "marlivo-uploader.json") << "{" + here + "}"; }
        std::string bad = root.write("mine.json", text);

        ProgramOptions o;
        o.binary = exe;
        o.configFile = bad;
        Program p(o);
        ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
        auto state = p.get("/api/state");
        EXPECT_NE(state.body.find("\"config_error\":{\"path\":\"" + bad + "\",\"error\":\""), std::string::npos)
            << state.body;
        RequestOptions quick;
        quick.timeout = 5s;
        auto login = p.post("/api/login", R"({"username":"regia","password":"segreta"})", quick);
        EXPECT_EQ(login.status, 400);
        EXPECT_NE(login.body.find("il file di configurazione " + bad + " non è valido ("), std::string::npos)
            << login.body;
        EXPECT_FALSE(server.connectedWithin(200ms));
        EXPECT_NE(p.get("/api/state").body.find("\"logged_in\":false"), std::string::npos);
        EXPECT_EQ(p.log().find("segreta"), std::string::npos);
    }
}

// Every descriptor the program holds is closed on exec, so that no chooser or
// browser it starts inherits a socket or a file.
TEST(Program, DescriptorsAreNotInherited) {
    Program p;
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    RawClient waiting(p.port());  // an accepted connection, its header still due
    ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\n"));
    EXPECT_EQ(p.get("/api/state").status, 200);
    std::this_thread::sleep_for(200ms);
    const auto fdinfo = std::filesystem::path("/proc") / std::to_string(p.pid()) / "fdinfo";
    int sockets = 0;
    for (const auto& e : std::filesystem::directory_iterator(fdinfo)) {
        int fd = std::stoi(e.path().filename().string());
        if (fd <= 2) continue;
        // Inherited from whoever runs the tests, not opened by the program.
        if (int flags = ::fcntl(fd, F_GETFD); flags >= 0 && !(flags & FD_CLOEXEC)) continue;
        std::string target;
        std::error_code ec;
        target = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(p.pid()) / "fd" /
                                                   e.path().filename(),
                                               ec)
                     .string();
        if (ec) continue;  // closed meanwhile
        if (target.rfind("socket:", 0) == 0) ++sockets;
        std::ifstream in(e.path());
        std::string key, flags;
        while (in >> key && key != "flags:") {
        }
        in >> flags;
        unsigned long value = std::stoul(flags, nullptr, 8);
        EXPECT_TRUE(value & 02000000) << "descriptor " << fd << " (" << target << ") is inherited by children";
    }
    EXPECT_GE(sockets, 2);  // the listener and the waiting connection at least
}

// At rest (no job, nobody on the page) the program's threads sleep until
// something happens: none is woken by a timer every second. Counted are the
// context switches of all its threads over a few seconds; before, the speed
// measurement and the page server's gate woke once a second each.
TEST(Program, AtRestNoThreadWakesEverySecond) {
    // A sanitizer's runtime runs a thread of its own that wakes on a timer
    // (ThreadSanitizer's some ten times a second): the count would be its.
    if (test::underSanitizer) GTEST_SKIP() << "the sanitizer's runtime wakes threads of its own";
    Program p;
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    EXPECT_EQ(p.get("/api/state").status, 200);
    std::this_thread::sleep_for(500ms);  // the request's own wake-ups are over
    const auto tasks = std::filesystem::path("/proc") / std::to_string(p.pid()) / "task";
    auto switches = [&] {
        std::map<std::string, long> each;
        for (const auto& t : std::filesystem::directory_iterator(tasks)) {
            std::ifstream in(t.path() / "status");
            std::string line;
            long n = 0;
            while (std::getline(in, line)) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    n += std::stol(line.substr(line.find(':') + 1));
            }
            each[t.path().filename().string()] = n;
        }
        return each;
    };
    const auto before = switches();
    std::this_thread::sleep_for(4s);
    long woken = 0;
    for (const auto& [tid, n] : switches()) {
        if (auto b = before.find(tid); b != before.end()) woken += n - b->second;
    }
    EXPECT_LE(woken, 2) << "wake-ups in 4 s at rest";  // the 10-second watch of the page may fall in
}

// The listener's failure keeps the system's reason.
TEST(Program, ListenerFailureKeepsTheSystemsReason) {
    if (test::underSanitizer) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
    test::TempDir bin;
    // Room for the standard three and the log only: the listener's socket is
    // one descriptor too many. (Low descriptors inherited from whoever runs
    // the tests are closed first, so that the room is the same everywhere.)
    auto script = bin.write("limited", "#!/bin/sh\nexec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-\nulimit -n 4\nexec " +
                                           test::programBinary() + " \"$@\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ProgramOptions o;
    o.binary = script;
    Program p(o);
    EXPECT_EQ(p.waitExit(), 1);
    EXPECT_EQ(p.stderrText(), std::string("listen tcp 127.0.0.1:0: ") + std::strerror(EMFILE) + "\n");
    EXPECT_NE(p.log().find("impossibile avviare l'interfaccia: listen tcp 127.0.0.1:0: " +
                           std::string(std::strerror(EMFILE))),
              std::string::npos)
        << p.log();
    EXPECT_FALSE(std::filesystem::exists(p.appDir() / "instance.json"));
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
    media.write("uno/clip.mov", "1");
    media.write("due/clip.mov", "2");
    Program first;
    ASSERT_TRUE(first.waitForAddress()) << first.stderrText();

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* handOverLine;  // nullptr: none
        std::vector<std::string> errorLines;
    };
    const std::string uno = media.str() + "/uno";
    const std::string due = media.str() + "/due";
    const std::vector<Case> cases = {
        {"without paths", {}, nullptr, {}},
        // Dropped on the icon: an absolute path, a relative one (resolved in
        // the second start's own folder, not the instance's) and one that
        // does not exist.
        {"with paths", {"\"" + uno + "\"", "due", "manca"}, "istanza già attiva: 2 percorsi aggiunti alla finestra aperta",
         {"aggiunta manca: impossibile leggere " + media.str() + "/manca: "}},
        // The same again: nothing is queued twice, and the reasons are logged.
        {"again", {uno, due}, "istanza già attiva: 0 percorsi aggiunti alla finestra aperta",
         {"aggiunta uno: già in coda; due: già in coda\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(first.home() / "browser.log");
        ProgramOptions o;
        o.home = first.home();
        o.cwd = media.path();
        o.args = c.args;
        auto logBefore = first.log().size();
        Program second(o);
        EXPECT_EQ(second.waitExit(), 0);
        EXPECT_EQ(second.stdoutText(), "");  // -no-browser does not matter here
        // The browser was sent to the first instance's page, after the paths.
        EXPECT_EQ(waitBrowser(second), first.address() + "\n");
        std::string added = first.log().substr(logBefore);
        EXPECT_NE(added.find(" Marlivo Uploader 1.0.0 avviato ("), std::string::npos) << added;
        if (c.handOverLine)
            EXPECT_NE(added.find(std::string(" ") + c.handOverLine + "\n"), std::string::npos) << added;
        else
            EXPECT_EQ(added.find("istanza già attiva"), std::string::npos) << added;
        for (const auto& line : c.errorLines) EXPECT_NE(added.find(" " + line), std::string::npos) << added;
        EXPECT_EQ(added.find("config"), std::string::npos) << added;  // no configuration loaded
    }
    // The first instance queued the two folders once each, in their order,
    // and lists nothing for the path where nothing exists (its error is
    // logged); it still serves, under its record.
    auto state = first.get("/api/state");
    auto at = [&](const std::string& source) { return state.body.find("\"source\":\"" + source + "\""); };
    ASSERT_NE(at(uno), std::string::npos) << state.body;
    ASSERT_NE(at(due), std::string::npos) << state.body;
    EXPECT_LT(at(uno), at(due));
    EXPECT_EQ(at(media.str() + "/manca"), std::string::npos) << state.body;
    EXPECT_EQ(at(uno), state.body.rfind("\"source\":\"" + uno + "\""));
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
