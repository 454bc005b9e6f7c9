// A system bus of the test's own (dbus-daemon on a socket in a temporary
// folder) with a stand-in for logind's Inhibit call on it, for testing that
// the program holds sleep back while it delivers and lets go afterwards.
// DBUS_SYSTEM_BUS_ADDRESS points at it for the fixture's lifetime, so that
// sd-bus's system bus is this one. Linux only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.hpp"

struct sd_bus;

namespace marlivo::test {

class FakeLogind {
public:
    // Starts the bus and, when `serveLogind`, the stand-in; throws
    // std::runtime_error when dbus-daemon does not come up.
    explicit FakeLogind(bool serveLogind = true);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    static bool available();  // dbus-daemon is installed

    struct Inhibitor {
        std::string what, who, why, mode;
        int readEnd = -1;  // sees the end of the file once the holder lets go
    };
    // Every Inhibit call so far.
    std::vector<Inhibitor> calls();
    // Locks handed out and not yet let go.
    int held();
    // Waits until held() == n; false when it does not come within the time.
    bool waitHeld(int n, std::chrono::milliseconds within = std::chrono::seconds(10));

    // Called by the bus handler.
    void record(Inhibitor call);

private:
    void serve();

    TempDir dir_;
    std::optional<ScopedEnv> env_;
    pid_t daemon_ = -1;
    sd_bus* bus_ = nullptr;
    std::mutex mu_;
    std::vector<Inhibitor> calls_;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

}  // namespace marlivo::test
