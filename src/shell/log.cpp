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

void logLine(std::string_view message) {
    Logger* l = logger.load();
    if (!l) return;
    std::string line = localLogStamp(std::chrono::system_clock::now());
    line.push_back(' ');
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(l->mu);
    if (l->file)
        l->file->write(line);
    else
        platform::writeStderr(line);
}

}  // namespace marlivo
