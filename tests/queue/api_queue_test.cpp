// The queue routes of the real program over HTTP, and the paths given on its
// command line.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "support/program.hpp"
#include "webui/ui.hpp"

namespace marlivo {
namespace {

using test::Program;
using test::ProgramOptions;
using test::TempDir;

// The parts of the state view these tests look at.
struct SeenJob {
    std::int64_t ID = 0;
    std::string Name, Source, Kind, Status, Message, Note;
    std::optional<std::vector<std::string>> Forced;
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.ID);
        v("name", s.Name);
        v("source", s.Source);
        v("kind", s.Kind);
        v("status", s.Status);
        v("message", s.Message);
        v("note", s.Note);
        v("forced", s.Forced);
    }
};
struct Seen {
    bool Busy = false;
    std::optional<std::vector<SeenJob>> Jobs;
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("busy", s.Busy);
        v("jobs", s.Jobs);
    }
};

std::string jsonText(const std::string& s) {
    std::string out;
    json::appendQuoted(out, s);
    return out;
}

class Api : public ::testing::Test {
protected:
    TempDir media;
    Program p;
    void SetUp() override { ASSERT_TRUE(p.waitForAddress()) << p.stderrText(); }

    std::string folder(const std::string& name) {
        media.write(name + "/clip.mov", "clip");
        return media.str() + "/" + name;
    }
    Seen state() {
        Seen s;
        auto r = p.get("/api/state");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(json::decodeDocument(r.body, s)) << r.body;
        return s;
    }
    std::vector<std::string> sources() {
        std::vector<std::string> out;
        auto s = state();
        if (s.Jobs)
            for (const auto& j : *s.Jobs) out.push_back(j.Source);
        return out;
    }
};

TEST_F(Api, AddPathsAndPathTogether) {
    auto p1 = folder("uno"), p2 = folder("due"), p3 = folder("tre"), p4 = folder("quattro");
    auto r = p.post("/api/add", R"({"paths":[)" + jsonText(p1) + "," + jsonText(p2) + R"(],"path":)" +
                                    jsonText("  " + p3 + "\r\n\r\n" + p4 + " \n") + "}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"added\":4,\"errors\":null}\n");
    EXPECT_EQ(sources(), (std::vector<std::string>{p1, p2, p3, p4}));

    // Nothing to add: no error.
    for (const char* body : {R"({"path":"   "})", "{}", R"({"paths":["", "  "],"path":"\r\n"})", R"({"paths":null})"}) {
        SCOPED_TRACE(body);
        auto r = p.post("/api/add", body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"added\":0,\"errors\":null}\n");
    }
    // A ";" or a "," inside a line is part of the path.
    auto odd = folder("a;b,c");
    r = p.post("/api/add", R"({"path":)" + jsonText(odd) + "}");
    EXPECT_EQ(r.body, "{\"added\":1,\"errors\":null}\n");
}

TEST_F(Api, AddErrors) {
    auto film = folder("film");
    auto nuovo = folder("nuovo");
    ASSERT_EQ(p.post("/api/add", R"({"path":)" + jsonText(film) + "}").status, 200);

    // The same folder alone: 400 with the text behind its base name.
    auto r = p.post("/api/add", R"({"path":)" + jsonText(film) + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"film: già in coda\"}\n");

    // Together with a new one: 200, one added, one error.
    r = p.post("/api/add", R"({"paths":[)" + jsonText(film + "/") + "," + jsonText(nuovo) + "]}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"added\":1,\"errors\":[\"film: già in coda\"]}\n");

    // Two failures: 400, joined by "; " in the order of the paths.
    std::string missing = media.str() + "/manca";
    r = p.post("/api/add", R"({"path":)" + jsonText(missing + "\n" + film) + "}");
    EXPECT_EQ(r.status, 400);
    std::string want = "manca: impossibile leggere " + missing + ": ";
    EXPECT_EQ(r.body.rfind("{\"error\":" + jsonText(want).substr(0, jsonText(want).size() - 1), 0), 0u) << r.body;
    EXPECT_NE(r.body.find("; film: già in coda\"}\n"), std::string::npos) << r.body;

    // A quoted path is added without its quotes...
    auto q = folder("citato");
    r = p.post("/api/add", R"({"path":)" + jsonText("\"" + q + "\"") + "}");
    EXPECT_EQ(r.body, "{\"added\":1,\"errors\":null}\n");
    EXPECT_EQ(sources().back(), q);
    // ...but its error begins with the base name as received, quote and all.
    r = p.post("/api/add", R"({"path":)" + jsonText("\"" + missing + "\"") + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind("{\"error\":\"manca\\\": impossibile leggere " + missing + ": ", 0), 0u) << r.body;
    // Trailing separators are not part of the base name.
    r = p.post("/api/add", R"({"path":)" + jsonText(missing + "//") + "}");
    EXPECT_EQ(r.body.rfind("{\"error\":\"manca: impossibile leggere ", 0), 0u) << r.body;

    // Only quotes and blanks: "percorso vuoto" cannot come from the API,
    // which skips such entries; an empty folder can.
    std::filesystem::create_directories(media.path() / "vuota");
    r = p.post("/api/add", R"({"path":)" + jsonText(media.str() + "/vuota") + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"vuota: la cartella è vuota\"}\n");

    // A failed scan stays in the queue as a failed job, which Retry can
    // mend; a path where nothing exists only gets its error.
    auto s = state();
    ASSERT_TRUE(s.Jobs);
    bool failedListed = false;
    for (const auto& j : *s.Jobs) {
        EXPECT_NE(j.Source, missing);
        if (j.Source == media.str() + "/vuota" && j.Status == "failed" && j.Message == "la cartella è vuota")
            failedListed = true;
    }
    EXPECT_TRUE(failedListed);
    r = p.post("/api/add", R"({"paths":["\"\""]})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"\\\"\\\": percorso vuoto\"}\n");
}

// A path with a NUL byte is refused at once, before anything is listed or
// read; its base name is shown with the NUL written out as "\0".
TEST_F(Api, PathWithANulIsRefusedAtOnce) {
    auto film = folder("film"), other = folder("other");
    media.write("film/sub/clip.mov", "x");  // what the cut path would meet again and again
    const std::string nul(1, '\0');
    const std::string refused = ": percorso non valido: contiene un carattere NUL";
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {R"({"path":)" + jsonText(film + nul) + "}", 400, "{\"error\":" + jsonText("film\\0" + refused) + "}\n"},
        {R"({"path":)" + jsonText(film + "/sub" + nul + "/x") + "}", 400,
         "{\"error\":" + jsonText("x" + refused) + "}\n"},
        {R"({"paths":[)" + jsonText(film + nul) + "," + jsonText(other) + "]}", 200,
         "{\"added\":1,\"errors\":[" + jsonText("film\\0" + refused) + "]}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = p.post("/api/add", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
    }
    // Only the good path was listed.
    auto s = state();
    ASSERT_TRUE(s.Jobs);
    ASSERT_EQ(s.Jobs->size(), 1u);
    EXPECT_EQ(s.Jobs->at(0).Source, other);
    EXPECT_EQ(s.Jobs->at(0).Status, "queued");
}

TEST_F(Api, QueueOperations) {
    auto a = folder("a"), b = folder("b");
    ASSERT_EQ(p.post("/api/add", R"({"paths":[)" + jsonText(a) + "," + jsonText(b) + "]}").status, 200);

    auto r = p.post("/api/start", "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"accedi prima di caricare\"}\n");

    // Member names in capitals fill the same fields; the note as received.
    EXPECT_EQ(p.post("/api/note", R"({"ID":1,"NOTE":"per <Marco> & co"})").body, "{\"ok\":true}\n");
    EXPECT_NE(p.get("/api/state").body.find(R"("note":"per \u003cMarco\u003e \u0026 co")"), std::string::npos);

    // Unknown ids, id 0 and a missing id: ok, nothing changes.
    for (const char* route : {"/api/remove", "/api/cancel", "/api/retry", "/api/note"}) {
        for (const char* body : {R"({"id":99})", R"({"id":0})", "{}", R"({"id":-1})"}) {
            SCOPED_TRACE(std::string(route) + " " + body);
            EXPECT_EQ(p.post(route, body).body, "{\"ok\":true}\n");
        }
    }
    auto s = state();
    ASSERT_TRUE(s.Jobs);
    ASSERT_EQ(s.Jobs->size(), 2u);
    EXPECT_EQ((*s.Jobs)[0].Status, "queued");
    EXPECT_EQ((*s.Jobs)[0].Note, "per <Marco> & co");
    EXPECT_EQ((*s.Jobs)[1].Note, "");

    // Cancel a queued job, retry it (queued again; nobody is signed in, so
    // nothing starts), remove it.
    EXPECT_EQ(p.post("/api/cancel", R"({"id":1})").body, "{\"ok\":true}\n");
    EXPECT_EQ(state().Jobs->at(0).Status, "cancelled");
    EXPECT_EQ(p.post("/api/retry", R"({"id":1})").body, "{\"ok\":true}\n");
    EXPECT_EQ(state().Jobs->at(0).Status, "queued");
    EXPECT_FALSE(state().Busy);
    EXPECT_EQ(p.post("/api/remove", R"({"id":1})").body, "{\"ok\":true}\n");
    s = state();
    ASSERT_EQ(s.Jobs->size(), 1u);
    EXPECT_EQ(s.Jobs->at(0).ID, 2);
    // A removed job's path may be added again, with a new id.
    ASSERT_EQ(p.post("/api/add", R"({"path":)" + jsonText(a) + "}").status, 200);
    EXPECT_EQ(state().Jobs->back().ID, 3);
    EXPECT_EQ(p.post("/api/logout", "{}").body, "{\"ok\":true}\n");
}

TEST(ApiState, ExactlyAsThePageReceivesIt) {
    TempDir media;
    auto file = media.write("film.final.mov", "12345");
    auto conf = media.write("conf.json", R"({"host":"consegne.example","portal_url":"https://portale.example"})");
    ProgramOptions o;
    o.configFile = conf;
    o.args = {file};
    Program p(o);
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    auto r = p.get("/api/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"version":"1.0.0","host":"consegne.example","config_error":null,"logged_in":false,"username":"",)"
              R"("last_user":"","language":"",)"
              R"("account":null,"busy":false,"jobs":[{"id":1,"name":"film.final","source":")" +
                  file +
                  R"(","kind":"files","status":"queued","phase":"","message":"","current":"","files":1,"total":5,)"
                  R"("sent":0,"speed":0,"eta":0,"retry_in":0,"elapsed":0,"avg_speed":0,"connections":0,"note":"","remote_dir":"","forced":null}],)"
                  R"("portal":"https://portale.example","os":")" +
                  std::string(platform::osName()) +
                  R"(","limit_mbit":0,"limit_days":null,"limit_from":"","limit_to":"","limit_now_mbit":0,)"
                  R"("limit_changes_at":0})" + "\n");
}

TEST(ApiCommandLine, PathsAreQueuedBeforeThePageOpens) {
    TempDir media;
    media.write("uno/ASSETMAP", "x");
    media.write("due/clip.mov", "x");
    std::string missing = media.str() + "/manca";
    ProgramOptions o;
    o.args = {media.str() + "/uno", missing, "  \"" + media.str() + "/due\"  ", media.str() + "/uno/"};
    Program p(o);
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    Seen s;
    ASSERT_TRUE(json::decodeDocument(p.get("/api/state").body, s));
    ASSERT_TRUE(s.Jobs);
    // Every path was scanned before the address appeared: none is left
    // "scanning".
    // The path where nothing exists is refused: only logged.
    ASSERT_EQ(s.Jobs->size(), 2u);
    EXPECT_EQ(s.Jobs->at(0).Kind, "dcp");
    EXPECT_EQ(s.Jobs->at(0).Status, "queued");
    EXPECT_EQ(s.Jobs->at(1).Source, media.str() + "/due");
    EXPECT_FALSE(s.Busy);  // queued only: nothing keeps the program from ending
    std::string log = p.log();
    EXPECT_NE(log.find(" aggiunta " + missing + ": impossibile leggere " + missing + ": "), std::string::npos) << log;
    EXPECT_NE(log.find(" aggiunta " + media.str() + "/uno/: già in coda\n"), std::string::npos) << log;
}

TEST(ApiSplit, SplitPaths) {
    struct Case {
        std::string text;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"  a  \n\n\t\n b ", {"a", "b"}},
        {"a\rb", {"ab"}},  // carriage returns go, they do not separate
        {"a;b,c", {"a;b,c"}},
        {"\xC2\xA0x\xE2\x80\x83\n", {"x"}},
        {"\"quoted\"\n", {"\"quoted\""}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitPaths(c.text), c.paths) << c.text;
}

}  // namespace
}  // namespace marlivo
