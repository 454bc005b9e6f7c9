// SHA-256 (OpenSSL's EVP interface, hardware-accelerated where the CPU allows)
// and the system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace marlivo {

// An incremental SHA-256 computation.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t n);
    void update(std::string_view s) { update(s.data(), s.size()); }
    // A second computation that goes on from this one's state (both may be
    // continued apart). The state lives in memory only: neither crypto
    // library can hand it out for storage.
    Sha256 copy() const;
    // The digest as 64 lower-case hexadecimal digits; the object is spent.
    std::string hexDigest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view data);

// Prepares the crypto library once (the first use does it as well). Code
// that initialises a library sharing it, such as libssh, calls this first,
// so that the library is set up the program's way whichever runs first.
void initCrypto();

// Fills the buffer from the system's secure random source.
Status secureRandom(void* out, std::size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> randomHex(std::size_t n);

}  // namespace marlivo
