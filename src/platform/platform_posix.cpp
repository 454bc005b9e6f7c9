// Linux and macOS.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

// Implements the platform interface for Linux and macOS directly on system calls. A failed call
// becomes an error value built from the operation, the path and the errno text, so errno has to be
// taken before another call can overwrite it. The open-file classes keep their descriptor in an
// Impl whose destructor closes it. The choosers build an argument list for runCapture, which
// starts the program, drains its output and only then waits for it, while openBrowser forks twice
// so that the browser is left running by itself.
extern char** environ;

namespace marlivo::platform {

namespace {

// The errno value comes in as an argument, so a caller that must close a descriptor first can save
// it and still report the real cause. "open", "/a" and ENOENT give "open /a: No such file or
// directory".
Error sysError(std::string_view op, const std::string& path, int err) {
    return Error::format("{} {}: {}", op, path, std::strerror(err));
}

// The seconds are widened to 64 bits before the multiplication, so the product cannot overflow a
// narrower time_t. 2 s and 5 ns give 2000000005.
std::int64_t mtimeNs(const struct stat& st) {
#ifdef __APPLE__
    return static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
}

// A symbolic link is recognised only when the mode comes from lstat, since stat reports the
// target's mode. Sockets, pipes and devices end up as other.
FileType typeOf(mode_t m) {
    if (S_ISREG(m)) return FileType::regular;
    if (S_ISDIR(m)) return FileType::directory;
    if (S_ISLNK(m)) return FileType::symlink;
    return FileType::other;
}

// A variable set to the empty text counts as unset, so a returned value has at least one
// character.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Returns 0, or -1 with errno set. pipe2 sets close-on-exec in the same step that creates the
// pipe; elsewhere the flag follows in a second call.
int openPipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

// In a freshly forked child: closes every descriptor but the standard three.
void closeFromThree() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ::closefrom(3);
#else
    // sysconf gives -1 when there is no fixed limit, and the limit can also be huge; in both cases
    // the loop stops at 65536. Closing a number that is not open just fails and does no harm.
    long top = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (top > 0 && top < 65536 ? top : 65536); ++fd) ::close(static_cast<int>(fd));
#endif
}

// Runs a program with arguments, waits for it and returns its standard
// output; fails when it cannot be started or exits with a non-zero status.
Result<std::string> runCapture(const std::vector<std::string>& argv) {
    // Close-on-exec from the start: a chooser started meanwhile by another
    // request must not hold this one's pipe open.
    int pipefd[2];
    if (openPipe(pipefd) != 0) return fail(Error(std::strerror(errno)));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);  // dup2 clears close-on-exec on 1
    // The child runs these actions in the order they were added, so the copy onto descriptor 1 has
    // to come before the original write end is closed.
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    posix_spawn_file_actions_addclose(&fa, pipefd[1]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Every descriptor of the program is close-on-exec; closing all but the
    // standard three in the child also covers one that a library opened
    // without the flag, or one caught between its creation and the flag.
#if defined(__APPLE__)
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT);
    // With the close-by-default flag set above, only descriptors named in the actions survive. 1
    // is made by the dup2; 0 and 2 must be named here.
    posix_spawn_file_actions_addinherit_np(&fa, 0);
    posix_spawn_file_actions_addinherit_np(&fa, 2);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Added last: run before the dup2, it would already have closed the pipe's write end.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    // The pointers lead into the strings of argv, which outlive the call. The list must end with a
    // null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for the program and returns the error number instead of setting
    // errno, so the failure text below is made from rc.
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent's copy of the write end has to go before reading starts. While it stays open,
    // read never reports the end of the output and the loop below would hang.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return fail(Error::format("exec: \"{}\": {}", argv[0], std::strerror(rc)));
    }
    std::string out;
    char buf[4096];
    for (;;) {
        // The output is drained before waitpid. A child that fills the pipe blocks until somebody
        // reads, so waiting first could leave both sides stuck.
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The end of the output and a read error both stop here; the exit status then decides
        // between success and failure.
        break;
    }
    close(pipefd[0]);
    int status = 0;
    // Collects the child so that it does not stay behind as a zombie. An interrupted wait is
    // repeated, otherwise status would still hold its initial 0 and look like a success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return fail(Error("signal: the chooser was killed"));
    // runChooser compares this exact text with "exit status 1" to recognise a cancel, so the
    // wording must change in both places together.
    if (WEXITSTATUS(status) != 0) return fail(Error::format("exit status {}", WEXITSTATUS(status)));
    return out;
}

// Walks the colon-separated PATH and stops at the first folder where the program may be executed.
// An empty element means the current folder: "/usr/bin::/bin" is tried as "/usr/bin", "." and
// "/bin". The loop runs up to and including the size so that an empty element after a trailing
// colon is tried too.
bool onPath(const std::string& prog) {
    auto path = env("PATH");
    if (!path) return false;
    std::size_t i = 0;
    while (i <= path->size()) {
        std::size_t j = path->find(':', i);
        if (j == std::string::npos) j = path->size();
        std::string dir = path->substr(i, j - i);
        if (dir.empty()) dir = ".";
        if (access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
        i = j + 1;
    }
    return false;
}

}  // namespace

// Fixed when the program is built, not asked of the running system.
std::string_view osName() { return MARLIVO_TARGET_OS; }
std::string_view archName() { return MARLIVO_TARGET_ARCH; }

std::optional<std::string> userConfigDir() {
#ifdef __APPLE__
    auto home = env("HOME");
    if (!home) return std::nullopt;
    return *home + "/Library/Application Support";
#else
    // env never yields an empty text, so front() is valid. A relative value such as "conf" falls
    // through to HOME.
    if (auto x = env("XDG_CONFIG_HOME")) {
        if (x->front() == '/') return x;  // a relative value is ignored, as the base directory rules say
    }
    auto home = env("HOME");
    if (!home) return std::nullopt;
    return *home + "/.config";
#endif
}

std::string tempDir() {
    // Taken as it stands: neither cleaned nor checked for existence.
    if (auto t = env("TMPDIR")) return *t;
    return "/tmp";
}

std::optional<std::string> executablePath() {
#ifdef __APPLE__
    char buf[PATH_MAX];
    uint32_t size = sizeof buf;
    // A non-zero result means that the path does not fit the buffer.
    if (_NSGetExecutablePath(buf, &size) != 0) return std::nullopt;
    char real[PATH_MAX];
    // Resolves symbolic links on the way to the executable; when that fails, the path is returned
    // as the loader gave it.
    if (!realpath(buf, real)) return std::string(buf);
    return std::string(real);
#else
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
#endif
}

int currentPid() { return static_cast<int>(getpid()); }

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    // With argc 0 both ends of the range are argv itself and the list is empty. With argc 3 it
    // holds argv[1] and argv[2].
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

char separator() { return '/'; }

std::string joinPath(std::string_view a, std::string_view b) {
    // Without this case the added slash would turn "" and "film" into the absolute "/film".
    if (a.empty()) return cleanPath(b);
    std::string s(a);
    s.push_back('/');
    s.append(b);
    return cleanPath(s);
}

// Trailing slashes go first, but one character is kept so that the root stays recognisable:
// "/a/b//" gives "b", and "///" shrinks to "/".
std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    auto p = path.rfind('/');
    return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string dirName(std::string_view path) {
    auto p = path.rfind('/');
    if (p == std::string_view::npos) return ".";
    // The slash stays in the part that is cleaned, so "/film" gives "/" and not an empty path. A
    // trailing slash is not skipped as in baseName: "/a/b/" gives "/a/b".
    return cleanPath(path.substr(0, p + 1));
}

std::string cleanPath(std::string_view path) { return cleanSlashPath(path); }

std::string absolutePath(std::string_view path) {
    if (path.starts_with("/")) return cleanPath(path);
    std::string cwd(PATH_MAX, '\0');
    // ERANGE means that the buffer is too small for the folder's path; it is doubled until the
    // path fits.
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE) return cleanPath(path);  // no current folder to resolve against
        cwd.resize(cwd.size() * 2);
    }
    // Cuts the buffer down to the text before its terminating zero. Without this the zeros would
    // end up in the middle of the joined path.
    cwd.resize(std::strlen(cwd.c_str()));
    return cleanPath(cwd + "/" + std::string(path));
}

Result<FileInfo> stat(const std::string& path, bool follow) {
    struct stat st {};
    // The leading colons are needed: inside this namespace the plain name is the function being
    // defined. With lstat the size of a link is the length of its target text.
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return fail(sysError(follow ? "stat" : "lstat", path, errno));
    return FileInfo{typeOf(st.st_mode), static_cast<std::int64_t>(st.st_size), mtimeNs(st)};
}

bool absent(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone still counts as present.
    // ENOTDIR means that a part of the way is a file, so nothing can exist below it.
    if (::lstat(path.c_str(), &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

Result<FileId> fileId(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
    // Inode numbers are unique only within one device, so both values are needed to compare.
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Creates each prefix of the path in turn: "/a/b" is cut into "", "/a" and "/a/b". The empty piece
// before a leading slash is skipped, and a folder that already exists is accepted with the access
// it has.
Status makeDirs(const std::string& path) {
    if (path.empty()) return fail(Error("mkdir: empty path"));
    std::string cur;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty()) {
            if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", cur, errno));
        }
        i = j + 1;
    }
    // EEXIST is also reported when a plain file has the name, so the result is checked once more.
    // stat follows links, which lets a link to a folder pass.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(Error::format("mkdir {}: not a directory", path));
    return {};
}

namespace {

// Takes over the descriptor and closes it on success and on failure; the caller must not close it
// again. write may accept only part of the data, so the loop goes on from where it stopped.
Status writeAll(int fd, const std::string& path, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            int e = errno;
            ::close(fd);
            return fail(sysError("write", path, e));
        }
        off += static_cast<std::size_t>(n);
    }
    // Some file systems, network ones above all, report a failed write only at the close, so its
    // result counts.
    if (::close(fd) != 0) return fail(sysError("close", path, errno));
    return {};
}

}  // namespace

Status writeNewFile(const std::string& path, std::string_view data) {
    // The mode applies only to a file created here; an existing one keeps its own and is emptied
    // at the open, before the first byte is written.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("open", path, errno));
    return writeAll(fd, path, data);
}

Status createNewFile(const std::string& path, std::string_view data) {
    // O_EXCL makes the check and the creation one step. A symbolic link at the path makes it fail
    // too, even when its target does not exist.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("open", path, errno));
    return writeAll(fd, path, data);
}

Result<std::string> readRegularFile(const std::string& path, std::int64_t maxBytes) {
    // O_NONBLOCK: opening a pipe must not wait for a writer to appear.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(Error::wrap(errCannotOpen, "open {}: {}", path, std::strerror(errno)));
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks the open descriptor, not the path, so the checks apply to the very file that is read,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return fail(sysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(Error("non è un file regolare"));
    if (st.st_size > maxBytes) return fail(Error::format("file troppo grande (oltre {} byte)", maxBytes));
    // The flag was needed only for the open; the reads go back to normal blocking mode.
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        // The file may grow while it is read: never past the bound.
        auto room = static_cast<std::size_t>(maxBytes) + 1 - out.size();
        // One byte more than the bound is allowed, to tell a full file from one that is too large.
        // With a bound of 100, a file of exactly 100 bytes leaves room 1 and the next read returns
        // 0; a file that has grown reaches 101 and is refused. room never falls to 0, because
        // passing the bound returns first.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > static_cast<std::size_t>(maxBytes))
            return fail(Error::format("file troppo grande (oltre {} byte)", maxBytes));
    }
    return out;
}

Status renameReplace(const std::string& from, const std::string& to) {
    // Within one file system the switch is atomic: others see either the old file or the new one.
    // Across file systems rename fails, as it does not copy.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(sysError("rename", from, errno));
    return {};
}

Status removeFile(const std::string& path) {
    // Removes a symbolic link itself, not its target.
    if (::unlink(path.c_str()) != 0) return fail(sysError("remove", path, errno));
    return {};
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return fail(sysError("open", path, errno));
    std::vector<DirEntry> out;
    // readdir returns null both at the end and on a failure; only errno tells them apart, so it
    // has to be 0 before each call.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FileType t = FileType::other;
        switch (e->d_type) {
            case DT_REG: t = FileType::regular; break;
            case DT_DIR: t = FileType::directory; break;
            case DT_LNK: t = FileType::symlink; break;
            // Some file systems do not give the type in the listing, so it is looked up. An entry
            // that has vanished meanwhile becomes other.
            case DT_UNKNOWN: {
                struct stat st {};
                std::string full = path + "/" + name;
                t = ::lstat(full.c_str(), &st) == 0 ? typeOf(st.st_mode) : FileType::other;
                break;
            }
            default: t = FileType::other;
        }
        out.push_back({std::move(name), t});
        // The lstat above may have left an error behind, which would pass for a failed readdir at
        // the end of the folder.
        errno = 0;
    }
    // Taken before closedir can change it.
    int err = errno;
    ::closedir(d);
    if (err != 0) return fail(sysError("readdir", path, err));
    return out;
}

// ---------------------------------------------------------------- InputFile

struct InputFile::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

Result<InputFile> InputFile::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
#ifdef POSIX_FADV_SEQUENTIAL
    // Only a hint for reading ahead, so its result is ignored. Offset 0 with length 0 covers the
    // whole file.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    InputFile f;
    f.impl_ = std::make_unique<Impl>();
    f.impl_->fd = fd;
    f.path_ = path;
    return f;
}

// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it. A
// moved-from object has no Impl: it may be destroyed or assigned to, but not read.
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

// A count smaller than n is normal and does not mean the end; only 0 does. readFull builds on this
// by asking again for the rest.
Result<std::size_t> InputFile::read(void* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(impl_->fd, buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        return fail(sysError("read", path_, errno));
    }
}

Status InputFile::seek(std::int64_t offset) {
    // A position past the end is accepted, and the next read then returns 0; a negative one fails.
    if (::lseek(impl_->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(sysError("lseek", path_, errno));
    return {};
}

// ---------------------------------------------------------------- AppendFile

struct AppendFile::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

Result<AppendFile> AppendFile::open(const std::string& path) {
    // An existing file keeps its content and its mode; 0600 is used only on creation.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sysError("open", path, errno));
    AppendFile f;
    f.impl_ = std::make_unique<Impl>();
    f.impl_->fd = fd;
    return f;
}

AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

bool AppendFile::write(std::string_view data) {
    // O_APPEND makes each write land at the end, even with a second process
    // appending to the same file.
    while (!data.empty()) {
        ssize_t n = ::write(impl_->fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // Treats 0 like a failure, so the loop cannot spin without progress. Part of the data may
        // already be in the file when false is returned.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Goes straight to the descriptor, past the buffers of the C and C++ streams. After an error the
// rest is dropped.
void writeStdout(std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(1, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

void writeStderr(std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(2, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// ---------------------------------------------------------------- desktop

void openBrowser(const std::string& url) {
#ifdef __APPLE__
    const char* prog = "open";
#else
    const char* prog = "xdg-open";
#endif
    // Started in a grandchild so that nobody has to wait for it.
    pid_t pid = fork();
    if (pid == 0) {
        // The first child exits at once, so the wait below is short. The orphaned grandchild
        // passes to the system's init process, which collects it when it ends.
        if (fork() == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                // Keeps the browser's messages out of the program's terminal and its hands off the
                // input.
                dup2(devnull, 0);
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            closeFromThree();  // the browser keeps none of the program's files or sockets
            // No shell is involved: the address is one argument, and characters such as "&" have
            // no special meaning. The cast gives the variable argument list a real null pointer as
            // its end.
            execlp(prog, prog, url.c_str(), static_cast<char*>(nullptr));
            // _exit, because exit would run the parent's exit handlers and flush its copied
            // buffers a second time.
            _exit(127);
        }
        _exit(0);
    }
    if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

Result<std::string> runChooser(ChooserKind kind) {
    const std::string folderTitle = "Scegli la cartella del DCP (quella che contiene ASSETMAP) / Choose the DCP folder";
    const std::string filesTitle = "Scegli i file da caricare / Choose files to upload";
#ifdef __APPLE__
    // A cancel raises error -128 in AppleScript. The script catches it and returns an empty text,
    // so osascript ends normally and a cancel is an empty result.
    std::string script =
        kind == ChooserKind::folder
            ? "try\nPOSIX path of (choose folder with prompt \"" + folderTitle +
                  "\")\non error number -128\nreturn \"\"\nend try"
            : "try\nset fs to choose file with prompt \"" + filesTitle +
                  "\" with multiple selections allowed\nset out to \"\"\nrepeat with f in fs\nset out to out & "
                  "POSIX path of f & linefeed\nend repeat\nreturn out\non error number -128\nreturn \"\"\nend try";
    return runCapture({"osascript", "-e", script});
#else
    // Both choosers need a graphical session. Without one zenity ends with
    // the same status as a cancel, and the user would see nothing at all.
    if (!env("DISPLAY") && !env("WAYLAND_DISPLAY"))
        return fail(Error("nessuna sessione grafica (DISPLAY e WAYLAND_DISPLAY non impostate)"));
    // zenity exits with 1 when the user cancels: that is an empty choice,
    // not a failure.
    if (onPath("zenity")) {
        std::vector<std::string> argv{"zenity", "--file-selection"};
        if (kind == ChooserKind::folder) {
            argv.insert(argv.end(), {"--directory", "--title=" + folderTitle});
        } else {
            // The newline replaces zenity's own "|" between the paths, which gives the one path
            // per line that runChooser promises.
            argv.insert(argv.end(), {"--multiple", "--separator=\n", "--title=" + filesTitle,
                                     "--file-filter=Video (*.mov;*.mxf;*.mp4;*.m4v) | *.mov *.mxf *.mp4 *.m4v",
                                     "--file-filter=Tutti i file / All files (*.*) | *"});
        }
        auto out = runCapture(argv);
        // Only status 1 is taken as a cancel; other failures are passed on.
        if (!out && out.error().message() == "exit status 1") return std::string();
        return out;
    }
    if (onPath("kdialog")) {
        std::vector<std::string> argv{"kdialog"};
        if (kind == ChooserKind::folder) {
            argv.insert(argv.end(), {"--title", folderTitle, "--getexistingdirectory", "."});
        } else {
            // --separate-output puts each path on its own line. In the filter the patterns stand
            // before the bar and a newline separates the entries.
            argv.insert(argv.end(), {"--title", filesTitle, "--multiple", "--separate-output", "--getopenfilename",
                                     ".", "*.mov *.mxf *.mp4 *.m4v|Video (*.mov;*.mxf;*.mp4;*.m4v)\n*|Tutti i file / All files (*.*)"});
        }
        auto out = runCapture(argv);
        if (!out && out.error().message() == "exit status 1") return std::string();
        return out;
    }
    // Reached when neither chooser is on the PATH; the text names only zenity.
    return fail(Error("exec: \"zenity\": executable file not found in $PATH"));
#endif
}

}  // namespace marlivo::platform
