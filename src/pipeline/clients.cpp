// The connections of one run, some of them still being dialled.
#include <algorithm>

#include "pipeline/pipeline.hpp"

namespace marlivo::pipeline {

void Clients::Arrivals::add(const std::shared_ptr<connection::SftpClient>& c) {
    std::lock_guard lock(mu);
    // Null and repeated clients are dropped and the list only grows at its end, so an index at()
    // has served keeps naming the same connection.
    if (c && std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
    // Waiters may want different indexes, so all of them wake and recheck their own condition.
    cv.notify_all();
}

void Clients::Arrivals::settle(Result<ClientList> all) {
    std::lock_guard lock(mu);
    if (all) {
        // Connections the pool already had come only with the answer.
        for (auto& c : *all)
            if (c && std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
    } else {
        // Clients that arrived before the failure stay in the list, where at() still finds them.
        error = all.error();
    }
    settled = true;
    cv.notify_all();
}

Clients::Clients(ClientList ready) : wanted_(ready.size()), arrivals_(std::make_shared<Arrivals>()) {
    // With an empty list first_ stays null, and first() must not be called.
    if (!ready.empty()) first_ = ready.front();
    arrivals_->settle(std::move(ready));
}

Clients::Clients(std::initializer_list<std::shared_ptr<connection::SftpClient>> ready)
    : Clients(ClientList(ready)) {}

Clients::Clients(std::shared_ptr<connection::SftpClient> first, std::size_t wanted, Grow grow)
    : first_(std::move(first)), wanted_(std::max<std::size_t>(wanted, 1)), arrivals_(std::make_shared<Arrivals>()) {
    arrivals_->add(first_);
    // Settling at once keeps at() from waiting for clients nobody dials: with wanted 3 and no
    // grow, at(2) returns null.
    if (wanted_ == 1 || !grow) {
        arrivals_->settle(ClientList{first_});
        return;
    }
    // The task holds the shared arrivals rather than `this`, so a Clients may be copied or moved
    // while dialling runs.
    growing_ = std::async(std::launch::async, [arrivals = arrivals_, grow = std::move(grow)] {
                   arrivals->settle(grow([&arrivals](std::shared_ptr<connection::SftpClient> c) { arrivals->add(c); }));
               }).share();
}

Result<std::shared_ptr<connection::SftpClient>> Clients::at(std::size_t i, std::stop_token st) const {
    if (!arrivals_) return nullptr;
    std::unique_lock lock(arrivals_->mu);
    arrivals_->cv.wait(lock, st, [&] { return i < arrivals_->list.size() || arrivals_->settled; });
    // The list is checked before the error: if two clients came and dialling then failed, at(1)
    // still succeeds and at(2) returns the error.
    if (i < arrivals_->list.size()) return arrivals_->list[i];
    if (arrivals_->error) return fail(*arrivals_->error);
    return nullptr;  // it will not come, or `st` fired
}

bool Clients::settled() const {
    if (!arrivals_) return true;
    std::lock_guard lock(arrivals_->mu);
    return arrivals_->settled;
}

std::optional<Error> Clients::failed() const {
    if (!arrivals_) return std::nullopt;
    std::lock_guard lock(arrivals_->mu);
    return arrivals_->error;
}

Result<ClientList> Clients::all() const {
    if (!arrivals_) return ClientList{};
    std::unique_lock lock(arrivals_->mu);
    arrivals_->cv.wait(lock, [&] { return arrivals_->settled; });
    // Unlike at(), one overall failure withholds even the clients that did arrive.
    if (arrivals_->error) return fail(*arrivals_->error);
    return arrivals_->list;
}

}  // namespace marlivo::pipeline
