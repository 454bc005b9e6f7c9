// Turning a local folder or file into a job: junk names, the kind, names,
// relative paths, sizes and their order. All on small real folders.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "queue/scan.hpp"
#include "support/tempdir.hpp"

namespace marlivo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Builds small trees in a temporary folder, runs scanSource on them and checks the job it
// describes: name, kind, files and total, or the error and its text. isJunk and cleanName are also
// tested alone on plain strings, and the folder tests then show the same rules at work in a scan.
// This helper lists the relative paths in the order of the result, so comparing them checks the
// sorting as well as the selection. The trees are real because links, pipes, sockets and overlong
// paths are part of what is tested.
std::vector<std::string> rels(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.files) out.push_back(f->Rel);
    return out;
}

TEST(Scan, JunkNames) {
    struct Case {
        const char* name;
        bool junk;
    };
    // Two kinds of match meet here. The system names such as Thumbs.db and desktop.ini match in
    // any case, while "_marlivo_" as a prefix and "_VERIFICA.txt" as a whole name match only as
    // written. "._" is a prefix too, and enough by itself.
    const std::vector<Case> cases = {
        {".DS_Store", true},      {".ds_store", true},         {"Thumbs.db", true},
        {"THUMBS.DB", true},      {"Desktop.ini", true},       {"desktop.INI", true},
        {".Spotlight-V100", true}, {".Trashes", true},         {".fseventsd", true},
        {".TemporaryItems", true}, {".apdisk", true},          {".localized", true},
        {"._clip.mov", true},     {"._", true},                {"_marlivo_manifest.json", true},
        {"_marlivo_report.json", true}, {"_marlivo_", true},   {"_VERIFICA.txt", true},
        // Near misses.
        {"_Marlivo_report.json", false}, {"_marlivo", false},  {"_verifica.txt", false},
        {"_VERIFICA.TXT", false}, {"_VERIFICA.txt.bak", false}, {"Thumbs.db.mov", false},
        {"x.DS_Store", false},    {".-clip.mov", false},       {"_.clip", false},
        {"clip.mov", false},      {"ASSETMAP", false},         {".hidden", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isJunk(c.name), c.junk) << c.name;
}

TEST(Scan, CleanNames) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Characters that are not allowed become "_", and blanks and dots are taken off both ends. "
    // My:Film?  ." thus gives "My_Film_". If nothing is left the name is "consegna", but "/" gives
    // "_" because a replaced character still counts. The no-break space (C2 A0 in UTF-8) is
    // trimmed like other blanks.
    const std::vector<Case> cases = {
        {"  My:Film?  .", "My_Film_"},
        {"...", "consegna"},
        {"", "consegna"},
        {" . . ", "consegna"},
        {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"Film 2024 [4K]", "Film 2024 [4K]"},
        {".hidden.", "hidden"},
        {"\t tab \n", "tab"},
        {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},
        {"café", "café"},
        {"/", "_"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.out) << "[" << c.in << "]";
}

TEST(Scan, FolderWithJunkAndOrder) {
    TempDir d;
    auto root = d.path() / "src";
    d.write("src/B.mxf", "bbb");
    d.write("src/a.txt", "a");
    d.write("src/a/b.txt", "bb");
    // An empty file is still a file to deliver: it is listed, and adds 0 to the total.
    d.write("src/empty.mov", "");
    d.write("src/.DS_Store", "junk");
    d.write("src/sub/THUMBS.DB", "junk");
    d.write("src/sub/._sub.mov", "junk");
    d.write("src/sub/_marlivo_manifest.json", "junk");
    d.write("src/sub/_VERIFICA.txt", "junk");
    d.write("src/sub/_verifica.txt", "kept");
    d.write("src/sub/_Marlivo_report.json", "kept");
    // The name inside.mov is not junk. It is left out because a junk name on a folder drops
    // everything below it, at any depth, as the next line shows.
    d.write("src/.Trashes/inside.mov", "junk");
    d.write("src/._old/deep/inside.mov", "junk");
    // A leading dot alone does not make a folder junk.
    d.write("src/.hidden/kept.mov", "kept");
    // Folders are not entries of their own, so an empty one leaves no trace in the result.
    fs::create_directories(root / "empty folder");
    auto r = scanSource(root.string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "src");
    EXPECT_EQ(r->kind, "files");
    // Sorted by bytes: "B" < "a", "a.txt" < "a/b.txt" ('.' is 0x2E, '/' 0x2F).
    EXPECT_EQ(rels(*r), (std::vector<std::string>{".hidden/kept.mov", "B.mxf", "a.txt", "a/b.txt", "empty.mov",
                                                  "sub/_Marlivo_report.json", "sub/_verifica.txt"}));
    // B.mxf 3, a.txt 1, a/b.txt 2, empty.mov 0, and 4 for each of the three files holding "kept":
    // 18 bytes, with no junk counted.
    EXPECT_EQ(r->total, 3 + 1 + 2 + 0 + 4 + 4 + 4);
    for (const auto& f : r->files) {
        EXPECT_EQ(f->Local, (root / f->Rel).string());
        // The scan reads no contents for a checksum; the field stays empty at this stage.
        EXPECT_EQ(f->Hash, "");
        struct stat st {};
        ASSERT_EQ(::stat(f->Local.c_str(), &st), 0);
        EXPECT_EQ(f->Size, st.st_size);
        // Modification times are whole nanoseconds: 5 s and 7 ns give 5000000007. The cast comes
        // before the multiplication so that the product is computed in 64 bits.
        EXPECT_EQ(f->ModTime, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    }
}

TEST(Scan, OnlyJunkIsEmpty) {
    TempDir d;
    d.write("src/.DS_Store", "x");
    d.write("src/Thumbs.db", "x");
    d.write("src/._clip.mov", "x");
    d.write("src/.Trashes/clip.mov", "x");
    auto r = scanSource((d.path() / "src").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "la cartella è vuota");
    EXPECT_TRUE(isLocalError(r.error()));
    // Folders nested in folders without a single file count as empty too.
    fs::create_directories(d.path() / "nothing" / "at" / "all");
    r = scanSource((d.path() / "nothing").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "la cartella è vuota");
}

TEST(Scan, SourceFolderItselfIsNeverJunk) {
    TempDir d;
    d.write(".Trashes/clip.mov", "x");
    d.write("._old/clip.mov", "x");
    // Both names are skipped when met below a source, as in FolderWithJunkAndOrder. Here the user
    // chose the folder itself, so its name is not held against it.
    for (const char* name : {".Trashes", "._old"}) {
        auto r = scanSource((d.path() / name).string());
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(rels(*r), std::vector<std::string>{"clip.mov"});
        EXPECT_EQ(r->name, std::string(name).substr(1)) << "dots at the ends go from the name";
    }
}

TEST(Scan, AssetMapDepth) {
    struct Case {
        std::vector<std::string> files;
        const char* kind;
    };
    // An asset map counts in the source folder or one folder below, so "reel1/ASSETMAP.xml" makes
    // a dcp and "a/b/ASSETMAP.xml" does not. The name must be ASSETMAP or ASSETMAP.xml as a whole,
    // in any case. In the last row the deeper file does not spoil the shallow one.
    const std::vector<Case> cases = {
        {{"ASSETMAP"}, "dcp"},
        {{"assetmap.XML"}, "dcp"},
        {{"AssetMap.xml"}, "dcp"},
        {{"reel1/ASSETMAP.xml"}, "dcp"},
        {{"a/b/ASSETMAP.xml"}, "files"},
        {{"ASSETMAP/clip.mov"}, "files"},  // a folder of that name does not count
        {{"ASSETMAP.xml.bak", "ASSETMAP.txt"}, "files"},
        {{"clip.mov"}, "files"},
        {{"x/y/z/ASSETMAP", "x/ASSETMAP"}, "dcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files[0]);
        TempDir d;
        for (const auto& f : c.files) d.write("src/" + f, "x");
        auto r = scanSource((d.path() / "src").string());
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->kind, c.kind);
    }
}

TEST(Scan, FolderNames) {
    TempDir d;
    struct Case {
        const char* folder;
        const char* name;
    };
    // These are real folder names on disk, "..." included; only the name of the job is cleaned,
    // while the folder is still opened under its own name.
    const std::vector<Case> cases = {
        {"  My:Film?  .", "My_Film_"},
        {"...", "consegna"},
        {"Film <2024> |final|", "Film _2024_ _final_"},
    };
    for (const auto& c : cases) {
        d.write(std::string(c.folder) + "/clip.mov", "x");
        auto r = scanSource((d.path() / c.folder).string());
        ASSERT_TRUE(r) << c.folder;
        EXPECT_EQ(r->name, c.name);
        // A trailing separator does not change the name.
        auto r2 = scanSource((d.path() / c.folder).string() + "/");
        ASSERT_TRUE(r2);
        EXPECT_EQ(r2->name, c.name);
    }
}

TEST(Scan, SingleFiles) {
    TempDir d;
    struct Case {
        const char* file;
        std::string content;
        const char* name;
    };
    // The last extension goes first and the rest is then cleaned. "film.final.mov" loses only
    // ".mov"; "._clip.mov" becomes "._clip" and then "_clip"; ".mxf" has nothing left and falls
    // back to "consegna".
    const std::vector<Case> cases = {
        {"film.final.mov", "12345", "film.final"},
        {".mxf", "x", "consegna"},
        {"README", "readme", "README"},
        {"Thumbs.db", "t", "Thumbs"},  // a single file is never junk
        {"._clip.mov", "c", "_clip"},
        {"_marlivo_manifest.json", "{}", "_marlivo_manifest"},
        {"vuoto.mov", "", "vuoto"},
        {"a:b?.mov", "x", "a_b_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto path = d.write(c.file, c.content);
        auto r = scanSource(path);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->name, c.name);
        EXPECT_EQ(r->kind, "files");
        ASSERT_EQ(r->files.size(), 1u);
        EXPECT_EQ(r->files[0]->Rel, c.file);  // the base name, unchanged
        EXPECT_EQ(r->files[0]->Local, path);
        EXPECT_EQ(r->files[0]->Size, static_cast<std::int64_t>(c.content.size()));
        EXPECT_EQ(r->total, static_cast<std::int64_t>(c.content.size()));
    }
}

// A source given alone must be a regular file: a pipe, a device or a socket
// would hold the reader for good (a pipe blocks its first read), so each is
// refused with a text that names it. A link is judged by what it points to.
TEST(Scan, SingleSourceThatIsNoRegularFileIsRefused) {
    TempDir d;
    auto fifo = d.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto sock = d.path() / "sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array. The length must be strictly below its size, since strcpy
    // also writes the closing zero.
    ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    // Binding is what creates the socket's entry in the folder; nobody has to listen on it for the
    // scan to find it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink(fifo, d.path() / "link-to-pipe");
    const std::vector<std::string> sources = {fifo.string(), "/dev/null", "/dev/zero", sock.string(),
                                              (d.path() / "link-to-pipe").string()};
    for (const auto& src : sources) {
        SCOPED_TRACE(src);
        auto r = scanSource(src);
        ASSERT_FALSE(r);
        EXPECT_TRUE(isLocalError(r.error()));
        // The text carries the path as it was given: for the link that is the link's own path, not
        // the pipe behind it.
        EXPECT_EQ(r.error().message(), src + ": non è né una cartella né un file normale");
    }
    ::close(fd);
    // A link to a regular file is still a file.
    d.write("real.mov", "12345");
    fs::create_symlink(d.path() / "real.mov", d.path() / "link.mov");
    auto r = scanSource((d.path() / "link.mov").string());
    ASSERT_TRUE(r) << r.error().message();
    // The size is that of the target's five bytes; a link's own size would be the length of the
    // path it holds.
    EXPECT_EQ(r->total, 5);
}

TEST(Scan, SymbolicLinksAreNeitherListedNorFollowed) {
    TempDir d;
    d.write("outside/big.mov", std::string(1000, 'x'));
    d.write("outside/dir/inner.mov", "inner");
    d.write("src/real.mov", "real");
    // The target is 1000 bytes long, so following this link would show in the total, which must
    // stay at the 4 bytes of real.mov.
    fs::create_symlink(d.path() / "outside" / "big.mov", d.path() / "src" / "link.mov");
    fs::create_directory_symlink(d.path() / "outside" / "dir", d.path() / "src" / "linkdir");
    fs::create_symlink(d.path() / "nowhere", d.path() / "src" / "dangling.mov");
    // This link leads back to the folder that holds it; a scan that followed it would go down
    // through loop/loop/loop again and again.
    fs::create_directory_symlink(d.path() / "src", d.path() / "src" / "loop");
    // Inside a folder a pipe is passed over in silence, whereas given alone as the source it is an
    // error.
    ASSERT_EQ(::mkfifo((d.path() / "src" / "pipe").c_str(), 0600), 0);
    auto r = scanSource((d.path() / "src").string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rels(*r), std::vector<std::string>{"real.mov"});
    EXPECT_EQ(r->total, 4);

    // The source itself may be a link: that one is followed.
    fs::create_directory_symlink(d.path() / "src", d.path() / "via-link");
    r = scanSource((d.path() / "via-link").string());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "via-link");
    EXPECT_EQ(rels(*r), std::vector<std::string>{"real.mov"});
    // Local paths go through the link as given and are not resolved to the target; the job's name
    // above comes from the link too.
    EXPECT_EQ(r->files[0]->Local, (d.path() / "via-link" / "real.mov").string());
}

TEST(Scan, SourceThatCannotBeRead) {
    TempDir d;
    auto missing = (d.path() / "missing").string();
    auto r = scanSource(missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isLocalError(r.error()));
    // rfind with position 0 can match only at the start, so this means "begins with". The system's
    // own wording after the colon is left open and shown if the check fails.
    EXPECT_EQ(r.error().message().rfind("impossibile leggere " + missing + ": ", 0), 0u) << r.error().message();
    ASSERT_TRUE(r.error().cause());  // the system's error stays reachable
    // The link itself exists, but a source is judged by what it points to, so this fails like a
    // missing path.
    fs::create_symlink(d.path() / "nowhere", d.path() / "dangling");
    r = scanSource((d.path() / "dangling").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("impossibile leggere ", 0), 0u);
}

// Where "\" is no separator, 'a\b.bin' and 'a/b.bin' are two files, yet
// both reach the server as 'a/b.bin': the server would keep one of them. The
// scan refuses such a folder whole, naming both files.
TEST(Scan, TwoFilesForOneRemotePathAreRefused) {
    struct Case {
        std::vector<std::string> files;
        const char* shared;  // the remote path both reach; empty: accepted
    };
    const std::vector<Case> cases = {
        {{"a\\b.bin", "a/b.bin"}, "a/b.bin"},
        {{"x/a\\b\\c.mov", "x/a/b/c.mov", "x/z.mov"}, "x/a/b/c.mov"},
        {{"a\\b\\c", "a\\b/c"}, "a/b/c"},
        {{"a\\b.bin", "a/c.bin"}, ""},  // a backslash alone is only a name
        {{"a\\b.bin", "A/b.bin"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files[0] + " " + c.files[1]);
        TempDir d;
        for (const auto& f : c.files) d.write("src/" + f, "x");
        auto root = d.path() / "src";
        auto r = scanSource(root.string());
        if (!*c.shared) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->files.size(), c.files.size());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(isLocalError(r.error()));
        std::vector<std::string> named;
        for (const auto& f : c.files) {
            std::string rel = f;
            std::replace(rel.begin(), rel.end(), '\\', '/');
            if (rel == c.shared) named.push_back((root / f).string());
        }
        ASSERT_EQ(named.size(), 2u);
        std::sort(named.begin(), named.end());
        EXPECT_EQ(r.error().message(), "i file " + named[0] + " e " + named[1] + " andrebbero entrambi in " +
                                           c.shared + " sul server: rinominane uno");
    }
}

// A path with a NUL byte reaches the system cut short at the NUL: every
// folder below "src\0" is "src" itself to the system calls. Such a path never
// gets this far from the outside (Add refuses it), and here it shows that the
// walk does not enter a folder it is already inside: it stops at once with
// an error instead of recursing until memory runs out.
TEST(Scan, NeverEntersAFolderItIsInsideThroughACutPath) {
    TempDir d;
    d.write("src/sub/clip.mov", "x");
    std::string root = (d.path() / "src").string();
    auto r = scanSource(root + std::string(1, '\0'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(isLocalError(r.error()));
    EXPECT_EQ(r.error().message().rfind("errore leggendo la cartella: la cartella " + root, 0), 0u)
        << r.error().message();
    EXPECT_NE(r.error().message().find("che la contiene"), std::string::npos);
}

// A folder mounted below itself is met again by the walk, with the device
// and inode of a folder it is inside. Done in a private mount namespace of a
// child process, so nothing is mounted outside the test; skipped where the
// system allows no such namespace.
TEST(Scan, NeverEntersAFolderItIsInsideThroughABindMount) {
    TempDir d;
    d.write("src/clip.mov", "x");
    d.write("src/sub/inner.mov", "y");
    std::string root = (d.path() / "src").string();
    std::string sub = (d.path() / "src" / "sub").string();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        bool isolated = ::unshare(CLONE_NEWNS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
        if (!isolated || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(root.c_str(), sub.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        auto r = scanSource(root);
        std::string out = r ? "accepted" : r.error().message();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(out, "errore leggendo la cartella: la cartella " + sub + " è la cartella " + root +
                       ", che la contiene");
}

// A folder below the source that cannot be listed stops the scan. Taking
// the read bit away does not stop a test that runs as root, so the folder is
// made unreachable by a path longer than the system accepts.
TEST(Scan, SubfolderThatCannotBeRead) {
    TempDir d;
    d.write("src/a.mov", "a");
    std::string deep = (d.path() / "src").string();
    // Build the chain relative to its parent so that every call stays short.
    int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // 200 characters stay below the usual limit of 255 for a single name, so each folder can be
    // created although the whole path ends up too long.
    const std::string element(200, 'd');
    std::size_t length = deep.size();
    // Linux accepts paths of up to 4096 bytes. Each round adds 201, so some 25 levels take the
    // chain past 5000.
    while (length < 5000) {
        ASSERT_EQ(::mkdirat(fd, element.c_str(), 0700), 0);
        int next = ::openat(fd, element.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        // Only the newest folder is kept open: the parent's descriptor was closed as soon as the
        // child's was obtained.
        fd = next;
        length += element.size() + 1;
    }
    int f = ::openat(fd, "clip.mov", O_WRONLY | O_CREAT, 0600);
    ::close(f);
    ::close(fd);
    auto r = scanSource((d.path() / "src").string());
    // a.mov at the top can be read, yet the result is an error and not a partial list: a delivery
    // with files silently left out would look complete.
    ASSERT_FALSE(r);
    EXPECT_TRUE(isLocalError(r.error()));
    EXPECT_EQ(r.error().message().rfind("errore leggendo la cartella: ", 0), 0u) << r.error().message();
    // The chain is too deep for the usual removal by full paths.
    std::string cmd = "rm -rf '" + (d.path() / "src").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace marlivo
