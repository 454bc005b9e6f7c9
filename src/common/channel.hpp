// A queue between threads with a fixed room. With room 0 a hand-over waits
// until a receiver has taken the item. Senders and receivers may give up when
// their stop token fires; closing lets receivers drain what is left and then
// see the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace marlivo {

template <class T>
class Channel {
public:
    explicit Channel(std::size_t room) : room_(room) {}

    // Puts the item; with room 0 returns once a receiver has taken it.
    // Returns false (the item not delivered) when the token fires first or
    // the channel is closed.
    bool send(T item, std::stop_token st = {}) {
        std::unique_lock lock(mu_);
        if (room_ > 0) {
            if (!cv_.wait(lock, st, [&] { return closed_ || items_.size() < room_; })) return false;
            if (closed_) return false;
            items_.push_back(std::move(item));
            cv_.notify_all();
            return true;
        }
        // Hand-over without room: one item waits in the slot until taken.
        if (!cv_.wait(lock, st, [&] { return closed_ || items_.empty(); })) return false;
        if (closed_) return false;
        items_.push_back(std::move(item));
        std::uint64_t mine = ++offered_;
        cv_.notify_all();
        if (!cv_.wait(lock, st, [&] { return taken_ >= mine; })) {
            if (taken_ < mine) {  // nobody took it: withdraw it
                items_.clear();
                cv_.notify_all();
                return false;
            }
        }
        return true;
    }

    // Takes the next item; nullopt once the channel is closed and empty, or
    // when the token fires first.
    std::optional<T> receive(std::stop_token st = {}) {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, st, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
        return takeLocked();
    }

    // Takes the next item if there is one now; never waits.
    std::optional<T> tryReceive() {
        std::lock_guard lock(mu_);
        return takeLocked();
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    // The next item, if any, with the lock held; tells a sender waiting for
    // its item to be taken.
    std::optional<T> takeLocked() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        ++taken_;
        cv_.notify_all();
        return item;
    }

    std::size_t room_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<T> items_;
    bool closed_ = false;
    std::uint64_t offered_ = 0;
    std::uint64_t taken_ = 0;
};

}  // namespace marlivo
