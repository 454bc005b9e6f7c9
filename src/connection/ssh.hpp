// The SSH transport of one connection (libssh underneath; private to this
// folder: nothing outside src/connection sees libssh).
//
// Threads and the session lock. libssh allows one thread at a time in a
// session, so every libssh call is made with `mu_` held, and only for that
// one call. Nobody waits for the network while holding it: a thread that
// waits for input polls the socket without the lock (pump) and takes the lock
// only to let libssh process what arrived; a send that finds the socket full
// waits for room the same way (sendSome). Channel data is handed to the
// ChannelSink from inside whichever libssh call reads it, so replies reach
// their owners whoever happens to be in the library. Each call made under the
// lock first checks whether the session was closed.
//
// Closing never waits for a thread stuck in libssh: close() first shuts the
// socket down (no lock), which makes any blocked libssh call return, then
// frees the libssh objects under the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "connection/dial.hpp"
#include "platform/net.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace marlivo::connection {

// Receives the bytes of the subsystem channel. Called with the session lock
// held, on whichever thread is inside libssh at that moment.
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    // All n bytes are taken; partial packets are the sink's to keep.
    virtual void onData(const std::uint8_t* data, std::size_t n) = 0;
    // The server ended the channel.
    virtual void onEnd() = 0;
};

class SshSession {
public:
    // TCP connect, socket options, SSH handshake, host-key check and sign-in.
    // The errors are the final ones of a dial: "server non raggiungibile
    // (...)", the host-key check's own error, errAuthFailed, or "connessione
    // SSH fallita: ...".
    static Result<std::shared_ptr<SshSession>> connect(const DialSettings& s, const std::string& user,
                                                       const std::string& password);
    ~SshSession();
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    // Opens one session channel per sink, each running the named subsystem;
    // the data of channel i goes to sinks[i] from now on, and `firstData`
    // is written on each channel right behind its subsystem request (the
    // server takes it once the subsystem runs), which saves waiting a round
    // trip for the request's answer. All channels are asked for at once, so
    // that opening several costs the round trips of one. Says how many are
    // open, in order from the first: a server that allows fewer channels per
    // connection (or refuses one) gets fewer; an error when not even the
    // first opened. Used once, while the connection is being set up.
    struct Opened {
        std::size_t channels = 0;
        // How long the server took to answer the first channel's opening:
        // about one round trip, since a server does little for it.
        std::chrono::steady_clock::duration openTook{};
    };
    // `firstOnly` follows `firstData` on the first channel alone.
    Result<Opened> openSubsystems(const char* name, const std::vector<ChannelSink*>& sinks,
                                  std::string_view firstData, std::string_view firstOnly = {});
    // Stops data from reaching the sinks (they are going away).
    void detachSink();

    // Sends as much of the bytes as the channel's window takes now, in
    // packets no larger than the server allows, and says how many went out:
    // 0 when the window is closed. Returns once the socket has taken the
    // bytes, having waited for room without the session lock and without
    // waking for each reply that arrives. Never waits for the window, so a server
    // whose window is smaller than a request (dropbear gives 24 KiB) gets
    // the request piece by piece. Keeping the pieces of one request together
    // on the channel is the caller's part.
    Result<std::size_t> sendSome(std::size_t channel, const void* data, std::size_t n);

    // Waits up to `slice` for input (without the lock), then lets libssh
    // process it (with the lock); channel data goes to the sink.
    Status pump(std::chrono::milliseconds slice);
    // Cuts a pump's wait short.
    void wakePump() { pumpWaker_.notify(); }

    // Sends OpenSSH's keep-alive request with want-reply and returns once the
    // server has answered (success or failure alike); an error when the
    // connection broke or was closed meanwhile.
    Status keepalive();

    // Returns when the connection has ended: the peer closed or reset it, an
    // SSH error broke it, or it was closed here; or when `st` is stopped.
    void waitEnded(std::stop_token st);
    bool ended() const { return closing_.load() || broken_.load(); }

    // Shuts the socket down, then frees the libssh objects under the lock.
    // Harmless when repeated.
    void close();

    // Arms (or, with zero, disarms) a deadline after which the socket is shut
    // down: bounds the connection set-up as a whole.
    void armDeadline(std::chrono::milliseconds d);
    bool deadlinePassed() const { return deadlineFired_.load(); }

    // The cipher negotiated for what this side sends ("aes128-gcm@openssh.com").
    std::string cipher();
    // Whether the processor has AES instructions, so that AES-GCM is offered
    // first.
    static bool cpuHasAes();

    // The error that a caller gets once the connection was closed here.
    static Error closedError();

    // Marks the connection as broken for everybody (the watcher sees it).
    // Only with the session lock held: from inside a sink callback.
    void brokenWhileLocked(const Error& e) { broke(e); }

private:
    explicit SshSession(platform::net::Socket sock);
    Status handshake(const DialSettings& s, const std::string& user, const std::string& password);
    // Records a libssh failure; the first one is kept for everybody.
    Error broke(const Error& e);
    void noteWritePending();
    // One pass of the session without waiting, with mu_ held: sends what the
    // socket takes and hands what arrived to the channels' sinks.
    Status passLocked();
    // Waits (without the session lock) until the socket has taken every
    // byte libssh holds for it.
    Status drain();

    platform::net::Socket sock_;
    std::mutex mu_;  // the session lock: held for one libssh call at a time
    ssh_session_struct* s_ = nullptr;
    struct Sub;  // one open channel, its callbacks and its sink (ssh.cpp)
    std::vector<std::unique_ptr<Sub>> chans_;
    bool closed_ = false;  // libssh objects freed (under mu_)
    std::optional<Error> brokenError_;

    std::atomic<bool> closing_{false};
    std::atomic<bool> broken_{false};
    std::atomic<bool> writePending_{false};
    std::chrono::milliseconds replyTimeout_{60000};

    platform::net::Waker pumpWaker_;
    platform::net::Waker endWaker_;

    struct Deadline;
    std::unique_ptr<Deadline> deadline_;
    std::atomic<bool> deadlineFired_{false};

    friend struct SshCallbacks;
};

class Channel;
// Starts SFTP on the connection, over up to `channels` SSH channels
// (sftp_channel.cpp).
// With `readFirst`, that file is opened for reading right behind the INIT
// (DialSettings::readFirst).
Result<std::shared_ptr<Channel>> openSftp(const std::shared_ptr<SshSession>& ssh, std::size_t channels,
                                          const std::string& readFirst = {});

}  // namespace marlivo::connection
