// Systems without a way to hold sleep back yet: nothing is asked.
#include "platform/keepawake.hpp"

namespace marlivo::platform {

Result<std::unique_ptr<StayAwake>> StayAwake::request(std::string_view) {
    return std::unique_ptr<StayAwake>();
}

}  // namespace marlivo::platform
