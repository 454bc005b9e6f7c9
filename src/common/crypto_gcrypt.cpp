// SHA-256 and secure random on libgcrypt (the Windows build, where libssh
// runs on libgcrypt too, so the program carries one crypto library). Its
// SHA-256 uses the processor's SHA extensions or AVX2 where they exist.
#include <gcrypt.h>

#include <mutex>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace marlivo {

namespace {

// libgcrypt must be initialised once before its first use. libssh does the
// same in its own initialisation; whichever runs first wins, and both ask
// for the same thing.
void initGcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
}

}  // namespace

struct Sha256::Impl {
    gcry_md_hd_t h = nullptr;
    ~Impl() {
        if (h) gcry_md_close(h);
    }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    initGcrypt();
    gcry_md_open(&impl_->h, GCRY_MD_SHA256, 0);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t n) {
    if (n) gcry_md_write(impl_->h, data, n);
}

Sha256 Sha256::copy() const {
    Sha256 c;
    gcry_md_close(c.impl_->h);
    c.impl_->h = nullptr;
    gcry_md_copy(&c.impl_->h, impl_->h);
    return c;
}

std::string Sha256::hexDigest() {
    const unsigned char* md = gcry_md_read(impl_->h, GCRY_MD_SHA256);
    return hexLower(md, 32);
}

Status secureRandom(void* out, std::size_t n) {
    initGcrypt();
    // Strong random: seeded from the system's random source.
    gcry_randomize(out, n, GCRY_STRONG_RANDOM);
    return {};
}

}  // namespace marlivo
