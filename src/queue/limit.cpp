// The upload limit: kept in the settings, applied to the one limiter that
// paces every connection, and shown in the state view.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <string_view>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "connection/ratelimit.hpp"
#include "queue/engine.hpp"
#include "shell/log.hpp"

namespace marlivo {

// Checks, stores and applies the upload limit, keeps the page language, and fills the limit fields
// of the state view. A new limit is normalised and checked before the settings change, so a
// refused one leaves both file and limiter as they were. The stored limit takes the same check
// before it reaches the shared limiter.
Status Engine::SetLimit(const UploadLimit& given) {
    // Days in any letter case and order, kept lower case in week order.
    UploadLimit limit = given;
    for (auto& d : limit.Days) d = asciiLower(d);
    static constexpr std::string_view week[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    // An unknown day ranks 7, one past "sun", so it sorts last and is still there for the check
    // below.
    auto rank = [](const std::string& d) { return std::find(std::begin(week), std::end(week), d) - std::begin(week); };
    std::stable_sort(limit.Days.begin(), limit.Days.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    if (auto st = connection::checkLimit(limit); !st) return st;
    // Two changes at once reach the file and the connections in one order.
    static std::mutex changing;
    std::lock_guard one(changing);
    {
        std::lock_guard s(settings.mu);
        // Zero Mbit with no days is stored as no limit, dropping its hours; zero with days listed
        // is kept.
        if (limit.Mbit == 0 && limit.Days.empty())
            settings.Limit.reset();
        else
            settings.Limit = limit;
    }
    settings.save();
    connection::uploadLimiter().configure(limit);
    return {};
}

Status Engine::SetLanguage(const std::string& language) {
    if (language != "it" && language != "en" && !language.empty())
        return fail(Error::format("lingua non valida: {} (ammesse \"it\", \"en\" o \"\" per quella del browser)",
                                  language));
    {
        std::lock_guard s(settings.mu);
        // An unchanged language returns before the save, so the settings are not written again.
        if (settings.Language == language) return {};
        settings.Language = language;
    }
    settings.save();
    return {};
}

void Engine::applyStoredLimit() {
    UploadLimit limit;
    {
        std::lock_guard s(settings.mu);
        if (settings.Limit) {
            // On a failed check `limit` keeps its default value, which the limiter still receives;
            // the reset is not saved here.
            if (auto st = connection::checkLimit(*settings.Limit); st) {
                limit = *settings.Limit;
            } else {
                logf("limite di caricamento ignorato: {}", st.error());
                settings.Limit.reset();
            }
        }
    }
    connection::uploadLimiter().configure(limit);
}

void fillLimitView(StateView& v, const std::optional<UploadLimit>& limit, std::chrono::system_clock::time_point now) {
    if (!limit) return;
    v.LimitMbit = limit->Mbit;
    if (!limit->Days.empty()) v.LimitDays = limit->Days;
    v.LimitFrom = limit->From;
    v.LimitTo = limit->To;
    auto in = connection::limitAt(*limit, localTimeOf(now));
    v.LimitNowMbit = in.mbit;
    if (in.changesIn) {
        // Dropping the fraction of a second first keeps the result on a whole second: 10:00:00.7
        // plus 60 gives 10:01:00.
        auto at = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(*in.changesIn);
        v.LimitChangesAt = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    }
}

}  // namespace marlivo
