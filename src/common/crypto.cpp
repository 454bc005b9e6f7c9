// What every crypto backend shares: one-shot hashing and random text.
#include "common/crypto.hpp"

#include "common/text.hpp"

namespace marlivo {

std::string sha256Hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hexDigest();
}

Result<std::string> randomHex(std::size_t n) {
    std::vector<unsigned char> buf(n);
    if (auto st = secureRandom(buf.data(), n); !st) return fail(st.error());
    return hexLower(buf.data(), n);
}

}  // namespace marlivo
