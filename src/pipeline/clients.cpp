// The connections of one run, some of them still being dialled.
#include <algorithm>

#include "pipeline/pipeline.hpp"
#include "shell/log.hpp"

namespace marlivo::pipeline {

// A connection can be offered twice, through the dialling callback and again in the final answer;
// the list keeps it once.
void Clients::Arrivals::add(const std::shared_ptr<connection::SftpClient>& c) {
    std::lock_guard lock(mu);
    if (c && std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
    cv.notify_all();
}

// After an error the connections that add() already delivered stay in the list and can still be
// had through at().
void Clients::Arrivals::settle(Result<ClientList> all) {
    std::lock_guard lock(mu);
    if (all) {
        // Connections the pool already had come only with the answer.
        for (auto& c : *all)
            if (c && std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
    } else {
        error = all.error();
    }
    // inUse can only drop here: with 4 wanted and 2 arrived it becomes 2, with none 1. While an
    // extension runs it is left alone, because that task still dials towards it.
    settled = true;
    // Those that did not come carry nothing.
    if (!extending) inUse = std::clamp<std::size_t>(list.size(), 1, std::max<std::size_t>(inUse, 1));
    cv.notify_all();
}

// The tasks hold the Arrivals and a copy of `extend`, not this object, so none of them can end up
// running this destructor and waiting for itself.
Clients::Extensions::~Extensions() {
    for (auto& t : tasks) t.wait();
}

Clients::Clients(ClientList ready)
    : wanted_(ready.size()), most_(ready.size()), arrivals_(std::make_shared<Arrivals>()) {
    if (!ready.empty()) first_ = ready.front();
    arrivals_->inUse = std::max<std::size_t>(wanted_, 1);
    arrivals_->settle(std::move(ready));
}

Clients::Clients(std::initializer_list<std::shared_ptr<connection::SftpClient>> ready)
    : Clients(ClientList(ready)) {}

// The ceiling depends on `extend`: wanted 4 and most 16 give 16 with it, 4 without.
Clients::Clients(std::shared_ptr<connection::SftpClient> first, std::size_t wanted, Grow grow, std::size_t most,
                 Extend extend)
    : first_(std::move(first)),
      wanted_(std::max<std::size_t>(wanted, 1)),
      most_(extend ? std::max(most, wanted_) : wanted_),
      arrivals_(std::make_shared<Arrivals>()) {
    arrivals_->inUse = wanted_;
    if (extend && most_ > wanted_) {
        extensions_ = std::make_shared<Extensions>();
        extensions_->extend = std::move(extend);
    }
    arrivals_->add(first_);
    if (wanted_ == 1 || !grow) {
        arrivals_->settle(ClientList{first_});
        return;
    }
    growing_ = std::async(std::launch::async, [arrivals = arrivals_, grow = std::move(grow)] {
                   arrivals->settle(grow([&arrivals](std::shared_ptr<connection::SftpClient> c) { arrivals->add(c); }));
               }).share();
}

// An error goes only to an index that did not arrive: with 3 connections and a failed dial, at(1)
// gives a connection and at(3) the error.
Result<std::shared_ptr<connection::SftpClient>> Clients::at(std::size_t i, std::stop_token st) const {
    if (!arrivals_) return nullptr;
    std::unique_lock lock(arrivals_->mu);
    arrivals_->cv.wait(lock, st,
                       [&] { return i < arrivals_->list.size() || (arrivals_->settled && !arrivals_->extending); });
    if (i < arrivals_->list.size()) return arrivals_->list[i];
    if (arrivals_->error) return fail(*arrivals_->error);
    return nullptr;  // it will not come, or `st` fired
}

std::shared_ptr<connection::SftpClient> Clients::present(std::size_t i) const {
    if (!arrivals_) return nullptr;
    std::lock_guard lock(arrivals_->mu);
    return i < arrivals_->list.size() ? arrivals_->list[i] : nullptr;
}

std::size_t Clients::inUse() const {
    if (!arrivals_) return 0;
    std::lock_guard lock(arrivals_->mu);
    return arrivals_->inUse;
}

// Being in use does not mean being connected, as use() raises the number before it dials. Settling
// does not end the wait, since a later use() may still reach `i`.
bool Clients::waitInUse(std::size_t i, std::stop_token st) const {
    if (!arrivals_) return false;
    std::unique_lock lock(arrivals_->mu);
    return arrivals_->cv.wait(lock, st, [&] { return i < arrivals_->inUse; });
}

bool Clients::capped() const {
    if (!arrivals_) return false;
    std::lock_guard lock(arrivals_->mu);
    return arrivals_->capped;
}

void Clients::waitDialled(std::stop_token st) const {
    if (!arrivals_) return;
    std::unique_lock lock(arrivals_->mu);
    arrivals_->cv.wait(lock, st, [&] { return arrivals_->settled && !arrivals_->extending; });
}

void Clients::use(std::size_t n) const {
    if (!arrivals_) return;
    n = std::clamp<std::size_t>(n, 1, std::max<std::size_t>(most_, 1));
    std::unique_lock lock(arrivals_->mu);
    // Until the first dialling settles, a number above the list may stand, as connections are
    // still coming; settle() lowers it if they do not.
    if (arrivals_->capped || (!extensions_ && arrivals_->settled))
        n = std::min(n, std::max<std::size_t>(arrivals_->list.size(), 1));
    arrivals_->inUse = n;
    arrivals_->cv.notify_all();
    // Lowering the number closes nothing: going from 6 to 4 and back to 6 finds the connections
    // still listed and returns here without dialling.
    if (n <= arrivals_->list.size() || arrivals_->extending || !extensions_) return;
    // The dialling goes on until the connections in use are there, or the
    // server takes no more; a later use() asking for more while it runs is
    // served by the same task.
    arrivals_->extending = true;
    lock.unlock();
    // The future is kept because one from std::async blocks in its destructor; dropping it would
    // make use() wait for the dialling.
    std::lock_guard tasks(extensions_->mu);
    extensions_->tasks.push_back(std::async(std::launch::async, [arrivals = arrivals_, extend = extensions_->extend] {
        for (;;) {
            std::size_t want = 0;
            {
                std::unique_lock l(arrivals->mu);
                // The first connections are signed in first: the pool dials
                // one request at a time anyway.
                arrivals->cv.wait(l, [&] { return arrivals->settled; });
                want = arrivals->inUse;
                if (arrivals->error || want <= arrivals->list.size()) {
                    // Cleared under the same lock as the check above, so a concurrent use() either
                    // has its number seen here or finds the flag down and starts a new task.
                    arrivals->extending = false;
                    arrivals->cv.notify_all();
                    return;
                }
            }
            // Called without the lock, which add() takes itself for each arrival.
            auto got = extend(want, [&arrivals](std::shared_ptr<connection::SftpClient> c) { arrivals->add(c); });
            std::lock_guard l(arrivals->mu);
            if (got)
                for (auto& c : *got)
                    if (c && std::find(arrivals->list.begin(), arrivals->list.end(), c) == arrivals->list.end())
                        arrivals->list.push_back(c);
            // Compared with this round's request, not with inUse, which use() may have raised
            // meanwhile; the next round serves that.
            if (!got || arrivals->list.size() < want) {
                // A refused sign-in or channel, or a connection dropped as
                // it was made: the server sets the number, not the run.
                arrivals->capped = true;
                // With 8 wanted and 6 there this gives 6; had use(4) come during the dialling, it
                // stays 4.
                arrivals->inUse = std::clamp<std::size_t>(arrivals->list.size(), 1, arrivals->inUse);
                logf("il server non accetta altre connessioni{}: continuo con {}",
                     got ? std::string() : fmt::format(" ({})", got.error()), arrivals->inUse);
                arrivals->extending = false;
                arrivals->cv.notify_all();
                return;
            }
            arrivals->cv.notify_all();
        }
    }));
}

bool Clients::settled() const {
    if (!arrivals_) return true;
    std::lock_guard lock(arrivals_->mu);
    return arrivals_->settled;
}

// Holds only the first dialling's error; an extension that fails sets `capped` instead.
std::optional<Error> Clients::failed() const {
    if (!arrivals_) return std::nullopt;
    std::lock_guard lock(arrivals_->mu);
    return arrivals_->error;
}

// Waits for the first dialling, not for an extension, and cannot be stopped. Unlike at(), it
// answers with the error even when some connections arrived.
Result<ClientList> Clients::all() const {
    if (!arrivals_) return ClientList{};
    std::unique_lock lock(arrivals_->mu);
    arrivals_->cv.wait(lock, [&] { return arrivals_->settled; });
    if (arrivals_->error) return fail(*arrivals_->error);
    return arrivals_->list;
}

}  // namespace marlivo::pipeline
