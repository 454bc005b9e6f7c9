// The per-user folder cannot take what the program writes: a small tmpfs
// that is full or nearly full (mounted here when running as root), or a file
// where the folder should be. The program keeps running on the state it holds
// in memory and delivers; "settings.json" and "resume.json" are each either
// the old file or a whole new one, never a partial one.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "common/json.hpp"
#include "fault.hpp"
#include "shell/statefiles.hpp"

namespace marlivo::fault {
namespace {

// A tmpfs of the given size mounted on the folder for the object's lifetime.
class Tmpfs {
public:
    Tmpfs(const fs::path& at, std::size_t bytes) : at_(at) {
        fs::create_directories(at);
        std::string opts = fmt::format("size={},mode=0700", bytes);
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) error_ = std::strerror(errno);
    }
    ~Tmpfs() {
        if (error_.empty() && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    }
    const std::string& error() const { return error_; }

private:
    fs::path at_;
    std::string error_;
};

// Fills the file system holding `dir` with a filler file, then gives back
// `leave` bytes of it.
void fill(const fs::path& dir, std::size_t leave) {
    fs::path filler = dir / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    std::size_t total = 0;
    for (;;) {
        ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (leave > 0) fs::resize_file(filler, total > leave ? total - leave : 0);
}

struct Settings {
    std::string LastUser;
    std::map<std::string, std::string> KnownHosts;
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("last_user", s.LastUser);
        v("known_hosts", s.KnownHosts);
    }
};

TEST(Disk, AFullOrMissingPerUserFolderLeavesTheProgramRunningAndTheStateFilesWhole) {
    struct Case {
        std::string name;
        enum { folderIsAFile, tmpfs } kind;
        std::size_t freeBytes;  // left on the tmpfs
    };
    const std::vector<Case> cases{
        {"FolderIsAFile", Case::folderIsAFile, 0},
        {"TmpfsFull", Case::tmpfs, 0},
        {"TmpfsNearlyFull", Case::tmpfs, 12 * 1024},
    };
    const std::string oldSettings = R"({"last_user":"someone-else","known_hosts":{}})";
    const std::string oldJournal = R"({"entries":{"x@127.0.0.1:1:/Old/f":{"size":5,"mtime":1,"committed":5}}})";

    test::DeliveryServer server;
    test::TempDir src;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Many small files: the journal grows with each, so a nearly full
        // folder runs out in the middle of the delivery.
        std::map<std::string, std::string> files;
        for (int i = 0; i < 60; ++i) files[fmt::format("part{:03}.bin", i)] = test::randomBytes(2000 + 50 * i, seed() + i);
        files["big.bin"] = test::randomBytes(3 * MiB, seed() + 1000);
        for (const auto& [rel, data] : files) writeFile(src.path() / c.name / rel, data);
        Expected expected = filesBelow(c.name, files);

        ProgramRig rig(server, server.port());
        std::unique_ptr<Tmpfs> mounted;
        if (c.kind == Case::folderIsAFile) {
            writeFile(rig.appDir(), "not a folder");
        } else {
            if (::geteuid() != 0) {
                std::cout << "    " << c.name << " skipped: mounting a tmpfs needs root" << std::endl;
                continue;
            }
            mounted = std::make_unique<Tmpfs>(rig.appDir(), 256 * 1024);
            if (!mounted->error().empty()) {
                std::cout << "    " << c.name << " skipped: tmpfs not mounted (" << mounted->error() << ")" << std::endl;
                continue;
            }
            writeFile(rig.appDir() / "settings.json", oldSettings);
            writeFile(rig.appDir() / "resume.json", oldJournal);
            fill(rig.appDir(), c.freeBytes);
        }
        ++figures().runs;

        {
            auto p = rig.start({(src.path() / c.name).string()});
            ASSERT_TRUE(p);
            ASSERT_TRUE(ProgramRig::login(*p)) << p->stderrText();
            auto done = ProgramRig::waitJob(*p, c.name, ProgramRig::isFinal, 180s);
            ASSERT_TRUE(done);
            EXPECT_EQ(done->Status, "ok") << done->Message;
            if (done->Status == "ok") {
                checkVerifiedFolder(server.userRoot(user) / c.name, expected, c.name);
                ++figures().completed;
            }
            // Still serving, with the sign-in it holds in memory.
            auto s = ProgramRig::state(*p);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->Username, user);
            EXPECT_EQ(s->LastUser, user);
            ASSERT_EQ(p->post("/api/quit", "{}").status, 200);
            EXPECT_EQ(p->waitExit(20s), 0);
        }

        if (c.kind == Case::folderIsAFile) {
            EXPECT_EQ(test::readText(rig.appDir()), "not a folder");
            continue;
        }
        // Each state file is the old one or a whole new one.
        std::string settings = test::readText(rig.appDir() / "settings.json");
        std::string journal = test::readText(rig.appDir() / "resume.json");
        Settings st;
        EXPECT_TRUE(json::decodeDocument(settings, st)) << settings;
        EXPECT_TRUE(st.LastUser == "someone-else" || st.LastUser == user) << settings;
        checkJournal(rig.appDir() / "resume.json", server.userRoot(user), expected, c.name);
        if (c.freeBytes == 0) {
            EXPECT_EQ(settings, oldSettings);
            EXPECT_EQ(journal, oldJournal);
        } else {
            std::cout << "    " << c.name << ": settings.json " << (settings == oldSettings ? "old" : "new")
                      << ", resume.json " << (journal == oldJournal ? "old" : "new") << " (" << journal.size()
                      << " bytes)" << std::endl;
        }
    }
}

}  // namespace
}  // namespace marlivo::fault
