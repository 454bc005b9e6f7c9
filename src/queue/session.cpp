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
    auto f = sftp.open(path, connection::OpenMode::read);
    if (!f) return nullptr;
    auto data = (*f)->readUpTo(65536);
    (void)(*f)->close();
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
    auto c = pool_->dialNew(user, password);
    if (!c) return fail(c.error());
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
    if (auto account = readAccount(*(*c)->sftp(), joinSlash(cfg.RemoteBase, "_marlivo_account.json"))) {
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
