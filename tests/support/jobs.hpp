// Waiting on the engine's jobs from a test, through the state view the page
// reads.
#pragma once

#include <chrono>
#include <thread>

#include "queue/engine.hpp"

namespace marlivo::test {

// The view of the first listed job once its upload phase is over ("verifying"
// or "failed"), or the last one seen when the time runs out.
inline JobView waitFirstJobUploaded(Engine& engine, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    JobView v;
    while (std::chrono::steady_clock::now() < deadline) {
        auto s = engine.Snapshot();
        if (s.Jobs && !s.Jobs->empty()) v = s.Jobs->front();
        if (v.Status == "verifying" || v.Status == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return v;
}

}  // namespace marlivo::test
