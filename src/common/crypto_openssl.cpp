// SHA-256 and secure random on OpenSSL (Linux and macOS builds).
#include "common/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/text.hpp"

namespace marlivo {

void initCrypto() {}  // OpenSSL initialises itself

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it. A moved-from object
// has no Impl and must not be hashed with.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t n) {
    if (n) EVP_DigestUpdate(impl_->ctx, data, n);
}

Sha256 Sha256::copy() const {
    Sha256 c;
    // The constructor has already allocated c's context, so only the running state is copied into
    // it and each object frees its own.
    EVP_MD_CTX_copy_ex(c.impl_->ctx, impl_->ctx);
    return c;
}

std::string Sha256::hexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finalising ends the computation in this context; len becomes 32, hence 64 digits.
    EVP_DigestFinal_ex(impl_->ctx, md, &len);
    return hexLower(md, len);
}

Status secureRandom(void* out, std::size_t n) {
    if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1)
        return fail(Error("generatore casuale non disponibile"));
    return {};
}

}  // namespace marlivo
