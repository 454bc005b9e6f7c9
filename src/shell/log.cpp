#include "shell/log.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "platform/platform.hpp"
#include "shell/statefiles.hpp"

namespace marlivo {

namespace {

struct Logger {
    std::mutex mu;
    std::optional<platform::AppendFile> file;  // absent: standard error
};

std::atomic<Logger*> logger{nullptr};

}  // namespace

void setupLog() {
    std::string path = platform::joinPath(appDir(), "uploader.log");
    if (auto st = platform::stat(path, true); st && st->size > logRotateBytes) {
        (void)platform::renameReplace(path, path + ".old");  // on failure keep appending to the big file
    }
    auto* l = new Logger();  // lives as long as the process
    if (auto f = platform::AppendFile::open(path)) l->file.emplace(std::move(*f));
    Logger* expected = nullptr;
    if (!logger.compare_exchange_strong(expected, l)) delete l;
}

namespace {

// Appends the text with every control character written as an escape, so
// that a value holding a line break (a path, a server's error text) can
// neither cut its line in two nor forge a line of its own.
void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(ch);
            continue;
        }
        switch (c) {
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                out.append("\\x");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
}

}  // namespace

void logLine(std::string_view message) {
    Logger* l = logger.load();
    if (!l) return;
    std::string line = localLogStamp(std::chrono::system_clock::now());
    line.push_back(' ');
    // One final newline belongs to the line; any other is escaped.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    appendEscaped(line, message);
    line.push_back('\n');
    std::lock_guard lock(l->mu);
    if (l->file)
        (void)l->file->write(line);
    else
        platform::writeStderr(line);
}

}  // namespace marlivo
