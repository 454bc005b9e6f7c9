/*
 * Runs helper programs by fork and execve. Both starters open the input and output files first and
 * hand the descriptors to spawn(); the child puts them on 0, 1 and 2 while the parent closes its
 * own copies. runTo() then waits for the child, whereas startLogged() returns its id, which
 * endChild() later needs to end and reap it.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace marlivo::test {

namespace {

// Forks and runs the command with the given descriptors as its standard
// input and output (error too); the child's id, or -1.
pid_t spawn(std::vector<std::string> args, int in, int out) {
    // Built before fork(), so that the child allocates nothing: in a threaded program another
    // thread may hold the heap's lock at that moment.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Ignored signals stay ignored across execve; without the reset, endChild()'s SIGTERM
        // might have no effect.
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        close_range(3, ~0U, 0);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    return pid;
}

}  // namespace

int runTo(const std::vector<std::string>& args, const std::filesystem::path& out, const std::filesystem::path& in) {
    int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int inFd = ::open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY | O_CLOEXEC);
    pid_t pid = outFd < 0 || inFd < 0 ? -1 : spawn(args, inFd, outFd);
    if (outFd >= 0) ::close(outFd);
    if (inFd >= 0) ::close(inFd);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command that could not be executed gives 127, from spawn()'s _exit, and not -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t startLogged(const std::vector<std::string>& args, const std::filesystem::path& log) {
    int outFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = outFd < 0 || inFd < 0 ? -1 : spawn(args, inFd, outFd);
    if (outFd >= 0) ::close(outFd);
    if (inFd >= 0) ::close(inFd);
    return pid;
}

void endChild(pid_t& pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD, means that there is no child left to wait
        // for.
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

}  // namespace marlivo::test
