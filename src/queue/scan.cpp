#include "queue/scan.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace marlivo {

namespace {

constexpr std::array<std::string_view, 9> junkNames{
    ".ds_store", "thumbs.db", "desktop.ini", ".spotlight-v100", ".trashes",
    ".fseventsd", ".temporaryitems", ".apdisk", ".localized",
};

// Matches an asset map at the top or one folder down, in any letter case: "ASSETMAP" and
// "film/assetmap.xml" count, "a/b/ASSETMAP" has two slashes and does not.
bool isDirectAssetMap(std::string_view rel) {
    if (std::count(rel.begin(), rel.end(), '/') > 1) return false;
    auto slash = rel.rfind('/');
    std::string last = asciiLower(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    return last == "assetmap" || last == "assetmap.xml";
}

struct Walk {
    std::string root;
    ScanResult out;
    std::optional<Error> err;
    // The folders the walk is inside, outermost first. Links are not
    // followed, yet one folder can still be met again below itself (a bind
    // mount of a folder inside itself, a path whose system calls stop short
    // of its text): the walk never enters a folder it is already inside.
    std::vector<std::pair<platform::FileId, std::string>> inside;

    // Depth-first, names in byte order, never following links.
    void dir(const std::string& path, const std::string& relDir) {
        auto id = platform::fileId(path);
        if (!id) {
            err = id.error();
            return;
        }
        for (const auto& [outer, outerPath] : inside) {
            if (outer == *id) {
                err = Error::format("la cartella {} è la cartella {}, che la contiene", path, outerPath);
                return;
            }
        }
        auto entries = platform::listDir(path);
        if (!entries) {
            err = entries.error();
            return;
        }
        inside.emplace_back(*id, path);
        walkEntries(path, relDir, *entries);
        inside.pop_back();
    }

    void walkEntries(const std::string& path, const std::string& relDir, std::vector<platform::DirEntry>& entries) {
        std::sort(entries.begin(), entries.end(),
                  [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
        for (const auto& e : entries) {
            if (err) return;
            if (isJunk(e.name)) continue;  // a junk folder goes with everything in it
            std::string full = platform::joinPath(path, e.name);
            std::string rel = relDir.empty() ? e.name : relDir + "/" + e.name;
            if (e.type == platform::FileType::directory) {
                dir(full, rel);
                continue;
            }
            if (e.type != platform::FileType::regular) continue;  // links, devices, pipes, sockets
            auto info = platform::stat(full, false);
            if (!info) {
                err = info.error();
                return;
            }
            if (info->type != platform::FileType::regular) continue;
            // Relative paths always use "/", whatever the platform writes.
            std::replace(rel.begin(), rel.end(), '\\', '/');
            if (isDirectAssetMap(rel)) out.kind = "dcp";
            auto f = std::make_shared<FileEntry>();
            f->Local = full;
            f->Rel = rel;
            f->Size = info->size;
            f->ModTime = info->modTimeNs;
            out.total += info->size;
            out.files.push_back(std::move(f));
        }
    }
};

}  // namespace

// The fixed list matches in any letter case, but the prefixes and "_VERIFICA.txt" must match
// exactly.
bool isJunk(std::string_view name) {
    std::string lower = asciiLower(name);
    if (std::find(junkNames.begin(), junkNames.end(), lower) != junkNames.end()) return true;
    if (startsWith(name, "._")) return true;
    if (name.size() >= 9 && startsWith(name, "_marlivo_")) return true;
    return name == "_VERIFICA.txt";
}

std::string cleanName(std::string_view text) {
    std::string s(text);
    for (auto& c : s) {
        switch (c) {
            case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                c = '_';
                break;
            default: break;
        }
    }
    // Trimming follows the replacement, so " .a:b. " becomes "a_b"; "..." trims to nothing and
    // takes the fallback.
    std::string out(trimChars(trimSpace(s), ". "));
    if (out.empty()) return "consegna";
    return out;
}

Result<ScanResult> scanSource(const std::string& path) {
    auto info = platform::stat(path, true);
    if (!info) return fail(localError(Error::wrap(info.error(), "impossibile leggere {}: {}", path, info.error())));
    if (info->type == platform::FileType::directory) {
        Walk w;
        w.root = path;
        w.out.name = cleanName(platform::baseName(path));
        w.out.kind = "files";
        w.dir(path, "");
        if (w.err) return fail(localError(Error::wrap(*w.err, "errore leggendo la cartella: {}", *w.err)));
        if (w.out.files.empty()) return fail(localError(Error("la cartella è vuota")));
        std::sort(w.out.files.begin(), w.out.files.end(), [](const auto& a, const auto& b) {
            return a->Rel != b->Rel ? a->Rel < b->Rel : a->Local < b->Local;
        });
        // Two local files that reach one remote path ('a\b.bin' and
        // 'a/b.bin' where the backslash is no separator): the server would
        // keep one of them, so the delivery is refused whole.
        for (std::size_t i = 1; i < w.out.files.size(); ++i) {
            const auto& a = *w.out.files[i - 1];
            const auto& b = *w.out.files[i];
            if (a.Rel == b.Rel)
                return fail(localError(Error::format(
                    "i file {} e {} andrebbero entrambi in {} sul server: rinominane uno", a.Local, b.Local, a.Rel)));
        }
        return std::move(w.out);
    }
    // Only a regular file is a delivery of its own: a pipe, a device or a
    // socket has no size to send and may block whoever reads it for good.
    if (info->type != platform::FileType::regular)
        return fail(localError(Error::format("{}: non è né una cartella né un file normale", path)));
    ScanResult r;
    std::string base = platform::baseName(path);
    auto dot = base.rfind('.');
    r.name = cleanName(dot == std::string::npos ? std::string_view(base) : std::string_view(base).substr(0, dot));
    r.kind = "files";
    auto f = std::make_shared<FileEntry>();
    f->Local = path;
    f->Rel = base;
    f->Size = info->size;
    f->ModTime = info->modTimeNs;
    r.total = info->size;
    r.files.push_back(std::move(f));
    return r;
}

}  // namespace marlivo
