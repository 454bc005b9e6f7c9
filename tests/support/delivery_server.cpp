/*
 * Runs a Python server script as a child process and talks to it over its standard streams:
 * command lines go in through a socket, replies come back through a pipe. The constructor prepares
 * arguments and environment, forks, and blocks until the ready line has yielded port and
 * fingerprint. From then on command() sends one line and takes one line back under mu_, since
 * replies are matched to requests by order alone. stop() ends and reaps the child, and the
 * destructor calls it before the temporary folder goes.
 */
#include "support/delivery_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef MARLIVO_SOURCE_DIR
#error "MARLIVO_SOURCE_DIR must name the repository's top folder"
#endif

extern char** environ;

namespace marlivo::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Reads errno when called, so nothing that may change it can stand between the failed call and
// this one.
std::string sysError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Stream formatting drops trailing zeros: 0.5 gives "0.5" and 2.0 gives "2".
std::string formatSeconds(double s) {
    std::ostringstream out;
    out << s;
    return out.str();
}

// Parses "READY port=<port> fingerprint=SHA256:<43 chars>".
bool parseReady(const std::string& line, int& port, std::string& fingerprint) {
    constexpr std::string_view head = "READY port=";
    constexpr std::string_view mid = " fingerprint=";
    if (!line.starts_with(head)) return false;
    auto sp = line.find(mid, head.size());
    if (sp == std::string::npos || sp == head.size()) return false;
    port = 0;
    for (auto c : std::string_view(line).substr(head.size(), sp - head.size())) {
        // Testing port before it grows keeps the int from overflowing: it never passes 655359.
        // "70000" gets through the loop and is refused by the range check at the end; "700001"
        // stops at its sixth digit.
        if (c < '0' || c > '9' || port > 65535) return false;
        port = port * 10 + (c - '0');
    }
    fingerprint = line.substr(sp + mid.size());
    return port > 0 && port <= 65535 && fingerprint.starts_with("SHA256:");
}

}  // namespace

DeliveryServer::DeliveryServer(DeliveryServerOptions options) : options_(std::move(options)) {
    // mkdtemp overwrites the six X in place, hence a writable string.
    auto tmpl = (std::filesystem::temp_directory_path() / "marlivo-server-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error(sysError("mkdtemp"));
    dir_ = tmpl;
    root_ = dir_ / "root";

    std::vector<std::string> args{kPython, std::string(MARLIVO_SOURCE_DIR) + "/server/delivery_server.py",
                                  "--root", root_.string(), "--log", logFile().string()};
    for (const auto& [user, password] : options_.users) {
        args.push_back("--user");
        args.push_back(user + ":" + password);
    }
    if (!options_.accountsJson.empty()) {
        auto file = dir_ / "accounts.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the child starts.
        std::ofstream(file) << options_.accountsJson;
        args.insert(args.end(), {"--accounts", file.string()});
    }
    if (!options_.auth.empty()) args.insert(args.end(), {"--auth", options_.auth});
    if (!options_.hostKeyFile.empty()) args.insert(args.end(), {"--host-key", options_.hostKeyFile.string()});
    if (!options_.hostKeyType.empty()) args.insert(args.end(), {"--host-key-type", options_.hostKeyType});
    if (options_.verifyDelaySeconds > 0)
        args.insert(args.end(), {"--verify-delay", formatSeconds(options_.verifyDelaySeconds)});
    if (!options_.reportRunning) args.push_back("--no-report-running");
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until execve.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The inherited value is filtered out below, leaving this the only one. It keeps Python from
    // writing bytecode files beside the script.
    std::vector<std::string> envStore{"PYTHONDONTWRITEBYTECODE=1"};
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("PYTHONDONTWRITEBYTECODE=")) envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Standard input is a socket so that writing to a dead server gives
    // EPIPE (MSG_NOSIGNAL) rather than killing the test with SIGPIPE.
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) throw std::runtime_error(sysError("socketpair"));
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error(sysError("pipe2"));
    }
    int errFd = ::open((dir_ / "server.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    pid_ = fork();
    if (pid_ == 0) {
        // Blocked and ignored signals survive execve. Without this reset, a SIGTERM blocked or
        // ignored in the test program would not end the server.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // dup2 clears close-on-exec on the copies, so only 0, 1 and 2 reach the script. If the
        // error file could not be opened, the child keeps the test's standard error.
        if (dup2(in[1], 0) < 0 || dup2(out[1], 1) < 0 || (errFd >= 0 && dup2(errFd, 2) < 0)) _exit(127);
        close_range(3, ~0U, 0);
        execve(kPython, argv.data(), envp.data());
        _exit(127);
    }
    // Saved because the closes below may change errno. The parent must give up out[1]: while it
    // held a copy, read would never report end of file after the child's death.
    int forkErrno = errno;
    ::close(in[1]);
    ::close(out[1]);
    if (errFd >= 0) ::close(errFd);
    inFd_ = in[0];
    outFd_ = out[0];
    if (pid_ < 0) {
        errno = forkErrno;
        auto msg = sysError("fork");
        ::close(inFd_);
        ::close(outFd_);
        std::filesystem::remove_all(dir_);
        throw std::runtime_error(msg);
    }

    try {
        auto line = readLine();
        if (!parseReady(line, port_, fingerprint_)) fail("unexpected first line \"" + line + "\"");
    } catch (...) {
        // A constructor that throws gets no destructor call, so the child and the folder are
        // cleaned up here. The message already contains the error output, read before the folder
        // is removed.
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw;
    }
}

DeliveryServer::~DeliveryServer() {
    stop();
    if (std::getenv("MARLIVO_KEEP_SERVER_FILES")) {
        std::cerr << "delivery server files kept in " << dir_ << "\n";
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

marlivo::Config DeliveryServer::clientConfig() const {
    Config cfg = defaultConfig();
    cfg.Host = "127.0.0.1";
    cfg.Port = port_;
    cfg.HostKeys = {fingerprint_};
    return cfg;
}

std::filesystem::path DeliveryServer::userRoot(std::string_view user) const {
    return root_ / std::string(user);
}

std::string DeliveryServer::errorOutput() const {
    std::ifstream in(dir_ / "server.stderr", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void DeliveryServer::fail(const std::string& what) {
    throw std::runtime_error("delivery server: " + what + "; its error output: " + errorOutput());
}

std::string DeliveryServer::readLine() {
    // One deadline covers the whole line, so output trickling in does not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + options_.timeout;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            auto line = pending_.substr(0, nl);
            // Bytes after the newline stay in pending_ for the next call.
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds down to 0 and fails here, so poll never gets a
        // negative timeout, which would mean waiting for ever.
        if (left.count() <= 0) fail("no reply within " + std::to_string(options_.timeout.count()) + " ms");
        pollfd p{outFd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) fail(sysError("poll"));
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n == 0) fail("it ended");
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(sysError("read"));
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::int64_t DeliveryServer::stat(std::string_view name) {
    const std::string line = command("stats");
    // The leading space makes the name match from its start: in "OK conns=3 logins=2", "logins"
    // gives 2 but "ins" gives -1. stoll stops at the first character after the digits.
    const std::string key = " " + std::string(name) + "=";
    const auto at = line.find(key);
    if (at == std::string::npos) return -1;
    return std::stoll(line.substr(at + key.size()));
}

std::string DeliveryServer::command(std::string_view line) {
    std::lock_guard lock(mu_);
    if (pid_ <= 0 || inFd_ < 0) fail("already stopped");
    std::string text(line);
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(inFd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(sysError("send"));
        }
        done += static_cast<std::size_t>(n);
    }
    // Still under the lock, so no other thread can take this reply.
    return readLine();
}

int DeliveryServer::stop() {
    // Waits for a command in progress to finish. mu_ is not recursive, so code holding it must not
    // call stop().
    std::lock_guard lock(mu_);
    if (inFd_ >= 0) {
        ::close(inFd_);  // end of input asks the server to stop
        inFd_ = -1;
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            pid_t r = ::waitpid(pid_, &status_, WNOHANG);
            // 0 means the child is still running. An error other than EINTR means there is nothing
            // to wait for, and status_ keeps its value.
            if (r == pid_ || (r < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Once reaped, the process number may be reused, so it must not be signalled again.
        // command() also refuses from here on.
        pid_ = -1;
    }
    if (outFd_ >= 0) {
        ::close(outFd_);
        outFd_ = -1;
    }
    return status_;
}

}  // namespace marlivo::test
