// Dialling, the pool, and the two tasks of every connection (watcher and
// keep-alive), against the local delivery server.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "connection/sftp.hpp"
#include "connection/ssh.hpp"
#include "helpers.hpp"

namespace marlivo::test {
namespace {

using namespace std::chrono_literals;
using connection::OpenMode;

// "OK conns=3 logins=2 written=0" -> the number after name=.
int stat(DeliveryServer& srv, const std::string& name) {
    std::smatch m;
    std::string line = srv.command("stats");
    if (!std::regex_search(line, m, std::regex(name + "=(\\d+)"))) return -1;
    return std::stoi(m[1]);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A loopback port that refuses connections, and one that accepts them into
// its backlog but never says anything.
class Listener {
public:
    explicit Listener(bool keepListening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (keepListening)
            ::listen(fd_, 8);
        else
            ::close(fd_), fd_ = -1;
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

connection::DialSettings settingsForPort(int port) {
    connection::DialSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.addr = "127.0.0.1:" + std::to_string(port);
    s.hostKeyCheck = [](const std::string&) -> Status { return {}; };
    return s;
}

std::string fingerprintByKeygen(const std::filesystem::path& keyFile) {
    std::string cmd = "ssh-keygen -lf '" + keyFile.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    char line[512] = {};
    std::string out = std::fgets(line, sizeof line, p) ? line : "";
    ::pclose(p);
    std::smatch m;
    return std::regex_search(out, m, std::regex("(SHA256:[A-Za-z0-9+/]{43})")) ? m[1].str() : std::string();
}

// ------------------------------------------------------------------ dial

TEST(Dial, SignsInByPasswordOrKeyboardInteractive) {
    struct Case {
        std::string auth;
        std::string password;
        bool signsIn;
    } cases[] = {
        {"password", demoPassword, true},      {"kbdint", demoPassword, true},
        {"password,kbdint", demoPassword, true}, {"password", "wrong", false},
        {"kbdint", "wrong", false},            {"password,kbdint", "wrong", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.auth + " / " + c.password);
        DeliveryServerOptions o;
        o.auth = c.auth;
        o.users = {{demoUser, demoPassword}};
        DeliveryServer srv(o);
        auto conn = connection::dial(settingsFor(srv), demoUser, c.password);
        if (c.signsIn) {
            ASSERT_TRUE(conn) << conn.error().message();
            EXPECT_TRUE((*conn)->sftp()->statSize("/"));
            EXPECT_EQ(stat(srv, "logins"), 1);
        } else {
            ASSERT_FALSE(conn);
            EXPECT_TRUE(conn.error().is(errAuthFailed)) << conn.error().message();
            EXPECT_EQ(humanError(conn.error()), "Utente o password non validi, oppure account scaduto");
        }
    }
}

TEST(Dial, EachFailureHasItsOwnError) {
    DeliveryServer srv;
    Listener refusing(false), silent(true);
    const std::string rejection = "la chiave del server (X) non corrisponde a quella attesa: connessione bloccata per sicurezza";
    struct Case {
        const char* name;
        connection::DialSettings settings;
        const char* fault;  // armed on the server first, if any
        std::string message;
        bool hostKey;
    };
    // Short set-up deadlines; the one that a server must partly meet leaves
    // room for a slow machine.
    auto within = [](connection::DialSettings s, std::chrono::milliseconds d) {
        s.handshakeTimeout = d;
        return s;
    };
    auto rejecting = settingsFor(srv);
    rejecting.hostKeyCheck = [&](const std::string&) -> Status { return fail(hostKeyError(rejection)); };
    Case cases[] = {
        {"nothing listens", settingsForPort(refusing.port()), nullptr,
         "server non raggiungibile (127.0.0.1:" + std::to_string(refusing.port()) + "): connessione rifiutata", false},
        {"no SSH server answers", within(settingsForPort(silent.port()), 1000ms), nullptr,
         "connessione SSH fallita: nessuna risposta entro 1s", false},
        {"host key rejected", rejecting, nullptr, rejection, true},
        {"SFTP never answers", within(settingsFor(srv), 3000ms), "fault freeze-after-bytes 0",
         "SFTP non disponibile: nessuna risposta entro 3s", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) srv.command(c.fault);
        auto conn = connection::dial(c.settings, demoUser, demoPassword);
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().message(), c.message);
        EXPECT_EQ(isHostKeyError(conn.error()), c.hostKey);
        EXPECT_FALSE(conn.error().is(errAuthFailed));
    }
    // The host key is judged before any credential is sent.
    EXPECT_EQ(stat(srv, "logins"), 1) << "only the connection that froze after signing in";
}

TEST(Dial, FingerprintIsTheOneSshKeygenPrints) {
    for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
        SCOPED_TRACE(type);
        TempDir dir;
        DeliveryServerOptions o;
        o.hostKeyType = type;
        o.hostKeyFile = dir.path() / "host_key";
        DeliveryServer srv(o);
        std::string seen;
        auto s = settingsFor(srv);
        s.hostKeyCheck = [&](const std::string& fp) -> Status {
            seen = fp;
            return {};
        };
        auto conn = connection::dial(s, demoUser, demoPassword);
        ASSERT_TRUE(conn) << conn.error().message();
        EXPECT_EQ(seen, fingerprintByKeygen(o.hostKeyFile));
        EXPECT_EQ(seen, srv.fingerprint());
    }
}

// On a processor with AES instructions AES-GCM is what gets negotiated
// (libssh alone would take chacha20-poly1305, which costs a cipher and MAC
// set-up per packet); elsewhere libssh's own first choice stands.
TEST(Dial, TheCipherSuitsTheProcessor) {
    DeliveryServer srv;
    auto ssh = connection::SshSession::connect(settingsFor(srv), demoUser, demoPassword);
    ASSERT_TRUE(ssh) << ssh.error().message();
    EXPECT_EQ((*ssh)->cipher(), connection::SshSession::cpuHasAes() ? "aes128-gcm@openssh.com"
                                                                    : "chacha20-poly1305@openssh.com");
    (*ssh)->close();
}

// ------------------------------------------------------------------ pool

struct PoolTest : ::testing::Test {
    DeliveryServer srv;
    std::string password = demoPassword;
    connection::DialSettings settings = settingsFor(srv);
    std::unique_ptr<connection::Pool> pool;

    void makePool() {
        pool = std::make_unique<connection::Pool>(settings, [this] { return std::make_pair(demoUser, password); });
    }
    std::vector<std::shared_ptr<connection::SftpClient>> mustGet(int n) {
        auto r = pool->conns(n);
        if (!r) ADD_FAILURE() << r.error().message();
        return r ? *r : std::vector<std::shared_ptr<connection::SftpClient>>{};
    }
};

TEST_F(PoolTest, GrowsOnDemandAndKeepsWhatItHas) {
    makePool();
    auto one = mustGet(1);
    ASSERT_EQ(one.size(), 1u);
    auto three = mustGet(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0], one[0]);
    EXPECT_NE(three[1], three[2]);
    EXPECT_EQ(stat(srv, "conns"), 3);

    auto two = mustGet(2);  // a smaller request dials nothing and gets the first ones
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], three[0]);
    EXPECT_EQ(two[1], three[1]);
    EXPECT_EQ(stat(srv, "conns"), 3);

    // The largest pool: thirteen more, dialled in two rounds.
    auto all = mustGet(16);
    ASSERT_EQ(all.size(), 16u);
    EXPECT_TRUE(std::equal(three.begin(), three.end(), all.begin()));
    EXPECT_EQ(std::set(all.begin(), all.end()).size(), 16u);
    EXPECT_EQ(stat(srv, "conns"), 16);
    for (auto& c : all) EXPECT_TRUE(c->statSize("/"));

    pool->closeAll();
    for (auto& c : three) {
        auto st = c->statSize("/");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "connessione al server chiusa");
    }
    pool->closeAll();  // an empty pool: nothing to do
    auto fresh = mustGet(1);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0], one[0]);
    EXPECT_TRUE(fresh[0]->statSize("/"));
}

TEST_F(PoolTest, ADeadConnectionLeavesAndTheOthersKeepTheirOrder) {
    makePool();
    auto first = mustGet(1);
    srv.command("fault cut-after-bytes 10");  // the next connection dies once it writes
    auto three = mustGet(3);
    ASSERT_EQ(three.size(), 3u);
    // The two further connections are dialled together: either may be the cut one.
    std::vector<bool> wrote;
    for (int i : {1, 2}) {
        auto f = three[static_cast<std::size_t>(i)]->open("/cut" + std::to_string(i) + ".bin", OpenMode::writeCreateTruncate);
        wrote.push_back(f && (*f)->write("more than ten bytes", 19).has_value());
    }
    ASSERT_NE(wrote[0], wrote[1]) << "exactly one further connection is cut";
    auto dead = three[wrote[0] ? 2 : 1];
    auto alive = three[wrote[0] ? 1 : 2];

    // The watcher marks it dead; the next request drops it and dials anew.
    std::vector<std::shared_ptr<connection::SftpClient>> now;
    ASSERT_TRUE(eventually([&] {
        now = mustGet(3);
        return now.size() == 3 && now[1] != dead && now[2] != dead;
    }));
    EXPECT_EQ(now[0], three[0]);
    EXPECT_EQ(now[1], alive);
    EXPECT_NE(now[2], dead);
    EXPECT_TRUE(now[2]->statSize("/"));
    EXPECT_EQ(stat(srv, "conns"), 4);
}

TEST_F(PoolTest, ARefusedSignInWhileGrowingIsReturned) {
    makePool();
    auto first = mustGet(1);
    LogTail log;
    srv.command("fault refuse-login");
    auto more = pool->conns(3);
    ASSERT_FALSE(more);
    EXPECT_TRUE(more.error().is(errAuthFailed));
    EXPECT_EQ(count(log.since(), "connessione aggiuntiva"), 0);
    auto again = mustGet(1);  // the pool kept its connection
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], first[0]);
}

TEST_F(PoolTest, AnotherFailureWhileGrowingIsLoggedAndTheRestIsUsed) {
    settings.handshakeTimeout = 3000ms;
    makePool();
    ASSERT_EQ(mustGet(2).size(), 2u);
    LogTail log;
    // The further connections are dialled together; neither starts SFTP.
    srv.command("fault freeze-after-bytes 0 conns 2");
    auto four = mustGet(4);
    EXPECT_EQ(four.size(), 2u);
    EXPECT_EQ(count(log.since(),
                    "connessione aggiuntiva non riuscita (SFTP non disponibile: nessuna risposta entro 3s): "
                    "continuo con 2"),
              1)
        << log.since();

    // One of two further dials failing: the other one joins the pool.
    srv.command("fault freeze-after-bytes 0 conns 1");
    auto more = mustGet(4);
    EXPECT_EQ(more.size(), 3u);
    EXPECT_EQ(count(log.since(), "continuo con 3"), 1) << log.since();
}

TEST_F(PoolTest, TheFirstFailureIntoAnEmptyPoolIsReturned) {
    password = "wrong";
    makePool();
    auto r = pool->conns(2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errAuthFailed));
    password = demoPassword;  // the credentials are read at each request
    EXPECT_EQ(mustGet(2).size(), 2u);
}

// Sockets in CLOSE_WAIT whose peer is the port on the loopback address: the
// peer has closed, this side has not.
int halfClosedTowards(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        auto colon = remote.find(':');
        if (colon == std::string::npos) continue;
        if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "08") ++n;
    }
    return n;
}

TEST(Watcher, AConnectionEndedByTheServerIsMarkedDead) {
    DeliveryServer srv;
    auto s = settingsFor(srv);
    srv.command("fault cut-after-bytes 1");
    auto reset = mustDial(s);  // ends with a reset once it writes
    auto closed = mustDial(s);  // ends with an orderly close when the server stops
    ASSERT_TRUE(reset && closed);
    EXPECT_FALSE(reset->dead());
    EXPECT_FALSE(closed->dead());
    auto f = reset->sftp()->open("/x", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(f);
    EXPECT_FALSE((*f)->write("xy", 2));
    EXPECT_TRUE(eventually([&] { return reset->dead(); }));
    EXPECT_FALSE(closed->dead());
    srv.stop();
    EXPECT_TRUE(eventually([&] { return closed->dead(); }));
    // ... and closed when it dies, not when the pool is next used: no socket
    // stays half-closed (CLOSE_WAIT) towards the server's port.
    EXPECT_TRUE(eventually([&] { return halfClosedTowards(s.port) == 0; })) << halfClosedTowards(s.port);
}

// ------------------------------------------------------------------ keep-alive

TEST(KeepAlive, AnUnansweredRequestClosesTheConnection) {
    DeliveryServer srv;
    auto s = settingsFor(srv);
    s.keepAlivePeriod = 200ms;
    s.keepAliveTimeout = 2000ms;
    LogTail log;
    auto healthy = mustDial(s);
    srv.command("fault no-keepalive");
    auto mute = mustDial(s);
    ASSERT_TRUE(healthy && mute);

    ASSERT_TRUE(eventually([&] { return mute->dead(); }));
    auto st = mute->sftp()->statSize("/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "connessione al server chiusa");
    EXPECT_EQ(count(log.since(), "keepalive scaduto: chiudo la connessione"), 1);

    // Meanwhile the other connection answered every request and stays.
    EXPECT_FALSE(healthy->dead());
    EXPECT_TRUE(healthy->sftp()->statSize("/"));
}

TEST(KeepAlive, AFrozenServerCannotHangTheCallers) {
    DeliveryServer srv;
    auto s = settingsFor(srv);
    s.keepAlivePeriod = 200ms;
    s.keepAliveTimeout = 2000ms;
    LogTail log;
    srv.command("fault freeze-after-bytes 1000000");
    auto conn = mustDial(s);
    ASSERT_TRUE(conn);
    auto f = conn->sftp()->open("/frozen.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(f);

    // A big write stalls once the server stops reading; a second caller on the
    // same connection waits behind it. Both get the connection's end.
    std::string data = randomBytes(16 * 1024 * 1024, 5);
    std::optional<Status> statResult;
    std::thread other([&] {
        std::this_thread::sleep_for(300ms);
        auto r = conn->sftp()->statSize("/frozen.bin");
        statResult = r ? Status() : Status(fail(r.error()));
    });
    auto st = (*f)->writeAt(0, data.data(), data.size());
    other.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "connessione al server chiusa");
    ASSERT_TRUE(statResult.has_value());
    EXPECT_FALSE(*statResult);
    EXPECT_TRUE(conn->dead());
    EXPECT_EQ(count(log.since(), "keepalive scaduto: chiudo la connessione"), 1);
    EXPECT_FALSE((*f)->close());
}

// A server that still answers every keep-alive but no longer answers writes
// (nor takes in new ones) would hold a delivery for ever: once writes have
// waited the stall time-out with none answered, the connection is closed
// like a dead one, the caller gets the error a cut gives, and the pool's
// next connection carries the write to its end.
TEST(KeepAlive, WritesLeftUnansweredCloseTheConnectionAndTheNextOneDelivers) {
    DeliveryServer srv;
    auto s = settingsFor(srv);
    s.keepAlivePeriod = 200ms;
    s.keepAliveTimeout = 2000ms;
    s.writeStallTimeout = 1000ms;
    LogTail log;
    const std::string data = randomBytes(8 * 1024 * 1024, 11);
    const std::int64_t heldAfter = 1024 * 1024;
    srv.command("fault hold-writes-after-bytes " + std::to_string(heldAfter));
    connection::Pool pool(s, [] { return std::make_pair(demoUser, demoPassword); });

    auto first = pool.conns(1);
    ASSERT_TRUE(first) << first.error().message();
    auto f = (*first)[0]->open("/held.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(f);
    auto t0 = std::chrono::steady_clock::now();
    auto st = (*f)->writeAt(0, data.data(), data.size());
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st) << "the write went through a server that answered none";
    EXPECT_EQ(st.error().message(), "connessione al server chiusa");
    // One stall time-out after the last reply, seen at the next keep-alive
    // (the slack covers a loaded machine).
    EXPECT_LE(took, s.writeStallTimeout + s.keepAlivePeriod + 3s);
    EXPECT_EQ(count(log.since(), "scritture senza risposta da 1s: chiudo la connessione"), 1) << log.since();
    EXPECT_EQ(count(log.since(), "keepalive scaduto"), 0);
    (void)(*f)->close();

    // What the retry does: a fresh connection from the pool, the file again.
    auto second = pool.conns(1);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE((*second)[0], (*first)[0]);
    auto g = (*second)[0]->open("/held.bin", OpenMode::writeCreateTruncate);
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->writeAt(0, data.data(), data.size()));
    ASSERT_TRUE((*g)->close());
    EXPECT_EQ(slurp(srv.userRoot(demoUser) / "held.bin"), data);
}

}  // namespace
}  // namespace marlivo::test
