// Debian's rclone serving a temporary folder over SFTP on 127.0.0.1, as a
// test peer: an SFTP server that stores each file as one stream and so takes
// writes only at the end of a file (its default mode, no file cache).
//
// The host key is made with ssh-keygen and pinned in clientConfig(); the
// account is "demo" with the password given. The process is stopped by its
// own id in the destructor.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/config.hpp"

namespace marlivo::test {

class RcloneServer {
public:
    // Starts the server and waits until it listens; throws
    // std::runtime_error (with its error output) when it does not.
    explicit RcloneServer(std::string password = "demo-password", std::vector<std::string> extraArgs = {});
    ~RcloneServer();
    RcloneServer(const RcloneServer&) = delete;
    RcloneServer& operator=(const RcloneServer&) = delete;

    // Whether rclone is installed; tests skip without it.
    static bool available();

    int port() const { return port_; }
    // What the account sees as "/".
    const std::filesystem::path& root() const { return root_; }
    Config clientConfig() const;
    std::string errorOutput() const;

private:
    void stop();

    std::filesystem::path dir_;
    std::filesystem::path root_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string fingerprint_;
};

}  // namespace marlivo::test
