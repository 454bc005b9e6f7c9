// The host-key check of the engine: pinned fingerprints, or the first key
// seen remembered in the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "queue/engine.hpp"
#include "shell/config.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using test::readText;
using test::ScopedHome;

// Drives Engine::hostKeyCallback with made-up fingerprints and checks what it accepts, the error
// texts and what ends up in settings.json. The list given to config() picks the mode: with entries
// the offered key must match one of them, and with an empty list the first key seen is remembered
// under the server's address. Remembered keys live both in engine.settings.KnownHosts and in the
// file, and a new Engine picks them up from the file. A ScopedHome therefore comes before the
// Engine in each test.
const std::string keyA = "SHA256:" + std::string(43, 'A');
// Both keys carry 43 characters after the prefix, the length of an unpadded base64 SHA-256 digest,
// so a refusal can't be put down to a wrong length.
const std::string keyB = "SHA256:" + std::string(42, 'B') + "b";

Config config(std::vector<std::string> pinned, std::string host = "consegne.example", std::int64_t port = 2022) {
    Config c = defaultConfig();
    c.Host = std::move(host);
    c.Port = port;
    c.HostKeys = std::move(pinned);
    return c;
}

TEST(HostKey, Address) {
    ScopedHome home;
    struct Case {
        std::string host;
        std::int64_t port;
        std::string addr;
    };
    // A host with colons of its own is put in brackets, so that the port can still be told apart;
    // a zone such as %eth0 stays inside them.
    const std::vector<Case> cases = {
        {"consegne.example", 2022, "consegne.example:2022"},
        {"::1", 2022, "[::1]:2022"},
        {"127.0.0.1", 22, "127.0.0.1:22"},
        {"fe80::1%eth0", 2222, "[fe80::1%eth0]:2222"},
    };
    for (const auto& c : cases) {
        Config cfg = config({}, c.host, c.port);
        Engine e(cfg);
        EXPECT_EQ(e.addr(), c.addr);
    }
}

TEST(HostKey, Pinned) {
    ScopedHome home;
    // The matching entry is the second one, so the check has to go on after an entry that does not
    // match.
    Config cfg = config({"SHA256:other", "  " + keyA + "\t"});
    Engine e(cfg);
    EXPECT_TRUE(e.hostKeyCallback(keyA));  // blanks around an entry are allowed
    std::string lower = keyA;
    // Index 10 is the fourth 'A' after the 7 characters of "SHA256:", so only the case of one
    // digest character differs. Base64 is case-sensitive, so this is another key.
    lower[10] = 'a';
    // Blanks are forgiven in the configured entry but not in the offered key, which is why keyA
    // with a space at its end is refused.
    for (const auto& offered : {lower, keyB, std::string(), keyA + " "}) {
        auto st = e.hostKeyCallback(offered);
        ASSERT_FALSE(st) << offered;
        EXPECT_TRUE(isHostKeyError(st.error()));
        EXPECT_EQ(st.error().message(), "la chiave del server (" + offered +
                                            ") non corrisponde a quella attesa: connessione bloccata per sicurezza");
    }
    // Pinned mode never reads or writes the remembered keys.
    EXPECT_FALSE(std::filesystem::exists(home.appDir() + "/settings.json"));
    EXPECT_TRUE(e.settings.KnownHosts.empty());
}

TEST(HostKey, FirstContactRemembered) {
    ScopedHome home;
    Config cfg = config({});
    Engine e(cfg);
    auto path = home.appDir() + "/settings.json";
    ASSERT_TRUE(e.hostKeyCallback(keyA));
    const std::string saved = "{\n  \"last_user\": \"\",\n  \"known_hosts\": {\n    \"consegne.example:2022\": \"" +
                              keyA + "\"\n  }\n}";
    EXPECT_EQ(readText(path), saved);
    // The same key again: accepted, nothing written.
    std::filesystem::remove(path);
    // The file is gone by now, so this acceptance rests on the key held in memory, and a second
    // save would make the file reappear.
    EXPECT_TRUE(e.hostKeyCallback(keyA));
    EXPECT_FALSE(std::filesystem::exists(path));
    // Another key: refused, naming the new key first and the remembered one
    // second; the remembered key stays.
    auto st = e.hostKeyCallback(keyB);
    ASSERT_FALSE(st);
    EXPECT_TRUE(isHostKeyError(st.error()));
    EXPECT_EQ(st.error().message(), "la chiave del server è cambiata (" + keyB + ", attesa " + keyA +
                                        "): connessione bloccata per sicurezza");
    EXPECT_EQ(e.settings.KnownHosts.at("consegne.example:2022"), keyA);

    // A later run reads the remembered key from the file.
    { std::ofstream(path) << saved; }
    // Refusing keyB proves that the file was loaded: with no remembered key it would be accepted
    // as a first contact.
    Engine next(cfg);
    EXPECT_TRUE(next.hostKeyCallback(keyA));
    EXPECT_FALSE(next.hostKeyCallback(keyB));
}

TEST(HostKey, EmptyEntryCountsAsAbsent) {
    ScopedHome home;
    std::filesystem::create_directories(home.appDir());
    auto path = home.appDir() + "/settings.json";
    { std::ofstream(path) << R"({"last_user":"anna","known_hosts":{"consegne.example:2022":"","x:1":"k"}})"; }
    Config cfg = config({});
    Engine e(cfg);
    // The empty entry is filled in with keyB, while the saving must keep last_user and the entry
    // of the other host.
    EXPECT_TRUE(e.hostKeyCallback(keyB));
    EXPECT_EQ(readText(path), "{\n  \"last_user\": \"anna\",\n  \"known_hosts\": {\n    \"consegne.example:2022\": \"" +
                                  keyB + "\",\n    \"x:1\": \"k\"\n  }\n}");
}

// Several connections dial at once on a first contact: one key is stored
// and every other one is judged against it.
TEST(HostKey, ConcurrentFirstContacts) {
    ScopedHome home;
    Config cfg = config({});
    Engine e(cfg);
    constexpr int n = 8;
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back("SHA256:" + std::string(42, 'k') + static_cast<char>('a' + i));
    // Ints rather than bools: std::vector<bool> packs its elements into shared words, and threads
    // writing neighbouring elements would race.
    std::vector<int> accepted(n, 0);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
        ts.emplace_back([&, i] { accepted[i] = e.hostKeyCallback(keys[i]) ? 1 : 0; });
    // The joins must come before the reads below, which look at accepted and KnownHosts without
    // any lock.
    for (auto& t : ts) t.join();
    int winners = 0;
    std::string winner;
    for (int i = 0; i < n; ++i)
        if (accepted[i]) {
            ++winners;
            winner = keys[i];
        }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(e.settings.KnownHosts.at("consegne.example:2022"), winner);
    EXPECT_NE(readText(home.appDir() + "/settings.json").find(winner), std::string::npos);
}

TEST(HostKey, JournalKey) {
    ScopedHome home;
    Config cfg = config({}, "::1", 2022);
    Engine e(cfg);
    // Nobody has signed in here, so nothing stands before the "@".
    EXPECT_EQ(e.journalKey("/consegne/film/a.mxf"), "@[::1]:2022:/consegne/film/a.mxf");
}

}  // namespace
}  // namespace marlivo
