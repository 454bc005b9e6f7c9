// The SSH transport of one connection on libssh: connect, sign in, the
// subsystem channels, keep-alive, and the shutdown that unblocks everybody.
#include "connection/ssh.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, usable by clients too

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "shell/log.hpp"

namespace marlivo::connection {

namespace {

// Host-key algorithms, in order of preference.
constexpr const char* hostKeyAlgorithms = "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";
// Ciphers, in order of preference, where the processor has AES instructions:
// AES-GCM then runs on them with one key schedule per key exchange, while
// libssh's chacha20-poly1305 sets up its cipher and a fresh poly1305 key
// through OpenSSL for every packet. The client's order decides in SSH, so
// elsewhere libssh's own order stands (chacha20-poly1305 first, fast without
// AES instructions). Both OpenSSH and the bundled server offer all of these.
constexpr const char* aesFirstCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr std::chrono::seconds tcpKeepAlive{30};
constexpr int sendBufferBytes = 8 * 1024 * 1024;
constexpr int receiveBufferBytes = 4 * 1024 * 1024;
// How long a send waits for room in the socket before it looks whether the
// connection was closed meanwhile (a close also ends the wait at once).
constexpr std::chrono::milliseconds flushSlice{500};

// AES and the carry-less multiply that GCM's hash needs.
bool processorHasAes() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
    unsigned long caps = getauxval(AT_HWCAP);
    return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
    return false;
#endif
}

// The one place where libssh's failures become our errors. libssh words its
// errors in English; the Italian text says what failed, the detail follows.
Error sshError(ssh_session s, std::string_view what) {
    const char* detail = s ? ssh_get_error(s) : nullptr;
    if (!detail || !*detail) return Error(std::string(what));
    return Error::format("{} ({})", what, detail);
}

// Logs the TCP congestion control of the first connection, and again only
// when a later one differs (the system's settings changed meanwhile).
void noteCongestionControl(const platform::net::Socket& sock, const std::string& asked) {
    std::string inUse = sock.congestionControl();
    if (inUse.empty()) return;  // the system does not tell
    static std::mutex mu;
    static std::string logged;
    std::lock_guard lk(mu);
    if (inUse == logged) return;
    logged = inUse;
    if (asked.empty() || inUse == asked)
        logf("controllo di congestione TCP: {}", inUse);
    else
        logf("controllo di congestione TCP: {} ({} non disponibile)", inUse, asked);
}

std::string base64NoPad(const unsigned char* p, std::size_t n) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    if (n - i == 1) {
        unsigned v = unsigned(p[i]) << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
    } else if (n - i == 2) {
        unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
    }
    return out;
}

// "SHA256:" and the unpadded base64 of the SHA-256 of the server's key blob,
// as ssh-keygen -l prints it.
Result<std::string> serverFingerprint(ssh_session s) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || !key)
        return fail(sshError(s, "chiave del server non disponibile"));
    unsigned char* hash = nullptr;
    size_t len = 0;
    int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
    ssh_key_free(key);
    if (rc != 0 || !hash) return fail(sshError(s, "impronta della chiave del server non calcolabile"));
    std::string fp = "SHA256:" + base64NoPad(hash, len);
    ssh_clean_pubkey_hash(&hash);
    return fp;
}

void setTimeout(ssh_session s, std::chrono::milliseconds t, int& rc) {
    long secs = static_cast<long>(t.count() / 1000);
    long usec = static_cast<long>((t.count() % 1000) * 1000);
    rc |= ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
    rc |= ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

}  // namespace

// ------------------------------------------------------------------ callbacks

struct SshSession::Sub {
    SshSession* owner = nullptr;
    ssh_channel chan = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    ChannelSink* sink = nullptr;
};

struct SshCallbacks {
    static int data(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
        auto* sub = static_cast<SshSession::Sub*>(user);
        if (!isStderr && sub->sink) sub->sink->onData(static_cast<const std::uint8_t*>(data), len);
        return static_cast<int>(len);
    }
    static void eof(ssh_session, ssh_channel, void* user) {
        auto* sub = static_cast<SshSession::Sub*>(user);
        sub->owner->broke(Error("il server ha chiuso la sessione SFTP"));  // the connection is of no use any more
        if (sub->sink) sub->sink->onEnd();
    }
    static void close(ssh_session, ssh_channel, void* user) { eof(nullptr, nullptr, user); }
};

// ------------------------------------------------------------------ deadline

// Shuts the socket down when the armed time passes first.
struct SshSession::Deadline {
    Deadline(SshSession& owner, std::chrono::milliseconds d)
        : thread([&owner, d](std::stop_token st) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lk(m);
              cv.wait_for(lk, st, d, [] { return false; });
              if (st.stop_requested()) return;
              owner.deadlineFired_.store(true);
              owner.sock_.shutdownBoth();
              owner.pumpWaker_.notify();
          }) {}
    std::jthread thread;
};

void SshSession::armDeadline(std::chrono::milliseconds d) {
    deadline_.reset();  // stops and joins the previous one
    if (d.count() > 0) deadline_ = std::make_unique<Deadline>(*this, d);
}

// ------------------------------------------------------------------ set-up

SshSession::SshSession(platform::net::Socket sock) : sock_(std::move(sock)) {}

SshSession::~SshSession() {
    deadline_.reset();
    close();
}

Error SshSession::closedError() { return Error("connessione al server chiusa"); }

Result<std::shared_ptr<SshSession>> SshSession::connect(const DialSettings& s, const std::string& user,
                                                         const std::string& password) {
    static std::once_flag once;
    std::call_once(once, [] {
        initCrypto();  // libssh shares the crypto library on Windows
        ssh_init();    // already done at load time when libssh is shared
    });

    auto sock = platform::net::connectTcp(s.host, s.port, s.connectTimeout, {.congestionControl = s.congestionControl});
    if (!sock) return fail(Error::wrap(sock.error(), "server non raggiungibile ({}): {}", s.addr, sock.error()));
    noteCongestionControl(*sock, s.congestionControl);
    sock->setKeepAlive(tcpKeepAlive);
    if (!platform::net::kernelTunesBuffers()) sock->setBufferSizes(sendBufferBytes, receiveBufferBytes);

    std::shared_ptr<SshSession> self(new SshSession(std::move(*sock)));
    // Two keep-alive answers' worth: libssh's own waits never end before the
    // keep-alive task has judged the connection.
    self->replyTimeout_ = s.keepAliveTimeout * 2 + std::chrono::seconds(5);
    self->armDeadline(s.handshakeTimeout);
    auto st = self->handshake(s, user, password);
    bool late = self->deadlinePassed();
    self->armDeadline(std::chrono::milliseconds(0));
    if (!st) {
        self->close();
        const Error& e = st.error();
        if (isHostKeyError(e) || e.is(errAuthFailed)) return fail(e);
        if (late)
            return fail(Error::format("connessione SSH fallita: nessuna risposta entro {}",
                                      formatDuration(s.handshakeTimeout)));
        return fail(Error::wrap(e, "connessione SSH fallita: {}", e));
    }
    return self;
}

Status SshSession::handshake(const DialSettings& s, const std::string& user, const std::string& password) {
    std::lock_guard lk(mu_);
    s_ = ssh_new();
    if (!s_) return fail(Error("memoria insufficiente"));

    auto fd = sock_.duplicate();  // libssh closes its descriptor itself; ours stays for shutdown and polls
    if (!fd) return fail(fd.error());
    socket_t libFd = static_cast<socket_t>(*fd);
    bool processConfig = false;
    int verbosity = SSH_LOG_NOLOG;
    int rc = 0;
    rc |= ssh_options_set(s_, SSH_OPTIONS_FD, &libFd);
    if (rc != 0) {
        platform::net::closeSocket(*fd);
        return fail(sshError(s_, "impostazioni SSH rifiutate"));
    }
    rc |= ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    rc |= ssh_options_set(s_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    rc |= ssh_options_set(s_, SSH_OPTIONS_HOST, s.host.c_str());
    rc |= ssh_options_set(s_, SSH_OPTIONS_USER, user.c_str());
    rc |= ssh_options_set(s_, SSH_OPTIONS_HOSTKEYS, hostKeyAlgorithms);
    if (cpuHasAes()) {
        rc |= ssh_options_set(s_, SSH_OPTIONS_CIPHERS_C_S, aesFirstCiphers);
        rc |= ssh_options_set(s_, SSH_OPTIONS_CIPHERS_S_C, aesFirstCiphers);
    }
    // libssh's own bound comes later than ours (armDeadline), so that a
    // handshake that runs out of time always reads the same.
    setTimeout(s_, s.handshakeTimeout + std::chrono::seconds(5), rc);
    if (rc != 0) return fail(sshError(s_, "impostazioni SSH rifiutate"));

    if (ssh_connect(s_) != SSH_OK) return fail(sshError(s_, "scambio di chiavi non riuscito"));
    if (s.beforeSignIn && !s.beforeSignIn()) return fail(Error("connessione non più necessaria"));

    // The host key is judged before any credential leaves.
    auto fp = serverFingerprint(s_);
    if (!fp) return fail(fp.error());
    if (s.hostKeyCheck) {
        if (auto ok = s.hostKeyCheck(*fp); !ok) return fail(ok.error());
    }

    // Password first, then keyboard-interactive with the password as the
    // answer to every prompt. Only a refusal by both is a refused sign-in.
    int auth = ssh_userauth_password(s_, nullptr, password.c_str());
    if (auth == SSH_AUTH_ERROR) return fail(sshError(s_, "autenticazione interrotta"));
    if (auth != SSH_AUTH_SUCCESS) {
        auth = ssh_userauth_kbdint(s_, nullptr, nullptr);
        while (auth == SSH_AUTH_INFO) {  // rounds without prompts are answered too
            int n = ssh_userauth_kbdint_getnprompts(s_);
            for (int i = 0; i < n; ++i) {
                if (ssh_userauth_kbdint_setanswer(s_, static_cast<unsigned>(i), password.c_str()) < 0)
                    return fail(sshError(s_, "autenticazione interrotta"));
            }
            auth = ssh_userauth_kbdint(s_, nullptr, nullptr);
        }
        if (auth == SSH_AUTH_DENIED) return fail(errAuthFailed);
        if (auth == SSH_AUTH_PARTIAL) return fail(Error("autenticazione incompleta: il server chiede altri metodi"));
        if (auth != SSH_AUTH_SUCCESS) return fail(sshError(s_, "autenticazione interrotta"));
    }

    // From here on libssh's own waits (flushes, the keep-alive answer) are
    // bounded generously; stalls are judged by the keep-alive task.
    rc = 0;
    setTimeout(s_, replyTimeout_, rc);
    if (rc != 0) return fail(sshError(s_, "impostazioni SSH rifiutate"));
    return {};
}

Result<SshSession::Opened> SshSession::openSubsystems(const char* name, const std::vector<ChannelSink*>& sinks,
                                                     std::string_view firstData, std::string_view firstOnly) {
    const std::string onFirst = std::string(firstData) + std::string(firstOnly);
    std::lock_guard lk(mu_);
    if (closed_ || closing_) return fail(closedError());
    if (sinks.empty()) return fail(Error("canale SSH non creato"));
    // Every channel is asked for before any answer is awaited: in
    // non-blocking mode libssh sends the request and returns SSH_AGAIN until
    // the answer is in. Nobody else uses the session while it is set up, so
    // the lock is held throughout; close() still ends the wait by shutting
    // the socket down.
    enum class Stage { opening, subsystem, sending, ready, failed };
    struct Opening {
        std::unique_ptr<Sub> sub;
        Stage stage = Stage::opening;
        bool dataSent = false;
    };
    std::vector<Opening> ops;
    std::optional<Error> firstError;
    for (auto* sink : sinks) {
        auto sub = std::make_unique<Sub>();
        sub->owner = this;
        sub->sink = sink;
        sub->chan = ssh_channel_new(s_);
        if (!sub->chan) {
            firstError = sshError(s_, "canale SSH non creato");
            break;
        }
        sub->callbacks.userdata = sub.get();
        sub->callbacks.channel_data_function = &SshCallbacks::data;
        sub->callbacks.channel_eof_function = &SshCallbacks::eof;
        sub->callbacks.channel_close_function = &SshCallbacks::close;
        ssh_callbacks_init(&sub->callbacks);
        if (ssh_set_channel_callbacks(sub->chan, &sub->callbacks) != SSH_OK) {
            ssh_channel_free(sub->chan);
            firstError = sshError(s_, "canale SSH non creato");
            break;
        }
        ops.push_back({std::move(sub), Stage::opening});
    }

    ssh_set_blocking(s_, 0);
    const auto asked = std::chrono::steady_clock::now();
    const auto giveUp = asked + replyTimeout_;
    Opened result;
    for (;;) {
        bool waiting = false;
        for (auto& op : ops) {
            if (op.stage == Stage::opening) {
                int rc = ssh_channel_open_session(op.sub->chan);
                if (rc == SSH_OK) {
                    op.stage = Stage::subsystem;
                    if (&op == ops.data()) result.openTook = std::chrono::steady_clock::now() - asked;
                } else if (rc != SSH_AGAIN) {
                    op.stage = Stage::failed;
                    if (!firstError) firstError = sshError(s_, "canale SSH rifiutato");
                }
            }
            if (op.stage == Stage::subsystem) {
                int rc = ssh_channel_request_subsystem(op.sub->chan, name);
                if (rc == SSH_OK) {
                    op.stage = Stage::sending;
                } else if (rc != SSH_AGAIN) {
                    op.stage = Stage::failed;
                    if (!firstError) firstError = sshError(s_, fmt::format("sottosistema {} rifiutato", name));
                }
            }
            if (op.stage == Stage::subsystem || op.stage == Stage::sending) {
                // The first data goes out as soon as the channel has the window
                // for it. While the request is still on its way, a server that
                // already gave the window gets the data right behind the
                // request, and it reaches the subsystem a round trip sooner;
                // otherwise it waits for the subsystem to be accepted (OpenSSH
                // gives the window only once the subsystem runs).
                const std::string_view data = &op == ops.data() ? std::string_view(onFirst) : firstData;
                if (op.stage == Stage::sending && !op.dataSent && ssh_channel_window_size(op.sub->chan) < data.size())
                    (void)ssh_channel_poll(op.sub->chan, 0);  // takes in the window the server grants
                if (!op.dataSent && !data.empty() && ssh_channel_window_size(op.sub->chan) >= data.size()) {
                    op.dataSent = true;
                    if (ssh_channel_write(op.sub->chan, data.data(), static_cast<uint32_t>(data.size())) !=
                        static_cast<int>(data.size())) {
                        op.stage = Stage::failed;
                        if (!firstError) firstError = sshError(s_, "canale SSH rifiutato");
                    }
                }
                if (op.stage == Stage::sending && (op.dataSent || data.empty())) op.stage = Stage::ready;
            }
            waiting |= op.stage == Stage::opening || op.stage == Stage::subsystem || op.stage == Stage::sending;
        }
        if (!waiting) break;
        if (closing_ || !ssh_is_connected(s_) || std::chrono::steady_clock::now() >= giveUp) {
            if (!firstError || closing_) firstError = closing_ ? closedError() : sshError(s_, "canale SSH rifiutato");
            for (auto& op : ops) {
                if (op.stage != Stage::ready) op.stage = Stage::failed;
            }
            break;
        }
        noteWritePending();
        (void)platform::net::wait(sock_, writePending_.load(), &pumpWaker_, std::chrono::milliseconds(100));
    }
    ssh_set_blocking(s_, 1);

    // The channels in use are those ready from the first on; a later one
    // that opened after one that did not is closed again.
    for (auto& op : ops) {
        if (op.stage == Stage::ready && chans_.size() == static_cast<std::size_t>(&op - ops.data())) {
            chans_.push_back(std::move(op.sub));
        } else {
            op.sub->sink = nullptr;
            ssh_channel_free(op.sub->chan);
        }
    }
    noteWritePending();
    if (chans_.empty()) return fail(firstError ? *firstError : sshError(s_, "canale SSH rifiutato"));
    result.channels = chans_.size();
    return result;
}

void SshSession::detachSink() {
    std::lock_guard lk(mu_);
    for (auto& c : chans_) c->sink = nullptr;
}

// ------------------------------------------------------------------ traffic

Error SshSession::broke(const Error& e) {
    if (!brokenError_) brokenError_ = e;
    broken_.store(true);
    endWaker_.notify();
    return *brokenError_;
}

void SshSession::noteWritePending() {
    writePending_.store(s_ && (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) != 0);
}

Result<std::size_t> SshSession::sendSome(std::size_t channel, const void* data, std::size_t n) {
    std::size_t sent = 0;
    {
        std::lock_guard lk(mu_);
        if (closed_ || closing_) return fail(closedError());
        if (brokenError_) return fail(*brokenError_);
        if (channel >= chans_.size()) return fail(closedError());
        ssh_channel chan = chans_[channel]->chan;
        // libssh waits (holding the session) for a window that is too small
        // for what it is given, so it is given no more than the window; it
        // cuts that into packets of the server's maximum size itself.
        const std::size_t room = std::min<std::size_t>(n, ssh_channel_window_size(chan));
        if (room == 0) return std::size_t(0);
        // Without blocking, libssh queues what the socket does not take now
        // and returns at once; waiting for the socket follows below, with
        // the session free. A blocking write would wait for room inside
        // libssh, woken by every reply that arrives meanwhile.
        ssh_set_blocking(s_, 0);
        int rc = ssh_channel_write(chan, data, static_cast<uint32_t>(room));
        ssh_set_blocking(s_, 1);
        noteWritePending();
        if (rc < 0) {
            if (closing_) return fail(closedError());
            return fail(broke(sshError(s_, "connessione al server interrotta")));
        }
        sent = static_cast<std::size_t>(rc);  // 0: a key exchange held it back
    }
    if (auto st = drain(); !st) return fail(st.error());
    return sent;
}

Status SshSession::drain() {
    // What libssh queued reaches the socket before the send returns, so its
    // buffer never holds more than one call's bytes. The wait is for room
    // alone: replies that arrive meanwhile stay in the socket and are taken
    // in together by the next pass.
    for (;;) {
        {
            std::lock_guard lk(mu_);
            // libssh marks a write as pending after every send until a poll
            // has seen the socket writable, so this pass also settles that.
            if (auto st = passLocked(); !st) return st;
            if (!writePending_.load()) return {};
        }
        if (closing_) return fail(closedError());
        (void)platform::net::waitWritable(sock_, flushSlice);
    }
}

Status SshSession::pump(std::chrono::milliseconds slice) {
    if (closing_) return fail(closedError());
    auto ready = platform::net::wait(sock_, writePending_.load(), &pumpWaker_, slice);
    if (!ready.readable && !ready.writable) return {};
    std::lock_guard lk(mu_);
    return passLocked();
}

Status SshSession::passLocked() {
    if (closed_ || closing_) return fail(closedError());
    if (brokenError_) return fail(*brokenError_);
    if (chans_.empty()) return fail(closedError());
    // One pass without waiting: writes what the socket takes and processes
    // what arrived for the whole session (each channel's data reaches its
    // sink).
    int rc = ssh_channel_poll(chans_.front()->chan, 0);
    noteWritePending();
    if (rc == SSH_ERROR) {
        if (closing_) return fail(closedError());
        return fail(broke(sshError(s_, "connessione al server interrotta")));
    }
    if (rc == SSH_EOF) return fail(broke(Error("il server ha chiuso la sessione SFTP")));
    return {};
}

bool SshSession::cpuHasAes() {
    static const bool has = processorHasAes();
    return has;
}

std::string SshSession::cipher() {
    std::lock_guard lk(mu_);
    const char* out = s_ ? ssh_get_cipher_out(s_) : nullptr;
    return out ? out : "";
}

Status SshSession::keepalive() {
    std::lock_guard lk(mu_);
    if (closed_ || closing_) return fail(closedError());
    if (brokenError_) return fail(*brokenError_);
    auto start = std::chrono::steady_clock::now();
    // libssh waits here for the answer, processing whatever else arrives (so
    // replies still reach their owners); its return value does not say
    // whether an answer came, so the outcome is read from the session.
    ssh_send_keepalive(s_);
    auto took = std::chrono::steady_clock::now() - start;
    noteWritePending();
    if (closing_) return fail(closedError());
    if (!ssh_is_connected(s_) || (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
        return fail(broke(sshError(s_, "connessione al server interrotta")));
    if (took >= replyTimeout_) return fail(Error("nessuna risposta alla richiesta keep-alive"));
    return {};
}

void SshSession::waitEnded(std::stop_token st) {
    std::stop_callback wake(st, [this] { endWaker_.notify(); });
    while (!st.stop_requested() && !ended()) {
        if (platform::net::waitPeerClosed(sock_, &endWaker_, std::chrono::seconds(5))) return;
    }
}

void SshSession::close() {
    closing_.store(true);
    sock_.shutdownBoth();  // whoever is blocked inside libssh returns now
    pumpWaker_.notify();
    endWaker_.notify();
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& c : chans_) {
        c->sink = nullptr;
        ssh_channel_free(c->chan);
    }
    chans_.clear();
    if (s_) {
        ssh_disconnect(s_);
        ssh_free(s_);
    }
    s_ = nullptr;
}

}  // namespace marlivo::connection
