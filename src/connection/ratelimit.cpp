#include "connection/ratelimit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace marlivo::connection {

namespace {

constexpr int minutesPerDay = 24 * 60;
constexpr int minutesPerWeek = 7 * minutesPerDay;
constexpr std::array<std::string_view, 7> dayNames{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// Half a second of data at the rate may go at once.
constexpr double burstSeconds = 0.5;
// A waiting writer looks at the clock and the schedule at least this often.
constexpr auto longestWait = std::chrono::milliseconds(250);

int dayIndex(std::string_view d) {
    for (std::size_t i = 0; i < dayNames.size(); ++i)
        if (dayNames[i] == d) return static_cast<int>(i);
    return -1;
}

// "H:MM" or "HH:MM" as minutes after midnight; "24:00" only when `end`.
std::optional<int> parseClock(std::string_view t, bool end) {
    auto colon = t.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || t.size() != colon + 3) return std::nullopt;
    int h = 0, m = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i == colon) continue;
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        (i < colon ? h : m) = (i < colon ? h : m) * 10 + (t[i] - '0');
    }
    if (m > 59) return std::nullopt;
    if (h == 24 && m == 0 && end) return minutesPerDay;
    if (h > 23) return std::nullopt;
    return h * 60 + m;
}

}  // namespace

Status checkLimit(const UploadLimit& l) {
    if (!(l.Mbit == 0 || (l.Mbit >= minLimitMbit && l.Mbit <= maxLimitMbit)))
        return fail(Error("limite non valido: indica 0 (nessun limite) oppure da 0.1 a 100000 Mbit/s"));
    std::array<bool, 7> seen{};
    for (const auto& d : l.Days) {
        int i = dayIndex(d);
        if (i < 0) return fail(Error::format("giorno non valido: \"{}\" (usa mon, tue, wed, thu, fri, sat, sun)", d));
        if (seen[static_cast<std::size_t>(i)]) return fail(Error::format("giorno ripetuto: {}", d));
        seen[static_cast<std::size_t>(i)] = true;
    }
    if (l.Days.empty()) {
        if (!l.From.empty() || !l.To.empty())
            return fail(Error("fascia oraria senza giorni: indica in quali giorni vale il limite"));
        return {};
    }
    if (l.From.empty() || l.To.empty())
        return fail(Error("fascia oraria incompleta: indica l'ora di inizio e di fine (HH:MM)"));
    auto from = parseClock(l.From, false);
    if (!from) return fail(Error::format("ora di inizio non valida: \"{}\" (usa HH:MM)", l.From));
    auto to = parseClock(l.To, true);
    if (!to) return fail(Error::format("ora di fine non valida: \"{}\" (usa HH:MM)", l.To));
    if (*from == *to)
        return fail(Error("la fascia oraria inizia e finisce alla stessa ora"));
    return {};
}

LimitNow limitAt(const UploadLimit& l, const LocalTime& t) {
    if (l.Mbit <= 0) return {};
    if (l.Days.empty()) return {l.Mbit, std::nullopt};
    const int from = parseClock(l.From, false).value_or(0);
    const int to = parseClock(l.To, true).value_or(0);
    const int length = to > from ? to - from : to + minutesPerDay - from;
    std::array<int, 7> opens{};
    std::size_t n = 0;
    for (const auto& d : l.Days)
        if (int i = dayIndex(d); i >= 0) opens[n++] = i * minutesPerDay + from;
    auto inside = [&](int minute) {
        for (std::size_t i = 0; i < n; ++i)
            if ((minute - opens[i] + minutesPerWeek) % minutesPerWeek < length) return true;
        return false;
    };
    const int now = t.weekday * minutesPerDay + t.hour * 60 + t.minute;
    const bool in = inside(now);
    LimitNow r{in ? l.Mbit : 0, std::nullopt};
    // Windows change on whole minutes: the first minute of the coming week
    // that differs from this one is the change.
    for (int k = 1; k <= minutesPerWeek; ++k) {
        if (inside((now + k) % minutesPerWeek) != in) {
            r.changesIn = std::int64_t(k) * 60 - t.second;
            break;
        }
    }
    return r;
}

// ------------------------------------------------------------------ RateLimiter

RateLimiter::RateLimiter(SteadyNow steady, WallNow wall)
    : steady_(steady ? std::move(steady) : SteadyNow([] { return std::chrono::steady_clock::now(); })),
      wall_(wall ? std::move(wall) : WallNow([] { return std::chrono::system_clock::now(); })) {}

void RateLimiter::configure(const UploadLimit& l) {
    std::lock_guard lk(mu_);
    limit_ = l;
    limited_ = l.Mbit > 0;
    recheck_ = {};  // read the schedule at the next request
    ++generation_;
    any_.store(limited_);
    cv_.notify_all();
}

void RateLimiter::refillLocked(std::chrono::steady_clock::time_point now) {
    if (now <= filled_) return;
    if (rate_ > 0)
        tokens_ = std::min(rate_ * burstSeconds, tokens_ + rate_ * std::chrono::duration<double>(now - filled_).count());
    filled_ = now;
}

double RateLimiter::rateLocked(std::chrono::steady_clock::time_point now) {
    if (!limited_) {
        rate_ = 0;
        return 0;
    }
    if (recheck_ == std::chrono::steady_clock::time_point{} || now >= recheck_) {
        refillLocked(now);  // at the old rate, up to now
        double rate = limitAt(limit_, localTimeOf(wall_())).mbit * 125000.0;
        if (rate != rate_) {
            // A limit that starts now starts with a full bucket; one that
            // changes keeps what is left, within the new bucket.
            tokens_ = rate_ == 0 ? rate * burstSeconds : std::min(tokens_, rate * burstSeconds);
            rate_ = rate;
        }
        recheck_ = now + std::chrono::seconds(1);
    }
    return rate_;
}

double RateLimiter::bytesPerSecond() {
    std::lock_guard lk(mu_);
    return rateLocked(steady_());
}

std::chrono::nanoseconds RateLimiter::admitLocked(std::size_t n, std::chrono::steady_clock::time_point now) {
    const double rate = rateLocked(now);
    if (rate == 0) return std::chrono::nanoseconds(0);
    refillLocked(now);
    if (tokens_ >= 0) {
        tokens_ -= static_cast<double>(n);
        return std::chrono::nanoseconds(0);
    }
    auto wait = std::chrono::duration<double>(-tokens_ / rate);
    return std::max(std::chrono::nanoseconds(1), std::chrono::ceil<std::chrono::nanoseconds>(wait));
}

std::chrono::nanoseconds RateLimiter::admit(std::size_t n) {
    std::lock_guard lk(mu_);
    return admitLocked(n, steady_());
}

bool RateLimiter::take(std::size_t n, std::stop_token a, std::stop_token b) {
    if (!any_.load(std::memory_order_relaxed)) return !a.stop_requested() && !b.stop_requested();
    // The callbacks run at once when a token has fired already, so they are
    // in place before the lock is taken.
    auto wake = [this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
    };
    std::stop_callback onA(a, wake);
    std::stop_callback onB(b, wake);
    std::unique_lock lk(mu_);
    auto stopped = [&] { return a.stop_requested() || b.stop_requested(); };
    for (;;) {
        if (stopped()) return false;
        auto now = steady_();
        auto wait = admitLocked(n, now);
        if (wait == std::chrono::nanoseconds(0)) return true;
        // The bytes are booked now, into the debt, and this writer sleeps
        // until the refill has paid what was owed before them: writers that
        // wait together each wake once, at their own turn, in the order they
        // came. (Waking them all whenever the debt was paid let one through
        // and sent the others back to sleep: one wake-up per waiting writer
        // for every request.)
        tokens_ -= static_cast<double>(n);
        const double bookedAt = rate_;
        const auto due = now + wait;
        const auto gen = generation_;
        auto giveBack = [&] {
            if (rate_ > 0) tokens_ = std::min(rate_ * burstSeconds, tokens_ + static_cast<double>(n));
        };
        for (;;) {
            if (stopped()) {
                giveBack();
                return false;
            }
            now = steady_();
            // Another limit (set, or the schedule's window) is asked again.
            if (generation_ != gen || rateLocked(now) != bookedAt) break;
            if (now >= due) return true;
            cv_.wait_for(lk, std::min<std::chrono::nanoseconds>(due - now, longestWait),
                         [&] { return stopped() || generation_ != gen; });
        }
        giveBack();
    }
}

RateLimiter& uploadLimiter() {
    static RateLimiter limiter;
    return limiter;
}

}  // namespace marlivo::connection
