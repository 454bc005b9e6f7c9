// The paths the user hands over: a block of text cut into paths (one per
// line, blanks trimmed, empty lines dropped) and each path as the queue takes
// it (blanks, quotes and blanks trimmed, then cleaned).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "queue/engine.hpp"
#include "webui/ui.hpp"

using namespace marlivo;

namespace {

[[noreturn]] void broken() { __builtin_trap(); }

bool quoteOrBlankAtEnds(std::string_view p) {
    return p.empty() || trimSpace(p) != p || p.front() == '"' || p.front() == '\'' || p.back() == '"' ||
           p.back() == '\'';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string noCr;  // carriage returns are the only bytes taken out of a line
    for (char c : text)
        if (c != '\r') noCr.push_back(c);

    std::size_t kept = 0;
    for (const auto& p : splitPaths(text)) {
        if (p.empty() || trimSpace(p) != p) broken();
        if (p.find('\n') != std::string::npos || p.find('\r') != std::string::npos) broken();
        if (noCr.find(p) == std::string::npos) broken();
        kept += p.size() + 1;

        std::string path = Engine::addedPath(p);
        if (path.empty()) {
            // Nothing but blanks and quotes.
            if (!trimSpace(trimChars(trimSpace(p), "\"'")).empty()) broken();
            continue;
        }
        // Cleaned once and for all: a cleaned path without blanks or quotes
        // at its ends is taken as it is, and has no empty or "." element, no
        // trailing slash and no ".." right below the root.
        if (!quoteOrBlankAtEnds(path) && Engine::addedPath(path) != path) broken();
        if (cleanSlashPath(path) != path) broken();
        if (path != "/" && path.back() == '/') broken();
        if (path.find("//") != std::string::npos) broken();
        if (path == "/.." || path.starts_with("/../")) broken();
        if (path.find("/./") != std::string::npos || path.ends_with("/.") || (path.starts_with("./") && path != "."))
            broken();
    }
    if (kept > noCr.size() + 1) broken();
    return 0;
}
