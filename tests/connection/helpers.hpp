// Small helpers shared by the connection tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "connection/pool.hpp"
#include "shell/log.hpp"
#include "support/delivery_server.hpp"
#include "support/random.hpp"
#include "support/tempdir.hpp"

namespace marlivo::test {

inline const std::string demoUser = "demo";
inline const std::string demoPassword = "demo-password";

// Settings that reach the server and accept any host key.
inline connection::DialSettings settingsFor(const DeliveryServer& srv) {
    connection::DialSettings s;
    s.host = "127.0.0.1";
    s.port = srv.port();
    s.addr = "127.0.0.1:" + std::to_string(srv.port());
    s.hostKeyCheck = [](const std::string&) -> Status { return {}; };
    return s;
}

inline std::shared_ptr<connection::Conn> mustDial(const connection::DialSettings& s,
                                                  const std::string& user = demoUser,
                                                  const std::string& password = demoPassword) {
    auto c = connection::dial(s, user, password);
    if (!c) ADD_FAILURE() << "dial: " << c.error().message();
    return c ? *c : nullptr;
}

inline std::string slurp(const std::filesystem::path& p) { return readText(p); }

inline void spit(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Polls until the condition holds or the time passes; returns the condition.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The program's log, opened once per test process in a folder of its own;
// since() returns what was logged after the LogTail was made.
class LogTail {
public:
    LogTail() : start_(std::filesystem::exists(path()) ? std::filesystem::file_size(path()) : 0) {}
    std::string since() const { return slurp(path()).substr(start_); }

    static const std::filesystem::path& path() {
        static const std::filesystem::path p = [] {
            static TempDir home;  // lives as long as the process, like the log
            ScopedEnv h("HOME", home.str());
            ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
            setupLog();
            return home.path() / ".config" / "MarlivoUploader" / "uploader.log";
        }();
        return p;
    }

private:
    std::uintmax_t start_;
};

}  // namespace marlivo::test
