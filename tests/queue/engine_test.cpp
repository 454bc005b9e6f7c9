// The queue operations of the engine, in-process with a temporary HOME.
// Jobs are put into the statuses only the upload pipeline reaches
// ("uploading", "verifying", the server's verdicts) through setJob.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "queue/engine.hpp"
#include "shell/config.hpp"
#include "support/delivery_server.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

using namespace std::chrono_literals;
using test::ScopedHome;
using test::TempDir;

class Queue : public ::testing::Test {
protected:
    ScopedHome home;
    TempDir media;
    Config cfg = defaultConfig();
    std::unique_ptr<Engine> engine = std::make_unique<Engine>(cfg);

    // A folder with one file, named `name` below the media folder.
    std::string folder(const std::string& name) {
        media.write(name + "/clip.mov", "clip");
        return media.str() + "/" + name;
    }
    std::shared_ptr<Job> add(const std::string& path) {
        auto a = engine->Add(path);
        EXPECT_FALSE(a.error) << path << ": " << a.error->message();
        return a.job;
    }
    template <class F>
    auto read(const std::shared_ptr<Job>& j, F f) {
        return engine->withLock([&] { return f(*j); });
    }
    std::string statusOf(const std::shared_ptr<Job>& j) {
        return read(j, [](Job& x) { return x.Status; });
    }
    void setStatus(const std::shared_ptr<Job>& j, const std::string& s) {
        engine->setJob(*j, [&](Job& x) { x.Status = s; });
    }
    std::vector<std::int64_t> listed() {
        std::vector<std::int64_t> ids;
        auto v = engine->Snapshot();
        if (v.Jobs)
            for (const auto& j : *v.Jobs) ids.push_back(j.ID);
        return ids;
    }
};

const std::vector<std::string> allStatuses = {
    status::scanning, status::queued, status::uploading, status::verifying, status::ok, status::warning,
    status::error,    status::failed, status::cancelled, "pending-review",  // a verdict the program does not know
};

bool isTerminal(const std::string& s) {
    return s == status::ok || s == status::warning || s == status::error || s == status::failed ||
           s == status::cancelled;
}

// Operation x status -> what the job looks like afterwards.
TEST_F(Queue, StateMachine) {
    struct Want {
        std::string status;
        bool removed;
    };
    struct Op {
        const char* name;
        std::function<void(Engine&, std::int64_t)> run;
        std::function<Want(const std::string&)> want;
    };
    const std::vector<Op> ops = {
        {"Remove", [](Engine& e, std::int64_t id) { e.Remove(id); },
         [](const std::string& s) { return Want{s, s == status::queued || isTerminal(s)}; }},
        {"Cancel", [](Engine& e, std::int64_t id) { e.Cancel(id); },
         [](const std::string& s) {
             return Want{s == status::queued || s == status::verifying ? std::string(status::cancelled) : s, false};
         }},
        {"Retry", [](Engine& e, std::int64_t id) { e.Retry(id); },
         [](const std::string& s) { return Want{isTerminal(s) ? std::string(status::queued) : s, false}; }},
        {"SetNote", [](Engine& e, std::int64_t id) { e.SetNote(id, "nota"); },
         [](const std::string& s) { return Want{s, false}; }},
    };
    auto path = folder("film");
    for (const auto& op : ops) {
        for (const auto& st : allStatuses) {
            SCOPED_TRACE(std::string(op.name) + " on " + st);
            // A fresh job per case (the previous one is made terminal and
            // removed so that the path may be added again).
            auto j = add(path);
            ASSERT_TRUE(j);
            setStatus(j, st);
            op.run(*engine, j->ID);
            Want w = op.want(st);
            EXPECT_EQ(statusOf(j), w.status);
            EXPECT_EQ(read(j, [](Job& x) { return x.removed; }), w.removed);
            if (std::string(op.name) == "SetNote") {
                EXPECT_EQ(read(j, [](Job& x) { return x.Note; }), "nota");
            }
            // Nothing else happens: no worker while signed out.
            EXPECT_FALSE(engine->loggedIn());
            engine->setJob(*j, [](Job& x) {
                x.Status = status::failed;
                x.removed = true;
            });
        }
    }
}

TEST_F(Queue, OperationsIgnoreRemovedAndUnknownJobs) {
    auto j = add(folder("film"));
    setStatus(j, status::ok);
    engine->Remove(j->ID);
    ASSERT_TRUE(read(j, [](Job& x) { return x.removed; }));
    engine->Retry(j->ID);
    engine->Cancel(j->ID);
    engine->SetNote(j->ID, "nota");
    engine->Remove(j->ID);
    EXPECT_EQ(statusOf(j), status::ok);
    EXPECT_EQ(read(j, [](Job& x) { return x.Note; }), "");
    EXPECT_TRUE(listed().empty());

    auto k = add(folder("altro"));
    for (std::int64_t id : {std::int64_t(0), std::int64_t(-1), std::int64_t(999)}) {
        engine->Remove(id);
        engine->Cancel(id);
        engine->Retry(id);
        engine->SetNote(id, "x");
    }
    EXPECT_EQ(statusOf(k), status::queued);
    EXPECT_EQ(read(k, [](Job& x) { return x.Note; }), "");
}

TEST_F(Queue, NoteIsKeptExactly) {
    auto j = add(folder("film"));
    for (const std::string note : {"  blanks kept  ", "", "riga 1\nriga 2", "<b>&\xE2\x80\xA8"}) {
        engine->SetNote(j->ID, note);
        EXPECT_EQ(read(j, [](Job& x) { return x.Note; }), note);
    }
}

TEST_F(Queue, CancelFiresTheRunToken) {
    auto j = add(folder("film"));
    for (const auto& st : {std::string(status::uploading), std::string(status::failed)}) {
        SCOPED_TRACE(st);
        std::stop_source token;
        engine->setJob(*j, [&](Job& x) {
            x.Status = st;
            x.cancel = token;
        });
        engine->Cancel(j->ID);
        EXPECT_TRUE(token.stop_requested());
        // The run itself turns an uploading job into "cancelled"; Cancel
        // does not.
        EXPECT_EQ(statusOf(j), st);
    }
}

TEST_F(Queue, RetryClearsTheRunAndForcesTheBadFiles) {
    auto j = add(folder("film"));
    auto other = add(folder("dopo"));
    auto report = std::make_shared<Report>();
    report->Status = status::error;
    report->BadFiles = std::vector<std::string>{"reel1/a.mxf", "b.mxf"};
    engine->setJob(*j, [&](Job& x) {
        x.Status = status::error;
        x.Message = "2 file non corrispondono";
        x.Phase = "verifica";
        x.report = report;
        x.Force = {{"old.mxf", true}};
        x.Attempts = 3;
        x.RemoteDir = "/consegne/film";
        x.UploadID = "u1";
        x.Current = "b.mxf";
        x.sent.store(100);
        x.transferred.store(70);
    });
    engine->Retry(j->ID);
    read(j, [&](Job& x) {
        EXPECT_EQ(x.Status, status::queued);
        EXPECT_EQ(x.Message, "");
        EXPECT_EQ(x.Phase, "");
        EXPECT_FALSE(x.report);
        EXPECT_EQ(x.Attempts, 0);
        EXPECT_EQ(x.sent.load(), 0);
        EXPECT_EQ(x.transferred.load(), 0);
        EXPECT_EQ(x.Force, (std::map<std::string, bool>{{"old.mxf", true}, {"reel1/a.mxf", true}, {"b.mxf", true}}));
        // Everything else stays.
        EXPECT_EQ(x.RemoteDir, "/consegne/film");
        EXPECT_EQ(x.UploadID, "u1");
        EXPECT_EQ(x.Name, "film");
        return 0;
    });
    // It keeps its place in the list.
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{j->ID, other->ID}));

    // A job without a report, or whose report lists no bad file, forces
    // nothing new.
    auto k = add(folder("terzo"));
    auto clean = std::make_shared<Report>();
    clean->Status = status::warning;
    engine->setJob(*k, [&](Job& x) {
        x.Status = status::warning;
        x.report = clean;
    });
    engine->Retry(k->ID);
    EXPECT_TRUE(read(k, [](Job& x) { return x.Force.empty(); }));
    EXPECT_EQ(statusOf(k), status::queued);
}

TEST_F(Queue, AddTrimsQuotesAndBlanks) {
    auto dir = folder("film");
    media.write("it's/clip.mov", "x");
    struct Case {
        std::string raw;
        std::string source;  // empty: "percorso vuoto"
    };
    const std::vector<Case> cases = {
        {"  \"" + dir + "\"  ", dir},
        {"'" + dir + "/'", dir},
        {"\t\"  " + dir + "//./sub/..  \"\n", dir},
        {"\"'" + dir + "'\"", dir},
        {media.str() + "/it's", media.str() + "/it's"},  // quotes inside stay
        {"", ""},
        {"   ", ""},
        {"\"\"", ""},
        {"' '", ""},
        {" \"' \" ", ""},
        {"\xC2\xA0\"\xE2\x80\x83\"", ""},  // Unicode blanks count as blanks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + c.raw + "]");
        auto before = listed().size();
        auto a = engine->Add(c.raw);
        if (c.source.empty()) {
            ASSERT_TRUE(a.error);
            EXPECT_EQ(a.error->message(), "percorso vuoto");
            EXPECT_FALSE(a.job);
            EXPECT_EQ(listed().size(), before);
            continue;
        }
        ASSERT_FALSE(a.error) << a.error->message();
        EXPECT_EQ(read(a.job, [](Job& x) { return x.Source; }), c.source);
        EXPECT_EQ(statusOf(a.job), status::queued);
        engine->Remove(a.job->ID);  // so that the same folder may come again
    }
}

// The system calls would stop at a NUL and read another path than the one
// queued (the folder before it, met again and again below itself; or a job
// with no name): such a path is refused before anything is listed or read.
TEST_F(Queue, AddRefusesAPathWithANul) {
    auto dir = folder("film");
    const std::string nul(1, '\0');
    const std::vector<std::string> cases = {
        dir + nul, dir + "/sub" + nul + "/x", nul, "\"" + dir + nul + "\"", " " + nul + " ", nul + dir,
    };
    for (const auto& raw : cases) {
        SCOPED_TRACE(showNul(raw));
        auto before = listed().size();
        auto a = engine->Add(raw);
        ASSERT_TRUE(a.error);
        EXPECT_EQ(a.error->message(), "percorso non valido: contiene un carattere NUL");
        EXPECT_FALSE(a.job);
        EXPECT_EQ(listed().size(), before);
    }
    // The same folder without the NUL is queued as usual.
    auto a = engine->Add(dir);
    ASSERT_FALSE(a.error) << a.error->message();
    EXPECT_EQ(statusOf(a.job), status::queued);
}

TEST_F(Queue, DuplicateRule) {
    auto dir = folder("Film");
    auto lower = folder("film");
    auto j = add(dir);
    // Any active status blocks the same path, however it was written.
    for (const auto& st : allStatuses) {
        if (isTerminal(st)) continue;
        SCOPED_TRACE(st);
        setStatus(j, st);
        for (const auto& same : {dir, dir + "/", "\"" + dir + "\"", dir + "/./"}) {
            auto a = engine->Add(same);
            ASSERT_TRUE(a.error);
            EXPECT_EQ(a.error->message(), "già in coda");
            EXPECT_FALSE(a.job);
        }
    }
    EXPECT_EQ(listed(), std::vector<std::int64_t>{j->ID});
    // Letter case counts: another folder, another job.
    setStatus(j, status::queued);
    auto k = add(lower);
    EXPECT_NE(k->ID, j->ID);

    // A terminal job does not block; the new job gets a new ID.
    for (const auto& st : allStatuses) {
        if (!isTerminal(st)) continue;
        SCOPED_TRACE(st);
        setStatus(j, st);
        auto again = add(dir);
        ASSERT_TRUE(again);
        EXPECT_GT(again->ID, j->ID);
        j = again;
    }
    // Nor does a removed one.
    engine->Remove(j->ID);
    auto last = add(dir);
    ASSERT_TRUE(last);
    EXPECT_GT(last->ID, j->ID);
    // IDs grow by one and are never reused.
    auto ids = listed();
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
}

TEST_F(Queue, FailedScanStaysListed) {
    struct Case {
        std::string path;
        std::string messageStart;
    };
    std::filesystem::create_directories(media.path() / "vuota");
    media.write("solo junk/.DS_Store", "x");
    media.write("solo junk/Thumbs.db", "x");
    media.write("solo junk/._clip.mov", "x");
    const std::vector<Case> cases = {
        {media.str() + "/vuota", "la cartella è vuota"},
        {media.str() + "/solo junk", "la cartella è vuota"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto a = engine->Add(c.path);
        ASSERT_TRUE(a.error);
        ASSERT_TRUE(a.job);
        EXPECT_TRUE(isLocalError(*a.error));
        EXPECT_EQ(a.error->message().rfind(c.messageStart, 0), 0u) << a.error->message();
        read(a.job, [&](Job& x) {
            EXPECT_EQ(x.Status, status::failed);
            EXPECT_EQ(x.Message, a.error->message());
            EXPECT_EQ(x.Source, c.path);
            EXPECT_EQ(x.Name, "");
            EXPECT_EQ(x.Kind, "");
            EXPECT_TRUE(x.Files.empty());
            EXPECT_EQ(x.Total, 0);
            return 0;
        });
        // A failed job does not block a new try.
        EXPECT_TRUE(engine->Add(c.path).job);
    }
}

// A path where nothing exists gets its error and no job: a retry of such a
// job could never succeed. A path whose parent is a file is as absent.
TEST_F(Queue, MissingPathIsRefusedWithoutAJob) {
    media.write("clip.mov", "x");
    for (const std::string& path : {media.str() + "/missing", media.str() + "/a/b/c", media.str() + "/clip.mov/x"}) {
        SCOPED_TRACE(path);
        auto before = listed();
        auto a = engine->Add(path);
        ASSERT_TRUE(a.error);
        EXPECT_FALSE(a.job);
        EXPECT_TRUE(isLocalError(*a.error));
        EXPECT_EQ(a.error->message().rfind("impossibile leggere " + path + ": ", 0), 0u) << a.error->message();
        EXPECT_EQ(listed(), before);
        EXPECT_FALSE(engine->Busy());
    }
    // Created later, the same path queues.
    media.write("missing/clip.mov", "12345");
    auto later = engine->Add(media.str() + "/missing");
    ASSERT_FALSE(later.error) << later.error->message();
    EXPECT_EQ(statusOf(later.job), status::queued);
}

TEST_F(Queue, ScanResultsAndDcpMessage) {
    media.write("DCP/ASSETMAP.xml", "<a/>");
    media.write("DCP/reel.mxf", "12345");
    auto dcp = add(media.str() + "/DCP");
    auto plain = add(folder("film"));
    read(dcp, [](Job& x) {
        EXPECT_EQ(x.Kind, "dcp");
        EXPECT_EQ(x.Name, "DCP");
        EXPECT_EQ(x.Message, "DCP riconosciuto (ASSETMAP presente)");
        EXPECT_EQ(x.Files.size(), 2u);
        EXPECT_EQ(x.Total, 9);
        return 0;
    });
    read(plain, [](Job& x) {
        EXPECT_EQ(x.Kind, "files");
        EXPECT_EQ(x.Message, "");
        return 0;
    });
}

TEST_F(Queue, StartWhileSignedOutDoesNothing) {
    auto j = add(folder("film"));
    engine->Start();
    engine->Retry(j->ID);  // not terminal: nothing
    setStatus(j, status::failed);
    engine->Retry(j->ID);  // queued again, and Start finds nobody signed in
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(statusOf(j), status::queued);
    EXPECT_FALSE(engine->Busy());
    EXPECT_FALSE(engine->Snapshot().Busy);
}

TEST_F(Queue, BusyRules) {
    auto a = add(folder("a"));
    auto b = add(folder("b"));
    struct Case {
        std::string first, second;
        bool removedFirst;
        bool busy;
    };
    const std::vector<Case> cases = {
        {status::queued, status::queued, false, false},
        {status::scanning, status::failed, false, false},
        {status::uploading, status::queued, false, true},
        {status::queued, status::verifying, false, true},
        {status::ok, status::verifying, false, true},
        {status::verifying, status::ok, true, false},  // a removed job does not count
        {status::uploading, status::cancelled, true, false},
        {"pending-review", status::error, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        engine->setJob(*a, [&](Job& x) {
            x.Status = c.first;
            x.removed = c.removedFirst;
        });
        setStatus(b, c.second);
        EXPECT_EQ(engine->Busy(), c.busy);
        EXPECT_EQ(engine->Snapshot().Busy, c.busy);
    }
}

// Retry of a job whose scan failed reads its source again: a job never runs
// without a name and files (it would deliver into the base folder itself).
TEST_F(Queue, RetryOfAFailedScanScansTheSourceAgain) {
    namespace fs = std::filesystem;
    auto twoForOnePath = [](const fs::path& p) {
        fs::create_directories(p / "a");
        std::ofstream(p / "a\\b.bin") << "12";
        std::ofstream(p / "a" / "b.bin") << "345";
    };
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> before;  // the source before Add
        std::function<void(const std::filesystem::path&)> mend;    // what the user does before Retry
        std::string status;
        std::string messageStart;  // of the job after Retry
        std::size_t files;
    };
    const std::vector<Case> cases = {
        {"vuota-riempita", [](const fs::path& p) { fs::create_directories(p); },
         [](const fs::path& p) { std::ofstream(p / "clip.mov") << "12345"; }, status::queued, "", 1},
        {"vuota-diventa-dcp", [](const fs::path& p) { fs::create_directories(p); },
         [](const fs::path& p) {
             std::ofstream(p / "ASSETMAP") << "<a/>";
             std::ofstream(p / "reel.mxf") << "1";
         },
         status::queued, "DCP riconosciuto (ASSETMAP presente)", 2},
        {"vuota-ancora", [](const fs::path& p) { fs::create_directories(p); }, [](const fs::path&) {},
         status::failed, "la cartella è vuota", 0},
        // A source gone since its job was listed fails again on retry.
        {"vuota-rimossa", [](const fs::path& p) { fs::create_directories(p); },
         [](const fs::path& p) { fs::remove(p); }, status::failed, "impossibile leggere ", 0},
        // Two files that would reach one remote path ('a\b.bin', 'a/b.bin').
        {"doppio-ancora", twoForOnePath, [](const fs::path&) {}, status::failed, "i file ", 0},
        {"doppio-rinominato", twoForOnePath,
         [](const fs::path& p) { fs::rename(p / "a\\b.bin", p / "a\\c.bin"); }, status::queued, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = media.path() / c.name;
        c.before(p);
        auto a = engine->Add(p.string());
        ASSERT_TRUE(a.error);
        ASSERT_TRUE(a.job);
        ASSERT_EQ(statusOf(a.job), status::failed);
        c.mend(p);
        engine->Retry(a.job->ID);
        read(a.job, [&](Job& x) {
            EXPECT_EQ(x.Status, c.status);
            EXPECT_EQ(x.Message.rfind(c.messageStart, 0), 0u) << x.Message;
            EXPECT_EQ(x.Files.size(), c.files);
            EXPECT_EQ(x.Name, c.files ? c.name : "");
            EXPECT_EQ(x.Total, c.files ? 5 : 0);
            return 0;
        });
        if (c.status == status::failed) {
            // The failure is the scan's own, as Add gives it.
            auto again = engine->Add(p.string());
            ASSERT_TRUE(again.error);
            EXPECT_EQ(read(a.job, [](Job& x) { return x.Message; }), again.error->message());
        }
    }
    EXPECT_FALSE(engine->Busy());
}

// Two deliveries with one name would share one remote folder: a source whose
// name an active job holds is refused once its scan has given the name.
TEST_F(Queue, SameNameAsAnActiveJobIsRefused) {
    auto first = add(folder("uno/Film"));
    const std::string second = folder("due/Film");
    const std::string refusal = "Film: una consegna con lo stesso nome è già in coda";
    for (const auto& st : allStatuses) {
        SCOPED_TRACE(st);
        setStatus(first, st);
        bool blocks = st == status::scanning || st == status::queued || st == status::uploading ||
                      st == status::verifying;
        auto before = listed();
        auto a = engine->Add(second);
        if (blocks) {
            ASSERT_TRUE(a.error);
            EXPECT_EQ(a.error->message(), refusal);
            EXPECT_FALSE(a.job);
            EXPECT_EQ(listed(), before) << "a refused source is not listed";
        } else {
            ASSERT_FALSE(a.error) << a.error->message();
            EXPECT_EQ(read(a.job, [](Job& x) { return x.Name; }), "Film");
            engine->setJob(*a.job, [](Job& x) { x.removed = true; });
        }
    }
    // A removed job holds no name; letter case makes another name.
    setStatus(first, status::failed);
    engine->Remove(first->ID);
    auto other = add(second);
    ASSERT_TRUE(other);
    EXPECT_TRUE(add(folder("tre/film")));

    // Retry of a terminal job whose name an active job has taken meanwhile:
    // it stays as it is and says why.
    auto old = add(folder("quattro/Doc"));
    setStatus(old, status::failed);
    auto now = add(folder("cinque/Doc"));
    engine->Retry(old->ID);
    EXPECT_EQ(statusOf(old), status::failed);
    EXPECT_EQ(read(old, [](Job& x) { return x.Message; }), "Doc: una consegna con lo stesso nome è già in coda");
    setStatus(now, status::ok);
    engine->Retry(old->ID);
    EXPECT_EQ(statusOf(old), status::queued);

    // Many sources of one name added at once: exactly one is queued.
    std::vector<std::string> same;
    for (int i = 0; i < 8; ++i) same.push_back(folder("sei" + std::to_string(i) + "/Serie"));
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> ts;
    for (const auto& d : same) {
        ts.emplace_back([&, d] {
            auto a = engine->Add(d);
            if (a.error) {
                EXPECT_EQ(a.error->message(), "Serie: una consegna con lo stesso nome è già in coda");
                ++refused;
            } else {
                ++accepted;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), 7);
}

// A sign-in restarts the report poll of every job still verifying, whose
// poll ended at the sign-out; never a second poll beside a running one.
TEST_F(Queue, SignInRestartsTheReportPollOfVerifyingJobs) {
    test::DeliveryServer server;
    cfg = server.clientConfig();
    engine = std::make_unique<Engine>(cfg);
    auto a = add(folder("a"));
    auto b = add(folder("b"));
    auto done = add(folder("c"));

    // Shared with the polls, which may outlive the test's own frame.
    struct Count {
        std::mutex mu;
        std::map<std::int64_t, int> started, running, most;
    };
    auto count = std::make_shared<Count>();
    // A poll as the pipeline's: it goes on while the engine says so.
    Engine::ReportPoll poll = [count](Engine& e, const std::shared_ptr<Job>& job, std::stop_token st) {
        {
            std::lock_guard l(count->mu);
            ++count->started[job->ID];
            count->most[job->ID] = std::max(count->most[job->ID], ++count->running[job->ID]);
        }
        while (!st.stop_requested() && e.reportTarget(*job)) std::this_thread::sleep_for(5ms);
        std::lock_guard l(count->mu);
        --count->running[job->ID];
    };
    auto started = [count](const std::shared_ptr<Job>& j) {
        std::lock_guard l(count->mu);
        return count->started[j->ID];
    };
    auto running = [count](const std::shared_ptr<Job>& j) {
        std::lock_guard l(count->mu);
        return count->running[j->ID];
    };
    auto waitUntil = [](const std::function<bool()>& f) {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!f() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return f();
    };

    ASSERT_TRUE(engine->Login("demo", "demo-password"));
    for (auto& j : {a, b, done}) setStatus(j, status::verifying);
    engine->startReportPoll(a, poll);
    engine->startReportPoll(a, poll);  // already followed
    engine->startReportPoll(b, poll);
    engine->startReportPoll(done, poll);
    ASSERT_TRUE(waitUntil([&] { return running(a) == 1 && running(b) == 1 && running(done) == 1; }));
    EXPECT_EQ(started(a), 1);

    ASSERT_TRUE(engine->Logout());
    ASSERT_TRUE(waitUntil([&] { return running(a) + running(b) + running(done) == 0; }));
    setStatus(done, status::ok);  // its verdict arrived meanwhile

    // Two sign-ins one after the other: one new poll per verifying job.
    ASSERT_TRUE(engine->Login("demo", "demo-password"));
    ASSERT_TRUE(engine->Login("demo", "demo-password"));
    ASSERT_TRUE(waitUntil([&] { return running(a) == 1 && running(b) == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(started(a), 2);
    EXPECT_EQ(started(b), 2);
    EXPECT_EQ(started(done), 1) << "a job no longer verifying gets no poll";
    {
        std::lock_guard l(count->mu);
        for (auto& [id, most] : count->most) EXPECT_EQ(most, 1) << "job " << id << " had two polls at once";
    }
    // Signed out, the polls end before the engine goes.
    ASSERT_TRUE(engine->Logout());
    EXPECT_TRUE(waitUntil([&] { return running(a) + running(b) == 0; }));
}

// Adds and operations from many request threads at once.
TEST_F(Queue, ConcurrentAdds) {
    constexpr int n = 16;
    std::vector<std::string> dirs;
    for (int i = 0; i < n; ++i) dirs.push_back(folder("d" + std::to_string(i)));
    std::atomic<int> added{0}, refused{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&] {
            for (const auto& d : dirs) {
                auto a = engine->Add(d);
                if (a.error) {
                    EXPECT_EQ(a.error->message(), "già in coda");
                    ++refused;
                } else {
                    ++added;
                }
                (void)engine->Snapshot();
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(added.load(), n);  // each path exactly once
    EXPECT_EQ(refused.load(), 3 * n);
    auto ids = listed();
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(ids[i], i + 1);
}

}  // namespace
}  // namespace marlivo
