// Reproducible file contents for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace marlivo::test {

// n pseudo-random bytes, the same for the same seed.
inline std::string randomBytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    std::uint64_t v = rng();
    for (std::size_t k = 0; i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
    return s;
}

}  // namespace marlivo::test
