// Keeps the computer from going to sleep by itself while a delivery runs: an
// overnight delivery on a desktop that sleeps after an idle hour would
// otherwise be cut off. One implementation per system: keepawake_windows.cpp
// (the thread execution state), keepawake_linux.cpp (a logind inhibitor lock
// on the system bus), keepawake_none.cpp (systems without one yet).
#pragma once

#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace marlivo::platform {

// While an object lives, the system is asked not to sleep on its own. It does
// not stop a sleep the user asks for (a closed lid, the power button).
class StayAwake {
public:
    virtual ~StayAwake() = default;

    // Asks the system; `why` is shown to the user where the system lists who
    // holds it back (logind does). Empty when the system offers no way and
    // nothing is to be done (no system bus, say); an error when it refused.
    static Result<std::unique_ptr<StayAwake>> request(std::string_view why);
};

}  // namespace marlivo::platform
