// Signing in and out.
#include <algorithm>

#include "common/json.hpp"
#include "common/text.hpp"
#include "connection/pool.hpp"
#include "queue/engine.hpp"
#include "shell/log.hpp"

namespace marlivo {

namespace {

// The account record: one JSON object from the first 64 KiB of the account
// file. Any failure means no account.
std::shared_ptr<const json::Value> readAccount(connection::SftpClient& sftp, const std::string& path) {
    auto data = sftp.readFile(path, 65536);
    if (!data) return nullptr;
    auto v = json::parseFirst(*data);
    if (!v || v->type != json::Value::Type::object) return nullptr;
    return std::make_shared<const json::Value>(std::move(*v));
}

}  // namespace

Status Engine::Login(std::string_view userIn, const std::string& password) {
    // An invalid configuration file names a server that is not known: no
    // name is looked up and nothing is sent anywhere until it is corrected.
    if (cfg.invalid)
        return fail(Error::format("il file di configurazione {} non è valido ({}): correggilo e riavvia il programma",
                                  cfg.invalid->Path, cfg.invalid->Reason));
    std::string user(trimSpace(userIn));
    if (user.empty() || password.empty()) return fail(Error("inserisci utente e password"));
    closePool();  // an earlier session's connections go first
    // With a delivery waiting (the sign-in starts the queue), the further
    // connections of its streams are dialled alongside the first: each
    // costs several round trips. They send the credentials only once the
    // first connection has had them accepted, and end if it has not.
    std::shared_ptr<connection::Pool::Gate> gate;
    if (cfg.StreamsPerFile > 1 && withLock([&] {
            return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->Status == status::queued; });
        })) {
        gate = std::make_shared<connection::Pool::Gate>();
        pool_->warm(static_cast<int>(cfg.StreamsPerFile) - 1, user, password, gate);  // the first one is dialled below
    }
    // The account file is opened right behind SFTP's start, a round trip
    // sooner.
    const std::string accountPath = joinSlash(cfg.RemoteBase, "_marlivo_account.json");
    auto c = pool_->dialNew(user, password, accountPath);
    if (!c) {
        if (gate) {
            gate->fail();
            pool_->closeAll();  // the further dials are of no use
        }
        return fail(c.error());
    }
    if (gate) gate->open();
    pool_->replaceWith(*c);
    std::vector<std::shared_ptr<Job>> polls;
    ReportPoll poll;
    {
        std::lock_guard lock(mu_);
        user_ = user;
        pass_ = password;
        loggedIn_ = true;
        account_.reset();
        // The polls of verifying jobs ended at the sign-out: their reports
        // are followed again. A poll that is still running is left alone.
        polls = pollsToRestartLocked();
        poll = poller_;
    }
    for (auto& job : polls) spawn([this, job, poll](std::stop_token st) { poll(*this, job, st); });
    if (auto account = readAccount(*(*c)->sftp(), accountPath)) {
        std::lock_guard lock(mu_);
        account_ = std::move(account);
    }
    {
        std::lock_guard lock(settings.mu);
        settings.LastUser = user;
    }
    settings.save();
    logf("login {} ok", user);
    return {};
}

Status Engine::Logout() {
    {
        std::lock_guard lock(mu_);
        if (working_) return fail(Error("attendi la fine dei caricamenti"));
        user_.clear();
        pass_.clear();
        loggedIn_ = false;
        account_.reset();
    }
    closePool();
    return {};
}

}  // namespace marlivo
