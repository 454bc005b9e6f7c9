/*
 * Sets up a real dropbear for one fixture and takes it down again. The constructor makes the
 * folder, the account with its home and password, the host key and its fingerprint, and then
 * starts the server on a free port until a connection succeeds. Each step needs the ones before
 * it, and a failing step undoes them before it throws. Helper commands write their output into the
 * fixture's folder, where the error messages and the retry on locked account files read it; so the
 * folder has to go last.
 */
#include "support/dropbear_server.hpp"

#include "support/child_process.hpp"
#include "support/tempdir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace marlivo::test {
namespace {

// Full paths, because the commands are started with execve, which does not search PATH.
constexpr const char* kDropbear = "/usr/sbin/dropbear";
constexpr const char* kDropbearKey = "/usr/bin/dropbearkey";
constexpr const char* kSftpServer = "/usr/lib/sftp-server";  // where Debian's dropbear looks for it

// useradd, userdel and chpasswd lock the account files and give up at once
// when another one holds them (tests run in parallel): try a few times.
int runLocked(const std::vector<std::string>& args, const std::filesystem::path& out,
              const std::filesystem::path& in = {}) {
    // Only a failure whose output mentions "lock" is tried again. runTo() truncates the output
    // file each time, so the text judged is that of the latest attempt. The pauses grow from 50 ms
    // to 50 + 25 * 19 = 525 ms, about 5.8 s in all.
    int rc = -1;
    for (int attempt = 0; attempt < 20; ++attempt) {
        rc = runTo(args, out, in);
        if (rc == 0 || readText(out).find("lock") == std::string::npos) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 25 * attempt));
    }
    return rc;
}

// A port on 127.0.0.1 that nobody listened on a moment ago.
int freePort() {
    // The address is bound with port 0, which lets the system choose; getsockname() then tells
    // which port it was. The result is 0 when a step fails.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) ::close(s);
    return port;
}

bool listening(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// The processes running as `uid` (the account's sessions, started by the
// fixture's dropbear).
std::vector<pid_t> processesOf(uid_t uid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(e.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) != 0) continue;
            // The line reads like "Uid: 1001 1001 1001 1001"; the first number after the label is
            // the real user id. A process that ended meanwhile yields no such line and is left
            // out.
            std::istringstream fields(line.substr(4));
            uid_t real = 0;
            if (fields >> real && real == uid) out.push_back(static_cast<pid_t>(std::stol(name)));
            break;
        }
    }
    return out;
}

std::string randomHex(std::size_t n) {
    std::random_device rd;
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += digits[rd() % 16];
    return s;
}

// Accounts left by a fixture whose test process died before its destructor
// ran (named after that process, which is gone now).
void removeStaleAccounts(const std::filesystem::path& scratch) {
    std::ifstream passwd("/etc/passwd");
    std::string line;
    // An entry "mlvdb4242x0:..." gives 4242, the id of the test process that made the account.
    // This pattern has to match the way the constructor builds user_.
    const std::regex ours("^mlvdb([0-9]+)x[0-9]+:");
    std::vector<std::string> stale;
    while (std::getline(passwd, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, ours)) continue;
        pid_t owner = static_cast<pid_t>(std::stol(m[1].str()));
        // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone counts
        // as gone; EPERM would mean that it is alive under another user.
        if (::kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(line.substr(0, line.find(':')));
    }
    // Removed only after the reading is done, since userdel changes the file being read.
    for (const auto& name : stale) (void)runLocked({"/usr/sbin/userdel", "-f", name}, scratch);
}

}  // namespace

std::string DropbearServer::skipReason() {
    if (::access(kDropbear, X_OK) != 0) return "dropbear is not installed (Debian's dropbear-bin)";
    if (::access(kSftpServer, X_OK) != 0) return std::string(kSftpServer) + " is missing (openssh-sftp-server)";
    if (::geteuid() != 0)
        return "dropbear signs in system accounts only: making a throwaway account needs root";
    return {};
}

DropbearServer::DropbearServer(int window) {
    auto tmpl = (std::filesystem::temp_directory_path() / "marlivo-dropbear-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = tmpl;
    // The destructor does not run when a constructor throws, so everything made so far is undone
    // here. The log is read first, because the folder holding it is deleted before the throw.
    auto fail = [&](const std::string& what) {
        std::string out = errorOutput();
        stop();
        removeAccount();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw std::runtime_error("dropbear server: " + what + "; its output: " + out);
    };
    // The account reaches its home through the temporary folder.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    home_ = dir_ / "home";

    // Unique among the fixtures of this process and of every test process
    // running at the same time.
    removeStaleAccounts(dir_ / "userdel-stale.out");
    static std::atomic<int> made{0};
    user_ = "mlvdb" + std::to_string(::getpid()) + "x" + std::to_string(made++);
    password_ = randomHex(24);
    if (runLocked({"/usr/sbin/useradd", "-M", "-d", home_.string(), "-s", "/bin/sh", user_}, dir_ / "useradd.out") != 0)
        fail("useradd failed: " + readText(dir_ / "useradd.out"));
    // Set only once useradd has succeeded: from here on removeAccount() has something to delete.
    accountMade_ = true;
    struct passwd* pw = ::getpwnam(user_.c_str());
    if (!pw) fail("the new account is not found");
    // Copied at once, as getpwnam() returns a pointer to storage that later calls may overwrite.
    uid_ = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    std::filesystem::create_directory(home_);
    // useradd ran with -M and made no home; the folder just created belongs to root until this
    // hands it to the account.
    if (::chown(home_.c_str(), uid_, gid) != 0) fail(std::string("chown: ") + std::strerror(errno));
    {
        // chpasswd reads "name:password" from its input, so that the password
        // shows in no command line; the file goes at once.
        auto secret = dir_ / "chpasswd.in";
        int fd = ::open(secret.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) fail("cannot write the password");
        std::string line = user_ + ":" + password_ + "\n";
        bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        // A short write counts as a failure too. The result is checked only after the file is
        // removed, so the password file goes on both paths.
        int rc = written ? runLocked({"/usr/sbin/chpasswd"}, dir_ / "chpasswd.out", secret) : -1;
        std::filesystem::remove(secret);
        if (rc != 0) fail("chpasswd failed: " + readText(dir_ / "chpasswd.out"));
    }

    auto key = dir_ / "host_key";
    if (runTo({kDropbearKey, "-t", "ed25519", "-f", key.string()}, dir_ / "keygen.out") != 0)
        fail("dropbearkey failed: " + readText(dir_ / "keygen.out"));
    if (runTo({kDropbearKey, "-y", "-f", key.string()}, dir_ / "public.out") != 0) fail("dropbearkey -y failed");
    {
        std::smatch m;
        // The match keeps iterators into the searched text, so the text needs a variable that
        // outlives the use of m.
        std::string out = readText(dir_ / "public.out");
        if (!std::regex_search(out, m, std::regex("ssh-ed25519 [A-Za-z0-9+/=]+"))) fail("no public key in " + out);
        std::ofstream(dir_ / "host_key.pub") << m.str() << "\n";
        if (runTo({"/usr/bin/ssh-keygen", "-l", "-f", (dir_ / "host_key.pub").string()}, dir_ / "fingerprint.out") != 0)
            fail("ssh-keygen -l failed");
        std::string fp = readText(dir_ / "fingerprint.out");
        // A SHA-256 digest has 256 bits; at 6 bits a character that takes 43 characters without
        // padding.
        if (!std::regex_search(fp, m, std::regex("SHA256:[A-Za-z0-9+/]{43}"))) fail("no fingerprint in " + fp);
        fingerprint_ = m.str();
    }

    // The port is chosen here and may be taken by somebody else before
    // dropbear binds it: then another one is tried.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        int port = freePort();
        if (port == 0) fail("no free port");
        // -F keeps dropbear in the foreground, so that pid_ is the server itself and its end can
        // be noticed below; -E sends its messages to the error output, which startLogged() puts in
        // server.log.
        std::vector<std::string> args{kDropbear, "-F", "-E", "-j", "-k", "-m",
                                      "-p", "127.0.0.1:" + std::to_string(port),
                                      "-r", key.string(), "-P", (dir_ / "dropbear.pid").string()};
        if (window > 0) args.insert(args.end(), {"-W", std::to_string(window)});
        pid_ = startLogged(args, dir_ / "server.log");
        if (pid_ < 0) fail(std::string("it did not start: ") + std::strerror(errno));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // Asked before the port is probed, because another program that took the port would
            // answer the probe as well.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child is reaped and its id may be used again, so stop() must not signal it.
                pid_ = -1;
                break;  // most likely the port was taken meanwhile
            }
            if (listening(port)) {
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A positive pid_ tells a server that runs but never listened from one that ended; only
        // the latter leads to another port, five attempts in all.
        if (port_ == 0 && pid_ > 0) fail("it did not listen within 15 s");
    }
    if (port_ == 0) fail("it ended before listening");
}

DropbearServer::~DropbearServer() {
    // The server goes first, so that it starts no new session for the account; the folder goes
    // last, since userdel's output is written there.
    stop();
    removeAccount();
    if (std::getenv("MARLIVO_KEEP_SERVER_FILES")) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void DropbearServer::stop() { endChild(pid_); }

void DropbearServer::removeAccount() {
    if (!accountMade_) return;
    // Cleared first, so that a second call does nothing.
    accountMade_ = false;
    // uid_ is still 0 when the account was made but its lookup failed. Without this check the loop
    // below would kill root's processes.
    if (uid_ != 0) {
        // A session dropbear started for the account ends with its client;
        // one still running after a moment is ended by its id.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!processesOf(uid_).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The list is read afresh, so that only processes still there after the wait of up to 2 s
        // are killed.
        for (pid_t p : processesOf(uid_)) ::kill(p, SIGKILL);
    }
    (void)runLocked({"/usr/sbin/userdel", "-f", user_}, dir_ / "userdel.out");
}

Config DropbearServer::clientConfig() const {
    Config cfg = defaultConfig();
    cfg.Host = "127.0.0.1";
    cfg.Port = port_;
    // Replaces the default list, leaving this server's key as the only one pinned.
    cfg.HostKeys = {fingerprint_};
    cfg.RemoteBase = home_.string();
    return cfg;
}

std::string DropbearServer::errorOutput() const { return readText(dir_ / "server.log"); }

}  // namespace marlivo::test
