// The local web interface: the page and its JSON API on an HTTP server bound
// to 127.0.0.1 on a port the system chooses. Every API request must name this
// run's address as its Host and carry this run's token in "X-Token".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "queue/engine.hpp"

namespace httplib {
struct Request;
}  // namespace httplib

namespace marlivo {

class LoopbackServer;

// A one-shot event: raised at most once, waited for by the main task.
class QuitSignal {
public:
    // Returns false when it was raised already.
    bool raise();
    bool raised() const;
    // Waits until raised or the deadline passes; true when raised.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// The one request record of the API; each route reads the keys it needs.
struct Body {
    std::string Username;
    std::string Password;
    std::string Path;
    std::vector<std::string> Paths;
    std::string Type;
    std::int64_t ID = 0;
    std::string Note;
    std::string Language;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("username", s.Username);
        v("password", s.Password);
        v("path", s.Path);
        v("paths", s.Paths);
        v("type", s.Type);
        v("id", s.ID);
        v("note", s.Note);
        v("language", s.Language);
    }
};

// The reply of adding paths.
struct AddResult {
    std::int64_t Added = 0;
    std::optional<std::vector<std::string>> Errors;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("added", s.Added);
        v("errors", s.Errors);
    }
};

// 48 lower-case hexadecimal digits from the secure random source.
Result<std::string> newToken();

// Cuts a block of text into paths: one per line, blanks trimmed, empty lines
// dropped.
std::vector<std::string> splitPaths(std::string_view text);

// The largest request body read.
inline constexpr std::size_t maxBodyBytes = 1048576;

// Reads a request body by the API's rules: POST only, at most 1 MiB, the
// first JSON value decoded into a fresh record.
Result<Body> readBody(std::string_view method, std::string_view body, bool tooLarge);

class UI {
public:
    UI(Engine& e, std::string token);
    ~UI();

    // Opens the listener on 127.0.0.1:0, sets the port and writes the
    // instance record.
    Status listen();
    // Serves until the process ends (or stop() is called).
    void serve();
    void stop();

    int port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string url() const;

    // Host is exactly 127.0.0.1:<port> or localhost:<port>, and X-Token equals
    // the token (compared in constant time).
    bool allowed(std::string_view host, std::string_view tokenHeader) const;

    // Queues the paths; returns how many were queued and the error texts.
    AddResult addPaths(const std::vector<std::string>& paths);

    std::atomic<std::int64_t> lastPing{0};
    QuitSignal quit;

private:
    void routes();

    Engine& e_;
    std::string token_;
    int port_ = 0;
    std::unique_ptr<LoopbackServer> server_;
};

}  // namespace marlivo
