// Authenticated SSH connections with their SFTP clients, and the pool that
// keeps them: grown on demand, kept alive with periodic requests, emptied of
// dead connections, torn down before every retry wait and at sign-out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "connection/dial.hpp"
#include "connection/sftp.hpp"

namespace marlivo::connection {

class SshSession;  // the SSH transport of one connection (ssh.cpp)

// One pooled connection.
class Conn {
public:
    ~Conn();
    std::shared_ptr<SftpClient> sftp() const { return sftp_; }
    bool dead() const { return dead_.load(); }
    // Marks the connection dead and closes its SFTP client and SSH session.
    // Unblocks any thread waiting on it. Harmless when called again.
    void close();

private:
    friend Result<std::shared_ptr<Conn>> dial(const DialSettings&, const std::string&, const std::string&);
    Conn() = default;
    // Once the connection has ended, whoever ended it, marks it dead and
    // closes it.
    void watch(std::stop_token st);
    // Proves every period that the server still answers, and that it still
    // takes writes; closes it otherwise.
    void keepAlive(std::stop_token st);

    std::shared_ptr<SshSession> ssh_;
    std::shared_ptr<SftpClient> sftp_;
    std::atomic<bool> dead_{false};
    std::chrono::milliseconds keepAlivePeriod_{};
    std::chrono::milliseconds keepAliveTimeout_{};
    std::chrono::milliseconds writeStallTimeout_{};
    std::jthread watcher_;
    std::jthread keeper_;
};

// Opens a TCP connection, runs the SSH handshake with the host-key check,
// signs in by password then keyboard-interactive, starts SFTP and the
// connection's watcher and keep-alive tasks.
Result<std::shared_ptr<Conn>> dial(const DialSettings& s, const std::string& user, const std::string& password);

class Pool {
public:
    // `credentials` returns the signed-in user name and password; it takes the
    // engine's lock, which ranks after the pool's.
    Pool(DialSettings settings, std::function<std::pair<std::string, std::string>()> credentials);
    ~Pool();

    // At most n (1..16) SFTP clients from live connections, dialling until the
    // pool holds n (the first connection alone, the further ones up to eight
    // at once): a failure into an empty pool, or a refused sign-in, is
    // returned; any other failure keeps what the pool has. `ready`, when
    // given, gets each newly dialled client as soon as it is signed in (from
    // the dialling thread, with the pool's lock held: it must not call back
    // into the pool).
    Result<std::vector<std::shared_ptr<SftpClient>>> conns(
        int n, const std::function<void(std::shared_ptr<SftpClient>)>& ready = {});
    // Starts dialling, in the background and without the pool's lock, the
    // connections the pool lacks to hold n (1..16), with these credentials:
    // the next conns() that needs more than the pool holds takes them as
    // they are signed in (and waits for those still being dialled) instead
    // of starting from scratch. A connection that lands after the pool was
    // emptied or replaced is closed at once.
    // With `gate`, each dial waits after its key exchange until the gate
    // opens (it goes on to sign in) or fails (it ends): a sign-in dials the
    // further connections alongside the first and lets them send the
    // credentials only once the first has had them accepted.
    class Gate {
    public:
        void open() { settle(true); }
        void fail() { settle(false); }
        bool wait();  // true once open; false once failed

    private:
        void settle(bool ok);
        std::mutex mu_;
        std::condition_variable cv_;
        std::optional<bool> ok_;
    };
    void warm(int n, const std::string& user, const std::string& password,
              std::shared_ptr<Gate> gate = nullptr);
    // Closes every connection and empties the pool.
    void closeAll();
    // The pool becomes exactly this connection (after a sign-in).
    void replaceWith(std::shared_ptr<Conn> c);
    // With `readFirst`, that file is opened right behind SFTP's INIT
    // (DialSettings::readFirst), for readFile to take.
    Result<std::shared_ptr<Conn>> dialNew(const std::string& user, const std::string& password,
                                          const std::string& readFirst = {});
    const DialSettings& settings() const { return settings_; }

private:
    DialSettings settings_;
    std::function<std::pair<std::string, std::string>()> credentials_;
    std::mutex poolMu_;
    std::vector<std::shared_ptr<Conn>> pool_;

    // The dials that warm() started: shared with their threads, which may
    // outlive the pool.
    struct Warming {
        std::mutex mu;
        std::condition_variable cv;
        std::uint64_t generation = 0;  // bumped when the pool is emptied or replaced
        int inFlight = 0;              // dials of this generation not yet landed
        std::vector<Result<std::shared_ptr<Conn>>> landed;
    };
    std::shared_ptr<Warming> warming_ = std::make_shared<Warming>();
    std::vector<std::jthread> warmers_;  // under poolMu_
    // Drops every dial of the current generation (under poolMu_).
    void forgetWarming();
};

}  // namespace marlivo::connection
