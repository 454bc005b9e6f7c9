// Signing in and out through the engine, with the host-key check and the
// account file, against the local delivery server.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "helpers.hpp"
#include "queue/engine.hpp"

namespace marlivo::test {
namespace {

using namespace std::chrono_literals;

// The text humanError must give for a wrong password; it is the same whichever sign-in method the
// server offers.
const std::string refusedSentence = "Utente o password non validi, oppure account scaduto";

// With no pinned keys the server's key is checked against the ones remembered in the settings
// file; a non-empty list replaces that check and leaves the remembered keys untouched.
Config configFor(const DeliveryServer& srv, std::vector<std::string> pinned = {}) {
    Config c;
    c.Host = "127.0.0.1";
    c.Port = srv.port();
    c.HostKeys = std::move(pinned);
    c.RemoteBase = "/";
    return c;
}

// Builds the "host:port" form under which known_hosts stores a key, so it has to match the Host
// and Port that configFor sets.
std::string addrOf(const DeliveryServer& srv) { return "127.0.0.1:" + std::to_string(srv.port()); }

// The settings file as JSON (null when missing).
nlohmann::json settingsJson(const ScopedHome& home) {
    auto path = std::filesystem::path(home.appDir()) / "settings.json";
    if (!std::filesystem::exists(path)) return nullptr;
    return nlohmann::json::parse(slurp(path));
}

// Returns the fingerprint remembered for the address, or an empty string when the settings file,
// the known_hosts object or the entry is missing, so comparing with "" means nothing was
// remembered.
std::string knownHost(const ScopedHome& home, const std::string& addr) {
    auto j = settingsJson(home);
    // The tests go from the outside in and stop at the first miss: indexing a missing key would
    // insert a null, and reading that as a string would throw.
    if (!j.is_object() || !j.contains("known_hosts") || !j["known_hosts"].is_object() ||
        !j["known_hosts"].contains(addr))
        return {};
    return j["known_hosts"][addr].get<std::string>();
}

// The first pooled client; dials when the pool is empty.
std::shared_ptr<connection::SftpClient> firstClient(Engine& e) {
    auto c = e.pool().conns(1);
    // A failed dial and an empty list both come back as null, so callers assert on the pointer
    // before using it.
    return c && !c->empty() ? (*c)[0] : nullptr;
}

TEST(Login, SignsInByEitherMethodAndRemembersTheUser) {
    for (std::string auth : {"password", "kbdint"}) {
        SCOPED_TRACE(auth);
        ScopedHome home;
        DeliveryServerOptions o;
        o.auth = auth;
        // The password has blanks at both ends, so the sign-in succeeds only if it reaches the
        // server untrimmed.
        o.users = {{demoUser, " pass with blanks "}};
        DeliveryServer srv(o);
        Config cfg = configFor(srv);
        Engine e(cfg);
        LogTail log;
        // The user name is trimmed and the password is not: " \tdemo  " signs in as "demo".
        auto st = e.Login(" \tdemo  ", " pass with blanks ");
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_TRUE(e.loggedIn());
        EXPECT_EQ(e.userName(), "demo");
        EXPECT_NE(log.since().find("login demo ok"), std::string::npos);
        EXPECT_EQ(settingsJson(home)["last_user"], "demo");
        // The sign-in connection is the pool now.
        auto client = firstClient(e);
        ASSERT_TRUE(client);
        EXPECT_TRUE(client->statSize("/"));
        // Position 3 is right after the "OK " that opens the reply, and the blank after the 1
        // keeps conns=10 from matching. A count of one shows that firstClient reused the sign-in
        // connection instead of dialling again.
        EXPECT_EQ(srv.command("stats").find("conns=1 "), 3u) << srv.command("stats");
    }
}

TEST(Login, ARefusedPasswordReadsAsTheSentenceAndChangesNothing) {
    for (std::string auth : {"password", "kbdint", "password,kbdint"}) {
        SCOPED_TRACE(auth);
        ScopedHome home;
        DeliveryServerOptions o;
        o.auth = auth;
        DeliveryServer srv(o);
        Config cfg = configFor(srv);
        Engine e(cfg);
        auto st = e.Login(demoUser, "wrong");
        ASSERT_FALSE(st);
        EXPECT_EQ(humanError(st.error()), refusedSentence);
        EXPECT_FALSE(e.loggedIn());
        EXPECT_EQ(e.userName(), "");
        // Indexing the null that stands for a missing file yields null too, so this accepts no
        // file, no entry or an empty name.
        EXPECT_TRUE(settingsJson(home)["last_user"].is_null() || settingsJson(home)["last_user"] == "");
    }
}

TEST(Login, AFailedSignInKeepsTheEarlierCredentials) {
    ScopedHome home;
    DeliveryServer srv;
    Config cfg = configFor(srv);
    Engine e(cfg);
    ASSERT_TRUE(e.Login(demoUser, demoPassword));
    // Holding this pointer keeps the old client alive after the pool drops it, so it can still be
    // queried and its address cannot be reused by the new one, which would upset the comparison
    // below.
    auto before = firstClient(e);
    ASSERT_TRUE(before);
    auto st = e.Login(demoUser, "wrong");
    ASSERT_FALSE(st);
    EXPECT_TRUE(e.loggedIn());
    EXPECT_EQ(e.userName(), demoUser);
    // The old connection was closed; the next one uses the old credentials.
    EXPECT_FALSE(before->statSize("/"));
    auto after = firstClient(e);
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    EXPECT_TRUE(after->statSize("/"));
}

TEST(Login, BlankUserNameOrPasswordLeavesTheSessionAlone) {
    ScopedHome home;
    DeliveryServer srv;
    Config cfg = configFor(srv);
    Engine e(cfg);
    ASSERT_TRUE(e.Login(demoUser, demoPassword));
    auto client = firstClient(e);
    // Blanks alone count as no user name, even with a valid password; an empty password is refused
    // even with a valid user.
    for (auto [user, pass] : {std::pair<std::string, std::string>{"   ", demoPassword}, {"\t", ""}, {demoUser, ""}}) {
        auto st = e.Login(user, pass);
        ASSERT_FALSE(st);
        EXPECT_EQ(humanError(st.error()), "inserisci utente e password");
    }
    EXPECT_TRUE(e.loggedIn());
    // The same pointer means no redial: the blank check comes before anything is done to the
    // connection.
    EXPECT_EQ(firstClient(e), client) << "the pool was not touched";
    EXPECT_TRUE(client->statSize("/"));
}

TEST(Login, PinnedHostKeys) {
    ScopedHome home;
    // One server serves all three cases, so the key stays the same and its login counter covers
    // them together.
    DeliveryServer srv;
    const std::string fp = srv.fingerprint();
    std::string lower = fp;
    // The cast matters because tolower is undefined for negative char values.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A SHA-256 digest is 32 bytes, which is 43 base64 characters without padding, so this has the
    // right shape but is another key.
    const std::string other = "SHA256:" + std::string(43, 'A');
    const std::string mismatch =
        "la chiave del server (" + fp + ") non corrisponde a quella attesa: connessione bloccata per sicurezza";
    struct Case {
        const char* name;
        std::vector<std::string> pinned;
        std::string error;  // empty: signs in
    } cases[] = {
        {"the key, with blanks around it", {other, "  " + fp + "\t"}, ""},
        {"another key", {other}, mismatch},
        {"the key in other letter case", {lower}, mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg = configFor(srv, c.pinned);
        Engine e(cfg);
        auto st = e.Login(demoUser, demoPassword);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().message();
        } else {
            ASSERT_FALSE(st);
            EXPECT_TRUE(isHostKeyError(st.error()));
            EXPECT_EQ(humanError(st.error()), c.error);
            EXPECT_FALSE(e.loggedIn());
        }
        EXPECT_EQ(knownHost(home, addrOf(srv)), "") << "pinned mode leaves the remembered keys alone";
    }
    // Only the accepted key ever got to the password.
    EXPECT_NE(srv.command("stats").find("logins=1 "), std::string::npos) << srv.command("stats");
}

TEST(Login, RemembersTheFirstKeyAndRefusesAChangedOne) {
    ScopedHome home;
    TempDir keys;
    std::string first, addr;
    int port = 0;
    {
        // The inner scope ends this server and its engine before the second server takes over the
        // port.
        DeliveryServer srv;
        first = srv.fingerprint();
        addr = addrOf(srv);
        port = srv.port();
        Config cfg = configFor(srv);
        Engine e(cfg);
        ASSERT_TRUE(e.Login(demoUser, demoPassword));
        EXPECT_EQ(knownHost(home, addr), first);
        ASSERT_TRUE(e.pool().conns(2)) << "a second connection with the same key is fine";
        EXPECT_EQ(knownHost(home, addr), first);
    }
    // The same address, another key.
    DeliveryServerOptions o;
    o.extraArgs = {"--port", std::to_string(port)};
    DeliveryServer srv(o);
    // On another port the address would be unknown and its key simply remembered, so the change
    // would not be tested.
    ASSERT_EQ(srv.port(), port);
    ASSERT_NE(srv.fingerprint(), first);
    Config cfg = configFor(srv);
    Engine e(cfg);
    auto st = e.Login(demoUser, demoPassword);
    ASSERT_FALSE(st);
    EXPECT_TRUE(isHostKeyError(st.error()));
    EXPECT_EQ(humanError(st.error()), "la chiave del server è cambiata (" + srv.fingerprint() + ", attesa " + first +
                                          "): connessione bloccata per sicurezza");
    EXPECT_EQ(knownHost(home, addr), first) << "the remembered key is not replaced";
    // No login was counted: the changed key stops the sign-in before the password is accepted.
    EXPECT_NE(srv.command("stats").find("logins=0 "), std::string::npos);
}

TEST(Login, AccountFile) {
    // Valid JSON with a title, but its 70000 characters exceed 65536 bytes, so size alone is the
    // reason to ignore it.
    std::string big = "{\"title\": \"" + std::string(70000, 'x') + "\"}";
    std::string junk = "{" + std::string(10 * 1024 * 1024, '#');
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::string title;  // empty: no account
    } cases[] = {
        {"an object", R"({"title": "Festival 2030", "event": "Anteprima", "expires": "2030-12-31", "x": [1]})",
         "Festival 2030"},
        {"missing", std::nullopt, ""},
        {"a JSON array", R"([{"title": "no"}])", ""},
        {"an object beyond 64 KiB", big, ""},
        {"10 MB of garbage", junk, ""},
    };
    DeliveryServer srv;
    Config cfg = configFor(srv);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome home;
        auto file = srv.userRoot(demoUser) / "_marlivo_account.json";
        // The server outlives each case, so the previous file has to go or "missing" would still
        // find one.
        std::filesystem::remove(file);
        if (c.content) spit(file, *c.content);
        Engine e(cfg);
        auto st = e.Login(demoUser, demoPassword);
        // An unusable account file never fails the sign-in; it just leaves the account unset.
        ASSERT_TRUE(st) << st.error().message();
        auto account = e.Snapshot().Account;
        if (c.title.empty()) {
            EXPECT_FALSE(account);
        } else {
            ASSERT_TRUE(account);
            // Keys come out in alphabetical order, and the extra "x" is kept.
            EXPECT_EQ(json::encode(*account), R"({"event":"Anteprima","expires":"2030-12-31","title":"Festival 2030","x":[1]})");
        }
    }
}

TEST(Logout, RefusedWhileTheWorkerRunsThenClosesThePool) {
    ScopedHome home;
    DeliveryServer srv;
    Config cfg = configFor(srv);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running{false};
    // This stands in for the delivery and holds the worker until the test releases it. What it
    // captures is declared before the engine and so outlives it.
    Engine e(cfg, [&](Engine& eng, const std::shared_ptr<Job>& job) {
        running = true;
        released.wait();
        eng.setJob(*job, [](Job& j) { j.Status = status::ok; });
    });
    ASSERT_TRUE(e.Login(demoUser, demoPassword));
    auto client = firstClient(e);
    TempDir src;
    src.write("film/a.mov", "frames");
    auto added = e.Add((src.path() / "film").string());
    ASSERT_TRUE(added.job) << (added.error ? added.error->message() : "");
    e.Start();
    // Without this wait Logout could run before the job has begun.
    ASSERT_TRUE(eventually([&] { return running.load(); }));

    auto st = e.Logout();
    ASSERT_FALSE(st);
    EXPECT_EQ(humanError(st.error()), "attendi la fine dei caricamenti");
    EXPECT_TRUE(e.loggedIn());
    EXPECT_TRUE(client->statSize("/")) << "the pool is untouched";

    release.set_value();
    // Releasing the worker does not end the job at once, and Logout is refused until the engine is
    // idle.
    ASSERT_TRUE(eventually([&] { return !e.Busy(); }));
    ASSERT_TRUE(e.Logout());
    EXPECT_FALSE(e.loggedIn());
    EXPECT_EQ(e.userName(), "");
    EXPECT_FALSE(client->statSize("/")) << "signing out closed the pool";
    EXPECT_EQ(settingsJson(home)["last_user"], "demo") << "the last user stays remembered";
}

}  // namespace
}  // namespace marlivo::test
