// Wall-clock helpers and the compact duration text ("3s", "1m0s", "1h2m3s").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace marlivo {

// Nanoseconds since 1970-01-01 00:00:00 UTC, from the wall clock.
std::int64_t nowUnixNanos();

// The day of the week and the time of day in local time.
struct LocalTime {
    int weekday = 0;  // 0 Monday ... 6 Sunday
    int hour = 0;
    int minute = 0;
    int second = 0;
};
LocalTime localTimeOf(std::chrono::system_clock::time_point t);

// The compact duration form: "0s", "1.5s", "3s", "1m0s", "1h0m0s", "250ms".
std::string formatDuration(std::chrono::nanoseconds d);

// The local date and time as "YYYY/MM/DD HH:MM:SS" (the log prefix).
std::string localLogStamp(std::chrono::system_clock::time_point t);

// The local time of day as "HH:MM", two digits each ("00:06", "13:15").
std::string localHourMinute(std::chrono::system_clock::time_point t);

// RFC 3339 with whole seconds and the numeric offset ("Z" when it is zero),
// in local time.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// The local time as YYYYMMDD "T" HHMMSS.
std::string compactLocalStamp(std::chrono::system_clock::time_point t);

}  // namespace marlivo
