/*
 * Starts the executable with its own environment, collects its output on two reader threads and
 * talks to its loopback server. waitForAddress finds the page address in the captured output and
 * stores the port and token, so it has to succeed before request or raw is of use. The readers
 * share the texts and the closed flags with the waiting methods through mu_ and cv_. The exit
 * status is collected in one place, reap, which waitExit, running and the destructor go through;
 * it is not guarded by mu_, so these belong on one thread.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <httplib.h>

#include "platform/net.hpp"

extern char** environ;

namespace marlivo::test {

namespace {

// The inner scope closes the file, so the script is written out in full before it can be run. The
// resulting mode is 0750.
void writeScript(const std::filesystem::path& p, const std::string& text) {
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << text;
    }
    std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec);
}

// Changes ASCII letters only, whatever the locale. request stores header names through it and
// header() looks them up through it, so "Content-Type" and "content-type" meet.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string programBinary() { return std::string(MARLIVO_BINARY_DIR) + "/marlivo-uploader"; }

std::string HttpReply::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

Program::Program(ProgramOptions opts) {
    if (opts.home) {
        home_ = *opts.home;
    } else {
        ownHome_ = std::make_unique<TempDir>();
        home_ = ownHome_->path();
    }
    auto bin = home_ / "bin";
    std::filesystem::create_directories(bin);
    if (!opts.tools.count("xdg-open"))
        opts.tools["xdg-open"] = "#!/bin/sh\necho \"$@\" >> \"" + (home_ / "browser.log").string() + "\"\n";
    for (const auto& [name, script] : opts.tools) writeScript(bin / name, script);

    // The environment: this process's, with HOME replaced and the variables
    // that would point the program elsewhere removed.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Splits at the first '=', so a value may hold more of them: "A=b=c" gives A the value
        // "b=c".
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = home_.string();
    env.erase("XDG_CONFIG_HOME");
    env.erase("MARLIVO_UPLOADER_CONFIG");
    if (opts.configFile) env["MARLIVO_UPLOADER_CONFIG"] = *opts.configFile;
    env["PATH"] = opts.keepPath && env.count("PATH") ? bin.string() + ":" + env["PATH"] : bin.string();
    // Applied last, so a test can override even HOME, PATH and the config variable set above.
    for (const auto& [k, v] : opts.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }

    std::vector<std::string> argv{opts.binary.value_or(programBinary())};
    if (opts.noBrowser) argv.push_back("-no-browser");
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());

    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    // These arrays point into the strings of argv and envText, which must stay unchanged until the
    // spawn is done.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envText) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int out[2], err[2];
    // The child keeps only the copies that dup2 puts at 1 and 2, which lose the close-on-exec
    // flag. Without the flag on the originals, other children could hold the write ends and delay
    // the end of the output.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The folder is changed before the program is executed, so a relative `binary` is looked up
    // from `cwd`.
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
    // posix_spawn returns the error number itself, which is why the message below uses rc and not
    // errno.
    int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    // This process must drop its write ends, or the readers would never see the end of the output.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        pid_ = -1;
        throw std::runtime_error(std::string("spawn ") + cargv[0] + ": " + std::strerror(rc));
    }
    outFd_ = out[0];
    errFd_ = err[0];
    outReader_ = std::thread([this] { readLoop(outFd_, &out_); });
    errReader_ = std::thread([this] { readLoop(errFd_, &err_); });
}

Program::~Program() {
    // A process that has already ended is only collected. Until then its id cannot pass to another
    // process, so the signals reach the right one: SIGTERM first, then SIGKILL when 3 s were not
    // enough.
    if (pid_ > 0 && !exit_) {
        reap(false);
        if (!exit_) {
            kill(pid_, SIGTERM);
            if (!waitExit(std::chrono::seconds(3))) {
                kill(pid_, SIGKILL);
                reap(true);
            }
        }
    }
    {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return outClosed_ && errClosed_; });
    }
    // The readers notice this at a poll that times out, which matters when a pipe is still held
    // open. The descriptors are closed only after the joins, since the readers poll them until
    // then.
    stopReaders_ = true;
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void Program::readLoop(int fd, std::string* out) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms limit is what lets a quiet reader look at stopReaders_.
        int pr = ::poll(&p, 1, 100);
        if (pr == 0) {
            if (stopReaders_) break;  // a child of the program still holds the pipe
            continue;
        }
        ssize_t n = pr < 0 ? -1 : ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        // Leaving the loop releases this lock, so it can be taken again below to set the closed
        // flag.
        if (n <= 0) break;
        out->append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    (out == &out_ ? outClosed_ : errClosed_) = true;
    cv_.notify_all();
}

std::filesystem::path Program::appDir() const { return home_ / ".config" / "MarlivoUploader"; }

std::string Program::log() const { return readText(appDir() / "uploader.log"); }

std::string Program::browserLog() const { return readText(home_ / "browser.log"); }

bool Program::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look catches text written during the last sleep, and gives a zero timeout its
    // single check.
    return log().find(text) != std::string::npos;
}

bool Program::waitForAddress(std::chrono::milliseconds timeout) {
    // The closing newline is part of the pattern, so an address that has only partly arrived does
    // not match.
    static const std::regex re(R"(^http://127\.0\.0\.1:([0-9]+)/\?t=([0-9a-f]{48})\n)");
    std::unique_lock lock(mu_);
    std::smatch m;
    bool found = cv_.wait_for(lock, timeout, [&] {
        return std::regex_search(out_, m, re) || outClosed_;
    });
    // The wait also succeeds when the output has closed, so the search is repeated to tell an
    // address from an early end.
    if (!found || !std::regex_search(out_, m, re)) return false;
    // The match points into out_, so its parts are copied before the lock is released; a reader's
    // append could move the text. The length less one drops the newline.
    address_ = m.str(0).substr(0, m.length(0) - 1);
    port_ = std::stoi(m.str(1));
    token_ = m.str(2);
    lock.unlock();
    // One refused request (no token: the program answers 403 and changes
    // nothing) from this thread before a test starts threads of its own: the
    // HTTP client library builds its response parser on first use, inside
    // code that ThreadSanitizer cannot see synchronise, so the first replies
    // read on several threads at once would look like a race.
    RequestOptions warmUp;
    warmUp.sendToken = false;
    request("GET", "/api/ping", "", warmUp);
    return true;
}

HttpReply Program::request(const std::string& method, const std::string& path, const std::string& body,
                           const RequestOptions& o) {
    httplib::Client client("127.0.0.1", port_);
    // Rounds down to whole seconds: 1500 ms becomes 1 s.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(o.timeout).count();
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(secs));
    client.set_write_timeout(std::chrono::seconds(secs));
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.set_header("Host", o.host.value_or("127.0.0.1:" + std::to_string(port_)));
    if (o.sendToken) req.set_header("X-Token", o.token.value_or(token_));
    if (!body.empty() && !o.contentType.empty()) req.set_header("Content-Type", o.contentType);
    for (const auto& [k, v] : o.headers) req.set_header(k, v);
    auto res = client.send(req);
    HttpReply r;
    // Without a response the reply stays at its defaults: connected false and status 0.
    if (!res) return r;
    r.connected = true;
    r.status = res->status;
    r.body = res->body;
    for (const auto& [k, v] : res->headers) r.headers.emplace(lower(k), v);
    return r;
}

std::string Program::raw(const std::string& bytes, std::chrono::milliseconds timeout) {
    auto sock = platform::net::connectTcp("127.0.0.1", port_, timeout);
    if (!sock) return {};
    const int fd = sock->native();
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // A failed send does not end the call: the server may have answered and closed before
        // taking everything, and that answer is still read.
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    std::string out;
    // The reading gets a full timeout of its own, apart from the one for connecting.
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Waits only for the time left, so a server sending a byte now and then cannot stretch the
        // total.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void Program::reap(bool block) {
    // Once collected, the id may belong to another process, so waitpid must not be called for it
    // again.
    if (pid_ <= 0 || exit_) return;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // An exit with 3 gives 3, and an end by SIGKILL, signal 9, gives 137. Without `block`, waitpid
    // returns 0 for a running process and exit_ stays empty.
    if (r == pid_) exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::optional<int> Program::waitExit(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Comes before the time check, so a zero timeout still finds a process that has already
        // ended.
        reap(false);
        if (exit_ || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (exit_) {
        // Everything the process wrote is in once both pipes are closed (a
        // child it left behind may hold them a little longer).
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return outClosed_ && errClosed_; });
    }
    return exit_;
}

bool Program::running() {
    // An ended child keeps its id until it is collected, so only reaping shows that it is gone.
    reap(false);
    return pid_ > 0 && !exit_;
}

std::string Program::stdoutText() const {
    // Returns a copy made under the lock, because a reader may be appending at the same moment.
    std::lock_guard lock(mu_);
    return out_;
}

std::string Program::stderrText() const {
    std::lock_guard lock(mu_);
    return err_;
}

}  // namespace marlivo::test
