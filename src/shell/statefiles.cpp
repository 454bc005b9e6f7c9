#include "shell/statefiles.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>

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

void writeFileAtomic(const std::string& path, std::string_view data) {
    std::string tmp = temporaryName(path);
    if (!platform::createNewFile(tmp, data)) {
        (void)platform::removeFile(tmp);  // the old file stays as it was
        return;
    }
    if (!platform::renameReplace(tmp, path)) (void)platform::removeFile(tmp);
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

void loadJournal(Journal& j) {
    j.path = platform::joinPath(appDir(), "resume.json");
    auto text = readStateFile(j.path);
    if (!text) return;
    (void)json::decodeDocument(*text, j);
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

void Journal::set(const std::string& key, const JournalEntry& e) {
    bool now = false;
    {
        std::lock_guard lock(mu_);
        auto it = Entries.find(key);
        if (it != Entries.end()) {
            if (it->second == e) return;  // nothing changes: nothing to write
            // Anything but a raise of the same file's claim may lower what
            // the disk says: it must reach the disk before the caller goes on.
            const JournalEntry& old = it->second;
            now = old.Size != e.Size || old.ModTime != e.ModTime || e.Committed < old.Committed;
        }
        Entries[key] = e;
        ++version_;
        if (!now) {
            if (!flusher_.joinable()) startFlusher();
            dirtyCv_.notify_all();
        }
    }
    if (now) flush();
}

void Journal::flush() {
    std::lock_guard file(fileMu_);
    std::string snapshot;
    std::uint64_t v = 0;
    {
        std::lock_guard lock(mu_);
        if (written_ == version_) return;  // a later snapshot is already on disk
        snapshot = json::encode(*this);
        v = version_;
    }
    writeFileAtomic(path, snapshot);
    std::lock_guard lock(mu_);
    written_ = v;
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
