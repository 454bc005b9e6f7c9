// One file of a run: skip it, keep the remote copy after hashing, resume it,
// or send it from the start.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "connection/sftp.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"
#include "shell/log.hpp"

namespace marlivo::pipeline {

bool KnownFolders::contains(const std::string& path) {
    std::lock_guard lock(mu_);
    return folders_.contains(path);
}

void KnownFolders::add(const std::string& path) {
    std::lock_guard lock(mu_);
    folders_.insert(path);
}

OpenAhead::~OpenAhead() {
    std::lock_guard lock(mu_);
    for (auto& entry : entries_) drop(*entry);
}

void OpenAhead::closeAll(std::vector<Opened>& handles) {
    {
        std::vector<std::jthread> closing;
        for (auto& h : handles)
            if (h.file) closing.emplace_back([f = h.file.get()] { (void)f->close(); });
    }
    handles.clear();
}

void OpenAhead::drop(Entry& entry) {
    if (entry.opening.joinable()) entry.opening.join();
    closeAll(entry.opened);
}

void OpenAhead::start(const Clients& clients, const std::string& remotePath) {
    // The connections in use that are there already: those the file's
    // writers will start on.
    std::vector<std::shared_ptr<connection::SftpClient>> there;
    for (std::size_t w = 0; w < clients.inUse(); ++w)
        if (auto c = clients.present(w)) there.push_back(std::move(c));
    std::lock_guard lock(mu_);
    for (const auto& entry : entries_)
        if (entry->path == remotePath) return;  // on its way already
    while (entries_.size() >= 2) {
        drop(*entries_.front());
        entries_.erase(entries_.begin());
    }
    auto entry = std::make_unique<Entry>();
    entry->path = remotePath;
    entry->opening = std::jthread([out = &entry->opened, there = std::move(there), remotePath] {
        std::vector<std::optional<Opened>> got(there.size());
        {
            std::vector<std::jthread> each;
            for (std::size_t i = 0; i < there.size(); ++i)
                each.emplace_back([&, i] {
                    auto h = there[i]->open(remotePath, connection::OpenMode::writeCreate, true);
                    if (h) got[i] = Opened{there[i], std::move(*h)};
                });
        }
        for (auto& g : got)
            if (g) out->push_back(std::move(*g));
    });
    entries_.push_back(std::move(entry));
}

std::vector<OpenAhead::Opened> OpenAhead::take(const std::string& remotePath) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& en) { return en->path == remotePath; });
    if (it == entries_.end()) return {};  // a file nothing was opened for: nothing to wait for
    if ((*it)->opening.joinable()) (*it)->opening.join();
    std::vector<Opened> out;
    out.swap((*it)->opened);
    ++it;
    for (auto older = entries_.begin(); older != it; ++older) drop(**older);
    entries_.erase(entries_.begin(), it);
    return out;
}

InFlight::InFlight(std::size_t index, std::stop_token stopWith, const InFlight* before, Send send) : index_(index) {
    stopWith_.emplace(stopWith, StopAlso{&own_});
    handoff_.handedOut = [this] {
        std::lock_guard lock(mu_);
        handed_ = true;
        cv_.notify_all();
    };
    handoff_.nextStarted = nextStarted_.get_token();
    handoff_.writing = std::make_shared<Writing>();
    if (before) handoff_.before = before->handoff_.writing;
    task_ = std::jthread([this, send = std::move(send)] {
        Status st = send(own_.get_token(), handoff_);
        std::lock_guard lock(mu_);
        result_ = std::move(st);
        finished_ = true;
        cv_.notify_all();
    });
}

InFlight::~InFlight() {
    own_.request_stop();
    if (task_.joinable()) task_.join();
}

bool InFlight::waitHandedOut() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return handed_ || finished_; });
    return !finished_;
}

void InFlight::drain(std::stop_token job) { stopWith_.emplace(job, StopAlso{&own_}); }

Status InFlight::wait() {
    if (task_.joinable()) task_.join();
    return result_;
}

Status hashOnly(Engine& e, std::stop_token token, Job& job, FileEntry& file, const std::string& phase,
                ChunkBuffers* buffers) {
    e.setJob(job, [&](Job& j) { j.Phase = phase; });
    auto f = platform::InputFile::open(file.Local);
    if (!f) return fail(localError(f.error()));
    Sha256 digest;
    // Blocks of 4 MiB, or the file's size when smaller; not cleared, since
    // every byte used is read first. With the run's buffers, one of them
    // (at most 4 MiB of it) is the block.
    std::size_t bufSize = static_cast<std::size_t>(std::clamp<std::int64_t>(file.Size, 1, 4 * 1048576));
    std::unique_ptr<unsigned char[]> own;
    ChunkBuffers::Lease lease;
    unsigned char* buf = nullptr;
    if (buffers) {
        auto l = buffers->take(1, token);
        if (!l) return fail(l.error());
        lease = std::move(*l);
        buf = lease.buffers()[0];
        bufSize = std::min(bufSize, buffers->size());
    } else {
        own.reset(new unsigned char[bufSize]);
        buf = own.get();
    }
    for (;;) {
        if (token.stop_requested()) return fail(cancelledError());
        auto n = f->read(buf, bufSize);
        if (!n) return fail(localError(n.error()));
        if (*n == 0) break;
        digest.update(buf, *n);
        file.account(job.sent, static_cast<std::int64_t>(*n));
    }
    file.Hash = digest.hexDigest();
    file.hashModTime = file.ModTime;
    return {};
}

Status uploadOne(Engine& e, std::stop_token token, const Clients& clients, Job& job, FileEntry& file,
                 const PreviousManifest& previous, const std::string& remoteFolder, RunShared* shared,
                 const Handoff* handoff) {
    connection::SftpClient& first = clients.first();
    KnownFolders* known = shared ? &shared->folders : nullptr;
    ChunkBuffers* buffers = shared ? &shared->buffers : nullptr;
    std::string remotePath = joinSlash(remoteFolder, file.Rel);
    auto slash = remotePath.rfind('/');
    std::string parent = slash == 0 ? "/" : remotePath.substr(0, slash);
    if (parent != cleanSlashPath(remoteFolder) && !(known && known->contains(parent))) {
        if (auto st = first.mkdirAll(parent); !st)
            return fail(Error::wrap(st.error(), "impossibile creare {}: {}", parent, st.error()));
        if (known) known->add(parent);
    }

    bool forced = job.Force.contains(file.Rel);  // only the worker touches the force set while the job runs

    std::string key = e.journalKey(remotePath);
    auto [entry, found] = e.journal.get(key);
    bool trusted = found && entry.Size == file.Size && entry.ModTime == file.ModTime;
    std::int64_t committed = found ? entry.Committed : 0;
    bool hashUsable = !file.Hash.empty() && file.hashModTime == file.ModTime;
    auto prev = previous.find(file.Rel);
    const bool listed = prev != previous.end() && prev->second.Size == file.Size && !prev->second.Hash.empty();

    // The server's size matters only where the journal or the earlier
    // manifest speaks of the file; otherwise it is sent from 0 whatever the
    // server holds, and the round trip is saved.
    std::int64_t remoteSize = -1;
    if (!forced && (trusted || listed)) {
        auto remote = first.statSize(remotePath);
        if (!remote) return fail(remote.error());
        remoteSize = remote->value_or(-1);
    }

    if (!forced && remoteSize == file.Size) {
        if (hashUsable && trusted && committed == file.Size) {
            file.account(job.sent, file.Size);
            return {};
        }
        if (trusted && committed == file.Size) return hashOnly(e, token, job, file, "Controllo file già caricato", buffers);
        if (listed) {
            if (auto st = hashOnly(e, token, job, file, "Confronto con il file già presente", buffers); !st) return st;
            if (file.Hash == prev->second.Hash) {
                e.journal.set(key, JournalEntry{file.Size, file.ModTime, file.Size});
                return {};
            }
            file.account(job.sent, -file.Size);  // the bytes the hashing counted are sent again
        }
    }

    // A server that takes writes only at the end of a file gets each file
    // in order over one handle, from its start: a resume would write at an
    // offset as well.
    bool inOrder = e.writesInOrderOnly.load();
    std::int64_t start = 0;
    if (!forced && !inOrder && trusted && committed > 0 && committed < file.Size && committed <= remoteSize) {
        start = committed;
        logf("riprendo {} da {} byte", file.Rel, start);
    }

    Clients over = clients;  // the connections of this file's next transfer
    bool probing = false;    // sending in order to see whether that is what the server needs
    for (int resent = 0;;) {
        // Whether this transfer writes anywhere but at the end of the file.
        const bool outOfOrder =
            !inOrder && (start > 0 || (file.Size - start > e.cfg.chunkBytes() && clients.size() > 1));
        std::shared_ptr<connection::SftpClient> refusedBy;
        // Handles opened while the file before was sent, for its first transfer.
        std::vector<OpenAhead::Opened> ahead;
        if (shared && resent == 0 && !probing) ahead = shared->ahead.take(remotePath);
        auto hash = transfer(e, token, over, job, file, start, remotePath, key, buffers, inOrder, &refusedBy,
                             std::move(ahead), shared ? &shared->growth : nullptr,
                             shared ? shared->lastWrites : LastWrites{},
                             // Sent in order to find out what the server needs:
                             // the next file waits for the answer.
                             probing ? nullptr : handoff);
        if (hash) {
            file.Hash = *hash;
            file.hashModTime = file.ModTime;
            if (probing && !e.writesInOrderOnly.exchange(true))
                logf("il server accetta le scritture solo in coda al file: d'ora in poi ogni file va in ordine su "
                     "una connessione, senza ripresa");
            return {};
        }
        // A write turned down because the disk is full is not about where
        // it wrote: sending in order would only fill the disk again.
        if (refusedBy && !token.stop_requested()) {
            Error err = whenDiskFull(first, remoteFolder, hash.error());
            if (isRefusal(err)) return fail(err);
        }
        if (outOfOrder && refusedBy && !token.stop_requested()) {
            // A write at an offset was turned down: some servers store a file
            // as one stream and take writes only at its end. The file goes
            // again from 0 in order over the connection that was refused;
            // if that gets through, that was the reason. A connection or a
            // server that refuses every write fails again and the error
            // stands.
            logf("{}: il server ha rifiutato una scrittura ({}): lo invio di nuovo da capo, in ordine", file.Rel,
                 hash.error());
            over = Clients{refusedBy};
            inOrder = true;
            probing = true;
            start = 0;
            continue;
        }
        if (!hash.error().is(errFileChanged) || resent == maxResends) return fail(hash.error());
        ++resent;
        // Changed while it was sent: what went over may mix old and new
        // bytes. Sent again from 0 as the file is now, if it still has the
        // size the job lists; a file of another size cannot be delivered as
        // queued.
        auto now = platform::stat(file.Local, true);
        if (!now || now->type != platform::FileType::regular || now->size != file.Size) return fail(hash.error());
        file.ModTime = now->modTimeNs;
        logf("{} è cambiato durante l'invio: lo invio di nuovo da capo", file.Rel);
        start = 0;
    }
}

Status uploadFiles(Engine& e, std::stop_token token, const Clients& clients, Job& job,
                   const PreviousManifest& previous, const std::string& remoteFolder,
                   const std::vector<std::string>& madeFolders, const Timing& timing, LastWrites lastWrites) {
    const std::int64_t chunk = e.cfg.chunkBytes();
    // One budget of buffers for the whole run: 2 per connection in use by a
    // large file, shared by the small files when they go several at a time.
    RunShared shared(2 * std::max<std::size_t>(clients.inUse(), 1), static_cast<std::size_t>(chunk));
    shared.lastWrites = std::move(lastWrites);
    for (const auto& f : madeFolders) shared.folders.add(f);
    {
        Growth& g = shared.growth.state;
        g.base = g.count = std::max<std::size_t>(clients.inUse(), 1);
        g.most = std::max(clients.most(), g.base);
        shared.growth.settle = timing.growSettle;
        shared.growth.window = timing.growWindow;
    }
    // The state view shows how many connections carry the delivery while it
    // is sent.
    e.setJob(job, [&](Job& j) { j.Connections = static_cast<int>(shared.growth.state.count); });
    struct Carried {
        Engine& e;
        Job& job;
        ~Carried() {
            e.setJob(job, [](Job& j) { j.Connections = 0; });
        }
    } carried{e, job};
    auto& files = job.Files;
    auto start = [&](FileEntry& f) {
        f.progress.store(FileEntry::Progress::sending);
        e.setJob(job, [&](Job& j) { j.Current = f.Rel; });
    };
    // Where the file stands once uploadOne is over (a cancel leaves it
    // "sending": the view shows it as waiting once the job stops).
    auto over = [](FileEntry& f, const Status& st) {
        if (st) f.progress.store(FileEntry::Progress::sent);
        else if (!isCancelled(st.error())) f.progress.store(FileEntry::Progress::failed);
    };

    // A file larger than a chunk goes alone, over every stream; to a server
    // that takes writes only at the end of a file, where a file has one
    // stream, files of every size go through the lanes below, several at
    // once.
    auto alone = [&](const FileEntry& f) { return f.Size > chunk && !e.writesInOrderOnly.load(); };
    // The next large file's handles are opened while the files before it go,
    // when it will be sent from its start without asking the server anything
    // first: not in the journal, nor in the earlier manifest (or forced), and
    // its folder made.
    auto openNextAhead = [&](std::size_t from) {
        while (from < files.size() && !alone(*files[from])) ++from;
        if (from >= files.size() || clients.size() < 1) return;
        const FileEntry& f = *files[from];
        std::string remotePath = joinSlash(remoteFolder, f.Rel);
        auto slash = remotePath.rfind('/');
        std::string parent = slash == 0 ? "/" : remotePath.substr(0, slash);
        if (parent != cleanSlashPath(remoteFolder) && !shared.folders.contains(parent)) return;
        if (!job.Force.contains(f.Rel)) {
            auto [entry, found] = e.journal.get(e.journalKey(remotePath));
            if (found && entry.Size == f.Size && entry.ModTime == f.ModTime) return;
            auto prev = previous.find(f.Rel);
            if (prev != previous.end() && prev->second.Size == f.Size && !prev->second.Hash.empty()) return;
        }
        shared.ahead.start(clients, remotePath);
    };
    // The files after a file that failed stop (the file being handed out,
    // or the small files' lanes), and every file stops with the job. A
    // file draining behind the one that failed is let finish: it was sent
    // before it.
    std::stop_source runStop;
    std::stop_callback stopWithJob(token, [&runStop] { runStop.request_stop(); });
    const std::stop_token running = runStop.get_token();

    // The file behind the current one, finishing; on every way out it is
    // stopped and waited for, so that nothing outlives the loop.
    std::unique_ptr<InFlight> draining;
    // The file draining is over: waits for it and marks it. Its failure
    // stands before whatever the files after it did.
    auto settle = [&]() -> Status {
        if (!draining) return {};
        Status st = draining->wait();
        over(*files[draining->index()], st);
        draining.reset();
        return st;
    };
    // The run stopped: the file draining is let finish, and its failure says
    // more than the stop.
    auto stopped = [&]() -> Status {
        auto before = settle();
        if (!before) return before;
        return fail(cancelledError());
    };
    // The earlier failure of two: the draining file's (not a mere stop
    // because the later one failed), else the later one's.
    auto first = [](const Status& before, const Status& later) -> Status {
        if (!before && !isCancelled(before.error())) return before;
        if (!later) return later;
        return before;
    };

    std::size_t i = 0;
    while (i < files.size()) {
        if (running.stop_requested()) return stopped();
        openNextAhead(alone(*files[i]) ? i + 1 : i);
        if (alone(*files[i])) {
            // The file draining stops taking over slow chunks: its idle
            // connections carry this one.
            if (draining) draining->nextBegun();
            start(*files[i]);
            auto now = std::make_unique<InFlight>(
                i, running, draining.get(), [&, i](std::stop_token st, const Handoff& handoff) {
                    Status done =
                        uploadOne(e, st, clients, job, *files[i], previous, remoteFolder, &shared, &handoff);
                    // A failure stops the files after it, and the run.
                    if (!done && !isCancelled(done.error())) runStop.request_stop();
                    return done;
                });
            if (!now->waitHandedOut()) {
                Status st = now->wait();
                auto before = settle();
                over(*files[i], st);
                if (auto err = first(before, st); !err) return err;
                ++i;
                continue;
            }
            // Handed out: the file before must be over before this one may
            // drain behind the next (its failure stops this one).
            if (auto before = settle(); !before) {
                runStop.request_stop();
                Status st = now->wait();
                over(*files[i], st);
                return first(before, st);
            }
            now->drain(token);  // from now on only its own failure or the job stop it
            draining = std::move(now);
            ++i;
            continue;
        }
        // A run of the other files: lanes take the next file in order; lanes
        // 0 to smallFilesPerConnection - 1 work over the first client, the
        // next ones over the second, and so on, each starting once its
        // client is there (the first one's lanes at once, so that a few
        // small files, a DCP's XML, go together without waiting for the
        // dialling). A sign-in refused while the pool grows stops the lanes
        // before their next file; lanes still waiting for a connection give
        // up once every file has been taken.
        std::size_t end = i;
        while (end < files.size() && !alone(*files[end])) ++end;
        const std::size_t count = end - i;
        const std::size_t lanes = std::min(count, clients.size() * smallFilesPerConnection);
        std::atomic<std::size_t> next{i};
        std::atomic<bool> stop{false};
        std::stop_source allTaken;
        std::stop_callback cancelled(running, [&allTaken] { allTaken.request_stop(); });
        std::mutex errMu;
        std::optional<std::pair<std::size_t, Error>> firstErr;  // the failure of the earliest file
        auto failWith = [&](std::size_t idx, const Error& err) {
            std::lock_guard lock(errMu);
            if (!firstErr || idx < firstErr->first) firstErr.emplace(idx, err);
            stop.store(true);  // the files after it are not started
            allTaken.request_stop();
        };
        std::vector<std::jthread> lanesRunning;
        for (std::size_t k = 0; k < lanes; ++k) {
            lanesRunning.emplace_back([&, k] {
                auto client = clients.at(k / smallFilesPerConnection, allTaken.get_token());
                if (!client) return failWith(next.load(), client.error());
                if (!*client) return;  // it will not come, or nothing is left to do
                Clients mine{*client};
                while (!stop.load() && !running.stop_requested()) {
                    if (auto refused = clients.failed()) return failWith(next.load(), *refused);
                    std::size_t idx = next.fetch_add(1);
                    if (idx >= end) return;
                    if (idx + 1 == end) allTaken.request_stop();
                    start(*files[idx]);
                    auto st = uploadOne(e, running, mine, job, *files[idx], previous, remoteFolder, &shared);
                    over(*files[idx], st);
                    if (!st) return failWith(idx, st.error());
                }
            });
        }
        lanesRunning.clear();  // joins
        if (firstErr) {
            // The small files stopped because the file draining failed say
            // less than its own failure.
            auto before = settle();
            return first(before, fail(firstErr->second));
        }
        if (running.stop_requested()) return stopped();
        i = end;
    }
    // The last large file's tail.
    return settle();
}

}  // namespace marlivo::pipeline
