// A delivery's files and manifest through the real program: the access
// check and the 404 of the two job routes, every file's state during and
// after a real delivery to the local delivery server, the server's verdict
// on each file, the manifest as written and, after a restart, as the server
// holds it, with the run's time and rate; and the page's language kept in
// "settings.json".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
using test::firstJob;
using test::stateOf;
using test::RequestOptions;
using test::TempDir;

FilesView filesOf(Program& p, std::int64_t id) {
    FilesView v;
    auto r = p.get("/api/jobs/" + std::to_string(id) + "/files");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(json::decodeDocument(r.body, v)) << r.body;
    return v;
}

// Waits until the first job's status is one of `want` (or the time is up).
JobView waitStatus(Program& p, std::initializer_list<std::string_view> want, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    JobView j;
    while (std::chrono::steady_clock::now() < deadline) {
        j = firstJob(p);
        for (auto w : want)
            if (j.Status == w) return j;
        std::this_thread::sleep_for(50ms);
    }
    return j;
}

TEST(FilesApi, JobRoutesCheckTheTokenAndAnswer404ForJobsNotListed) {
    TempDir media;
    media.write("consegna/a.mov", "aaaa");
    media.write("consegna/sub/b.wav", "bb");
    ProgramOptions o;
    o.args = {(media.path() / "consegna").string()};
    Program p(o);
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    ASSERT_EQ(waitStatus(p, {"queued"}, 20s).Status, "queued");
    const std::int64_t id = firstJob(p).ID;
    const std::string files = "/api/jobs/" + std::to_string(id) + "/files";
    const std::string manifest = "/api/jobs/" + std::to_string(id) + "/manifest";

    for (const auto& path : {files, manifest}) {
        SCOPED_TRACE(path);
        RequestOptions none;
        none.sendToken = false;
        RequestOptions wrong;
        wrong.token = std::string(48, '0');
        RequestOptions host;
        host.host = "evil.example:" + std::to_string(p.port());
        for (const auto& o : {none, wrong, host}) {
            auto r = p.get(path, o);
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, "forbidden\n");
        }
    }

    // A queued job: every file waiting, in the job's order, with its size.
    auto v = filesOf(p, id);
    EXPECT_EQ(v.ID, id);
    EXPECT_EQ(v.Status, "queued");
    ASSERT_TRUE(v.Files);
    ASSERT_EQ(v.Files->size(), 2u);
    EXPECT_EQ((*v.Files)[0].Path, "a.mov");
    EXPECT_EQ((*v.Files)[0].Size, 4);
    EXPECT_EQ((*v.Files)[1].Path, "sub/b.wav");
    EXPECT_EQ((*v.Files)[1].Size, 2);
    for (const auto& f : *v.Files) {
        EXPECT_EQ(f.State, "waiting");
        EXPECT_EQ(f.Sent, 0);
        EXPECT_EQ(f.Result, "");
    }
    // Nothing was sent yet, so there is no manifest to show.
    auto m = p.get(manifest);
    EXPECT_EQ(m.status, 400);
    EXPECT_EQ(m.body, "{\"error\":\"manifest non ancora scritto: la consegna non è stata inviata\"}\n");

    // A job that is not listed (never was, or removed), or no id at all.
    ASSERT_EQ(p.post("/api/remove", "{\"id\":" + std::to_string(id) + "}").status, 200);
    for (const std::string route : {"files", "manifest"}) {
        for (const std::string& bad :
             std::vector<std::string>{std::to_string(id), "999", "abc", "", "-1", "1e3", "99999999999999999999"}) {
            SCOPED_TRACE(route + " " + bad);
            auto r = p.get("/api/jobs/" + bad + "/" + route);
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, "{\"error\":\"consegna non trovata\"}\n");
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        }
    }
    // Other paths below /api/jobs are not routes.
    EXPECT_EQ(p.get("/api/jobs/1/other").body, "404 page not found\n");
}

TEST(FilesApi, LanguageIsKeptInTheSettingsAndRefusedWhenUnknown) {
    TempDir home;
    home.write(".config/MarlivoUploader/settings.json", R"({"last_user":"anna","known_hosts":{}})");
    const auto settingsFile = home.path() / ".config/MarlivoUploader/settings.json";
    ProgramOptions o;
    o.home = home.path();
    auto p = std::make_unique<Program>(o);
    ASSERT_TRUE(p->waitForAddress()) << p->stderrText();
    EXPECT_EQ(stateOf(*p).Language, "");

    ASSERT_EQ(p->post("/api/language", R"({"language":"en"})").body, "{\"ok\":true}\n");
    EXPECT_EQ(stateOf(*p).Language, "en");
    auto text = test::readText(settingsFile);
    EXPECT_NE(text.find("\"language\": \"en\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"last_user\": \"anna\""), std::string::npos) << text;

    for (const char* body : {R"({"language":"fr"})", R"({"language":"EN"})", R"({"language":"it-IT"})"}) {
        SCOPED_TRACE(body);
        auto r = p->post("/api/language", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("{\"error\":\"lingua non valida: "), std::string::npos) << r.body;
    }
    EXPECT_NE(p->get("/api/language").status, 200);  // POST only
    EXPECT_EQ(stateOf(*p).Language, "en");

    // The next run reads it; the browser's language again leaves it out of
    // the file.
    p.reset();
    p = std::make_unique<Program>(o);
    ASSERT_TRUE(p->waitForAddress()) << p->stderrText();
    EXPECT_EQ(stateOf(*p).Language, "en");
    ASSERT_EQ(p->post("/api/language", R"({"language":""})").status, 200);
    EXPECT_EQ(stateOf(*p).Language, "");
    text = test::readText(settingsFile);
    EXPECT_EQ(text.find("language"), std::string::npos) << text;
}

TEST(FilesApi, ADeliveryShowsEachFileSendingSentAndVerifiedAndItsManifest) {
    test::DeliveryServer srv;
    TempDir media, cfg, home;
    // One large file sent slowly enough to be seen part-way, and two small
    // ones after it, one of which the server will find damaged.
    const std::size_t big = 6 << 20;
    media.write("consegna/1_grande.mov", test::randomBytes(big, 3));
    media.write("consegna/2_piccolo.wav", test::randomBytes(5000, 4));
    media.write("consegna/3_rotto.srt", test::randomBytes(7000, 5));
    ProgramOptions o;
    o.home = home.path();
    o.configFile = cfg.write("marlivo-uploader.json", srv.programConfig(",\"chunk_mb\":1,\"streams_per_file\":2"));
    o.args = {(media.path() / "consegna").string()};
    auto p = std::make_unique<Program>(o);
    ASSERT_TRUE(p->waitForAddress()) << p->stderrText();
    ASSERT_EQ(waitStatus(*p, {"queued"}, 20s).Status, "queued");
    // 8 Mbit/s: the large file takes about six seconds.
    ASSERT_EQ(p->post("/api/limit", R"({"mbit":8})").status, 200);
    ASSERT_EQ(srv.command("damage 3_rotto.srt").substr(0, 2), "OK");
    ASSERT_EQ(p->post("/api/login", R"({"username":"demo","password":"demo-password"})").status, 200);
    const std::int64_t id = firstJob(*p).ID;

    // The large file sending, the others waiting: they may start only once
    // its last chunks are in its writers' hands, two chunks (two seconds)
    // after its first bytes go.
    auto seen = [&](const std::function<bool(const FileView&)>& first) {
        FilesView v;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            v = filesOf(*p, id);
            if (v.Files && v.Files->size() == 3 && first((*v.Files)[0])) break;
            std::this_thread::sleep_for(50ms);
        }
        return v;
    };
    FilesView v = seen([](const FileView& f) { return f.State == "sending"; });
    ASSERT_TRUE(v.Files) << p->log();
    ASSERT_EQ(v.Files->size(), 3u);
    EXPECT_EQ(v.Status, "uploading");
    EXPECT_EQ((*v.Files)[0].State, "sending");
    EXPECT_EQ((*v.Files)[0].Size, std::int64_t(big));
    EXPECT_EQ((*v.Files)[1].State, "waiting");
    EXPECT_EQ((*v.Files)[2].State, "waiting");
    // Part-way: some of its bytes.
    v = seen([](const FileView& f) { return f.Sent >= (1 << 20); });
    ASSERT_TRUE(v.Files) << p->log();
    EXPECT_EQ((*v.Files)[0].State, "sending");
    EXPECT_GE((*v.Files)[0].Sent, 1 << 20);
    EXPECT_LT((*v.Files)[0].Sent, std::int64_t(big));
    auto running = firstJob(*p);
    EXPECT_GE(running.Elapsed, 0);

    ASSERT_EQ(p->post("/api/limit", R"({"mbit":0})").status, 200);
    auto j = waitStatus(*p, {"ok", "warning", "error", "failed"});
    ASSERT_EQ(j.Status, "error") << p->log();
    // The run's time and its average rate: 6 MB at most at 8 Mbit/s, then free.
    EXPECT_GE(j.Elapsed, 1);
    EXPECT_GT(j.AvgSpeed, 0);
    EXPECT_LT(j.AvgSpeed, double(big + 12000) / std::max<std::int64_t>(j.Elapsed, 1) + 1);

    // The verdict on every file, with the server's words on the bad one.
    v = filesOf(*p, id);
    ASSERT_TRUE(v.Files);
    EXPECT_EQ(v.Status, "error");
    const char* states[] = {"verified", "verified", "error"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE((*v.Files)[i].Path);
        EXPECT_EQ((*v.Files)[i].State, states[i]);
        EXPECT_EQ((*v.Files)[i].Sent, (*v.Files)[i].Size);
    }
    EXPECT_EQ((*v.Files)[0].Result, "");
    EXPECT_EQ((*v.Files)[2].Result, "SHA-256 non corrispondente");

    // The manifest as the program wrote it is what the server holds.
    const auto onServer = srv.userRoot("demo") / j.RemoteDir.substr(1) / "_marlivo_manifest.json";
    const std::string written = test::readText(onServer);
    ASSERT_FALSE(written.empty()) << onServer;
    auto m = p->get("/api/jobs/" + std::to_string(id) + "/manifest");
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.header("Content-Type"), "application/json");
    EXPECT_EQ(m.body, written);
    EXPECT_NE(m.body.find("\"path\": \"3_rotto.srt\""), std::string::npos) << m.body;

    // After a restart the job is kept with its report, its files still
    // verified or not, and the manifest comes from the server once signed in.
    p.reset();
    o.args.clear();
    p = std::make_unique<Program>(o);
    ASSERT_TRUE(p->waitForAddress()) << p->stderrText();
    const std::int64_t kept = firstJob(*p).ID;
    ASSERT_NE(kept, 0);
    // The run's time and rate are kept with it (to the millisecond: the
    // rate may differ in its last digits).
    {
        auto restarted = firstJob(*p);
        EXPECT_EQ(restarted.Elapsed, j.Elapsed);
        EXPECT_NEAR(restarted.AvgSpeed, j.AvgSpeed, j.AvgSpeed * 1e-3);
    }
    auto signedOut = p->get("/api/jobs/" + std::to_string(kept) + "/manifest");
    EXPECT_EQ(signedOut.status, 400);
    EXPECT_EQ(signedOut.body, "{\"error\":\"accedi per leggere il manifest dal server\"}\n");
    ASSERT_EQ(p->post("/api/login", R"({"username":"demo","password":"demo-password"})").status, 200);
    ASSERT_EQ(waitStatus(*p, {"ok", "warning", "error", "failed"}).Status, "error") << p->log();
    v = filesOf(*p, kept);
    ASSERT_TRUE(v.Files);
    EXPECT_EQ((*v.Files)[1].State, "verified");
    EXPECT_EQ((*v.Files)[2].State, "error");
    m = p->get("/api/jobs/" + std::to_string(kept) + "/manifest");
    EXPECT_EQ(m.status, 200) << m.body;
    EXPECT_EQ(m.body, written);
}

TEST(FilesApi, AFileTheServerRefusesIsTheErrorOfAFailedDelivery) {
    test::DeliveryServer srv;
    TempDir media, cfg;
    media.write("consegna/a.mov", test::randomBytes(3000, 6));
    media.write("consegna/c.srt", test::randomBytes(2000, 7));
    media.write("consegna/sub/b.wav", test::randomBytes(1000, 8));
    // The account may not make the sub-folder: the run fails for good on
    // that file, and the others went through.
    ASSERT_EQ(srv.command("deny-writes consegna/sub").substr(0, 2), "OK");
    ProgramOptions o;
    o.configFile = cfg.write("marlivo-uploader.json",
                             "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(srv.port()) +
                                 ",\"host_key_sha256\":[\"" + srv.fingerprint() + "\"],\"streams_per_file\":1}");
    o.args = {(media.path() / "consegna").string()};
    Program p(o);
    ASSERT_TRUE(p.waitForAddress()) << p.stderrText();
    ASSERT_EQ(waitStatus(p, {"queued"}, 20s).Status, "queued");
    ASSERT_EQ(p.post("/api/login", R"({"username":"demo","password":"demo-password"})").status, 200);
    auto j = waitStatus(p, {"failed", "verifying", "ok", "error"});
    ASSERT_EQ(j.Status, "failed") << p.log();

    auto v = filesOf(p, j.ID);
    ASSERT_TRUE(v.Files);
    ASSERT_EQ(v.Files->size(), 3u);
    EXPECT_EQ((*v.Files)[0].Path, "a.mov");
    EXPECT_EQ((*v.Files)[0].State, "sent");
    EXPECT_EQ((*v.Files)[0].Sent, 3000);
    EXPECT_EQ((*v.Files)[1].Path, "c.srt");
    EXPECT_EQ((*v.Files)[1].State, "sent");
    EXPECT_EQ((*v.Files)[2].Path, "sub/b.wav");
    EXPECT_EQ((*v.Files)[2].State, "error");
    EXPECT_EQ((*v.Files)[2].Sent, 0);
    EXPECT_EQ((*v.Files)[2].Result, j.Message);
    EXPECT_NE(j.Message.find("permesso negato"), std::string::npos) << j.Message;
}

}  // namespace
}  // namespace marlivo
