#include "shell/statefiles.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"
#include "shell/log.hpp"

namespace marlivo {

std::string appDir() {
    auto base = platform::userConfigDir();
    std::string dir = platform::joinPath(base ? *base : platform::tempDir(), "MarlivoUploader");
    (void)platform::makeDirs(dir);  // a failure shows up in the later file operations
    return dir;
}

namespace {

// A name no other writer uses: this process's id, a random part, and a
// counter for the case that the random source fails.
std::string temporaryName(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    auto rnd = randomHex(8);
    return fmt::format("{}.{}.{}{}.tmp", path, platform::currentPid(), rnd ? *rnd : std::string("x"),
                       counter.fetch_add(1));
}

}  // namespace

std::optional<std::string> readStateFile(const std::string& path) {
    auto text = platform::readRegularFile(path, maxStateFileBytes);
    if (!text) {
        if (!text.error().is(platform::errCannotOpen)) logf("file di stato {} ignorato: {}", path, text.error());
        return std::nullopt;
    }
    return std::move(*text);
}

bool writeFileAtomic(const std::string& path, std::string_view data) {
    std::string tmp = temporaryName(path);
    if (!platform::createNewFile(tmp, data)) {
        (void)platform::removeFile(tmp);  // the old file stays as it was
        return false;
    }
    if (!platform::renameReplace(tmp, path)) {
        (void)platform::removeFile(tmp);
        return false;
    }
    return true;
}

void Settings::save() {
    std::lock_guard lock(mu);
    writeFileAtomic(path, json::encode(*this, 2));
}

void loadSettings(Settings& s) {
    s.path = platform::joinPath(appDir(), "settings.json");
    auto text = readStateFile(s.path);
    if (!text) return;
    std::lock_guard lock(s.mu);
    (void)json::decodeDocument(*text, s);  // a bad member is ignored; the good ones stay applied
}

namespace {

// One entry as the journal files hold it: the claim and when it last changed
// (0 in files written before the time was kept).
struct DiskEntry {
    std::int64_t Size = 0;
    std::int64_t ModTime = 0;
    std::int64_t Committed = 0;
    std::int64_t Touched = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("size", s.Size);
        v("mtime", s.ModTime);
        v("committed", s.Committed);
        v("touched", s.Touched);
    }
};

// "resume.json". Older files have "entries" alone.
struct SnapshotFile {
    std::map<std::string, DiskEntry> Entries;
    std::string Generation;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("entries", s.Entries);
        v("generation", s.Generation);
    }
};

// One line of "resume.changes": the first names the snapshot's generation,
// each other one the new state of a key, or its removal.
struct ChangeLine {
    std::string Generation;
    std::string Key;
    std::int64_t Size = 0;
    std::int64_t ModTime = 0;
    std::int64_t Committed = 0;
    std::int64_t Touched = 0;
    bool Removed = false;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("generation", s.Generation);
        v("key", s.Key);
        v("size", s.Size);
        v("mtime", s.ModTime);
        v("committed", s.Committed);
        v("touched", s.Touched);
        v("removed", s.Removed);
    }
};

// The log is compacted once it is larger than this and than twice the
// snapshot it continues.
constexpr std::int64_t compactFloor = 262144;

std::int64_t entryBytes(const std::string& key) { return static_cast<std::int64_t>(key.size()) + 90; }

std::string changeLine(const std::string& key, const JournalEntry* e, std::int64_t touched) {
    std::string out = "{\"key\":";
    json::appendQuoted(out, key);
    if (e)
        out += fmt::format(",\"size\":{},\"mtime\":{},\"committed\":{},\"touched\":{}}}\n", e->Size, e->ModTime,
                           e->Committed, touched);
    else
        out += ",\"removed\":true}\n";
    return out;
}

// What the journal files say, read without changing them.
struct DiskState {
    std::map<std::string, DiskEntry> entries;
    std::string generation;   // of the snapshot; empty for an older file or none
    bool found = false;       // either file is there
    bool clean = false;       // the snapshot has a generation and its log holds nothing yet
    std::int64_t logBytes = 0;
};

DiskState readDisk(const std::string& path) {
    DiskState d;
    auto text = readStateFile(path);
    if (text) {
        d.found = true;
        SnapshotFile snap;
        (void)json::decodeDocument(*text, snap);  // a bad member is ignored; the good ones stay applied
        // Entries written before the time was kept count as changed when the
        // file was last written: none of them changed later.
        std::int64_t written = nowUnixNanos();
        if (auto st = platform::stat(path, true)) written = st->modTimeNs;
        for (auto& [k, e] : snap.Entries)
            if (e.Touched == 0) e.Touched = written;
        d.entries = std::move(snap.Entries);
        d.generation = snap.Generation;
    } else if (platform::stat(path, false)) {
        d.found = true;  // there, but not readable as a state file
    }

    const std::string logPath = changesPath(path);
    auto log = platform::readRegularFile(logPath, maxStateFileBytes);
    if (!log) {
        if (log.error().is(platform::errCannotOpen)) return d;  // no log: the snapshot is the latest state
        // A log that cannot be read may hold lowered claims: the snapshot
        // alone could claim too much, so nothing is trusted.
        logf("file di stato {} ignorato: {}", logPath, log.error());
        d.found = true;
        d.entries.clear();
        d.generation.clear();
        return d;
    }
    d.found = true;
    std::string_view rest = *log;
    bool first = true;
    bool applied = false;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) break;  // cut short by a crash: not a change
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        ChangeLine c;
        bool ok = static_cast<bool>(json::decodeDocument(line, c));
        if (first) {
            // A log of another snapshot (left over from before the last
            // compaction, or of an older program) says nothing about this one.
            if (!ok || d.generation.empty() || c.Generation != d.generation) return d;
            first = false;
            continue;
        }
        applied = true;
        if (!ok || c.Key.empty()) continue;
        if (c.Removed)
            d.entries.erase(c.Key);
        else
            d.entries[c.Key] = DiskEntry{c.Size, c.ModTime, c.Committed, c.Touched};
    }
    if (first) return d;
    d.clean = !applied && rest.empty();
    d.logBytes = static_cast<std::int64_t>(log->size());
    return d;
}

}  // namespace

std::string changesPath(const std::string& snapshotPath) {
    std::string p = snapshotPath;
    if (p.size() >= 5 && p.compare(p.size() - 5, 5, ".json") == 0) p.resize(p.size() - 5);
    return p + ".changes";
}

std::map<std::string, JournalEntry> journalOnDisk(const std::string& snapshotPath) {
    std::map<std::string, JournalEntry> out;
    for (const auto& [k, e] : readDisk(snapshotPath).entries) out[k] = JournalEntry{e.Size, e.ModTime, e.Committed};
    return out;
}

void loadJournal(Journal& j) {
    j.path = platform::joinPath(appDir(), "resume.json");
    DiskState d = readDisk(j.path);
    const std::int64_t cutoff =
        nowUnixNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(Journal::maxAge).count();
    bool pruned = false;
    {
        std::lock_guard lock(j.mu_);
        for (const auto& [k, e] : d.entries) {
            if (e.Touched < cutoff) {
                pruned = true;
                continue;
            }
            j.Entries[k] = JournalEntry{e.Size, e.ModTime, e.Committed};
            j.touched_[k] = e.Touched;
            j.approxBytes_ += entryBytes(k);
        }
    }
    std::lock_guard file(j.fileMu_);
    if (d.clean && !pruned) {
        j.generation_ = d.generation;  // appended to as it is
        j.logBytes_ = d.logBytes;
        return;
    }
    // The log is folded into a new snapshot (and an older file, or one with
    // entries past their age, rewritten) before anything is appended.
    if (d.found) (void)j.compactLocked();
}

Journal::~Journal() {
    if (flusher_.joinable()) {
        flusher_.request_stop();
        flusher_.join();
    }
}

std::pair<JournalEntry, bool> Journal::get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = Entries.find(key);
    if (it == Entries.end()) return {JournalEntry{}, false};
    return {it->second, true};
}

void Journal::changedLocked(const std::string& key) {
    dirty_.insert(key);
    ++version_;
}

void Journal::eraseLocked(const std::string& key) {
    if (Entries.erase(key)) approxBytes_ -= entryBytes(key);
    touched_.erase(key);
    changedLocked(key);
}

void Journal::set(const std::string& key, const JournalEntry& e) {
    bool now = false;
    {
        std::lock_guard lock(mu_);
        auto it = Entries.find(key);
        if (e.Committed == 0 && e.Size > 0) {
            // Nothing of the file is claimed: the same as no entry. Dropping
            // a claim may lower what the disk says.
            if (it == Entries.end()) return;
            eraseLocked(key);
            now = true;
        } else {
            if (it != Entries.end()) {
                if (it->second == e) return;  // nothing changes: nothing to write
                // Anything but a raise of the same file's claim may lower what
                // the disk says: it must reach the disk before the caller goes on.
                const JournalEntry& old = it->second;
                now = old.Size != e.Size || old.ModTime != e.ModTime || e.Committed < old.Committed;
                it->second = e;
            } else {
                Entries.emplace(key, e);
                approxBytes_ += entryBytes(key);
            }
            touched_[key] = nowUnixNanos();
            changedLocked(key);
        }
        if (!now) {
            if (!flusher_.joinable()) startFlusher();
            dirtyCv_.notify_all();
        }
    }
    if (now) flush();
}

void Journal::dropVerified(const std::vector<std::pair<std::string, JournalEntry>>& verified) {
    std::lock_guard lock(mu_);
    const std::size_t before = Entries.size();
    std::size_t dropped = 0;
    for (const auto& [key, e] : verified) {
        auto it = Entries.find(key);
        if (it == Entries.end() || !(it->second == e)) continue;
        eraseLocked(key);
        ++dropped;
    }
    // Dropping a claim that was true can wait for the background flush.
    if (dropped == 0) return;
    // Most of the journal gone (a delivery verified, typically): a new
    // snapshot of what is left is smaller than the log of the removals.
    if (2 * dropped >= before) compactWanted_ = true;
    if (!flusher_.joinable()) startFlusher();
    dirtyCv_.notify_all();
}

bool Journal::compactLocked() {
    auto rnd = randomHex(8);
    std::string gen = rnd ? *rnd : fmt::format("{:x}", nowUnixNanos());
    SnapshotFile snap;
    snap.Generation = gen;
    std::uint64_t v = 0;
    {
        std::lock_guard lock(mu_);
        for (const auto& [k, e] : Entries) {
            auto t = touched_.find(k);
            snap.Entries.emplace(k, DiskEntry{e.Size, e.ModTime, e.Committed, t == touched_.end() ? 0 : t->second});
        }
        dirty_.clear();
        v = version_;
    }
    // The snapshot first: until the new log is in place, the old log names
    // the old generation and is not applied to the new snapshot.
    log_.reset();
    generation_.clear();
    logBytes_ = 0;
    bool ok = writeFileAtomic(path, json::encode(snap));
    if (ok) {
        std::string header = "{\"generation\":";
        json::appendQuoted(header, gen);
        header += "}\n";
        if (writeFileAtomic(changesPath(path), header)) {
            generation_ = gen;
            logBytes_ = static_cast<std::int64_t>(header.size());
        }
    }
    // A failed write leaves the files as they were; the change lives on in
    // memory, and the next change writes everything again.
    std::lock_guard lock(mu_);
    if (v > written_) written_ = v;
    return ok;
}

void Journal::flush() {
    std::lock_guard file(fileMu_);
    std::string lines;
    std::uint64_t v = 0;
    std::int64_t snapshotBytes = 0;
    bool compact = false;
    {
        std::lock_guard lock(mu_);
        if (written_ == version_) return;  // a later state is already on disk
        if (!generation_.empty()) {
            for (const auto& key : dirty_) {
                auto it = Entries.find(key);
                auto t = touched_.find(key);
                lines += changeLine(key, it == Entries.end() ? nullptr : &it->second,
                                    t == touched_.end() ? 0 : t->second);
            }
            dirty_.clear();
        }
        v = version_;
        snapshotBytes = approxBytes_;
        compact = std::exchange(compactWanted_, false);
    }
    const auto grown = logBytes_ + static_cast<std::int64_t>(lines.size());
    if (compact || generation_.empty() || grown > std::max(compactFloor, 2 * snapshotBytes) ||
        grown > maxStateFileBytes / 2) {
        (void)compactLocked();
        return;
    }
    if (!log_) {
        if (auto f = platform::AppendFile::open(changesPath(path))) log_.emplace(std::move(*f));
    }
    bool ok = log_ && log_->write(lines);
    if (ok) {
        logBytes_ = grown;
    } else {
        // Not appended, or only in part (a cut line is never applied): the
        // next change writes everything anew.
        log_.reset();
        generation_.clear();
    }
    std::lock_guard lock(mu_);
    if (v > written_) written_ = v;
}

void Journal::startFlusher() {
    flusher_ = std::jthread([this](std::stop_token st) { flusherLoop(st); });
}
void Journal::flusherLoop(std::stop_token st) {
    while (!st.stop_requested()) {
        {
            std::unique_lock lock(mu_);
            dirtyCv_.wait(lock, st, [&] { return written_ != version_; });
            if (st.stop_requested()) return;
        }
        // Let a burst of changes gather, then write them in one go.
        std::mutex m;
        std::unique_lock lk(m);
        std::condition_variable_any cv;
        cv.wait_for(lk, st, flushDelay, [] { return false; });
        flush();
    }
}

}  // namespace marlivo
