/*
 * Keeps a short queue of digest states behind one mutex, at most one per key; a taken state leaves
 * the queue, so two callers never continue the same one.
 */
#include "queue/prefix_digests.hpp"

#include <algorithm>

namespace marlivo {

std::optional<Sha256> PrefixDigests::take(const std::string& key, const Of& of) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) return std::nullopt;
    std::optional<Sha256> out;
    if (it->of == of) out = std::move(it->state);
    entries_.erase(it);
    return out;
}

void PrefixDigests::put(const std::string& key, Of of, Sha256 state) {
    std::lock_guard lock(mu_);
    // Erasing first keeps keys unique and makes this one the newest: with A, B, C, D kept, putting
    // A and then E evicts B.
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
    entries_.push_back(Entry{key, std::move(of), std::move(state)});
    while (entries_.size() > kept) entries_.pop_front();
}

void PrefixDigests::drop(const std::string& key) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

std::size_t PrefixDigests::size() {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace marlivo
