/*
 * Turns clock readings into numbers and text: the wall clock as a nanosecond count, durations in
 * compact form, instants as local dates and times. The local-time functions all break their
 * instant down through localTm, whose lock guards the C library's shared result, and then lay out
 * its fields; rfc3339Local also derives the offset. Apart from that lock they keep no state and
 * need no order of calls.
 */
#include "common/clock.hpp"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace marlivo {

std::int64_t nowUnixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string formatDuration(std::chrono::nanoseconds d) {
    std::int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // Negating the smallest 64-bit value would overflow, so one is added before the negation and
    // again after the cast: -5 becomes 4, then 5.
    std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
    std::string out;
    auto frac = [](std::uint64_t v, std::uint64_t unit) {
        // v / unit with the fraction written without trailing zeros.
        std::string s = std::to_string(v / unit);
        std::uint64_t rest = v % unit;
        if (rest) {
            std::string f;
            // One digit per decimal place, inner zeros kept: 1050 over 1000 leaves 50, giving 050,
            // trimmed to 1.05.
            for (std::uint64_t div = unit / 10; div > 0; div /= 10) {
                f.push_back(static_cast<char>('0' + (rest / div) % 10));
            }
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s;
    };
    if (u < 1000) {
        out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
        out = frac(u, 1000) + "\xC2\xB5s";
    } else if (u < 1000000000) {
        out = frac(u, 1000000) + "ms";
    } else {
        std::uint64_t secsTotal = u / 1000000000;
        std::uint64_t h = secsTotal / 3600, m = (secsTotal / 60) % 60;
        // The seconds keep their fraction: 3723.5 s gives h 1, m 62 % 60 = 2 and 3.5, so 1h2m3.5s.
        std::string secs = frac(u % 60000000000ULL, 1000000000) + "s";
        if (h > 0)
            out = fmt::format("{}h{}m{}", h, m, secs);
        else if (m > 0)
            out = fmt::format("{}m{}", m, secs);
        else
            out = secs;
    }
    return neg ? "-" + out : out;
}

namespace {

// std::localtime shares one result between threads; the lock makes the call
// and the copy one step (every system has it, unlike localtime_r).
std::tm localTm(std::chrono::system_clock::time_point t) {
    static std::mutex mu;
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::lock_guard lock(mu);
    const std::tm* p = std::localtime(&tt);
    // Null means the instant could not be broken down; zeros stand in, which localLogStamp shows
    // as 1900/01/00 00:00:00.
    return p ? *p : std::tm{};
}

}  // namespace

LocalTime localTimeOf(std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    // tm_wday counts from Sunday as 0; the shift makes Monday 0 and Sunday 6.
    return LocalTime{(tm.tm_wday + 6) % 7, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string localLogStamp(std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string localHourMinute(std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    // The offset from UTC is the local wall time read as if it were UTC,
    // minus the instant itself. (strftime's %z is the zone's name, not its
    // offset, in some C libraries.)
    using namespace std::chrono;
    auto wall = sys_days{year{tm.tm_year + 1900} / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                         day(static_cast<unsigned>(tm.tm_mday))} +
                hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
    // wall has whole seconds, so t is floored too; with a fraction left, 7199.5 s would be cut to
    // 119 minutes instead of 120 (+02:00).
    long long offMin = duration_cast<minutes>(wall - floor<seconds>(t)).count();
    std::string zone = "Z";
    if (offMin != 0)
        zone = fmt::format("{}{:02}:{:02}", offMin < 0 ? '-' : '+', std::llabs(offMin) / 60, std::llabs(offMin) % 60);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

std::string compactLocalStamp(std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace marlivo
