// Turns a local path (a folder, a DCP, or one file) into what a job needs: a
// name, a kind ("dcp" or "files"), the files sorted by relative path, and the
// total size. Reads only folder listings and file metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "queue/job.hpp"

namespace marlivo {

struct ScanResult {
    std::string name;
    std::string kind;
    std::vector<std::shared_ptr<FileEntry>> files;
    std::int64_t total = 0;
};

// Errors are localErrors: "impossibile leggere %s: %w", "errore leggendo la
// cartella: %w", "la cartella è vuota", "%s: non è né una cartella né un file
// normale" (a pipe, a device, a socket given as the source).
Result<ScanResult> scanSource(const std::string& path);

// Names the scan skips: system clutter and the program's own files.
bool isJunk(std::string_view name);

// A job name from a base name: unsafe characters become "_", blanks and dots
// at both ends go, and an empty result becomes "consegna".
std::string cleanName(std::string_view text);

}  // namespace marlivo
