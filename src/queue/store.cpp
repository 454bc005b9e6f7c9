#include "queue/store.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "queue/engine.hpp"
#include "shell/log.hpp"
#include "shell/statefiles.hpp"

namespace marlivo {

namespace {

std::int64_t toNanos(std::chrono::system_clock::time_point t) {
    if (t == std::chrono::system_clock::time_point{}) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromNanos(std::int64_t ns) {
    if (ns <= 0) return {};
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

bool wasRunning(const std::string& st) {
    return st == status::scanning || st == status::queued || st == status::uploading || st == status::waiting;
}

}  // namespace

QueueCopy::Entry saveJob(const Job& j) {
    QueueCopy::Entry e;
    SavedJob& s = e.job;
    s.ID = j.ID;
    s.Source = j.Source;
    s.Name = j.Name;
    s.Kind = j.Kind;
    s.Note = j.Note;
    s.Status = j.Status;
    s.Message = j.Message;
    s.Total = j.Total;
    if (!j.Force.empty()) {
        s.Force.emplace();
        for (const auto& [p, _] : j.Force) s.Force->push_back(p);
    }
    s.RemoteDir = j.RemoteDir;
    s.UploadID = j.UploadID;
    s.ManifestSHA = j.manifestSHA;
    s.report = j.report;
    s.StartedAt = toNanos(j.StartedAt);
    s.FinishedAt = toNanos(j.FinishedAt);
    s.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(j.uploadTime(std::chrono::steady_clock::now())).count();
    s.Written = j.writtenTotal();
    e.files = j.Files;
    return e;
}

std::shared_ptr<Job> restoreJob(SavedJob&& s) {
    if (s.ID <= 0 || s.Source.empty() || s.Status.empty()) return nullptr;
    auto j = std::make_shared<Job>();
    j->ID = s.ID;
    j->Source = std::move(s.Source);
    j->Name = std::move(s.Name);
    j->Kind = std::move(s.Kind);
    j->Note = std::move(s.Note);
    j->Status = std::move(s.Status);
    j->Message = std::move(s.Message);
    j->Total = s.Total;
    if (s.Files) {
        j->Files.reserve(s.Files->size());
        for (auto& f : *s.Files) {
            auto fe = std::make_shared<FileEntry>();
            fe->Local = std::move(f.Local);
            fe->Rel = std::move(f.Rel);
            fe->Size = f.Size;
            j->Files.push_back(std::move(fe));
        }
    }
    if (s.Force)
        for (auto& p : *s.Force) j->Force[p] = true;
    j->RemoteDir = std::move(s.RemoteDir);
    j->UploadID = std::move(s.UploadID);
    j->manifestSHA = std::move(s.ManifestSHA);
    j->report = std::move(s.report);
    j->StartedAt = fromNanos(s.StartedAt);
    j->FinishedAt = fromNanos(s.FinishedAt);
    j->uploadedBefore = std::chrono::milliseconds(std::max<std::int64_t>(0, s.ElapsedMs));
    j->writtenBefore = std::max<std::int64_t>(0, s.Written);

    const bool named = j->scanned() && !j->Name.empty();
    if (wasRunning(j->Status) || j->Status == status::paused) {
        if (!named) {
            // Its list was never read, or was not kept: Retry reads the
            // source again.
            j->Status = status::failed;
            j->Message = "elenco dei file non disponibile dopo il riavvio: premi Riprova per rileggere la sorgente";
        } else if (j->Status != status::paused) {
            // The run went on from the journal: what the server holds is
            // skipped or resumed once the user signs in.
            if (j->Status != status::queued)
                j->Message = "Ripresa dopo il riavvio: riparte da quanto già caricato";
            j->Status = status::queued;
        }
    } else if (j->Status == status::verifying) {
        if (j->manifestSHA.empty() || j->RemoteDir.empty()) {
            // Without the manifest's digest its report cannot be told from
            // an older one: the run writes the manifest again.
            j->Status = named ? status::queued : status::failed;
            j->Message = named ? "Ripresa dopo il riavvio: riparte da quanto già caricato"
                               : "elenco dei file non disponibile dopo il riavvio: premi Riprova per rileggere la sorgente";
        } else {
            j->Phase = "In attesa della verifica sul server";
        }
    }
    return j;
}

std::string encodeQueue(const QueueCopy& copy, std::int64_t bound) {
    SavedQueue q;
    q.NextID = copy.nextID;
    q.Jobs.emplace();
    q.Jobs->reserve(copy.jobs.size());
    for (const auto& e : copy.jobs) {
        SavedJob s = e.job;
        s.Files.emplace();
        s.Files->reserve(e.files.size());
        for (const auto& f : e.files) s.Files->push_back(SavedFile{f->Local, f->Rel, f->Size});
        q.Jobs->push_back(std::move(s));
    }
    std::string text = json::encode(q);
    if (static_cast<std::int64_t>(text.size()) <= bound) return text;
    // Too large to be read back: leave out the largest lists until it fits.
    // Those jobs come back without files and read their source again.
    std::vector<std::size_t> order(q.Jobs->size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return (*q.Jobs)[a].Files->size() > (*q.Jobs)[b].Files->size();
    });
    for (std::size_t i : order) {
        auto& s = (*q.Jobs)[i];
        if (!s.Files || s.Files->empty()) break;
        logf("coda: l'elenco dei file di {} ({} file) non entra nel file della coda e non viene salvato", s.Name,
             s.Files->size());
        s.Files.reset();
        text = json::encode(q);
        if (static_cast<std::int64_t>(text.size()) <= bound) break;
    }
    return text;
}

// ------------------------------------------------------------------ store

QueueStore::QueueStore(std::string path) : path_(std::move(path)) {}

QueueStore::~QueueStore() {
    if (flusher_.joinable()) {
        flusher_.request_stop();
        flusher_.join();
    }
}

std::string QueueStore::defaultPath() { return platform::joinPath(appDir(), "queue.json"); }

std::optional<SavedQueue> QueueStore::load() {
    auto text = readStateFile(path_);
    auto setAside = [&](const std::string& why) {
        logf("coda salvata {} ignorata ({}): rinominata in {}.bad", path_, why, path_);
        (void)platform::renameReplace(path_, path_ + ".bad");
    };
    if (!text) {
        // Missing (nothing is logged) or not readable as a state file (logged
        // by readStateFile).
        if (platform::stat(path_, false)) setAside("non leggibile");
        return std::nullopt;
    }
    SavedQueue q;
    q.Format.clear();
    if (auto st = json::decodeDocument(*text, q); !st) {
        setAside(st.error().message());
        return std::nullopt;
    }
    if (q.Format != queueFormat) {
        setAside("formato sconosciuto");
        return std::nullopt;
    }
    return q;
}

void QueueStore::keep(Take take) {
    std::lock_guard file(fileMu_);
    take_ = std::move(take);
    flusher_ = std::jthread([this](std::stop_token st) { flusherLoop(st); });
}

void QueueStore::changed() {
    std::lock_guard lock(mu_);
    ++version_;
    dirtyCv_.notify_all();
}

void QueueStore::flush() {
    std::lock_guard file(fileMu_);
    if (!take_) return;
    std::uint64_t v = 0;
    {
        std::lock_guard lock(mu_);
        if (written_ == version_) return;  // a later copy is already on disk
        v = version_;
    }
    QueueCopy copy = take_();  // at least as new as version v
    std::string text = encodeQueue(copy, maxStateFileBytes);
    writeFileAtomic(path_, text);
    std::lock_guard lock(mu_);
    written_ = std::max(written_, v);
    wait_ = std::chrono::milliseconds(static_cast<std::int64_t>(text.size() / 2048));  // 1 s per 2 MiB
}

void QueueStore::flusherLoop(std::stop_token st) {
    auto pause = [&](std::chrono::milliseconds d) {
        std::mutex m;
        std::unique_lock lk(m);
        std::condition_variable_any cv;
        cv.wait_for(lk, st, d, [] { return false; });
    };
    while (!st.stop_requested()) {
        std::chrono::milliseconds extra{0};
        {
            std::unique_lock lock(mu_);
            dirtyCv_.wait(lock, st, [&] { return written_ != version_; });
            if (st.stop_requested()) return;
            extra = wait_;
        }
        // Let a burst of changes gather, then write them in one go.
        pause(delay + extra);
        if (st.stop_requested()) return;
        flush();
    }
}

// ------------------------------------------------------------------ engine side

void Engine::restoreQueue(QueueStore& store, ReportPoll poll) {
    std::vector<std::shared_ptr<Job>> kept;
    std::int64_t next = 0;
    if (auto q = store.load()) {
        next = q->NextID;
        std::set<std::int64_t> ids;
        if (q->Jobs)
            for (auto& s : *q->Jobs) {
                auto j = restoreJob(std::move(s));
                if (!j || !ids.insert(j->ID).second) continue;  // a record that is no job, or a second one of an ID
                next = std::max(next, j->ID);
                kept.push_back(std::move(j));
            }
        if (!kept.empty()) logf("coda ripristinata: {} consegne", kept.size());
    }
    {
        std::lock_guard lock(mu_);
        // Kept jobs go first, in their order; any job already listed (none
        // at start-up) after them, with an ID of its own.
        for (auto& j : jobs_) j->ID = ++next;
        jobs_.insert(jobs_.begin(), kept.begin(), kept.end());
        nextID_ = std::max(nextID_, next);
        if (!poller_) poller_ = std::move(poll);  // a sign-in follows the kept verifying jobs again
        store_ = &store;
    }
    store.keep([this] {
        QueueCopy copy;
        std::lock_guard lock(mu_);
        copy.nextID = nextID_;
        for (const auto& j : jobs_)
            if (!j->removed) copy.jobs.push_back(saveJob(*j));
        return copy;
    });
    store.changed();  // the file now says what the queue holds (the statuses as they came back)
}

void Engine::queueChangedLocked() {
    speedCv_.notify_all();  // a job may have started uploading
    if (store_) store_->changed();
}

}  // namespace marlivo
