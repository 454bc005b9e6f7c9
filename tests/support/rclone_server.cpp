/*
 * Runs an rclone SFTP server as a child process for the lifetime of one object, with its files in
 * a fresh temporary folder. The constructor makes the folder, has ssh-keygen create a host key,
 * reads back its fingerprint, starts the server and polls its log for the port. That log is the
 * only source of the port, and also supplies the text of errors. The client configuration combines
 * the port and fingerprint found this way, so it holds for this one server.
 */
#include "support/rclone_server.hpp"

#include "support/child_process.hpp"
#include "support/tempdir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace marlivo::test {
namespace {

constexpr const char* kRclone = "/usr/bin/rclone";

}  // namespace

bool RcloneServer::available() { return ::access(kRclone, X_OK) == 0; }

RcloneServer::RcloneServer(std::string password, std::vector<std::string> extraArgs) {
    // mkdtemp replaces the X's in place, so afterwards tmpl holds the real folder name.
    auto tmpl = (std::filesystem::temp_directory_path() / "marlivo-rclone-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = tmpl;
    root_ = dir_ / "root";
    std::filesystem::create_directories(root_);
    auto key = dir_ / "host_key";
    // A constructor that throws gets no destructor call, so this does the cleanup itself. The log
    // is read before its folder is deleted, and the error_code overload keeps a failed removal
    // from replacing the real error. It never returns, which the code after each call relies on.
    auto fail = [&](const std::string& what) {
        std::string out = errorOutput();
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw std::runtime_error("rclone server: " + what + "; its output: " + out);
    };
    if (runTo({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, dir_ / "keygen.out") != 0)
        fail("ssh-keygen failed: " + readText(dir_ / "keygen.out"));
    if (runTo({"/usr/bin/ssh-keygen", "-l", "-f", key.string() + ".pub"}, dir_ / "fingerprint.out") != 0)
        fail("ssh-keygen -l failed");
    std::smatch m;
    std::string fp = readText(dir_ / "fingerprint.out");
    // A SHA-256 digest is 256 bits; at 6 bits per base64 character that makes 43 characters
    // without padding.
    if (!std::regex_search(fp, m, std::regex("SHA256:[A-Za-z0-9+/]{43}"))) fail("no fingerprint in " + fp);
    fingerprint_ = m.str();
    std::ofstream(dir_ / "authorized_keys").close();  // no key sign-in, and not the user's own file

    // Port 0 lets the system pick a free port, so servers running side by side do not collide.
    std::vector<std::string> args{kRclone,         "serve",          "sftp",        root_.string(),
                                  "--addr",        "127.0.0.1:0",    "--user",      "demo",
                                  "--pass",        password,         "--key",       key.string(),
                                  "--authorized-keys", (dir_ / "authorized_keys").string(),
                                  "--config",      (dir_ / "rclone.conf").string(),
                                  "--cache-dir",   (dir_ / "cache").string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = startLogged(args, dir_ / "server.log");
    if (pid_ < 0) fail(std::string("it did not start: ") + std::strerror(errno));

    // rclone says where it listens on its error output.
    const std::regex listening("SFTP server listening on 127\\.0\\.0\\.1:([0-9]+)");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string log = readText(dir_ / "server.log");
        if (std::regex_search(log, m, listening)) {
            port_ = std::stoi(m[1].str());
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child and its id may be reused, so it is forgotten before
            // fail() calls stop().
            pid_ = -1;
            fail("it ended");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail("it did not listen within 15 s");
}

RcloneServer::~RcloneServer() {
    // Stopping comes first, so the process ends even when the files are kept.
    stop();
    if (std::getenv("MARLIVO_KEEP_SERVER_FILES")) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void RcloneServer::stop() { endChild(pid_); }

Config RcloneServer::clientConfig() const {
    Config cfg = defaultConfig();
    cfg.Host = "127.0.0.1";
    cfg.Port = port_;
    cfg.HostKeys = {fingerprint_};
    return cfg;
}

std::string RcloneServer::errorOutput() const { return readText(dir_ / "server.log"); }

}  // namespace marlivo::test
