// Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace marlivo::platform {

namespace {

// Implements the platform interface for Windows on the wide-character system calls. Text comes in
// as UTF-8, becomes UTF-16 just before a call and is turned back after it; the file functions send
// their paths through widePath, which makes them absolute, cleans them and adds the
// extended-length prefix. Failures carry the text for GetLastError, which has to be read before
// another call can change it. The open-file classes keep their handle in an Impl whose destructor
// closes it. The choosers are scripts for a hidden powershell.exe, whose output runPS collects
// through a pipe.
std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The first call only measures, the second converts into a string of that size. Empty text returns
// early, because the system call treats a length of 0 as an error. An unpaired surrogate becomes
// the replacement character.
std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string lastErrorText(DWORD code) {
    wchar_t* buf = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address, so
    // the argument is really a pointer to buf, hence the cast. Placeholders such as %1 stay in the
    // text, since there are no values to fill them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // A code without a system text still gives something readable, such as "error 1234".
    std::string text = n ? utf8(std::wstring_view(buf, n)) : fmt::format("error {}", code);
    if (buf) LocalFree(buf);
    // System messages end with a line break, which would split the error text.
    return std::string(trimSpace(text));
}

Error sysError(std::string_view op, const std::string& path, DWORD code) {
    return Error::format("{} {}: {}", op, path, lastErrorText(code));
}

std::int64_t fileTimeToUnixNs(FILETIME ft) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    // 100 ns ticks since 1601-01-01.
    constexpr std::int64_t epochDiff = 116444736000000000LL;
    // Ticks become nanoseconds by the factor 100. A time 10000000 ticks after the start of 1970
    // gives 1000000000, one second; earlier times come out negative.
    return (static_cast<std::int64_t>(u.QuadPart) - epochDiff) * 100;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// Length of the volume name: "C:" or "\\host\share".
std::size_t volumeLen(std::string_view p) {
    // The letter check keeps a text such as "1:x" from passing as a drive.
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
        return 2;
    // The shortest share, "\\a\b", has 5 characters. A dot in third place is excluded because
    // "\\.\" begins a device path.
    if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
        std::size_t n = 3;
        while (n < p.size() && !isSep(p[n])) ++n;
        // A share needs a host and a share name. In "\\srv\film\a" the host ends at 5, the share
        // name starts at 6 and ends at 10, so 10 is returned. "\\srv" and "\\srv\" have no share
        // name and give 0.
        if (n + 1 < p.size()) {
            ++n;
            std::size_t s = n;
            while (n < p.size() && !isSep(p[n])) ++n;
            if (n > s) return n;
        }
    }
    return 0;
}

// A path in the extended or device form (\\?\..., \\.\...), which the
// system takes as it is.
bool isLiteralPath(std::string_view p) {
    // Both kinds of slash are accepted, so "//?/C:/a" counts as well.
    return p.size() >= 4 && isSep(p[0]) && isSep(p[1]) && (p[2] == '?' || p[2] == '.') && isSep(p[3]);
}

std::string currentDir() {
    // Without a buffer the call returns the size including the terminating zero, with one the
    // length without it: for "C:\Film" first 8, then 7. The resize drops the spare character.
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return {};
    std::wstring w(n, L'\0');
    n = GetCurrentDirectoryW(n, w.data());
    w.resize(n);
    return utf8(w);
}

// The path made absolute against the current folder (or a drive's current
// folder, for "D:relative") and cleaned, all by the text.
std::string absoluteClean(std::string_view path) {
    std::size_t vl = volumeLen(path);
    // A share, or a drive followed by a separator, is already absolute and needs only cleaning.
    if (vl > 2 || (vl == 2 && path.size() > 2 && isSep(path[2]))) return cleanPath(path);
    if (vl == 2) {
        // "D:" alone names the drive: its current folder, which the system
        // keeps per drive. A bare drive holds no name to misread.
        std::wstring drive = wide(path.substr(0, 2));
        DWORD n = GetFullPathNameW(drive.c_str(), 0, nullptr, nullptr);
        std::wstring full(n, L'\0');
        n = n ? GetFullPathNameW(drive.c_str(), n, full.data(), nullptr) : 0;
        full.resize(n);
        // If the drive's folder cannot be found out, its root is used.
        std::string base = n ? utf8(full) : std::string(path.substr(0, 2)) + "\\";
        // With "D:\work" as the drive's folder, "D:film" becomes "D:\work\film". When base is the
        // root "D:\", the doubled separator disappears in the cleaning.
        return cleanPath(base + "\\" + std::string(path.substr(2)));
    }
    std::string cwd = currentDir();
    if (!path.empty() && isSep(path[0]))  // "\Film": the root of the current folder's volume
        return cleanPath(cwd.substr(0, isLiteralPath(cwd) ? 0 : volumeLen(cwd)) + std::string(path));
    return cleanPath(cwd + "\\" + std::string(path));
}

// The UTF-16 form of a path for the file APIs: always the extended-length
// form, \\?\C:\... or \\?\UNC\server\share\..., whatever the path's length.
// The prefix lifts the classic limit of 260 characters (deep DCP trees on
// network shares), and under it a name is taken as it is: a file named
// "nul", "aux.txt" or "CON.mxf" (written to a drive or share by another
// system) is that file and not a device, and a name that ends in a dot or a
// space keeps it. Behind the prefix the system does no cleaning of its own,
// so the path is made absolute and cleaned here first ("/" to "\", "." and
// ".." resolved), from the text alone: the system's own resolution of a whole
// path (GetFullPathNameW) would turn those names into devices first. A path
// already in the extended or device form goes unchanged.
std::wstring widePath(std::string_view path) {
    if (path.empty() || isLiteralPath(path)) return wide(path);
    std::string p = absoluteClean(path);
    if (isLiteralPath(p)) return wide(p);  // the current folder was in that form
    std::size_t vl = volumeLen(p);
    if (vl > 2) {
        if (p.size() == vl) p.push_back('\\');  // the share's root
        // The two leading backslashes are replaced by the UNC prefix: "\\srv\film\a" becomes
        // "\\?\UNC\srv\film\a".
        return L"\\\\?\\UNC\\" + wide(std::string_view(p).substr(2));
    }
    if (vl == 2) return L"\\\\?\\" + wide(p);
    return wide(path);  // no volume to be found: left to the system
}

// Backslashes are ordinary characters to the receiving program unless a quote follows them, so
// they are counted and written out only when the next character is known. An empty argument
// becomes a pair of quotes; left bare, it would vanish from the command line.
std::string quoteArg(const std::string& a) {
    // The quoting rules of CommandLineToArgvW.
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) return a;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            // The pending backslashes are doubled and one more escapes the quote itself: a single
            // backslash before a quote becomes three.
            out.append(backslashes * 2 + 1, '\\');
            out.push_back('"');
            backslashes = 0;
        } else {
            out.append(backslashes, '\\');
            out.push_back(c);
            backslashes = 0;
        }
    }
    // Doubled because the closing quote follows: "C:\my dir\" must end in two backslashes, or the
    // last one would escape that quote and the argument would run on.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

// The first lines of every chooser script: UTF-8 output, Windows Forms, and
// a hidden top-most owner form so that the dialog opens in front of the
// browser.
const char* const psPreamble =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n"
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "[System.Windows.Forms.Application]::EnableVisualStyles()\n"
    "$owner = New-Object System.Windows.Forms.Form -Property @{TopMost = $true; ShowInTaskbar = $false; "
    "WindowState = 'Minimized'}\n";

// Prints the path only after OK, so a cancelled dialog leaves the output empty.
const char* const psFolder =
    "$d = New-Object System.Windows.Forms.FolderBrowserDialog\n"
    "$d.Description = 'Scegli la cartella del DCP (quella che contiene ASSETMAP) / Choose the DCP folder'\n"
    "$d.ShowNewFolderButton = $false\n"
    "if ($d.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) { $d.SelectedPath }\n";

// The backtick and n are PowerShell's newline, which works only inside double quotes; this gives
// one path per line. quoteArg escapes those quotes when the script goes onto the command line.
const char* const psFiles =
    "$d = New-Object System.Windows.Forms.OpenFileDialog\n"
    "$d.Title = 'Scegli i file da caricare / Choose files to upload'\n"
    "$d.Multiselect = $true\n"
    "$d.Filter = 'Video (*.mov;*.mxf;*.mp4;*.m4v)|*.mov;*.mxf;*.mp4;*.m4v|Tutti i file / All files (*.*)|*.*'\n"
    "if ($d.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) { $d.FileNames -join \"`n\" }\n";

// Runs powershell.exe with the script, hidden and without a console, and
// returns everything it wrote to standard output.
Result<std::string> runPS(const std::string& script) {
    // -NoProfile keeps a user's profile script from adding to the captured output. -STA is
    // required by the Windows Forms dialogs. The script has to be the last argument, since
    // -Command takes all that follows.
    std::vector<std::string> args{"powershell.exe", "-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy",
                                  "Bypass",         "-Command",   std::string(psPreamble) + script};
    std::string cmd;
    for (const auto& a : args) {
        if (!cmd.empty()) cmd.push_back(' ');
        // Each argument is quoted by itself, so the whole script, with its spaces, line breaks and
        // quotes, arrives as one.
        cmd += quoteArg(a);
    }
    // Creates both pipe ends inheritable, which the write end must be to stand in the handle list
    // below. The read end loses the flag again right after.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return fail(Error(lastErrorText(GetLastError())));
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    // The child inherits the output pipe and nothing else: not the loopback
    // listener, not a connection's socket, not an open file.
    SIZE_T attrSize = 0;
    // This call is meant to fail: it only reports the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    // The list keeps the address of wr and not its value, so wr must stay in place until the list
    // is deleted.
    bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &wr, sizeof wr, nullptr,
                                              nullptr);
    if (!haveList) {
        // Saved before the handles are closed, as that may change it.
        DWORD e = GetLastError();
        CloseHandle(rd);
        CloseHandle(wr);
        return fail(Error(lastErrorText(e)));
    }
    STARTUPINFOEXW si{};
    // The size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below; with the
    // smaller size the attribute list would not be accepted.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdOutput = wr;
    // Error output and input get no handle, so only standard output reaches the caller.
    si.StartupInfo.hStdError = nullptr;
    si.StartupInfo.hStdInput = nullptr;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
    // changed.
    std::wstring wcmd = wide(cmd);
    // Inheritance must be on for the handle list to work; the list then narrows it to the one pipe
    // end.
    BOOL ok = CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                             nullptr, nullptr, &si.StartupInfo, &pi);
    // Read at once, because the clean-up calls that follow can replace it.
    DWORD startErr = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    // The child now has its own copy. If this one stayed open, ReadFile would never see the end of
    // the output.
    CloseHandle(wr);
    if (!ok) {
        CloseHandle(rd);
        return fail(Error::format("exec: \"powershell.exe\": {}", lastErrorText(startErr)));
    }
    std::string out;
    char buf[4096];
    // ReadFile fails with a broken pipe once the last write end is closed, which is the normal end
    // here. Reading comes before the wait, because a child facing a full pipe cannot exit.
    DWORD n = 0;
    while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(rd);
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Starts as a failure, so an exit code that cannot be read does not pass for success.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (code != 0) return fail(Error::format("exit status {}", code));
    return out;
}

}  // namespace

std::string_view osName() { return MARLIVO_TARGET_OS; }
std::string_view archName() { return MARLIVO_TARGET_ARCH; }

std::optional<std::string> userConfigDir() {
    // The wide variant keeps letters outside the ANSI code page, as in a user's name. Windows
    // ignores case in variable names.
    const wchar_t* v = _wgetenv(L"AppData");
    if (!v || !*v) return std::nullopt;
    return utf8(v);
}

std::string tempDir() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0) return "C:\\Windows\\Temp";
    // The system's answer ends in a backslash. The loop below removes it, but stops at 3
    // characters so that a root such as "C:\" stays a root and does not become the drive-relative
    // "C:".
    std::string s = utf8(std::wstring_view(buf, n));
    while (s.size() > 3 && s.back() == '\\') s.pop_back();
    return s;
}

std::optional<std::string> executablePath() {
    // Large enough for the longest path the system supports, so the name is not cut off.
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    return utf8(std::wstring_view(buf.data(), n));
}

int currentPid() { return static_cast<int>(GetCurrentProcessId()); }

std::vector<std::string> commandLineArgs(int, char**) {
    // argv holds the arguments in the ANSI code page, which loses every
    // letter outside it: the UTF-16 command line is the real one.
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w) return out;
    // Starts at 1 to leave out the program's name.
    for (int i = 1; i < n; ++i) out.push_back(utf8(w[i]));
    // The array and its strings are one block, freed by this single call.
    LocalFree(w);
    return out;
}

char separator() { return '\\'; }

// Splits off the volume, so that ".." can never climb into it, and hands the rest with forward
// slashes to cleanSlashPath. "C:/a/../b" is split into "C:" and "/a/../b"; the rest becomes "/b"
// and the result is "C:\b".
std::string cleanPath(std::string_view path) {
    std::size_t vl = volumeLen(path);
    std::string vol(path.substr(0, vl));
    for (auto& c : vol)
        if (c == '/') c = '\\';
    std::string rest(path.substr(vl));
    for (auto& c : rest)
        if (c == '\\') c = '/';
    // An empty path becomes ".", a bare share stays as it is, and "C:" becomes "C:.", which still
    // means the current folder of that drive and not its root.
    if (rest.empty()) return vol.empty() ? "." : (vl > 2 ? vol : vol + ".");
    std::string cleaned = cleanSlashPath(rest);
    if (cleaned == "." && rest.front() != '/') cleaned = ".";
    for (auto& c : cleaned)
        if (c == '/') c = '\\';
    return vol + cleaned;
}

std::string absolutePath(std::string_view path) {
    // The extended and device forms are not even cleaned, since the system takes their text
    // literally.
    if (isLiteralPath(path)) return std::string(path);
    return absoluteClean(path);
}

std::string joinPath(std::string_view a, std::string_view b) {
    // As the separator is added in any case, an empty first part would make the result start at
    // the root. For the same reason "C:" and "film" give "C:\film", not the drive-relative
    // "C:film".
    if (a.empty()) return cleanPath(b);
    std::string s(a);
    s.push_back('\\');
    s.append(b);
    return cleanPath(s);
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
    // The volume is no name: "C:\" loses its separator, then "C:", and the empty rest yields a
    // backslash. The bare root of a share ends the same way, while "C:\a\b.mxf" gives "b.mxf".
    path.remove_prefix(volumeLen(path));
    std::size_t i = path.size();
    while (i > 0 && !isSep(path[i - 1])) --i;
    path.remove_prefix(i);
    if (path.empty()) return "\\";
    return std::string(path);
}

std::string dirName(std::string_view path) {
    std::size_t vl = volumeLen(path);
    // Goes back to the last separator and keeps it, but never enters the volume: "C:\film" gives
    // "C:\", "C:film" gives "C:." and "film" gives ".".
    std::size_t i = path.size();
    while (i > vl && !isSep(path[i - 1])) --i;
    return cleanPath(path.substr(0, i));
}

bool absent(const std::string& path) {
    // The attributes are those of the link itself, so a link whose target is gone is still
    // present.
    if (GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

Result<FileInfo> stat(const std::string& path, bool follow) {
    std::wstring w = widePath(path);
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all.
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link instead of its target.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    // Asks only for the attributes and shares everything, so a file that another program holds
    // open can still be examined.
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(sysError(follow ? "stat" : "lstat", path, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    BOOL ok = GetFileInformationByHandle(h, &info);
    DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) return fail(sysError("stat", path, err));
    FileInfo fi;
    // Checked before the directory flag, because a link to a folder carries both.
    if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        fi.type = FileType::symlink;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        fi.type = FileType::directory;
    else
        fi.type = FileType::regular;
    // The size comes in two 32-bit halves; high 1 and low 5 make 4294967301. The high half is
    // widened first, or the shift would lose it.
    fi.size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    fi.modTimeNs = fileTimeToUnixNs(info.ftLastWriteTime);
    return fi;
}

Result<FileId> fileId(const std::string& path) {
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so a link gives the identity of its target. The
    // backup flag allows folders.
    HANDLE h = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(sysError("stat", path, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    BOOL ok = GetFileInformationByHandle(h, &info);
    DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) return fail(sysError("stat", path, err));
    // The file index is unique only within its volume, so the serial number belongs to the
    // identity.
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Status makeDirs(const std::string& path) {
    // After the cleaning there are only single backslashes, which the search below relies on.
    std::string p = cleanPath(path);
    std::size_t vl = volumeLen(p);
    std::size_t i = vl;
    while (i <= p.size()) {
        // Searching from i + 1 steps over the separator found last, and at the start over the one
        // after the volume. "C:\a\b" is created as "C:\a" (up to 4) and then "C:\a\b" (up to 6).
        std::size_t j = p.find('\\', i + 1);
        if (j == std::string::npos) j = p.size();
        std::string cur = p.substr(0, j);
        // A bare drive or share is never created.
        if (cur.size() > vl) {
            if (!CreateDirectoryW(widePath(cur).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                return fail(sysError("mkdir", cur, GetLastError()));
        }
        i = j;
        if (j == p.size()) break;
    }
    return {};
}

namespace {

Status writeWhole(const std::string& path, std::string_view data, DWORD disposition) {
    // Share mode 0: nobody else can open the file until it is written and closed. The disposition
    // alone decides what happens to an existing file.
    HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(sysError("open", path, GetLastError()));
    std::size_t off = 0;
    while (off < data.size()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 GiB; 3 GiB
        // take at least three rounds.
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
        if (!WriteFile(h, data.data() + off, want, &n, nullptr)) {
            DWORD e = GetLastError();
            CloseHandle(h);
            return fail(sysError("write", path, e));
        }
        off += n;
    }
    if (!CloseHandle(h)) return fail(sysError("close", path, GetLastError()));
    return {};
}

}  // namespace

// CREATE_ALWAYS empties an existing file.
Status writeNewFile(const std::string& path, std::string_view data) { return writeWhole(path, data, CREATE_ALWAYS); }

Status createNewFile(const std::string& path, std::string_view data) {
    // CREATE_NEW: fails when the file exists, so no two writers share it.
    return writeWhole(path, data, CREATE_NEW);
}

Result<std::string> readRegularFile(const std::string& path, std::int64_t maxBytes) {
    // Shares writing too, unlike InputFile::open, so a file that another program is still writing
    // can be read. A folder fails already here, as the flag for opening folders is not given.
    HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail(Error::wrap(errCannotOpen, "open {}: {}", path, lastErrorText(GetLastError())));
    // Closes the handle on every return below.
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{h};
    LARGE_INTEGER size{};
    // Pipes and consoles have another type and are refused before anything is read from them.
    if (GetFileType(h) != FILE_TYPE_DISK) return fail(Error("non è un file regolare"));
    if (!GetFileSizeEx(h, &size)) return fail(sysError("stat", path, GetLastError()));
    if (size.QuadPart > maxBytes) return fail(Error::format("file troppo grande (oltre {} byte)", maxBytes));
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        // One byte beyond the bound is let in to notice a file that has grown: with a bound of 10,
        // the 11th byte leads to the refusal, while a file of exactly 10 bytes ends with got 0.
        auto room = static_cast<std::size_t>(maxBytes) + 1 - out.size();
        if (!ReadFile(h, buf, static_cast<DWORD>(std::min(sizeof buf, room)), &got, nullptr))
            return fail(sysError("read", path, GetLastError()));
        if (got == 0) break;
        out.append(buf, got);
        if (out.size() > static_cast<std::size_t>(maxBytes))
            return fail(Error::format("file troppo grande (oltre {} byte)", maxBytes));
    }
    return out;
}

Status renameReplace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
    if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return fail(sysError("rename", from, GetLastError()));
    return {};
}

Status removeFile(const std::string& path) {
    if (!DeleteFileW(widePath(path).c_str())) return fail(sysError("remove", path, GetLastError()));
    return {};
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
    WIN32_FIND_DATAW fd;
    // The "*" asks for the folder's content; the bare path would find only the folder itself. A
    // doubled separator from a trailing one in path is cleaned away by widePath.
    HANDLE h = FindFirstFileW(widePath(path + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return fail(sysError("open", path, GetLastError()));
    std::vector<DirEntry> out;
    // FindFirstFileW has already delivered the first entry, so it is handled before the next is
    // fetched. continue jumps to the condition and so still moves on.
    do {
        std::string name = utf8(fd.cFileName);
        if (name == "." || name == "..") continue;
        FileType t = FileType::regular;
        // Comes first, since links to folders carry the directory flag as well.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            t = FileType::symlink;
        else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            t = FileType::directory;
        else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
            t = FileType::other;
        out.push_back({std::move(name), t});
    } while (FindNextFileW(h, &fd));
    // Read before FindClose can change it. ERROR_NO_MORE_FILES is the normal end; any other code
    // means that the list is incomplete.
    DWORD err = GetLastError();
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return fail(sysError("readdir", path, err));
    return out;
}

struct InputFile::Impl {
    // CreateFileW reports failure with this value and not with null, so it also marks the empty
    // state here.
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Impl() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

Result<InputFile> InputFile::open(const std::string& path) {
    // Others may read the file meanwhile, not write it: a file that another
    // program still holds open for writing (a render or a copy in progress)
    // is refused with a clear text instead of being sent half-written, and
    // nobody can start writing it while it is read here.
    HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // Happens when another program's open mode and the sharing asked for here exclude each
        // other.
        if (err == ERROR_SHARING_VIOLATION)
            return fail(Error::format("{}: il file è aperto in scrittura da un altro programma; chiudilo e riprova",
                                      path));
        return fail(sysError("open", path, err));
    }
    InputFile f;
    f.impl_ = std::make_unique<Impl>();
    f.impl_->h = h;
    f.path_ = path;
    return f;
}

// Defaulted where Impl is complete, as unique_ptr requires. After a move the source has no Impl
// and must not be read from.
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

Result<std::size_t> InputFile::read(void* buf, std::size_t n) {
    DWORD got = 0;
    // ReadFile counts in 32 bits, so one call reads at most 1 GiB. A short count is allowed;
    // readFull asks again until it has everything.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!ReadFile(impl_->h, buf, want, &got, nullptr)) {
        DWORD err = GetLastError();
        // The share mode does not cover locks on byte ranges: a program that opened the file for
        // reading can still lock a part of it, which shows up only when that part is read.
        if (err == ERROR_LOCK_VIOLATION)
            return fail(Error::format("{}: una parte del file è bloccata da un altro programma; chiudilo e riprova",
                                      path_));
        return fail(sysError("read", path_, err));
    }
    // A successful read of 0 bytes is the end of the file.
    return static_cast<std::size_t>(got);
}

Status InputFile::seek(std::int64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    // The full 64-bit offset is passed. A position past the end is accepted; a negative one fails.
    if (!SetFilePointerEx(impl_->h, to, nullptr, FILE_BEGIN)) return fail(sysError("seek", path_, GetLastError()));
    return {};
}

struct AppendFile::Impl {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Impl() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

Result<AppendFile> AppendFile::open(const std::string& path) {
    // With FILE_APPEND_DATA and no general write access, each write lands at the end of the file,
    // even when another process appends too. OPEN_ALWAYS creates a missing file and leaves an
    // existing one as it is. The sharing lets others read, append to or rename the file meanwhile.
    HANDLE h = CreateFileW(widePath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(sysError("open", path, GetLastError()));
    AppendFile f;
    f.impl_ = std::make_unique<Impl>();
    f.impl_->h = h;
    return f;
}

AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;
AppendFile::~AppendFile() = default;

// Hands the data over in a single call, and a short count gives false.
bool AppendFile::write(std::string_view data) {
    DWORD n = 0;
    return WriteFile(impl_->h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) && n == data.size();
}

void writeStdout(std::string_view s) {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD n = 0;
    // A program without a console may have no standard output; the text is then dropped.
    if (h && h != INVALID_HANDLE_VALUE) WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

void writeStderr(std::string_view s) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD n = 0;
    // The same check for a missing handle as in writeStdout.
    if (h && h != INVALID_HANDLE_VALUE) WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

void openBrowser(const std::string& url) {
    // The address is quoted so that it stays one piece on the command line; no command shell
    // interprets it.
    std::string cmd = "rundll32 url.dll,FileProtocolHandler " + quoteArg(url);
    std::wstring w = wide(cmd);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, w.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        // Closing the handles does not end the process, it only gives up this side's hold on it.
        // Nothing waits for the browser.
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
}

// A cancelled dialog arrives as an empty text with exit status 0, so it needs no special case as
// on Linux.
Result<std::string> runChooser(ChooserKind kind) { return runPS(kind == ChooserKind::folder ? psFolder : psFiles); }

}  // namespace marlivo::platform
