#include "queue/engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "build_config.hpp"
#include "common/text.hpp"
#include "connection/pool.hpp"
#include "connection/sftp.hpp"
#include "platform/keepawake.hpp"
#include "platform/platform.hpp"
#include "queue/scan.hpp"
#include "shell/log.hpp"

namespace marlivo {

// A finished job can be retried or removed, and it no longer stops its source from being added
// again.
bool Job::terminal() const {
    return Status == status::ok || Status == status::warning || Status == status::error ||
           Status == status::failed || Status == status::cancelled;
}

bool Job::active() const {
    return Status == status::scanning || Status == status::queued || Status == status::uploading ||
           Status == status::paused || Status == status::waiting ||
           Status == status::verifying;
}

Engine::Engine(const Config& c, JobRunner runner) : cfg(c), runner_(std::move(runner)) {
    loadSettings(settings);
    loadJournal(journal);
    applyStoredLimit();
    connection::DialSettings ds;
    ds.host = cfg.Host;
    ds.port = static_cast<int>(cfg.Port);
    ds.addr = addr();
    ds.hostKeyCheck = [this](const std::string& fp) { return hostKeyCallback(fp); };
    // Measurements may ask for another number of SFTP channels per
    // connection (the benchmark's MARLIVO_SFTP_CHANNELS, 1 to 4).
    if (const char* v = std::getenv("MARLIVO_SFTP_CHANNELS"); v && *v >= '1' && *v <= '4' && !v[1])
        ds.sftpChannels = static_cast<std::size_t>(*v - '0');
    if (!cfg.TcpBBR) ds.congestionControl.clear();
    pool_ = std::make_unique<connection::Pool>(std::move(ds), [this] {
        std::lock_guard lock(mu_);
        return std::make_pair(user_, pass_);
    });
}

Engine::~Engine() {
    // Only tests end an engine before the process: stop every task first.
    lifetime_.request_stop();
    {
        std::lock_guard lock(mu_);
        for (auto& j : jobs_)
            if (j->cancel) j->cancel->request_stop();
    }
    // mu_ has been released by now, because the threads joined here take it on their way out, for
    // example in nextQueued. The pool is closed last, when no thread of the engine can still be
    // using it.
    std::lock_guard lock(threadsMu_);
    if (worker_.joinable()) worker_.join();
    tasks_.clear();  // jthreads join on destruction
    pool_->closeAll();
}

// ------------------------------------------------------------------ queue

const Error errNoSuchJob("consegna non trovata");

std::shared_ptr<Job> Engine::findLocked(std::int64_t id) {
    // Removed jobs are treated as unknown, so a late request for one finds null and does nothing.
    for (auto& j : jobs_)
        if (j->ID == id && !j->removed) return j;
    return nullptr;
}

// Strips blanks, then quotes, then the blanks inside the quotes, as a path pasted from a file
// manager often comes quoted. Empty input must be caught before cleanPath, which would turn it
// into ".", the current folder.
std::string Engine::addedPath(std::string_view raw) {
    std::string_view p = trimSpace(raw);
    p = trimChars(p, "\"'");
    p = trimSpace(p);
    if (p.empty()) return {};
    return platform::cleanPath(p);
}

Engine::Added Engine::Add(std::string_view raw) {
    // The system calls would stop at the NUL and read another path than the
    // one queued: the folder before it, which the walk would then meet again
    // below itself, or a file whose job would get no name.
    if (raw.find('\0') != std::string_view::npos)
        return {nullptr, Error("percorso non valido: contiene un carattere NUL")};
    std::string path = addedPath(raw);
    if (path.empty()) return {nullptr, Error("percorso vuoto")};

    auto job = std::make_shared<Job>();
    {
        std::lock_guard lock(mu_);
        for (const auto& j : jobs_) {
            if (j->Source != path || j->removed || j->terminal()) continue;
            return {nullptr, Error("già in coda")};
        }
        job->ID = ++nextID_;
        job->Source = path;
        job->Status = status::scanning;
        jobs_.push_back(job);
        queueChangedLocked();
    }

    auto scan = scanSource(path);  // no lock held: the page stays responsive

    std::lock_guard lock(mu_);
    queueChangedLocked();  // whatever the scan gave, before the lock is released
    if (!scan) {
        job->Status = status::failed;
        job->Message = scan.error().message();
        // Nothing at the path: a retry of that job could never succeed, so
        // the error alone answers and the job is never listed.
        if (platform::absent(path)) {
            job->removed = true;
            return {nullptr, scan.error()};
        }
        return {job, scan.error()};
    }
    // The name decides the remote folder: it is checked only now, against
    // the jobs as they are after the scan, in the same locked step that
    // gives this job its name.
    if (auto taken = nameTakenLocked(*job, scan->name)) {
        job->Status = status::failed;
        job->Message = taken->message();
        job->removed = true;  // refused: never listed as a delivery of its own
        return {nullptr, *taken};
    }
    queueScannedLocked(*job, std::move(*scan));
    return {job, std::nullopt};
}

// Last step of both Add and Retry, with mu_ held. It moves the fields out of scan, which must not
// be used afterwards.
void Engine::queueScannedLocked(Job& job, ScanResult&& scan) {
    job.Name = std::move(scan.name);
    job.Kind = std::move(scan.kind);
    job.Files = std::move(scan.files);
    job.Total = scan.total;
    job.Status = status::queued;
    if (job.Kind == "dcp") job.Message = "DCP riconosciuto (ASSETMAP presente)";
}

std::optional<Error> Engine::nameTakenLocked(const Job& self, const std::string& name) const {
    for (const auto& j : jobs_) {
        // self is skipped because a retried job already carries the name it asks about. A new job
        // has no name while scanning, so of two sources that both yield "film" the first to finish
        // its scan gets the name and the other is refused.
        if (j.get() == &self || j->removed || !j->active() || j->Name != name) continue;
        return Error::format("{}: una consegna con lo stesso nome è già in coda", name);
    }
    return std::nullopt;
}

void Engine::Remove(std::int64_t id) {
    std::lock_guard lock(mu_);
    auto j = findLocked(id);
    if (j && (j->Status == status::queued || j->Status == status::paused || j->terminal())) {
        j->removed = true;
        queueChangedLocked();
    }
}

void Engine::SetNote(std::int64_t id, const std::string& note) {
    std::lock_guard lock(mu_);
    if (auto j = findLocked(id)) {
        j->Note = note;
        queueChangedLocked();
    }
}

void Engine::Cancel(std::int64_t id) {
    std::lock_guard lock(mu_);
    auto j = findLocked(id);
    if (!j) return;
    if (j->cancel) j->cancel->request_stop();
    j->pausing = false;
    if (j->Status == status::queued || j->Status == status::paused || j->Status == status::verifying) {
        j->Status = status::cancelled;
        queueChangedLocked();
    }
}

void Engine::Pause(std::int64_t id) {
    std::lock_guard lock(mu_);
    auto j = findLocked(id);
    if (!j) return;
    if (j->Status == status::queued) {
        j->Status = status::paused;
        queueChangedLocked();
    } else if ((j->Status == status::uploading || j->Status == status::waiting) && j->cancel &&
               !j->cancel->stop_requested()) {
        // The run ends at once and marks the job paused (the pipeline's
        // run with retry); what the server acknowledged stays in the journal.
        j->pausing = true;
        j->cancel->request_stop();
    }
}

void Engine::Resume(std::int64_t id) {
    {
        std::lock_guard lock(mu_);
        auto j = findLocked(id);
        if (!j || j->Status != status::paused) return;
        j->Status = status::queued;
        j->Message.clear();
        queueChangedLocked();
    }
    Start();  // takes the lock itself
}

void Engine::Retry(std::int64_t id) {
    std::shared_ptr<Job> rescan;
    {
        std::lock_guard lock(mu_);
        auto j = findLocked(id);
        if (!j || !j->terminal()) return;
        if (j->scanned()) {
            if (auto taken = nameTakenLocked(*j, j->Name)) {
                j->Message = taken->message();
                return;
            }
        } else {
            rescan = j;  // a failed scan: nothing to run until the source is read again
        }
        if (j->report && j->report->BadFiles) {
            for (const auto& p : *j->report->BadFiles) j->Force[p] = true;
        }
        j->Status = rescan ? status::scanning : status::queued;
        queueChangedLocked();
        j->Message.clear();
        j->Phase.clear();
        j->report.reset();
        j->sent.store(0);
        // The bytes written so far still count for the average rate.
        j->writtenBefore += j->transferred.load();
        j->transferred.store(0);
        // The speed task measures from zero again: the counter it follows
        // has just gone back to 0.
        j->lastXfer = 0;
        j->speed = 0;
        j->steadyTicks = 0;
        j->sentFloor = 0;
        j->Attempts = 0;
    }
    if (rescan) {
        auto scan = scanSource(rescan->Source);  // unlocked, as in Add
        std::lock_guard lock(mu_);
        queueChangedLocked();
        std::optional<Error> err;
        if (!scan)
            err = scan.error();
        else
            err = nameTakenLocked(*rescan, scan->name);
        if (err) {
            rescan->Status = status::failed;
            rescan->Message = err->message();
            return;
        }
        queueScannedLocked(*rescan, std::move(*scan));
    }
    Start();  // takes the lock itself
}

void Engine::Start() {
    {
        // working_ is set in the same locked step that tests it, so two calls at once can't both
        // launch a worker. Without a login nothing starts and queued jobs wait for a later Start.
        std::lock_guard lock(mu_);
        if (working_ || !loggedIn_) return;
        working_ = true;
    }
    std::lock_guard lock(threadsMu_);
    if (worker_.joinable()) worker_.join();  // the previous worker has found the queue empty
    worker_ = std::jthread([this] { worker(); });
}

// Takes the oldest queued job. working_ is cleared under the same lock that found the queue empty:
// a job queued a moment later then finds it false, and Start launches a new worker instead of
// leaving the job stranded.
std::shared_ptr<Job> Engine::nextQueued() {
    std::lock_guard lock(mu_);
    for (auto& j : jobs_)
        if (j->Status == status::queued && !j->removed) return j;
    working_ = false;
    return nullptr;
}

void Engine::worker() {
    // The computer is kept awake from the first job taken to the moment the
    // queue has nothing left to send (retry waits included); verification
    // needs no more than the server.
    std::unique_ptr<platform::StayAwake> awake;
    bool asked = false;
    while (auto job = nextQueued()) {
        if (lifetime_.stop_requested()) {
            std::lock_guard lock(mu_);
            working_ = false;
            return;
        }
        if (!asked) {
            asked = true;
            if (auto a = platform::StayAwake::request("Consegna in corso")) {
                awake = std::move(*a);
                if (awake) logf("sospensione del computer bloccata durante le consegne");
            } else {
                logf("impossibile tenere sveglio il computer: {}", a.error());
            }
        }
        if (runner_) {
            runner_(*this, job);
        } else {
            setJob(*job, [](Job& j) {
                j.Status = status::failed;
                j.Message = "caricamento non disponibile";
            });
        }
    }
}

// Verifying counts as busy although the worker may be done, whereas a scan alone doesn't.
bool Engine::Busy() {
    std::lock_guard lock(mu_);
    if (working_) return true;
    for (const auto& j : jobs_)
        if (!j->removed && (j->Status == status::uploading || j->Status == status::verifying)) return true;
    return false;
}

bool Engine::loggedIn() {
    std::lock_guard lock(mu_);
    return loggedIn_;
}

std::string Engine::userName() {
    std::lock_guard lock(mu_);
    return user_;
}

// ------------------------------------------------------------------ state view

std::int64_t remainingSeconds(const std::string& st, std::int64_t total, std::int64_t sent, double speed,
                              int steadyTicks) {
    if (st != status::uploading || !(speed > 1.0) || steadyTicks < steadyAfterTicks || sent >= total) return 0;
    double left = static_cast<double>(total - sent) / speed;
    if (!(left <= static_cast<double>(maxRemainingSeconds))) return 0;
    return static_cast<std::int64_t>(left);
}

double smoothSpeed(const std::string& st, double speed, std::int64_t delta) {
    if (st != status::uploading) return 0;
    // The first sample is taken whole, so the display doesn't climb slowly from zero. Later ones
    // count for a fifth: speed 100 and a delta of 200 give 120. With one tick a second, a delta is
    // bytes per second.
    if (speed == 0) return static_cast<double>(delta);
    return 0.8 * speed + 0.2 * static_cast<double>(delta);
}

StateView Engine::Snapshot() {
    StateView v;
    v.Busy = Busy();
    std::optional<UploadLimit> limit;
    std::lock_guard lock(mu_);
    {
        std::lock_guard s(settings.mu);
        v.LastUser = settings.LastUser;
        v.Language = settings.Language;
        limit = settings.Limit;
    }
    fillLimitView(v, limit, std::chrono::system_clock::now());
    v.Version = MARLIVO_VERSION;
    v.Host = cfg.Host;
    v.BadConfig = cfg.invalid;
    v.LoggedIn = loggedIn_;
    v.Username = user_;
    v.Account = account_;
    v.Portal = cfg.PortalURL;
    v.OS = std::string(platform::osName());
    for (const auto& j : jobs_) {
        if (j->removed) continue;
        JobView jv;
        // A rerun counts again from 0 what is already on the server.
        std::int64_t sent = std::max(j->sent.load(), j->sentFloor);
        jv.ID = j->ID;
        jv.Name = j->Name;
        jv.Source = j->Source;
        jv.Kind = j->Kind;
        jv.Status = j->Status;
        jv.Phase = j->Phase;
        jv.Message = j->Message;
        jv.Current = j->Current;
        jv.Files = static_cast<std::int64_t>(j->Files.size());
        jv.Total = j->Total;
        jv.Sent = sent;
        jv.Speed = j->speed;
        const bool retryWait = j->RetryAt != std::chrono::steady_clock::time_point{};
        jv.ETA = retryWait ? 0 : remainingSeconds(j->Status, j->Total, sent, j->speed, j->steadyTicks);
        if (retryWait) {
            auto left = std::chrono::ceil<std::chrono::seconds>(j->RetryAt - std::chrono::steady_clock::now());
            jv.RetryIn = std::max<std::int64_t>(0, left.count());
        }
        {
            // Every run's time and bytes together: a resumed delivery goes on
            // from what its earlier runs took.
            double secs = std::chrono::duration<double>(j->uploadTime(std::chrono::steady_clock::now())).count();
            jv.Elapsed = static_cast<std::int64_t>(secs);
            std::int64_t written = j->writtenTotal();
            if (secs >= 1 && written > 0) jv.AvgSpeed = static_cast<double>(written) / secs;
        }
        jv.Connections = j->Connections;
        jv.Note = j->Note;
        jv.report = j->report;
        jv.RemoteDir = j->RemoteDir;
        if (!j->Force.empty()) {
            jv.Forced.emplace();
            for (const auto& [p, _] : j->Force) jv.Forced->push_back(p);
        }
        if (!v.Jobs) v.Jobs.emplace();
        v.Jobs->push_back(std::move(jv));
    }
    return v;
}

std::optional<FilesView> Engine::JobFiles(std::int64_t id) {
    std::vector<std::shared_ptr<FileEntry>> files;
    std::shared_ptr<const Report> report;
    std::string st, message;
    FilesView v;
    {
        std::lock_guard lock(mu_);
        auto j = findLocked(id);
        if (!j) return std::nullopt;
        v.ID = j->ID;
        st = j->Status;
        files = j->Files;  // the list no longer changes once queued; its entries' counters are atomic
        report = j->report;
        message = j->Message;
    }
    v.Status = st;
    if (files.empty()) return v;

    // The server's words on each file, in the report's order.
    std::map<std::string, std::string> said;
    std::set<std::string> bad;
    if (report) {
        if (report->BadFiles) bad.insert(report->BadFiles->begin(), report->BadFiles->end());
        if (report->Messages)
            for (const auto& m : *report->Messages) {
                if (m.Path.empty()) continue;
                auto& t = said[m.Path];
                t += t.empty() ? m.Text : "; " + m.Text;
            }
    }
    // Past the upload every file went over, whatever this run counted: a job
    // restored after a restart has no counters.
    const bool delivered = st == status::verifying || st == status::ok || st == status::warning || st == status::error;
    v.Files.emplace();
    v.Files->reserve(files.size());
    for (const auto& f : files) {
        FileView fv;
        fv.Path = f->Rel;
        fv.Size = f->Size;
        fv.Sent = std::clamp<std::int64_t>(f->sent.load(), 0, f->Size);
        auto p = f->progress.load();
        if (report) {
            fv.State = bad.contains(f->Rel) ? "error" : "verified";
            fv.Sent = f->Size;
            if (auto it = said.find(f->Rel); it != said.end()) fv.Result = it->second;
        } else if (delivered || p == FileEntry::Progress::sent) {
            fv.State = "sent";
            fv.Sent = f->Size;
        } else if (p == FileEntry::Progress::failed && st == status::failed) {
            fv.State = "error";
            fv.Result = message;
        } else if (p == FileEntry::Progress::sending && st == status::uploading) {
            fv.State = "sending";
        } else {
            fv.State = "waiting";
        }
        v.Files->push_back(std::move(fv));
    }
    return v;
}

Result<std::string> Engine::JobManifest(std::int64_t id) {
    std::shared_ptr<const std::string> text;
    std::string dir;
    bool signedIn = false;
    {
        std::lock_guard lock(mu_);
        auto j = findLocked(id);
        if (!j) return fail(errNoSuchJob);
        text = j->manifestText;
        if (!j->manifestSHA.empty()) dir = j->RemoteDir;
        signedIn = loggedIn_;
    }
    if (text) return *text;
    // Written by an earlier run of the program: the server has it.
    if (dir.empty()) return fail(Error("manifest non ancora scritto: la consegna non è stata inviata"));
    if (!signedIn) return fail(Error("accedi per leggere il manifest dal server"));
    auto clients = conns(1);
    if (!clients) return fail(Error::wrap(clients.error(), "manifest non leggibile dal server: {}", clients.error()));
    auto f = (*clients)[0]->open(joinSlash(dir, manifestName), connection::OpenMode::read);
    if (!f) return fail(Error::wrap(f.error(), "manifest non leggibile dal server: {}", f.error()));
    auto data = (*f)->readUpTo(64 * 1048576);
    (void)(*f)->close();
    if (!data) return fail(Error::wrap(data.error(), "manifest non leggibile dal server: {}", data.error()));
    return *data;
}

void Engine::speedTick() {
    std::lock_guard lock(mu_);
    bool uploading = false;
    for (auto& j : jobs_) {
        uploading = uploading || j->Status == status::uploading;
        std::int64_t x = j->transferred.load();
        std::int64_t delta = x - j->lastXfer;
        j->lastXfer = x;
        j->speed = smoothSpeed(j->Status, j->speed, delta);
        j->steadyTicks = j->Status == status::uploading && delta > 0 ? j->steadyTicks + 1 : 0;
    }
    // The queue's file learns how long a delivery has been sending now and
    // then while it sends, not only when its status changes: a run cut off by
    // a crash or by the end of the program (nothing is written at exit) then
    // keeps all but the last seconds of its time.
    if (uploading && ++uploadTicks_ % keepUploadTimeTicks == 0) queueChangedLocked();
}

void Engine::speedLoop(std::stop_token st) {
    auto uploading = [&] {
        return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->Status == status::uploading; });
    };
    auto next = std::chrono::steady_clock::now();
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
        {
            // With nothing uploading every speed is already 0 (the tick after
            // the last upload ended set it): sleep until a job's state changes.
            std::unique_lock lock(mu_);
            if (!uploading()) {
                speedCv_.wait(lock, st, uploading);
                if (st.stop_requested()) return;
                for (auto& j : jobs_) j->lastXfer = j->transferred.load();  // bytes from before do not count
                next = std::chrono::steady_clock::now();
            }
        }
        next += std::chrono::seconds(1);
        std::unique_lock lk(m);
        if (cv.wait_until(lk, st, next, [] { return false; })) return;
        if (st.stop_requested()) return;
        speedTick();
    }
}

// ------------------------------------------------------------------ connection side

std::string Engine::addr() const {
    // An IPv6 host contains colons and needs brackets to set the port apart: ::1 becomes [::1]:22.
    // The result is also part of the known-hosts and journal keys, so another format would no
    // longer match stored entries.
    if (cfg.Host.find(':') != std::string::npos) return "[" + cfg.Host + "]:" + std::to_string(cfg.Port);
    return cfg.Host + ":" + std::to_string(cfg.Port);
}

std::string Engine::journalKey(const std::string& remotePath) {
    std::string user;
    {
        std::lock_guard lock(mu_);
        user = user_;
    }
    return journalKey(user, remotePath);
}

std::string Engine::journalKey(const std::string& user, const std::string& remotePath) const {
    return user + "@" + addr() + ":" + remotePath;
}

Status Engine::hostKeyCallback(const std::string& fp) {
    // Configured keys decide alone: when none matches, the remembered key isn't consulted.
    if (!cfg.HostKeys.empty()) {
        for (const auto& k : cfg.HostKeys)
            if (trimSpace(k) == fp) return {};
        return fail(hostKeyError(fmt::format(
            "la chiave del server ({}) non corrisponde a quella attesa: connessione bloccata per sicurezza", fp)));
    }
    std::string a = addr();
    std::string remembered;
    bool stored = false;
    {
        std::lock_guard lock(settings.mu);
        auto it = settings.KnownHosts.find(a);
        // On first contact the key is accepted and stored under the address; an empty entry counts
        // as first contact too.
        if (it == settings.KnownHosts.end() || it->second.empty()) {
            settings.KnownHosts[a] = fp;
            stored = true;
        } else {
            remembered = it->second;
        }
    }
    if (stored) {
        settings.save();
        return {};
    }
    if (remembered == fp) return {};
    // The stored key is left as it was, so the refusal repeats for as long as that entry stays.
    return fail(hostKeyError(fmt::format(
        "la chiave del server è cambiata ({}, attesa {}): connessione bloccata per sicurezza", fp, remembered)));
}

Result<std::vector<std::shared_ptr<connection::SftpClient>>> Engine::conns(
    int n, const std::function<void(std::shared_ptr<connection::SftpClient>)>& ready) {
    return pool_->conns(n, ready);
}

void Engine::closePool() { pool_->closeAll(); }
void Engine::markPoolDead() { pool_->closeAll(); }

void Engine::startReportPoll(const std::shared_ptr<Job>& job, ReportPoll poll) {
    {
        std::lock_guard lock(mu_);
        // Kept so that pollsToRestartLocked knows there is a poll to resume. The polling flag
        // limits each job to one poll.
        poller_ = poll;
        if (job->polling) return;  // the running poll follows the job's new manifest
        job->polling = true;
    }
    spawn([this, job, poll = std::move(poll)](std::stop_token st) { poll(*this, job, st); });
}

std::optional<Engine::ReportTarget> Engine::reportTarget(Job& job) {
    std::lock_guard lock(mu_);
    if (job.removed || job.Status != status::verifying || !loggedIn_) {
        job.polling = false;
        return std::nullopt;
    }
    return ReportTarget{job.manifestSHA, job.RemoteDir, user_};
}

// Finds jobs whose poll ended while they were still verifying, as happens on logout. They are
// marked as polling here, so the caller must really start a poll for each one returned.
std::vector<std::shared_ptr<Job>> Engine::pollsToRestartLocked() {
    std::vector<std::shared_ptr<Job>> out;
    if (!poller_) return out;
    for (auto& j : jobs_) {
        if (j->removed || j->Status != status::verifying || j->polling) continue;
        j->polling = true;
        out.push_back(j);
    }
    return out;
}

void Engine::spawn(std::function<void(std::stop_token)> task) {
    std::lock_guard lock(threadsMu_);
    // The destructor requests the stop before it takes threadsMu_, so once it holds the lock no
    // new task can slip in.
    if (lifetime_.stop_requested()) return;
    // done is set as a task's last step, so these joins return almost at once. A task that calls
    // spawn has its own flag still false and therefore doesn't try to join itself.
    tasks_.remove_if([](Task& t) { return t.done->load(); });  // joins the finished ones
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([task = std::move(task), st = lifetime_.get_token(), done] {
                              task(st);
                              done->store(true);
                          }),
                          done});
}

}  // namespace marlivo
