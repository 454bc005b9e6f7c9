// Debian's dropbear as a test peer on 127.0.0.1, with OpenSSH's sftp-server
// behind it as Debian's package has: an SSH server whose channel window is
// small (24,576 bytes by default, smaller than one 32 KiB data packet) or
// as small as the test asks for.
//
// dropbear signs in system accounts only, so the fixture makes a throwaway
// one (a name unique to this process and fixture, a random password, its
// home inside the fixture's temporary folder) and removes it, its group and
// its files again in the destructor (and, when it starts, any such account
// whose test process is gone). That needs root: tests skip otherwise
// (skipReason). The host key is made with dropbearkey and pinned in
// clientConfig(); the server is stopped by its own process id.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "shell/config.hpp"

namespace marlivo::test {

class DropbearServer {
public:
    // `window` is dropbear's -W (its receive window per channel); 0 keeps
    // its default. Throws std::runtime_error (with dropbear's error output)
    // when the account cannot be made or the server does not listen.
    explicit DropbearServer(int window = 0);
    ~DropbearServer();
    DropbearServer(const DropbearServer&) = delete;
    DropbearServer& operator=(const DropbearServer&) = delete;

    // Why the fixture cannot run here (dropbear or sftp-server missing, not
    // root); empty when it can.
    static std::string skipReason();

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // The account's home: the remote base of a delivery.
    const std::filesystem::path& home() const { return home_; }
    // Address and pinned key of this server, with the home as remote base.
    Config clientConfig() const;
    std::string errorOutput() const;

private:
    void stop();
    void removeAccount();

    std::filesystem::path dir_;
    std::filesystem::path home_;
    std::string user_;
    std::string password_;
    uid_t uid_ = 0;
    bool accountMade_ = false;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string fingerprint_;
};

}  // namespace marlivo::test
