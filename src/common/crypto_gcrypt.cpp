// SHA-256 and secure random on libgcrypt (the Windows build, where libssh
// runs on libgcrypt too, so the program carries one crypto library). Its
// SHA-256 uses the processor's SHA extensions or AVX2 where they exist.
#include <gcrypt.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace marlivo {

namespace {

// Without a handler libgcrypt prints all its messages to standard error. Its
// notes are not meant for our users: on Windows the entropy gatherer notes on
// every start that the disk performance counters are off ("you should run
// 'diskperf -y'"), which is Windows' default and leaves the random numbers as
// good as they are (the system's random source seeds them). Warnings and
// errors still go to standard error as libgcrypt prints them; a continued
// line follows the fate of the message it continues.
void gcryptLog(void*, int level, const char* format, va_list args) {
    static std::atomic<bool> shown{false};
    bool show = level == GCRY_LOG_CONT ? shown.load() : level != GCRY_LOG_INFO && level != GCRY_LOG_DEBUG;
    if (level != GCRY_LOG_CONT) shown.store(show);
    if (show) std::vfprintf(stderr, format, args);
}

// libgcrypt must be initialised once before its first use. libssh does the
// same in its own initialisation; whichever runs first wins, and both ask
// for the same thing. The log handler is the program's alone, so it is set
// either way.
void initGcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_set_log_handler(gcryptLog, nullptr);
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
}

}  // namespace

void initCrypto() { initGcrypt(); }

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
