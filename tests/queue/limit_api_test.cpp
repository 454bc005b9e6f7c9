// The upload limit through the real program: "/api/limit" and what it
// refuses, the limit in the state view and in "settings.json", and a
// delivery to the local delivery server held to the limit and let go when
// the limit is lifted in the middle of it.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "common/json.hpp"
#include "queue/snapshot.hpp"
#include "support/delivery_server.hpp"
#include "support/program.hpp"
#include "support/random.hpp"
#include "support/state.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
using test::Program;
using test::ProgramOptions;
using test::stateOf;
using test::TempDir;

TEST(LimitApi, RefusesBadInputAndKeepsTheLimitSet) {
    Program p;
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    ASSERT_EQ(p.post("/api/limit", R"({"mbit":40})").body, "{\"ok\":true}\n");

    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"{}", "indica il limite in Mbit/s in \\\"mbit\\\" (0 per nessun limite)"},
        {R"({"mbit":null})", "indica il limite in Mbit/s"},
        {R"({"mbit":"40"})", "richiesta di limite non valida: "},
        {R"({"mbit":40,"days":"mon"})", "richiesta di limite non valida: "},
        {R"({"mbit":-1})", "limite non valido: indica 0 (nessun limite) oppure da 0.1 a 100000 Mbit/s"},
        {R"({"mbit":1e9})", "limite non valido"},
        {R"({"mbit":40,"days":["lunedi"],"from":"09:00","to":"19:00"})", "giorno non valido: \\\"lunedi\\\""},
        {R"({"mbit":40,"from":"09:00","to":"19:00"})", "fascia oraria senza giorni"},
        {R"({"mbit":40,"days":["mon"]})", "fascia oraria incompleta"},
        {R"({"mbit":40,"days":["mon"],"from":"9.00","to":"19:00"})", "ora di inizio non valida"},
        {R"({"mbit":40,"days":["mon"],"from":"09:00","to":"09:00"})", "la fascia oraria inizia e finisce alla stessa ora"},
        {"[40]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = p.post("/api/limit", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find(std::string("{\"error\":\"") + c.error), std::string::npos) << r.body;
    }
    EXPECT_NE(p.get("/api/limit").status, 200);  // POST only

    auto v = stateOf(p);
    EXPECT_EQ(v.LimitMbit, 40);
    EXPECT_EQ(v.LimitNowMbit, 40);
    EXPECT_EQ(v.LimitChangesAt, 0);
    EXPECT_FALSE(v.LimitDays);
}

// Midnight at the start of the local day after `t`, in nanoseconds since 1970.
std::int64_t nextLocalMidnight(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return std::int64_t(std::mktime(&tm)) * 1000000000;
}

TEST(LimitApi, WindowInTheStateAndTheSettingsAcrossARestart) {
    TempDir home;
    // A settings file from before the limit existed loads as it is.
    home.write(".config/MarlivoUploader/settings.json", R"({"last_user":"anna","known_hosts":{}})");
    ProgramOptions o;
    o.home = home.path();
    auto p = std::make_unique<Program>(o);
    ASSERT_TRUE(p->waitForAddress()) << p->stderrText();
    auto v = stateOf(*p);
    EXPECT_EQ(v.LastUser, "anna");
    EXPECT_EQ(v.LimitMbit, 0);
    EXPECT_EQ(v.LimitNowMbit, 0);

    // Every day but today, all day long: not in force now, in force from
    // the coming midnight. Days in any case and order come back in week order.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const char* names[] = {"SUN", "Mon", "tue", "WED", "thu", "Fri", "sat"};  // by tm_wday
    std::string days;
    for (int d = 6; d >= 0; --d)
        if (d != tm.tm_wday) days += std::string(days.empty() ? "" : ",") + "\"" + names[d] + "\"";
    if (tm.tm_hour == 23 && tm.tm_min >= 58) GTEST_SKIP() << "too near midnight";
    auto r = p->post("/api/limit", R"({"mbit":2.5,"days":[)" + days + R"(],"from":"00:00","to":"24:00"})");
    ASSERT_EQ(r.status, 200) << r.body;
    v = stateOf(*p);
    EXPECT_EQ(v.LimitMbit, 2.5);
    EXPECT_EQ(v.LimitNowMbit, 0);
    EXPECT_EQ(v.LimitChangesAt, nextLocalMidnight(now));
    ASSERT_TRUE(v.LimitDays);
    EXPECT_EQ(v.LimitDays->size(), 6u);
    EXPECT_EQ(v.LimitDays->front(), tm.tm_wday == 1 ? "tue" : "mon");
    EXPECT_EQ(v.LimitFrom, "00:00");
    EXPECT_EQ(v.LimitTo, "24:00");

    auto settings = test::readText(home.path() / ".config/MarlivoUploader/settings.json");
    EXPECT_NE(settings.find("\"upload_limit\": {\n    \"mbit\": 2.5,"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"last_user\": \"anna\""), std::string::npos) << settings;

    // The next run applies the limit it finds.
    p.reset();
    p = std::make_unique<Program>(o);
    ASSERT_TRUE(p->waitForAddress()) << p->stderrText();
    v = stateOf(*p);
    EXPECT_EQ(v.LimitMbit, 2.5);
    EXPECT_EQ(v.LimitChangesAt, nextLocalMidnight(now));

    // No limit takes the record out of the file again.
    ASSERT_EQ(p->post("/api/limit", R"({"mbit":0})").status, 200);
    settings = test::readText(home.path() / ".config/MarlivoUploader/settings.json");
    EXPECT_EQ(settings.find("upload_limit"), std::string::npos) << settings;
}

TEST(LimitApi, ALimitEditedOutOfRangeInTheSettingsIsDropped) {
    TempDir home;
    home.write(".config/MarlivoUploader/settings.json",
               R"({"last_user":"anna","known_hosts":{},"upload_limit":{"mbit":-5,"days":["mon"],"from":"9","to":"x"}})");
    ProgramOptions o;
    o.home = home.path();
    Program p(o);
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    auto v = stateOf(p);
    EXPECT_EQ(v.LastUser, "anna");
    EXPECT_EQ(v.LimitMbit, 0);
    EXPECT_FALSE(v.LimitDays);
    EXPECT_TRUE(p.waitForLog("limite di caricamento ignorato: limite non valido")) << p.log();
}

TEST(LimitApi, DeliveryHeldToTheLimitAndLetGoWhenItIsLifted) {
    test::DeliveryServer srv;
    TempDir media, cfg;
    const std::size_t size = 48 << 20;
    auto file = media.write("limitato.mov", test::randomBytes(size, 7));
    ProgramOptions o;
    o.configFile = cfg.write("marlivo-uploader.json",
                             "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(srv.port()) +
                                 ",\"host_key_sha256\":[\"" + srv.fingerprint() +
                                 "\"],\"chunk_mb\":1,\"streams_per_file\":4}");
    o.args = {file};
    Program p(o);
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    // 16 Mbit/s: two megabytes a second over all four streams together.
    ASSERT_EQ(p.post("/api/limit", R"({"mbit":16})").status, 200);
    ASSERT_EQ(p.post("/api/login", R"({"username":"demo","password":"demo-password"})").status, 200);

    auto sent = [&]() -> std::int64_t {
        auto v = stateOf(p);
        return v.Jobs && !v.Jobs->empty() ? v.Jobs->front().Sent : -1;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sent() < (1 << 20) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    auto t0 = std::chrono::steady_clock::now();
    auto s0 = sent();
    ASSERT_GE(s0, 1 << 20) << p.log();
    std::this_thread::sleep_for(5s);
    auto s1 = sent();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Generous bounds (the machine is shared): at most twice the rate plus
    // the four chunks in progress (progress counts whole chunks), and some
    // progress. Unlimited, loopback sends the whole file in about a second.
    EXPECT_LE(double(s1 - s0), 2 * 2e6 * secs + 4 * 1048576.0) << "over " << secs << " s";
    EXPECT_GE(s1 - s0, 2 << 20) << "over " << secs << " s";
    EXPECT_LT(s1, std::int64_t(size));
    auto v = stateOf(p);
    EXPECT_EQ(v.LimitNowMbit, 16);

    // Lifted in the middle of the delivery: the rest goes at full speed.
    auto lifted = std::chrono::steady_clock::now();
    ASSERT_EQ(p.post("/api/limit", R"({"mbit":0})").status, 200);
    std::string status;
    deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        v = stateOf(p);
        status = v.Jobs && !v.Jobs->empty() ? v.Jobs->front().Status : "";
        if (status != "uploading" && status != "queued") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(status == "verifying" || status == "ok") << status << "\n" << p.log();
    // At the limit the rest would take over 15 s more.
    EXPECT_LT(std::chrono::steady_clock::now() - lifted, 12s);
}

}  // namespace
}  // namespace marlivo
