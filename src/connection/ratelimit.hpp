// The program's upload limit: one token bucket shared by every SFTP write of
// every connection, and the weekly window in which the limit holds.
//
// A writer takes tokens for each WRITE request (about 32 KiB) right before
// the request goes out (RemoteFile::postWrite), so the limit covers all
// streams of all files and connections together. The wait happens on the
// writer's own thread with no session, channel or engine lock held; it ends
// at once when the writer's stop token or the connection's end fires, and
// when the limit changes. The bucket holds half a second of data at the
// rate, so a writer that was idle may send that much at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "shell/statefiles.hpp"

namespace marlivo::connection {

// The largest limit accepted, in Mbit/s (100 Gbit/s: more than any link).
inline constexpr double maxLimitMbit = 100000;
// The smallest limit other than none (12.5 kB/s).
inline constexpr double minLimitMbit = 0.1;

// Checks a limit as the user gave it: 0 or 0.1 to 100000 Mbit/s; days among
// "mon" to "sun" (each at most once); with days, both times as "HH:MM"
// ("24:00" allowed as the end), and different; times without days are
// refused, since the window would open on no day.
Status checkLimit(const UploadLimit& l);

// What holds at one moment: the limit in force (0 for none) and how many
// seconds from that moment it changes (absent when it never changes).
struct LimitNow {
    double mbit = 0;
    std::optional<std::int64_t> changesIn;
    bool operator==(const LimitNow&) const = default;
};

// The limit in force at local time `t`, for a limit that passed checkLimit.
// A window opens on each listed day at From and closes at To; when To is at
// or before From it closes at To on the following day (22:00-06:00 on
// Friday holds from Friday 22:00 to Saturday 06:00).
LimitNow limitAt(const UploadLimit& l, const LocalTime& t);

class RateLimiter {
public:
    using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
    using WallNow = std::function<std::chrono::system_clock::time_point()>;

    // The clocks are the system's unless a test gives its own.
    explicit RateLimiter(SteadyNow steady = {}, WallNow wall = {});

    // Sets the limit (checked by the caller); waiting writers see it at once.
    void configure(const UploadLimit& l);
    // The rate in force now, in bytes per second; 0 for none. The schedule
    // is looked at again at most once a second.
    double bytesPerSecond();

    // Admits n bytes when the bucket is not in debt (it may go into debt by
    // n) and returns zero; otherwise returns how long to wait before asking
    // again. Never waits.
    std::chrono::nanoseconds admit(std::size_t n);

    // Waits until n bytes may go: books them at once and sleeps until their
    // turn, so that writers waiting together are let through one by one in
    // the order they came, each woken once. False when `a` or `b` fired first
    // (the booking is given back).
    bool take(std::size_t n, std::stop_token a, std::stop_token b = {});

private:
    double rateLocked(std::chrono::steady_clock::time_point now);
    void refillLocked(std::chrono::steady_clock::time_point now);
    std::chrono::nanoseconds admitLocked(std::size_t n, std::chrono::steady_clock::time_point now);

    SteadyNow steady_;
    WallNow wall_;
    std::mutex mu_;
    std::condition_variable cv_;
    UploadLimit limit_;
    bool limited_ = false;  // a limit is set (mbit > 0), whether in force now or not
    double rate_ = 0;       // bytes per second in force, 0 for none
    std::chrono::steady_clock::time_point recheck_{};  // when to read the schedule again
    double tokens_ = 0;     // bytes that may go now; negative while in debt
    std::chrono::steady_clock::time_point filled_{};
    std::uint64_t generation_ = 0;  // bumped by configure
    std::atomic<bool> any_{false};  // limited_, read without the lock on every request
};

// The one limiter of the program, used by every connection.
RateLimiter& uploadLimiter();

}  // namespace marlivo::connection
