// Dialling one connection, its two background tasks, and the pool.
#include "connection/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>

#include "common/clock.hpp"
#include "connection/ssh.hpp"
#include "shell/log.hpp"

namespace marlivo::connection {

// ------------------------------------------------------------------ dial

Result<std::shared_ptr<Conn>> dial(const DialSettings& s, const std::string& user, const std::string& password) {
    auto ssh = SshSession::connect(s, user, password);
    if (!ssh) return fail(ssh.error());

    (*ssh)->armDeadline(s.handshakeTimeout);
    auto ch = openSftp(*ssh, s.sftpChannels, s.readFirst);
    bool late = (*ssh)->deadlinePassed();
    (*ssh)->armDeadline(std::chrono::milliseconds(0));
    if (!ch) {
        (*ssh)->close();
        if (late)
            return fail(
                Error::format("SFTP non disponibile: nessuna risposta entro {}", formatDuration(s.handshakeTimeout)));
        return fail(Error::wrap(ch.error(), "SFTP non disponibile: {}", ch.error()));
    }

    std::shared_ptr<Conn> c(new Conn());
    c->ssh_ = *ssh;
    c->sftp_ = std::make_shared<SftpClient>(*ch);
    c->keepAlivePeriod_ = s.keepAlivePeriod;
    c->keepAliveTimeout_ = s.keepAliveTimeout;
    c->writeStallTimeout_ = s.writeStallTimeout;
    c->watcher_ = std::jthread([raw = c.get()](std::stop_token st) { raw->watch(st); });
    c->keeper_ = std::jthread([raw = c.get()](std::stop_token st) { raw->keepAlive(st); });
    return c;
}

// ------------------------------------------------------------------ Conn

Conn::~Conn() {
    close();  // the tasks return at once: the socket is shut down
    watcher_.request_stop();
    keeper_.request_stop();
    if (watcher_.joinable()) watcher_.join();
    if (keeper_.joinable()) keeper_.join();
}

void Conn::close() {
    dead_.store(true);
    if (sftp_) sftp_->close();
    if (ssh_) ssh_->close();
}

void Conn::watch(std::stop_token st) {
    ssh_->waitEnded(st);
    // A connection that ended is closed at once: its socket and session go
    // now, not when the pool is next asked for connections.
    if (!st.stop_requested()) close();
}

namespace {

// How many further connections the pool dials at the same time.
constexpr std::size_t maxDialsAtOnce = 8;

// Room for exactly one result, so that the sender can always deposit its
// result and end, whether or not anybody still waits for it.
class OneResult {
public:
    void put(Status s) {
        std::lock_guard lk(mu_);
        if (!value_) value_ = std::move(s);
        cv_.notify_all();
    }
    // The result, or nothing when the time passes or `st` is stopped first.
    std::optional<Status> waitFor(std::chrono::milliseconds d, std::stop_token st) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, st, d, [&] { return value_.has_value(); });
        return value_;
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::optional<Status> value_;
};

}  // namespace

void Conn::keepAlive(std::stop_token st) {
    std::mutex m;
    std::condition_variable_any tick;
    auto next = std::chrono::steady_clock::now() + keepAlivePeriod_;
    for (;;) {
        {
            std::unique_lock lk(m);
            tick.wait_until(lk, st, next, [] { return false; });
        }
        if (st.stop_requested() || dead_.load()) return;

        // The sender waits inside libssh until the server answers; its
        // returning before the deadline, with the connection intact, is the
        // answer.
        auto box = std::make_shared<OneResult>();
        std::jthread sender([ssh = ssh_, box] { box->put(ssh->keepalive()); });
        auto result = box->waitFor(keepAliveTimeout_, st);
        if (!result) {
            if (st.stop_requested()) return;  // the connection is being closed
            logf("keepalive scaduto: chiudo la connessione");
            close();
            return;  // the sender, woken by the shutdown, is joined here
        }
        if (!*result) {
            close();
            return;
        }
        // The keep-alive's wait also took in every reply the server sent
        // before its answer, so writes still waiting now are unanswered by
        // the server, not merely unread here.
        if (auto waited = sftp_->writesWaitingFor();
            writeStallTimeout_.count() > 0 && waited > decltype(waited)::zero() && waited >= writeStallTimeout_) {
            logf("scritture senza risposta da {}: chiudo la connessione",
                 formatDuration(std::chrono::duration_cast<std::chrono::seconds>(waited)));
            close();
            return;
        }
        next += keepAlivePeriod_;
        auto now = std::chrono::steady_clock::now();
        if (next <= now) next = now + keepAlivePeriod_;  // ticks missed while waiting are dropped
    }
}

// ------------------------------------------------------------------ Pool

Pool::Pool(DialSettings s, std::function<std::pair<std::string, std::string>()> c)
    : settings_(std::move(s)), credentials_(std::move(c)) {}

Pool::~Pool() {
    closeAll();
    std::lock_guard lk(poolMu_);
    warmers_.clear();  // joins the dials warm() started: they use the settings' host-key check
}

bool Pool::Gate::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ok_.has_value(); });
    return *ok_;
}

void Pool::Gate::settle(bool ok) {
    std::lock_guard lk(mu_);
    if (!ok_) ok_ = ok;
    cv_.notify_all();
}

void Pool::warm(int n, const std::string& user, const std::string& password, std::shared_ptr<Gate> gate) {
    n = std::clamp(n, 1, 16);
    std::lock_guard lk(poolMu_);
    std::erase_if(pool_, [](const std::shared_ptr<Conn>& c) { return c->dead(); });
    auto w = warming_;
    std::lock_guard wl(w->mu);
    std::size_t have = pool_.size() + static_cast<std::size_t>(w->inFlight);
    for (const auto& r : w->landed) have += r ? 1 : 0;
    const std::size_t from = have, to = static_cast<std::size_t>(n);
    for (std::size_t i = from; i < to && i - from < maxDialsAtOnce; ++i) {
        ++w->inFlight;
        DialSettings settings = settings_;
        if (gate) settings.beforeSignIn = [gate] { return gate->wait(); };
        warmers_.emplace_back([w, gen = w->generation, s = std::move(settings), user, password] {
            auto c = dial(s, user, password);
            std::shared_ptr<Conn> late;
            {
                std::lock_guard lk(w->mu);
                if (gen == w->generation) {
                    --w->inFlight;
                    w->landed.push_back(std::move(c));
                    w->cv.notify_all();
                } else if (c) {
                    late = std::move(*c);
                }
            }
            if (late) late->close();  // for a pool that was emptied meanwhile
        });
    }
}

void Pool::forgetWarming() {
    std::vector<Result<std::shared_ptr<Conn>>> landed;
    {
        std::lock_guard wl(warming_->mu);
        ++warming_->generation;
        warming_->inFlight = 0;
        landed.swap(warming_->landed);
    }
    for (auto& r : landed)
        if (r) (*r)->close();
}

Result<std::vector<std::shared_ptr<SftpClient>>> Pool::conns(
    int n, const std::function<void(std::shared_ptr<SftpClient>)>& ready) {
    n = std::clamp(n, 1, 16);
    std::lock_guard lk(poolMu_);  // held while dialling: the others wait for the pool to grow
    auto [user, pass] = credentials_();
    std::erase_if(pool_, [](const std::shared_ptr<Conn>& c) { return c->dead(); });
    std::optional<Error> refused, other;
    // Connections that warm() dialled: those signed in join the pool; the
    // ones still on their way are waited for while the pool is short.
    auto& w = *warming_;
    auto takeLanded = [&](std::unique_lock<std::mutex>& wl) {
        auto landed = std::move(w.landed);
        w.landed.clear();
        wl.unlock();
        for (auto& d : landed) {
            if (d && !(*d)->dead()) {
                pool_.push_back(std::move(*d));
                if (ready) ready(pool_.back()->sftp());
            } else if (!d && d.error().is(errAuthFailed)) {
                if (!refused) refused = d.error();
            } else if (!d && !other) {
                other = d.error();
            }
        }
        wl.lock();
    };
    int warmInFlight = 0;
    {
        std::unique_lock wl(w.mu);
        takeLanded(wl);
        warmInFlight = w.inFlight;
    }
    if (pool_.empty() && warmInFlight == 0) {
        // The first connection alone: its failure is the answer.
        auto c = dial(settings_, user, pass);
        if (!c) return fail(c.error());
        pool_.push_back(std::move(*c));
    }
    const auto short_ = [&] { return static_cast<int>(pool_.size()) < n; };
    if (short_() && !refused) {
        // The further connections are dialled at once: each costs several
        // round trips, and a delivery should not wait for them one by one.
        // At most maxDialsAtOnce at a time: an OpenSSH server by default
        // starts refusing some connections once ten are not yet signed in.
        // Those that warm() is dialling already count.
        const int own = other ? 0 : std::max(0, n - static_cast<int>(pool_.size()) - warmInFlight);
        std::vector<std::optional<Result<std::shared_ptr<Conn>>>> dialled(static_cast<std::size_t>(own));
        {
            std::vector<std::jthread> dialers;
            for (std::size_t from = 0; from < dialled.size(); from += maxDialsAtOnce) {
                for (std::size_t i = from; i < std::min(from + maxDialsAtOnce, dialled.size()); ++i)
                    dialers.emplace_back([&, i] {
                        dialled[i] = dial(settings_, user, pass);
                        if (ready && *dialled[i]) ready((*dialled[i]).value()->sftp());
                    });
                if (from + maxDialsAtOnce < dialled.size()) dialers.clear();  // joins this batch
            }
            // Meanwhile the warm dials land.
            std::unique_lock wl(w.mu);
            for (;;) {
                takeLanded(wl);
                if (w.inFlight == 0) break;
                w.cv.wait(wl);
            }
        }  // joins the own dials
        for (auto& slot : dialled) {
            Result<std::shared_ptr<Conn>>& d = *slot;
            if (d) {
                pool_.push_back(std::move(*d));
            } else if (d.error().is(errAuthFailed)) {
                if (!refused) refused = d.error();
            } else if (!other) {
                other = d.error();
            }
        }
    }
    if (refused) return fail(*refused);
    if (pool_.empty()) return fail(other ? *other : Error("server non raggiungibile"));
    if (other) logf("connessione aggiuntiva non riuscita ({}): continuo con {}", *other, pool_.size());
    std::vector<std::shared_ptr<SftpClient>> out;
    std::size_t k = std::min(static_cast<std::size_t>(n), pool_.size());
    out.reserve(k);
    for (std::size_t i = 0; i < k; ++i) out.push_back(pool_[i]->sftp());
    return out;
}

void Pool::closeAll() {
    std::lock_guard lk(poolMu_);
    for (auto& c : pool_) c->close();
    pool_.clear();
    forgetWarming();
}

void Pool::replaceWith(std::shared_ptr<Conn> c) {
    std::lock_guard lk(poolMu_);
    for (auto& old : pool_)
        if (old != c) old->close();  // grown meanwhile with the credentials being replaced
    pool_.clear();
    pool_.push_back(std::move(c));
    // The dials warm() started for this sign-in go on.
}

Result<std::shared_ptr<Conn>> Pool::dialNew(const std::string& user, const std::string& password,
                                           const std::string& readFirst) {
    if (readFirst.empty()) return dial(settings_, user, password);
    DialSettings s = settings_;
    s.readFirst = readFirst;
    return dial(s, user, password);
}

}  // namespace marlivo::connection
