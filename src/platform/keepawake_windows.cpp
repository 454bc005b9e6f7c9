// Windows: SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) holds
// idle sleep back for as long as the calling thread keeps that state or
// lives, so the request gets a thread of its own that sets it, waits for the
// release and clears it again.
#include "platform/keepawake.hpp"

#include <windows.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace marlivo::platform {

namespace {

class ExecutionState final : public StayAwake {
public:
    ExecutionState() {
        std::promise<bool> set;
        auto result = set.get_future();
        thread_ = std::thread([this, set = std::move(set)]() mutable {
            set.set_value(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0);
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return released_; });
            SetThreadExecutionState(ES_CONTINUOUS);
        });
        ok = result.get();
    }
    ~ExecutionState() override {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool ok = false;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<StayAwake>> StayAwake::request(std::string_view) {
    auto state = std::make_unique<ExecutionState>();
    if (!state->ok) return fail(Error("il sistema non ha accettato la richiesta di restare sveglio"));
    return std::unique_ptr<StayAwake>(std::move(state));
}

}  // namespace marlivo::platform
