// The SHA-256 state at the written prefix of files whose transfer stopped
// part-way, kept in memory for the program's run: a retry continues the
// file's digest from there instead of reading the whole prefix again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common/crypto.hpp"

namespace marlivo {

class PrefixDigests {
public:
    // What a state is the digest of: the first `prefix` bytes of the local
    // file at `local` while it had this size and modification time.
    struct Of {
        std::string local;
        std::int64_t size = 0;
        std::int64_t modTime = 0;
        std::int64_t prefix = 0;
        bool operator==(const Of&) const = default;
    };

    // The state kept under the remote file's key (its journal key), when it
    // is one of exactly `of`. Whatever was kept under the key is gone
    // afterwards: the caller puts back what holds once it is done.
    std::optional<Sha256> take(const std::string& key, const Of& of);
    // Keeps the state under the key, in place of any other; the oldest one
    // goes when more than `kept` files have one.
    void put(const std::string& key, Of of, Sha256 state);
    void drop(const std::string& key);
    // How many states are kept.
    std::size_t size();

    static constexpr std::size_t kept = 4;

private:
    struct Entry {
        std::string key;
        Of of;
        Sha256 state;
    };
    std::mutex mu_;
    std::deque<Entry> entries_;  // oldest first
};

}  // namespace marlivo
