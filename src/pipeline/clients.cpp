// The connections of one run, some of them still being dialled.
#include <algorithm>
#include <chrono>

#include "pipeline/pipeline.hpp"

namespace marlivo::pipeline {

Clients::Clients(ClientList ready) : ready_(std::move(ready)), wanted_(ready_.size()) {}

Clients::Clients(std::initializer_list<std::shared_ptr<connection::SftpClient>> ready)
    : ready_(ready), wanted_(ready_.size()) {}

Clients::Clients(std::shared_ptr<connection::SftpClient> first, std::size_t wanted,
                 std::shared_future<Result<ClientList>> later)
    : ready_{std::move(first)}, wanted_(std::max<std::size_t>(wanted, 1)), later_(std::move(later)) {}

Result<std::shared_ptr<connection::SftpClient>> Clients::at(std::size_t i, std::stop_token st) const {
    if (i < ready_.size()) return ready_[i];
    while (!settled()) {
        if (st.stop_requested()) return nullptr;
        auto later = later_;
        later.wait_for(std::chrono::milliseconds(50));
    }
    auto grown = all();
    if (!grown) return fail(grown.error());
    return i < grown->size() ? (*grown)[i] : nullptr;
}

bool Clients::settled() const {
    if (!later_.valid()) return true;
    auto later = later_;
    return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Result<ClientList> Clients::all() const {
    if (!later_.valid()) return ready_;
    auto later = later_;  // each thread waits through its own copy
    return later.get();
}

}  // namespace marlivo::pipeline
