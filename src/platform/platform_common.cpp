// The parts of the platform layer that are the same on every system, built on
// the system-specific primitives.
#include "platform/platform.hpp"

namespace marlivo::platform {

const Error errCannotOpen("file non leggibile");

Status InputFile::readFull(void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        auto r = read(p + got, n - got);
        if (!r) return fail(r.error());
        if (*r == 0) return fail(Error::format("read {}: unexpected EOF", path_));
        got += *r;
    }
    return {};
}

}  // namespace marlivo::platform
