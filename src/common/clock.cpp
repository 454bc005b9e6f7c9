#include "common/clock.hpp"

#include <ctime>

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
    std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
    std::string out;
    auto frac = [](std::uint64_t v, std::uint64_t unit) {
        // v / unit with the fraction written without trailing zeros.
        std::string s = std::to_string(v / unit);
        std::uint64_t rest = v % unit;
        if (rest) {
            std::string f;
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

std::tm localTm(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    return tm;
}

}  // namespace

std::string localLogStamp(std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    char off[8];
    std::strftime(off, sizeof off, "%z", &tm);  // +hhmm
    std::string zone = off;
    if (zone == "+0000" || zone == "-0000" || zone.size() != 5)
        zone = "Z";
    else
        zone = zone.substr(0, 3) + ":" + zone.substr(3);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

std::string compactLocalStamp(std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace marlivo
