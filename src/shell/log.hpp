// The per-user log: "uploader.log" in the per-user folder, one line per
// message with the local date and time in front, rotated at start-up once it
// has grown past 5 MiB. Every line of the program goes through logf.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace marlivo {

// Opens the log (rotating it first when needed); lines logged before this
// are dropped. Called once, right after the command line is parsed.
void setupLog();

// Writes one whole line; never fails. Lines from different threads never
// interleave.
void logLine(std::string_view message);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
    logLine(fmt::format(f, std::forward<A>(args)...));
}

// Size beyond which the log is rotated at start-up.
inline constexpr long long logRotateBytes = 5 * 1024 * 1024;

}  // namespace marlivo
