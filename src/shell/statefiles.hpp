// The per-user folder and the two small state files kept in it between runs:
// "settings.json" (last user name, remembered host keys) and "resume.json"
// (how much of each remote file is known to be written). Both are loaded once
// and rewritten whole through a temporary file and a rename; their write
// errors are ignored, so a read-only or full disk leaves the state in memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "platform/platform.hpp"

namespace marlivo {

// The per-user folder ("MarlivoUploader" in the user's configuration folder,
// or in the temporary folder), created with its parents (0700) on every call.
std::string appDir();

// Replaces the file with the data: writes a temporary file of this call's
// own beside it ("<path>.<pid>.<random>.tmp", created exclusively, 0600),
// then renames it over the path, so that two writers (two instances, say)
// never write into the same temporary file. When the write fails the old file
// stays as it was and the temporary file is removed. Returns whether the file
// was replaced; most callers ignore it.
bool writeFileAtomic(const std::string& path, std::string_view data);

// The largest file read whole (configuration, settings, journal, instance
// record); a larger one, or one that is not a regular file, is treated as
// invalid and never read past the bound.
inline constexpr std::int64_t maxStateFileBytes = 64 * 1048576;

// A state file read whole (settings, journal, instance record): absent when
// missing or unreadable (silently), or when it is not a regular file or too
// large (with a log line).
std::optional<std::string> readStateFile(const std::string& path);

// The upload limit the user set, as "settings.json" keeps it and the API
// takes it. No limit at all when `Mbit` is 0. Without days the limit holds at
// every hour; with days it holds only in the weekly window that opens on each
// listed day ("mon" to "sun") at `From` and closes at `To` ("HH:MM", local
// time; a `To` at or before `From` closes on the next day).
struct UploadLimit {
    double Mbit = 0;
    std::vector<std::string> Days;
    std::string From;
    std::string To;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("mbit", s.Mbit);
        v("days", s.Days);
        v("from", s.From);
        v("to", s.To);
    }
    bool operator==(const UploadLimit&) const = default;
};

struct Settings {
    std::mutex mu;  // guards the fields and the writing of the file
    std::string LastUser;
    std::map<std::string, std::string> KnownHosts;  // server address -> fingerprint
    // Absent (and left out of the file) while the user has set none.
    std::optional<UploadLimit> Limit;
    // The page's language: "it", "en", or empty (and left out of the file)
    // for the browser's.
    std::string Language;
    std::string path;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("last_user", s.LastUser);
        v("known_hosts", s.KnownHosts);
        v("upload_limit", s.Limit, json::omitEmpty);
        v("language", s.Language, json::omitEmpty);
    }

    // Writes the file. Callers change the fields under `mu`, release it, then
    // call save.
    void save();
};

struct JournalEntry {
    std::int64_t Size = 0;
    std::int64_t ModTime = 0;
    std::int64_t Committed = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("size", s.Size);
        v("mtime", s.ModTime);
        v("committed", s.Committed);
    }
    bool operator==(const JournalEntry&) const = default;
};

// The resume journal.
//
// Every entry claims a prefix of a remote file that is fully written. The
// files on disk must never claim more than the server holds, and writing must
// not cost the whole journal per change. On disk the journal is a snapshot,
// "resume.json", and a log of the changes made since, "resume.changes": one
// JSON object per line, each the new state of one key (or its removal). The
// log names the snapshot it continues (a random generation written in both),
// so a log left over from an older snapshot is never applied on top of a
// newer one. When the log grows past twice the snapshot, the journal is
// compacted: a new snapshot, then a new empty log. See src/shell/README.md.
//   - a change that lowers or replaces a claim (a transfer that starts over,
//     a reset after a size mismatch) is on disk before `set` returns;
//   - a change that only raises or drops a claim is written by a background
//     flush at most `flushDelay` later (together with every other pending
//     change).
// Writes never overlap and an older state never replaces a newer one.
//
// An entry that claims nothing of a non-empty file is no entry: `set` with
// Committed 0 removes the key. Entries of files the server has verified are
// removed by `dropVerified`; entries not changed for `maxAge` are dropped
// when the journal is loaded.
class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    std::map<std::string, JournalEntry> Entries;
    std::string path;  // the snapshot; the log is beside it (changesPath)

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("entries", s.Entries);
    }

    // A copy of the entry, and whether it exists.
    std::pair<JournalEntry, bool> get(const std::string& key);
    void set(const std::string& key, const JournalEntry& e);
    // Removes each key whose entry is still exactly the one given (the file
    // the server verified, complete); a key changed since stays.
    void dropVerified(const std::vector<std::pair<std::string, JournalEntry>>& verified);
    // Writes every pending change now.
    void flush();

    std::chrono::milliseconds flushDelay{1000};
    // An entry not changed for this long is dropped at load.
    static constexpr std::chrono::hours maxAge{24 * 30};

private:
    friend void loadJournal(Journal& j);
    void flusherLoop(std::stop_token st);
    void startFlusher();
    void changedLocked(const std::string& key);
    void eraseLocked(const std::string& key);
    // Under fileMu_: a new snapshot of everything and a new empty log.
    bool compactLocked();

    std::mutex mu_;        // guards Entries, touched_, dirty_ and the version numbers
    std::mutex fileMu_;    // serialises writes of the files; guards the members below it
    std::map<std::string, std::int64_t> touched_;  // key -> when its entry last changed (ns)
    std::set<std::string> dirty_;                  // keys changed since the last write
    std::int64_t approxBytes_ = 0;                 // about what a snapshot of Entries takes
    bool compactWanted_ = false;                   // the next flush writes a new snapshot
    std::uint64_t version_ = 0;   // bumped by every change
    std::uint64_t written_ = 0;   // the version that is on disk
    std::condition_variable_any dirtyCv_;
    std::jthread flusher_;

    std::string generation_;                    // of the snapshot on disk; empty: the log may not be appended to
    std::optional<platform::AppendFile> log_;   // the log, open for appending
    std::int64_t logBytes_ = 0;                 // the log's size
};

// The path of the journal's change log beside its snapshot.
std::string changesPath(const std::string& snapshotPath);

// What the journal files at the snapshot path claim, as loading them finds
// it (snapshot, then the log), without changing anything on disk and
// without the age limit.
std::map<std::string, JournalEntry> journalOnDisk(const std::string& snapshotPath);

// Load the records from "settings.json" and "resume.json" in the per-user
// folder; a missing or invalid file gives an empty record. Never fail.
void loadSettings(Settings& s);
void loadJournal(Journal& j);

}  // namespace marlivo
