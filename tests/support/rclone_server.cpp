/*
 * Runs rclone as an SFTP server in a temporary folder that also holds its host key, log and
 * settings. The constructor makes the key with ssh-keygen, keeps its fingerprint, forks the server
 * and polls the log until it names the port. stop ends the process and collects its status, and
 * both the destructor and a failing constructor use it before they remove the folder. clientConfig
 * combines port and fingerprint into settings for a client.
 */
#include "support/rclone_server.hpp"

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

// A file that cannot be opened gives "", so a log can be polled before it exists.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a command to its end with its output in `out`; the exit status.
int runTo(const std::vector<std::string>& args, const std::filesystem::path& out) {
    // Copied because execve takes pointers to non-const characters. This is done before the fork,
    // as a child of a threaded process should not allocate memory: another thread may have held
    // the allocator's lock.
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // Closes everything from 3 upwards, so the command inherits none of the test's files or
        // sockets.
        close_range(3, ~0U, 0);
        execve(argv[0], argv.data(), environ);
        // Reached only when execve fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent.
        _exit(127);
    }
    ::close(fd);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // -1 stands for an end by a signal as well as for a failed open or fork; 127 also comes from a
    // child that could not start the command.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool RcloneServer::available() { return ::access(kRclone, X_OK) == 0; }

RcloneServer::RcloneServer(std::string password, std::vector<std::string> extraArgs) {
    auto tmpl = (std::filesystem::temp_directory_path() / "marlivo-rclone-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl itself, so afterwards the string is the path of the
    // new folder.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = tmpl;
    root_ = dir_ / "root";
    std::filesystem::create_directories(root_);
    auto key = dir_ / "host_key";
    // The destructor does not run when a constructor throws, so the cleanup is done here. The log
    // is read first because it goes away with the folder; before the server is started, stop does
    // nothing.
    auto fail = [&](const std::string& what) {
        std::string out = errorOutput();
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw std::runtime_error("rclone server: " + what + "; its output: " + out);
    };
    if (runTo({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, dir_ / "keygen.out") != 0)
        fail("ssh-keygen failed: " + slurp(dir_ / "keygen.out"));
    if (runTo({"/usr/bin/ssh-keygen", "-l", "-f", key.string() + ".pub"}, dir_ / "fingerprint.out") != 0)
        fail("ssh-keygen -l failed");
    std::smatch m;
    std::string fp = slurp(dir_ / "fingerprint.out");
    // A SHA-256 hash has 32 bytes, or 256 bits; at 6 bits a character that makes 43 base64
    // characters without padding.
    if (!std::regex_search(fp, m, std::regex("SHA256:[A-Za-z0-9+/]{43}"))) fail("no fingerprint in " + fp);
    fingerprint_ = m.str();
    std::ofstream(dir_ / "authorized_keys").close();  // no key sign-in, and not the user's own file

    // Port 0 lets the system pick a free port, which is why the real one has to be read from the
    // log.
    std::vector<std::string> args{kRclone,         "serve",          "sftp",        root_.string(),
                                  "--addr",        "127.0.0.1:0",    "--user",      "demo",
                                  "--pass",        password,         "--key",       key.string(),
                                  "--authorized-keys", (dir_ / "authorized_keys").string(),
                                  "--config",      (dir_ / "rclone.conf").string(),
                                  "--cache-dir",   (dir_ / "cache").string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int errFd = ::open((dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
        // Ignored signals stay ignored across execve. Were SIGTERM ignored in the test, the server
        // could inherit that and stop would have to wait for its SIGKILL.
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        int devnull = ::open("/dev/null", O_RDONLY);
        // A log that could not be opened leaves errFd at -1, so dup2 fails and the child ends with
        // 127, which the loop below reports.
        if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(errFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(127);
        close_range(3, ~0U, 0);
        execve(kRclone, argv.data(), environ);
        _exit(127);
    }
    if (errFd >= 0) ::close(errFd);
    if (pid_ < 0) fail(std::string("fork: ") + std::strerror(errno));

    // rclone says where it listens on its error output.
    const std::regex listening("SFTP server listening on 127\\.0\\.0\\.1:([0-9]+)");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string log = slurp(dir_ / "server.log");
        if (std::regex_search(log, m, listening)) {
            port_ = std::stoi(m[1].str());
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The status has been collected, so the id is forgotten before fail calls stop, which
            // would otherwise signal it.
            pid_ = -1;
            fail("it ended");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail("it did not listen within 15 s");
}

RcloneServer::~RcloneServer() {
    stop();
    // Being set is enough, even to an empty value; the folder then stays for inspection.
    if (std::getenv("MARLIVO_KEEP_SERVER_FILES")) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void RcloneServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // An error other than EINTR means there is no such child to wait for, so looping on would
        // be pointless.
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            // Blocks until the killed process is collected, so that no zombie is left.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

Config RcloneServer::clientConfig() const {
    Config cfg = defaultConfig();
    cfg.Host = "127.0.0.1";
    cfg.Port = port_;
    // Pins the key made for this very server, so a client checking it accepts no other.
    cfg.HostKeys = {fingerprint_};
    return cfg;
}

std::string RcloneServer::errorOutput() const { return slurp(dir_ / "server.log"); }

}  // namespace marlivo::test
