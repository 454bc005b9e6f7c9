// The real executable as a child process: started with its own HOME (so its
// per-user folder is fresh), its standard output and error captured, its page
// address read from standard output (-no-browser), and real HTTP requests to
// its loopback server. The destructor ends the process by its own id.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "support/tempdir.hpp"

namespace marlivo::test {

// The built program.
std::string programBinary();

struct ProgramOptions {
    // Arguments after the program's name. "-no-browser" is put first unless
    // `noBrowser` is false.
    std::vector<std::string> args;
    bool noBrowser = true;
    // Extra environment; nullopt unsets the variable.
    std::map<std::string, std::optional<std::string>> env;
    // Passed through MARLIVO_UPLOADER_CONFIG (which is unset otherwise).
    std::optional<std::string> configFile;
    // Another executable to run instead of the built one (a copy elsewhere).
    std::optional<std::string> binary;
    // Reuse this HOME (for example a second instance beside a first one);
    // by default the program gets a fresh temporary HOME of its own.
    std::optional<std::filesystem::path> home;
    // The program's current folder; by default the one of the tests.
    std::optional<std::filesystem::path> cwd;
    // Scripts put into a folder that comes first on PATH, by name. Unless
    // given here, "xdg-open" is a stand-in that appends its arguments to
    // HOME/browser.log, so no real browser is ever started.
    std::map<std::string, std::string> tools;
    // When false PATH is only the tools folder, so that no program of the
    // machine (a real chooser, say) is found; scripts then name what they
    // run by its full path.
    bool keepPath = true;
};

struct HttpReply {
    bool connected = false;  // false: no reply at all
    int status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names in lower case
    // The first value of the header, or "".
    std::string header(const std::string& name) const;
};

struct RequestOptions {
    std::optional<std::string> host;   // Host header; default 127.0.0.1:<port>
    std::optional<std::string> token;  // X-Token; default the program's token
    bool sendToken = true;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType = "application/json";
    std::chrono::milliseconds timeout{30000};
};

class Program {
public:
    explicit Program(ProgramOptions opts = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& home() const { return home_; }
    // HOME/.config/MarlivoUploader
    std::filesystem::path appDir() const;
    std::string log() const;
    // What the xdg-open stand-in was called with, one line per call.
    std::string browserLog() const;

    // Waits for the page address on standard output and parses it; false
    // when the process ended or printed nothing in time.
    bool waitForAddress(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }

    HttpReply request(const std::string& method, const std::string& path, const std::string& body = {},
                      const RequestOptions& o = {});
    HttpReply get(const std::string& path, const RequestOptions& o = {}) { return request("GET", path, {}, o); }
    HttpReply post(const std::string& path, const std::string& body, const RequestOptions& o = {}) {
        return request("POST", path, body, o);
    }
    // Sends the bytes as they are over a new connection and returns what came
    // back until the server closed the connection or the time ran out.
    std::string raw(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // The exit status (128 + signal when killed), or nullopt while it runs
    // after the time-out.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();

    std::string stdoutText() const;
    std::string stderrText() const;

    // Waits until the log holds the text.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void reap(bool block);
    void readLoop(int fd, std::string* out);

    std::unique_ptr<TempDir> ownHome_;
    std::filesystem::path home_;
    pid_t pid_ = -1;
    std::optional<int> exit_;
    int outFd_ = -1, errFd_ = -1;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool outClosed_ = false, errClosed_ = false;
    std::atomic<bool> stopReaders_{false};
    std::thread outReader_, errReader_;
    std::string address_, token_;
    int port_ = 0;
};

}  // namespace marlivo::test
