// The upload limit: the check of what the user gives, the weekly window as a
// table of moments, and the token bucket counted with clocks of the test's
// own (no timed assertions).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <atomic>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "connection/ratelimit.hpp"

namespace marlivo::test {
namespace {

using connection::LimitNow;
using connection::RateLimiter;
using namespace std::chrono_literals;

UploadLimit always(double mbit) { return UploadLimit{mbit, {}, "", ""}; }
UploadLimit window(double mbit, std::vector<std::string> days, std::string from, std::string to) {
    return UploadLimit{mbit, std::move(days), std::move(from), std::move(to)};
}
const std::vector<std::string> workdays{"mon", "tue", "wed", "thu", "fri"};

TEST(LimitCheck, AcceptsAndRefuses) {
    struct Case {
        const char* name;
        UploadLimit limit;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"none", always(0), nullptr},
        {"smallest", always(0.1), nullptr},
        {"largest", always(100000), nullptr},
        {"office hours", window(40, workdays, "09:00", "19:00"), nullptr},
        {"across midnight", window(40, {"fri"}, "22:00", "6:00"), nullptr},
        {"until the end of the day", window(40, {"sat", "sun"}, "00:00", "24:00"), nullptr},
        {"negative", always(-1), "limite non valido"},
        {"too small", always(0.05), "limite non valido"},
        {"too large", always(100001), "limite non valido"},
        {"not a number", always(std::nan("")), "limite non valido"},
        {"unknown day", window(40, {"monday"}, "09:00", "19:00"), "giorno non valido: \"monday\""},
        {"day twice", window(40, {"mon", "mon"}, "09:00", "19:00"), "giorno ripetuto: mon"},
        {"times without days", window(40, {}, "09:00", "19:00"), "fascia oraria senza giorni"},
        {"days without times", window(40, {"mon"}, "", ""), "fascia oraria incompleta"},
        {"bad start", window(40, {"mon"}, "9", "19:00"), "ora di inizio non valida: \"9\""},
        {"start at 24:00", window(40, {"mon"}, "24:00", "19:00"), "ora di inizio non valida"},
        {"bad minutes", window(40, {"mon"}, "09:00", "19:60"), "ora di fine non valida"},
        {"letters", window(40, {"mon"}, "09:00", "ab:cd"), "ora di fine non valida"},
        {"empty window", window(40, {"mon"}, "09:00", "09:00"), "inizia e finisce alla stessa ora"},
        {"whole day from midnight to midnight", window(40, {"mon"}, "00:00", "24:00"), nullptr},
    };
    for (const auto& c : cases) {
        auto st = connection::checkLimit(c.limit);
        if (!c.error) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().message();
        } else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.name << ": " << st.error().message();
        }
    }
}

TEST(LimitSchedule, WeeklyWindowTable) {
    const auto office = window(40, workdays, "09:00", "19:00");
    const auto night = window(20, {"fri"}, "22:00", "06:00");
    const auto sundayNight = window(20, {"sun"}, "22:00", "06:00");
    const auto weekend = window(10, {"sat", "sun"}, "00:00", "24:00");
    const auto everyDay = window(10, {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}, "00:00", "24:00");
    constexpr std::int64_t h = 3600;
    struct Case {
        const char* name;
        UploadLimit limit;
        LocalTime at;  // weekday 0 = Monday
        LimitNow want;
    };
    const Case cases[] = {
        {"no limit", always(0), {2, 12, 0, 0}, {0, std::nullopt}},
        {"at every hour", always(40), {6, 3, 0, 0}, {40, std::nullopt}},
        {"monday before nine", office, {0, 8, 59, 30}, {0, 30}},
        {"monday at nine", office, {0, 9, 0, 0}, {40, 10 * h}},
        {"wednesday noon", office, {2, 12, 0, 15}, {40, 7 * h - 15}},
        {"friday at seven in the evening", office, {4, 19, 0, 0}, {0, 62 * h}},
        {"saturday", office, {5, 12, 0, 0}, {0, 45 * h}},
        {"sunday just before midnight", office, {6, 23, 59, 59}, {0, 9 * h + 1}},
        {"friday night", night, {4, 23, 0, 0}, {20, 7 * h}},
        {"saturday before six", night, {5, 5, 59, 0}, {20, 60}},
        {"saturday at six", night, {5, 6, 0, 0}, {0, 6 * 24 * h + 16 * h}},
        {"thursday night is not in it", night, {3, 23, 0, 0}, {0, 23 * h}},
        {"sunday night runs into monday", sundayNight, {0, 1, 0, 0}, {20, 5 * h}},
        {"weekend ends on monday", weekend, {6, 12, 0, 0}, {10, 12 * h}},
        {"weekend starts on saturday", weekend, {4, 23, 0, 0}, {0, h}},
        {"every hour of the week never changes", everyDay, {3, 10, 0, 0}, {10, std::nullopt}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(connection::checkLimit(c.limit)) << c.name;
        auto got = connection::limitAt(c.limit, c.at);
        EXPECT_EQ(got.mbit, c.want.mbit) << c.name;
        EXPECT_EQ(got.changesIn, c.want.changesIn) << c.name;
    }
}

// Clocks that move only when the test moves them.
struct FakeClocks {
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point{} + 1000s;
    std::chrono::system_clock::time_point wall = localWall(2027, 1, 4, 12, 0, 0);  // a Monday

    static std::chrono::system_clock::time_point localWall(int y, int mo, int d, int hh, int mm, int ss) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = hh;
        tm.tm_min = mm;
        tm.tm_sec = ss;
        tm.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&tm));
    }
    RateLimiter limiter() {
        return RateLimiter([this] { return steady; }, [this] { return wall; });
    }
};

// Sends `total` bytes in requests of `step`, moving the clock by every wait
// the limiter asks for; returns the time it took.
std::chrono::duration<double> pace(RateLimiter& lim, FakeClocks& c, std::size_t total, std::size_t step) {
    auto start = c.steady;
    for (std::size_t sent = 0; sent < total;) {
        auto wait = lim.admit(step);
        if (wait == 0ns) {
            sent += step;
        } else {
            c.steady += wait;
            c.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
        }
    }
    return c.steady - start;
}

TEST(RateLimiter, BytesTakeTheirTimeAtTheRate) {
    FakeClocks c;
    RateLimiter lim = c.limiter();
    EXPECT_EQ(pace(lim, c, 100 << 20, 32768).count(), 0) << "no limit: nothing waits";

    // 40 Mbit/s is 5,000,000 bytes a second; the first half second of data
    // goes at once (the bucket), the rest at the rate.
    lim.configure(always(40));
    EXPECT_EQ(lim.bytesPerSecond(), 5e6);
    const std::size_t total = 32768 * 1526;  // 50,003,968 bytes
    double took = pace(lim, c, total, 32768).count();
    EXPECT_NEAR(took, (total - 2.5e6) / 5e6, 0.05);

    // After a pause the bucket is full again, and no fuller than half a second.
    c.steady += 60s;
    EXPECT_NEAR(pace(lim, c, 2500000 + 32768, 32768).count(), 0, 0.01);

    // A lower limit takes effect at the next request.
    lim.configure(always(8));
    c.steady += 60s;
    took = pace(lim, c, 10000000 + 500000, 32768).count();
    EXPECT_NEAR(took, 10.0, 0.05);
}

TEST(RateLimiter, FollowsTheWindowWithinASecond) {
    FakeClocks c;
    c.wall = FakeClocks::localWall(2027, 1, 4, 18, 59, 50);  // Monday
    RateLimiter lim = c.limiter();
    lim.configure(window(40, workdays, "09:00", "19:00"));
    EXPECT_EQ(lim.bytesPerSecond(), 5e6);
    EXPECT_GT(pace(lim, c, 20 << 20, 32768).count(), 3.0);
    // Past 19:00 everything goes at once.
    c.steady += 2s;
    c.wall = FakeClocks::localWall(2027, 1, 4, 19, 0, 1);
    EXPECT_EQ(lim.bytesPerSecond(), 0);
    EXPECT_EQ(pace(lim, c, 100 << 20, 32768).count(), 0);
    // Tuesday 9:00 the limit is back, with a full bucket and no more.
    c.wall = FakeClocks::localWall(2027, 1, 5, 9, 0, 0);
    c.steady += 1s;
    EXPECT_NEAR(pace(lim, c, 5000000 + 2500000, 32768).count(), 1.0, 0.02);
}

TEST(RateLimiter, WaitingWriterWakesOnStopAndOnChange) {
    RateLimiter lim;
    lim.configure(always(0.1));  // 12,500 bytes a second
    ASSERT_TRUE(lim.take(1 << 20, {}));  // admitted into a debt of 80 s

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return lim.take(32768, stop.get_token()); });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());

    std::stop_source ended;  // the session's end, the second token
    auto closed = std::async(std::launch::async, [&] { return lim.take(32768, {}, ended.get_token()); });
    EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
    ended.request_stop();
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(closed.get());

    auto freed = std::async(std::launch::async, [&] { return lim.take(32768, {}); });
    EXPECT_EQ(freed.wait_for(200ms), std::future_status::timeout);
    lim.configure(always(0));
    ASSERT_EQ(freed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(freed.get());
}

// Six writers held to a low rate take their turns: each is woken about once
// for each request it sends. Before, every writer woke whenever the debt was
// paid, one went and the others slept again, so each request cost a wake-up
// of every waiting writer (about six here). Counted are the writers' own
// voluntary context switches; the clock only paces them.
TEST(RateLimiter, WritersWaitingTogetherAreWokenOncePerRequest) {
#ifndef RUSAGE_THREAD
    GTEST_SKIP() << "no per-thread counts here";
#else
    RateLimiter lim;
    lim.configure(always(26.2144));  // 3,276,800 bytes a second: a 32 KiB request every 10 ms
    ASSERT_TRUE(lim.take(3276800, {}));  // into half a second of debt: everybody waits from here on
    constexpr int writers = 6, each = 12;
    std::atomic<long> switches{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; ++w) {
        ts.emplace_back([&] {
            rusage before{}, after{};
            getrusage(RUSAGE_THREAD, &before);
            for (int i = 0; i < each; ++i) EXPECT_TRUE(lim.take(32768, {}));
            getrusage(RUSAGE_THREAD, &after);
            switches += after.ru_nvcsw - before.ru_nvcsw;
        });
    }
    for (auto& t : ts) t.join();
    const double perRequest = static_cast<double>(switches.load()) / (writers * each);
    EXPECT_LT(perRequest, 2.0) << "wake-ups per request";
#endif
}

}  // namespace
}  // namespace marlivo::test
