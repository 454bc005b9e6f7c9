// The local delivery server (server/delivery_server.py) as a test fixture.
//
// Each DeliveryServer starts its own server process on 127.0.0.1 with a
// port chosen by the system and a fresh temporary root, and stops it in the
// destructor. Faults are switched on through command(), one line each, for
// example command("fault cut-after-bytes 1000") or command("stats").
//
// Needs the compile definition MARLIVO_SOURCE_DIR: the repository's top
// folder as a string literal (the server script is found below it). Runs
// /usr/bin/python3 with Debian's python3-asyncssh.
//
// Set the environment variable MARLIVO_KEEP_SERVER_FILES to keep the
// temporary folder (root, server.log, server.stderr) after the fixture ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/config.hpp"

namespace marlivo::test {

struct DeliveryServerOptions {
    // Users and passwords, passed as --user NAME:PASSWORD.
    std::vector<std::pair<std::string, std::string>> users{{"demo", "demo-password"}};
    // Text of an accounts file, {"name": {"password": ..., "title": ...,
    // "event": ..., "expires": ...}}; passed as --accounts when not empty.
    std::string accountsJson;
    // Sign-in methods offered: "password", "kbdint" or "password,kbdint";
    // empty leaves the server's default (both).
    std::string auth;
    // Private key file kept across restarts (created when missing); empty
    // gives a fresh key held in memory.
    std::filesystem::path hostKeyFile;
    // "ed25519", "ecdsa" or "rsa", for a freshly made key; empty: ed25519.
    std::string hostKeyType;
    // Pause before a verification starts, so that "running" can be seen.
    double verifyDelaySeconds = 0;
    // Write the "running" report before verifying.
    bool reportRunning = true;
    // Further command-line arguments, appended last.
    std::vector<std::string> extraArgs;
    // How long to wait for the ready line and for each command's reply.
    std::chrono::milliseconds timeout{15000};
};

class DeliveryServer {
public:
    // Starts the server and waits for its ready line; throws
    // std::runtime_error (with the server's error output) when it does not
    // come up in time.
    explicit DeliveryServer(DeliveryServerOptions options = {});
    // Stops the server and removes the temporary folder.
    ~DeliveryServer();
    DeliveryServer(const DeliveryServer&) = delete;
    DeliveryServer& operator=(const DeliveryServer&) = delete;

    int port() const { return port_; }
    // "SHA256:" and 43 characters of unpadded base64, as ssh-keygen -l prints.
    const std::string& fingerprint() const { return fingerprint_; }
    // The program's settings file for this server, with `more` (",\"key\":value"
    // pairs) after its address and host key.
    std::string programConfig(const std::string& more = "") const {
        return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port_) + ",\"host_key_sha256\":[\"" +
               fingerprint_ + "\"]" + more + "}";
    }
    // The folder holding one sub-folder per user.
    const std::filesystem::path& root() const { return root_; }
    // What the user sees as "/" over SFTP.
    std::filesystem::path userRoot(std::string_view user) const;
    pid_t pid() const { return pid_; }
    // The program's configuration for this server: its address and its key
    // pinned, the defaults otherwise.
    Config clientConfig() const;
    std::filesystem::path logFile() const { return dir_ / "server.log"; }
    // The server's error output so far.
    std::string errorOutput() const;

    // Sends one command line and returns the server's one-line reply, which
    // starts with "OK" or "ERR". Throws std::runtime_error when the server
    // has gone or does not answer in time. Safe to call from several threads.
    std::string command(std::string_view line);
    // One figure of the "stats" reply ("OK conns=3 logins=2 written=0
    // refused=0"): the number after name=, -1 when there is none.
    std::int64_t stat(std::string_view name);

    // Stops the server: end of input and SIGTERM, SIGKILL after 5 s.
    // Returns the wait status; later calls return the same.
    int stop();

private:
    std::string readLine();
    [[noreturn]] void fail(const std::string& what);

    DeliveryServerOptions options_;
    std::filesystem::path dir_;
    std::filesystem::path root_;
    pid_t pid_ = -1;
    int status_ = 0;
    int inFd_ = -1;   // our end of the server's standard input
    int outFd_ = -1;  // the server's standard output
    std::string pending_;
    int port_ = 0;
    std::string fingerprint_;
    std::mutex mu_;
};

}  // namespace marlivo::test
