// The kept queue in-process: every queue change reaches the file, the jobs
// come back in the statuses a restart gives them, the file stays within the
// bound of a state file, and a broken file is set aside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json.hpp"
#include "queue/engine.hpp"
#include "queue/store.hpp"
#include "shell/config.hpp"
#include "shell/statefiles.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using test::ScopedHome;
using test::TempDir;

// Runs an engine against a queue store and checks both the JSON that reaches the disk and the
// queue a later engine builds from it. A change made on the engine reaches the file through the
// store's flush, and the helpers decode that text and look a job up by ID. Restart checks go the
// other way: restoreQueue loads the file and the Snapshot is compared with what was saved. The
// delay is an hour in these tests, so a change must be flushed by hand before the file is read.
// The encoding test needs neither engine nor file and works on a queue built in memory.
SavedQueue readQueue(const std::string& path) {
    SavedQueue q;
    EXPECT_TRUE(json::decodeDocument(test::readText(path), q)) << test::readText(path);
    return q;
}

// Returns a pointer into q, or null when the job list is absent or holds no such ID. Called on a
// temporary, as in savedJob(written(), id)->Status, the pointer is good only until the end of that
// full expression.
const SavedJob* savedJob(const SavedQueue& q, std::int64_t id) {
    if (q.Jobs)
        for (const auto& j : *q.Jobs)
            if (j.ID == id) return &j;
    return nullptr;
}

class KeptQueueStore : public ::testing::Test {
protected:
    // Members are built in declaration order, so the home exists before the store's initializer
    // asks for defaultPath().
    ScopedHome home;
    TempDir media;
    Config cfg = defaultConfig();
    // The store outlives the engine; the flusher never fires by itself here
    // (flush() writes), so that every check sees what one change wrote.
    QueueStore store{QueueStore::defaultPath()};
    // Declared after the store because members are destroyed in reverse order: the engine goes
    // first.
    std::unique_ptr<Engine> engine;

    void SetUp() override {
        // Set before restoreQueue hands over the store, so the long delay already holds when the
        // engine starts using it.
        store.delay = std::chrono::hours(1);
        engine = std::make_unique<Engine>(cfg);
        engine->restoreQueue(store, nullptr);
        store.flush();
    }
    std::string folder(const std::string& name) {
        // The folder needs a real file in it: a scan refuses an empty folder. Its name becomes the
        // job's name, which the restart test compares.
        media.write(name + "/clip.mov", "clip");
        return media.str() + "/" + name;
    }
    std::shared_ptr<Job> add(const std::string& name) {
        auto a = engine->Add(folder(name));
        // A fatal ASSERT works only in functions returning void, so a refused Add is recorded here
        // and the test goes on.
        EXPECT_FALSE(a.error);
        return a.job;
    }
    // Each call flushes and reads the file anew, so the result shows the queue as of this call and
    // not an earlier state.
    SavedQueue written() {
        store.flush();
        return readQueue(store.path());
    }
};

TEST_F(KeptQueueStore, EveryQueueChangeReachesTheFile) {
    auto a = add("A");
    auto b = add("B");
    ASSERT_TRUE(savedJob(written(), b->ID));
    EXPECT_EQ(savedJob(written(), a->ID)->Status, "queued");
    ASSERT_EQ(savedJob(written(), a->ID)->Files->size(), 1u);
    EXPECT_EQ((*savedJob(written(), a->ID)->Files)[0].Rel, "clip.mov");

    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<bool(const SavedQueue&)> seen;
    };
    auto statusOf = [](std::int64_t id, const char* st) {
        // Captures by value because the returned check outlives this call. A job missing from the
        // file gives false instead of a null dereference.
        return [id, st](const SavedQueue& q) { return savedJob(q, id) && savedJob(q, id)->Status == st; };
    };
    // The order matters, as the steps share two jobs: resume needs the pause before it, retry
    // needs the cancelled B, and remove comes last because it takes B out of the file.
    std::vector<Case> cases{
        {"note", [&] { engine->SetNote(a->ID, "consegna per lunedì"); },
         [&](const SavedQueue& q) { return savedJob(q, a->ID)->Note == "consegna per lunedì"; }},
        {"pause", [&] { engine->Pause(a->ID); }, statusOf(a->ID, "paused")},
        {"resume", [&] { engine->Resume(a->ID); }, statusOf(a->ID, "queued")},
        {"pipeline status", [&] { engine->setJob(*a, [](Job& j) { j.Status = status::uploading; }); },
         statusOf(a->ID, "uploading")},
        {"cancel", [&] { engine->Cancel(b->ID); }, statusOf(b->ID, "cancelled")},
        {"retry", [&] { engine->Retry(b->ID); }, statusOf(b->ID, "queued")},
        {"remove", [&] { engine->Remove(b->ID); }, [&](const SavedQueue& q) { return !savedJob(q, b->ID); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_TRUE(c.seen(written())) << test::readText(store.path());
    }
    // A got ID 1 and B got ID 2. Retrying B kept its ID, and removing it does not lower the
    // counter.
    EXPECT_EQ(written().NextID, 2);
}

TEST_F(KeptQueueStore, JobsComeBackInTheStatusARestartGivesThem) {
    auto report = std::make_shared<Report>();
    report->Status = "warning";
    report->Summary = "Verifica completata con avvisi";
    report->BadFiles = std::vector<std::string>{"clip.mov"};
    struct Case {
        const char* name;
        std::function<void(Job&)> set;
        std::string status;   // after the restart
        bool emptyMessage;
    };
    std::vector<Case> cases{
        {"Queued", [](Job&) {}, "queued", true},
        {"Uploading", [](Job& j) { j.Status = status::uploading; j.Message = "errore di rete"; }, "queued", false},
        {"Waiting", [](Job& j) { j.Status = status::waiting; }, "queued", false},
        {"Paused", [](Job& j) { j.Status = status::paused; j.Message = "In pausa"; }, "paused", false},
        {"Verifying",
         [](Job& j) {
             // With a digest and a remote folder the job can go on verifying after a restart. The
             // next case has neither and goes back to queued.
             j.Status = status::verifying;
             j.manifestSHA = std::string(64, 'a');
             j.RemoteDir = "/Verifying";
         },
         "verifying", true},
        {"VerifyingNoDigest", [](Job& j) { j.Status = status::verifying; }, "queued", false},
        {"Warned",
         [&](Job& j) {
             j.Status = status::warning;
             j.report = report;
             j.Message = report->Summary;
         },
         "warning", false},
        {"Failed", [](Job& j) { j.Status = status::failed; j.Message = "file non più disponibile"; }, "failed", false},
    };
    std::map<std::string, std::int64_t> ids;
    for (auto& c : cases) {
        auto j = add(c.name);
        ids[c.name] = j->ID;
        engine->setJob(*j, c.set);
    }
    engine->SetNote(ids["Warned"], "nota");
    // The second store reads the same file, so the status changes and the note must be on disk by
    // now.
    store.flush();

    // A second run on the same folder.
    QueueStore again{QueueStore::defaultPath()};
    again.delay = std::chrono::hours(1);
    Engine second(cfg);
    second.restoreQueue(again, nullptr);
    auto v = second.Snapshot();
    ASSERT_TRUE(v.Jobs);
    ASSERT_EQ(v.Jobs->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& jv = (*v.Jobs)[i];
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(jv.Name, cases[i].name);  // in the order of the queue
        EXPECT_EQ(jv.ID, ids[cases[i].name]);
        EXPECT_EQ(jv.Status, cases[i].status);
        EXPECT_EQ(jv.Message.empty(), cases[i].emptyMessage) << jv.Message;
        EXPECT_EQ(jv.Files, 1);
    }
    // Index 6 is the Warned case, counted from 0; a case inserted before it shifts this index and
    // the one used after Retry.
    const auto& warned = (*v.Jobs)[6];
    ASSERT_TRUE(warned.report);
    EXPECT_EQ(warned.report->Summary, "Verifica completata con avvisi");
    EXPECT_EQ(warned.Note, "nota");
    // Retry of the kept report forces its bad file, as in the run that had it.
    second.Retry(warned.ID);
    auto retried = second.Snapshot();
    // value_or turns an absent list into an empty one, so a missing force fails the match instead
    // of throwing.
    EXPECT_THAT((*retried.Jobs)[6].Forced.value_or(std::vector<std::string>{}), testing::ElementsAre("clip.mov"));
    // New jobs count on from the kept IDs.
    auto fresh = second.Add(folder("Fresh"));
    ASSERT_TRUE(fresh.job);
    EXPECT_EQ(fresh.job->ID, static_cast<std::int64_t>(cases.size()) + 1);
    // A kept source still in the queue is a duplicate.
    EXPECT_EQ(second.Add(media.str() + "/Queued").error->message(), "già in coda");
    again.flush();
}

TEST(KeptQueueEncoding, AQueueTooLargeForAStateFileLeavesOutTheLargestListsFirst) {
    QueueCopy copy;
    copy.nextID = 2;
    for (int id = 1; id <= 2; ++id) {
        QueueCopy::Entry e;
        e.job.ID = id;
        e.job.Source = "/media/" + std::to_string(id);
        e.job.Name = std::to_string(id);
        e.job.Status = status::queued;
        // Job 1 holds 1000 of the 1003 entries, so leaving out its list alone brings the text
        // under half its full size and job 2 can keep its three.
        for (int i = 0; i < (id == 1 ? 1000 : 3); ++i) {
            auto f = std::make_shared<FileEntry>();
            f->Rel = "frame" + std::to_string(i) + ".dpx";
            f->Local = e.job.Source + "/" + f->Rel;
            f->Size = 1000;
            e.files.push_back(f);
        }
        copy.jobs.push_back(std::move(e));
    }
    const std::string whole = encodeQueue(copy, maxStateFileBytes);
    const std::string bounded = encodeQueue(copy, static_cast<std::int64_t>(whole.size()) / 2);
    EXPECT_LE(bounded.size(), whole.size() / 2);
    SavedQueue q;
    ASSERT_TRUE(json::decodeDocument(bounded, q));
    ASSERT_EQ(q.Jobs->size(), 2u);
    // The list is absent, not empty, which is how a job whose list was left out differs from one
    // without files.
    EXPECT_FALSE((*q.Jobs)[0].Files);  // the large list is left out
    ASSERT_TRUE((*q.Jobs)[1].Files);
    EXPECT_EQ((*q.Jobs)[1].Files->size(), 3u);
    // The job without its list comes back failed, and Retry reads the source again.
    auto j = restoreJob(std::move((*q.Jobs)[0]));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Status, "failed");
    EXPECT_THAT(j->Message, testing::HasSubstr("Riprova"));
}

TEST(KeptQueueFileCheck, ABrokenFileIsSetAsideAndForeignRecordsAreSkipped) {
    ScopedHome home;
    const std::string path = QueueStore::defaultPath();
    struct Case {
        std::string text;
        bool kept;
        std::size_t jobs;
    };
    std::vector<Case> cases{
        {"{\"format\":\"marlivo-queue/1\",\"jobs\":[", false, 0},
        {"{\"format\":\"marlivo-queue/9\",\"jobs\":[]}", false, 0},
        {"{\"jobs\":[]}", false, 0},
        {"{\"format\":\"marlivo-queue/1\",\"jobs\":[{\"id\":\"x\"}]}", false, 0},
        // No ID, no source, a second record of an ID: skipped one by one.
        {"{\"format\":\"marlivo-queue/1\",\"next_id\":4,\"jobs\":[{\"source\":\"/a\",\"status\":\"ok\"},"
         "{\"id\":2,\"status\":\"ok\"},{\"id\":3,\"source\":\"/c\",\"status\":\"ok\"},"
         "{\"id\":3,\"source\":\"/d\",\"status\":\"ok\"}]}",
         true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Clears the previous case's copy, or the exists check below could pass on a leftover.
        std::filesystem::remove(path + ".bad");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the store reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        QueueStore store{path};
        store.delay = std::chrono::hours(1);
        Config cfg = defaultConfig();
        Engine e(cfg);
        e.restoreQueue(store, nullptr);
        auto v = e.Snapshot();
        EXPECT_EQ(v.Jobs ? v.Jobs->size() : 0u, c.jobs);
        EXPECT_EQ(std::filesystem::exists(path + ".bad"), !c.kept);
        if (!c.kept) {
            EXPECT_EQ(test::readText(path + ".bad"), c.text);
        }
        // The state folder itself serves as the source: it holds at least the queue file or its
        // .bad copy, so the scan finds something.
        auto added = e.Add(std::filesystem::path(path).parent_path().string());
        ASSERT_TRUE(added.job);
        // The kept file says next_id 4, so the new job gets 5 although the highest ID in its
        // records is 3. After a broken file, counting starts again at 1.
        EXPECT_EQ(added.job->ID, c.kept ? 5 : 1);  // next_id is the last ID given out
    }
}

}  // namespace
}  // namespace marlivo
