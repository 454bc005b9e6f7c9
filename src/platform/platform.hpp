// Everything that differs between operating systems, behind one small
// interface. There is one implementation per system: platform_posix.cpp
// (Linux and macOS) and platform_windows.cpp. Paths cross this interface as
// UTF-8 text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace marlivo::platform {

// ---------------------------------------------------------------- identity

// The build target in the usual short spelling: "linux", "darwin", "windows".
std::string_view osName();
// "amd64", "arm64", ...
std::string_view archName();

// ---------------------------------------------------------------- folders

// The user's configuration folder (Windows: %AppData%; Linux:
// $XDG_CONFIG_HOME or ~/.config; macOS: ~/Library/Application Support).
std::optional<std::string> userConfigDir();
// The system's temporary folder.
std::string tempDir();
// The running executable's full path, when it can be determined.
std::optional<std::string> executablePath();
int currentPid();

// The command-line arguments after the program's name, as UTF-8 (on Windows
// read from the UTF-16 command line, never through the ANSI code page).
std::vector<std::string> commandLineArgs(int argc, char** argv);

// The platform's path separator and its lexical helpers.
char separator();
std::string joinPath(std::string_view a, std::string_view b);
// The last element of the path; trailing separators are ignored. The root
// ("/" or "C:\") yields the separator itself; an empty path yields ".".
std::string baseName(std::string_view path);
// The path without its last element.
std::string dirName(std::string_view path);
// Lexical cleaning by the platform's rules (repeated separators, "." and a
// trailing separator removed, ".." resolved; on Windows "/" becomes "\").
std::string cleanPath(std::string_view path);
// The path made absolute against the current folder (on Windows "D:film"
// against the current folder of drive D:) and cleaned, from the text alone:
// nothing is looked up, so the path need not exist.
std::string absolutePath(std::string_view path);

// ---------------------------------------------------------------- files

enum class FileType { none, regular, directory, symlink, other };

struct FileInfo {
    FileType type = FileType::none;
    std::int64_t size = 0;
    std::int64_t modTimeNs = 0;  // nanoseconds since 1970-01-01 UTC
};

// Metadata of the path; `follow` decides whether a symbolic link is followed.
Result<FileInfo> stat(const std::string& path, bool follow);

// True only when nothing at all is found at the path (no file, folder or
// link; a missing folder on the way counts too). A path that cannot be read
// for another reason (permissions, a device error) is not absent.
bool absent(const std::string& path);

// What tells one file or folder from every other on the machine, whatever
// path leads to it: the device and inode (Windows: the volume serial number
// and the file index). Symbolic links are followed.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};
Result<FileId> fileId(const std::string& path);

// Creates the folder and its missing parents with owner-only access (0700).
Status makeDirs(const std::string& path);

// Creates or truncates the file (owner read and write only when created,
// 0600), writes all the data and closes it.
Status writeNewFile(const std::string& path, std::string_view data);

// Creates the file, which must not exist yet (owner read and write only,
// 0600), writes all the data and closes it. Fails without touching anything
// when the path already exists.
Status createNewFile(const std::string& path, std::string_view data);

// Renames `from` over `to`, replacing it.
Status renameReplace(const std::string& from, const std::string& to);

Status removeFile(const std::string& path);

// The failure of readRegularFile when the file cannot be opened at all
// (missing, no access); recognised by identity through the wrapping.
extern const Error errCannotOpen;

// Reads a whole regular file of at most `maxBytes` bytes. Anything else (a
// folder, a device, a pipe) fails with the reason without being waited on or
// read, and so does a file larger than the bound, which is never read past
// it. A file that cannot be opened fails with an error wrapping errCannotOpen.
Result<std::string> readRegularFile(const std::string& path, std::int64_t maxBytes);

// The names in a folder (not "." and ".."), each with its type as the folder
// listing reports it, without following symbolic links.
struct DirEntry {
    std::string name;
    FileType type;
};
Result<std::vector<DirEntry>> listDir(const std::string& path);

// A file opened for sequential reading; closed by its destructor.
class InputFile {
public:
    static Result<InputFile> open(const std::string& path);
    InputFile(InputFile&&) noexcept;
    InputFile& operator=(InputFile&&) noexcept;
    ~InputFile();

    // Reads up to n bytes; 0 at the end of the file.
    Result<std::size_t> read(void* buf, std::size_t n);
    // Reads exactly n bytes, or fails (an early end of file is a failure).
    Status readFull(void* buf, std::size_t n);
    // Moves the read position to `offset` bytes from the start.
    Status seek(std::int64_t offset);

private:
    InputFile() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
};

// A file opened for appending whole lines (the log); closed by its destructor.
class AppendFile {
public:
    // Opens for appending, creating it (0600) when missing.
    static Result<AppendFile> open(const std::string& path);
    AppendFile(AppendFile&&) noexcept;
    AppendFile& operator=(AppendFile&&) noexcept;
    ~AppendFile();

    // Writes all the data at the end of the file; false when not all of it
    // was written (the log ignores that, the journal does not).
    bool write(std::string_view data);

private:
    AppendFile() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes to the process's standard output or standard error.
void writeStdout(std::string_view s);
void writeStderr(std::string_view s);

// ---------------------------------------------------------------- desktop

// Opens the address in the user's default browser without waiting; a
// failure is ignored.
void openBrowser(const std::string& url);

enum class ChooserKind { folder, files };

// Shows the system's folder chooser or multi-file chooser and returns what
// the chooser program printed (one path per line; nothing when cancelled), or
// an error when no chooser can be shown.
Result<std::string> runChooser(ChooserKind kind);

}  // namespace marlivo::platform
