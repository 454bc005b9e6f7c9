// The platform layer on the system it is built for: the Linux build runs it
// natively, the Windows build under Wine. Paths with spaces, letters outside
// ASCII and lengths past the classic 260-character limit, drive letters and
// UNC shares, files held open by another program, and the portable helpers
// that rest on the C library (local time with its offset, SHA-256, random).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/net.hpp"
#include "platform/platform.hpp"

namespace marlivo {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;

// Drives the platform layer with real files in a scratch folder, and its path functions with plain
// strings, then checks the clock and crypto helpers. The file tests share a fixture that makes a
// randomly named folder before each test and deletes it after; they write through the layer, then
// look at the result through its stat, listing and read calls. The system name reported at run
// time picks the path table, the form used for clean-up and whether the share-mode test runs.
bool onWindows() { return pf::osName() == "windows"; }

// A fresh folder below the system's temporary folder, removed afterwards.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test processes running at the same time out of each other's
        // folders. A failed assertion here also keeps the test body from running.
        auto r = randomHex(6);
        ASSERT_TRUE(r);
        root = pf::joinPath(pf::tempDir(), "marlivo-platform-" + *r);
        ASSERT_TRUE(pf::makeDirs(root));
    }
    void TearDown() override {
        // With an error code the removal does not throw on a file system error, so a failed
        // clean-up does not fail the test.
        std::error_code ec;
        fs::remove_all(fs::u8path(extended(root)), ec);
    }
    // std::filesystem goes through the same limits as the system, so the
    // clean-up of a long tree takes the extended form on Windows.
    static std::string extended(const std::string& p) {
        // A drive path such as C:\Temp\x becomes \\?\C:\Temp\x. Anything already starting with two
        // backslashes is left alone, because a UNC path cannot take this prefix directly and an
        // extended path already has it.
        if (!onWindows() || p.rfind("\\\\", 0) == 0) return p;
        return "\\\\?\\" + p;
    }
    std::string root;
};

std::string readAll(const std::string& path) {
    auto f = pf::InputFile::open(path);
    // The ASSERT macros need a function returning void, so failures are recorded with EXPECT and
    // the function leaves by hand, with whatever it has read so far.
    EXPECT_TRUE(f) << (f ? "" : f.error().message());
    if (!f) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = f->read(buf, sizeof buf);
        EXPECT_TRUE(n);
        // A read of 0 bytes is the end of the file; shorter reads before it are simply appended.
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

// The expected clean and base values must match exactly. The dir value is cleaned on both sides
// first, so it may be spelled with leftover dots or other separators.
struct PathCase {
    const char* in;
    const char* clean;
    const char* base;
    const char* dir;
};

TEST(Paths, CleanBaseAndDirFollowTheSystemsRules) {
    const PathCase windows[] = {
        {"C:/Film//Reel 1/./a.mxf", "C:\\Film\\Reel 1\\a.mxf", "a.mxf", "C:\\Film\\Reel 1"},
        {"C:\\Film\\..\\DCP_OV\\", "C:\\DCP_OV", "DCP_OV", "C:\\DCP_OV"},
        {"c:\\", "c:\\", "\\", "c:\\"},
        {"\\\\nas\\consegne\\Film_FTR_S_IT-XX_51_2K_20261214_OV\\", "\\\\nas\\consegne\\Film_FTR_S_IT-XX_51_2K_20261214_OV",
         "Film_FTR_S_IT-XX_51_2K_20261214_OV", "\\\\nas\\consegne\\Film_FTR_S_IT-XX_51_2K_20261214_OV"},
        {"//nas/consegne/a/../b.mov", "\\\\nas\\consegne\\b.mov", "b.mov", "\\\\nas\\consegne\\a\\.."},
        {"\\\\nas\\consegne", "\\\\nas\\consegne", "\\", "\\\\nas\\consegne"},
        {"D:relative\\x", "D:relative\\x", "x", "D:relative"},
        {"Consegna è già/Film Ñ", "Consegna è già\\Film Ñ", "Film Ñ", "Consegna è già"},
    };
    const PathCase posix[] = {
        {"/srv//Film/./Reel 1/a.mxf", "/srv/Film/Reel 1/a.mxf", "a.mxf", "/srv/Film/Reel 1"},
        {"/srv/Film/../DCP_OV/", "/srv/DCP_OV", "DCP_OV", "/srv/DCP_OV"},
        {"/", "/", "/", "/"},
        {"Consegna è già/Film Ñ/", "Consegna è già/Film Ñ", "Film Ñ", "Consegna è già/Film Ñ"},
    };
    // The two arrays differ in length and so in type; copying them into vectors gives both
    // branches of the conditional one type.
    for (const auto& c : onWindows() ? std::vector<PathCase>(std::begin(windows), std::end(windows))
                                     : std::vector<PathCase>(std::begin(posix), std::end(posix))) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(pf::cleanPath(c.in), c.clean);
        EXPECT_EQ(pf::baseName(c.in), c.base);
        EXPECT_EQ(pf::cleanPath(pf::dirName(c.in)), pf::cleanPath(c.dir));
    }
}

// Absolute paths are cleaned by the text alone, device names and all;
// extended and device forms are left as they are.
TEST(Paths, AbsolutePathsAreCleanedByTheText) {
    const std::pair<const char*, const char*> windows[] = {
        {"C:/Film/./Reel 1/../nul", "C:\\Film\\nul"},
        {"\\\\nas\\consegne\\a\\..\\CON.mxf", "\\\\nas\\consegne\\CON.mxf"},
        {"//nas/consegne//aux.txt", "\\\\nas\\consegne\\aux.txt"},
        {"\\\\?\\Z:\\a\\..\\nul", "\\\\?\\Z:\\a\\..\\nul"},
        {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
    };
    const std::pair<const char*, const char*> posix[] = {
        {"/srv//Film/./Reel 1/../nul", "/srv/Film/nul"},
        {"/", "/"},
    };
    for (const auto& [in, want] : onWindows() ? std::vector(std::begin(windows), std::end(windows))
                                              : std::vector(std::begin(posix), std::end(posix))) {
        EXPECT_EQ(pf::absolutePath(in), want) << in;
    }
}

TEST_F(Scratch, NamesWithSpacesAndLettersOutsideAsciiRoundTrip) {
    // The name holds a "/", so two levels are created at once, and on Windows the separator has to
    // be accepted as well.
    const std::string dir = pf::joinPath(root, "Consegna è già/Film Ñ 日本 ø");
    ASSERT_TRUE(pf::makeDirs(dir));
    const std::string file = pf::joinPath(dir, "Bobina 1 – æøå.mxf");
    ASSERT_TRUE(pf::writeNewFile(file, "contenuto"));

    auto info = pf::stat(file, true);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->type, pf::FileType::regular);
    EXPECT_EQ(info->size, 9);

    auto list = pf::listDir(dir);
    ASSERT_TRUE(list) << list.error().message();
    // Exactly one entry means that "." and ".." are not listed. The name is then compared byte for
    // byte, so a changed encoding or accent form would show.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "Bobina 1 – æøå.mxf");
    EXPECT_EQ(readAll(file), "contenuto");
}

// Names that Windows keeps for devices (written to a drive or share by
// another system) are files like any other, however the path is spelled:
// with "/" and "." and ".." to clean, or relative to the current folder.
TEST_F(Scratch, ReservedDeviceNamesAreFilesLikeAnyOther) {
    const std::string dir = pf::joinPath(root, "Da un altro sistema");
    ASSERT_TRUE(pf::makeDirs(dir));
    ASSERT_TRUE(pf::makeDirs(pf::joinPath(root, "accanto")));
    const std::vector<std::string> names = {"nul", "aux.txt", "CON.mxf", "com1", "LPT9.wav", "prn.", "fine punto."};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string file = pf::joinPath(dir, name);
        ASSERT_TRUE(pf::writeNewFile(file, "dati di " + name)) << "write";
        auto info = pf::stat(file, false);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->type, pf::FileType::regular);
        EXPECT_EQ(info->size, static_cast<std::int64_t>(8 + name.size()));
        EXPECT_EQ(readAll(file), "dati di " + name);
        // The same file through a path the system would clean by itself.
        std::string messy = root + "/./accanto/../Da un altro sistema//" + name;
        auto again = pf::stat(messy, true);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->size, info->size);
    }
    auto list = pf::listDir(dir);
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> listed;
    for (const auto& e : *list) {
        EXPECT_EQ(e.type, pf::FileType::regular) << e.name;
        listed.push_back(e.name);
    }
    std::sort(listed.begin(), listed.end());
    auto want = names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);

    // Relative to the current folder, which is put back afterwards.
    auto before = fs::current_path();
    fs::current_path(fs::u8path(extended(dir)));
    auto rel = pf::stat("aux.txt", true);
    auto relUp = pf::stat("..\\Da un altro sistema\\nul", true);
    auto abs = pf::absolutePath("sub/../CON.mxf");
    fs::current_path(before);
    ASSERT_TRUE(rel) << rel.error().message();
    EXPECT_EQ(rel->size, 15);
    ASSERT_TRUE(relUp || !onWindows()) << relUp.error().message();
    EXPECT_EQ(pf::stat(abs, true) ? pf::stat(abs, true)->size : -1, 15) << abs;

    EXPECT_TRUE(pf::removeFile(pf::joinPath(dir, "nul")));
    EXPECT_FALSE(pf::stat(pf::joinPath(dir, "nul"), false));
}

TEST_F(Scratch, PathsLongerThanTheClassicLimitWork) {
    // Sizes are in bytes and ñ takes two, so each piece adds 28 characters for 29 bytes with its
    // separator. At 320 bytes the path is still well past 260 characters, while each single name
    // stays short.
    std::string dir = root;
    while (dir.size() < 320) dir = pf::joinPath(dir, "Cartella profonda del DCP ñ");
    ASSERT_TRUE(pf::makeDirs(dir));
    const std::string file = pf::joinPath(dir, "ASSETMAP.xml");
    ASSERT_GT(file.size(), 300u);
    // Writing under a temporary name and renaming puts both paths of the rename past the limit;
    // the listing below must then show one file, with no .tmp left.
    ASSERT_TRUE(pf::writeNewFile(file + ".tmp", "<AssetMap/>"));
    ASSERT_TRUE(pf::renameReplace(file + ".tmp", file));

    auto info = pf::stat(file, false);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->size, 11);
    auto list = pf::listDir(dir);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "ASSETMAP.xml");
    EXPECT_EQ(readAll(file), "<AssetMap/>");

    auto log = pf::AppendFile::open(pf::joinPath(dir, "uploader.log"));
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_TRUE(pf::removeFile(file));
    EXPECT_FALSE(pf::stat(file, false));
}

// What the folder walk checks so as never to enter a folder it is already
// inside: the same folder has one identity by every path that leads to it,
// and no other file or folder shares it.
TEST_F(Scratch, FileIdIsOneForEachFolderWhateverThePath) {
    const std::string a = pf::joinPath(root, "a"), b = pf::joinPath(a, "b");
    ASSERT_TRUE(pf::makeDirs(b));
    const std::string file = pf::joinPath(a, "clip.mxf");
    ASSERT_TRUE(pf::writeNewFile(file, "x"));
    const std::string sep(1, pf::separator());
    auto id = [](const std::string& p) {
        auto r = pf::fileId(p);
        EXPECT_TRUE(r) << p << ": " << (r ? "" : r.error().message());
        return r ? *r : pf::FileId{};
    };
    const pf::FileId ofA = id(a);
    EXPECT_EQ(id(a + sep), ofA);
    EXPECT_EQ(id(b + sep + ".."), ofA);
    EXPECT_EQ(id(a + sep + "." + sep + "." + sep), ofA);
    for (const auto& other : {root, b, file}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(id(other) == ofA);
    }
    EXPECT_FALSE(pf::fileId(pf::joinPath(root, "missing")));
}

TEST_F(Scratch, AReadOnlyFileIsReadNormally) {
    const std::string file = pf::joinPath(root, "sola lettura.mov");
    ASSERT_TRUE(pf::writeNewFile(file, "immagini"));
    fs::permissions(fs::u8path(file), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(readAll(file), "immagini");
    // Write permission is restored before the clean-up, because Windows can refuse to delete a
    // read-only file.
    fs::permissions(fs::u8path(file), fs::perms::owner_all);
}

TEST_F(Scratch, AFileAnotherProgramHoldsOpenForWritingIsRefusedClearly) {
    if (!onWindows()) GTEST_SKIP() << "POSIX systems have no share modes: item 2 of the upload detects such changes";
    const std::string file = pf::joinPath(root, "in scrittura.mov");
    ASSERT_TRUE(pf::writeNewFile(file, "parziale"));
    {
        // Append mode keeps the existing text, so the read after this block can still expect it.
        // The block's end closes the writer, which that read depends on.
        std::ofstream writer(fs::u8path(file), std::ios::app);  // held open for writing
        ASSERT_TRUE(writer.is_open());
        auto f = pf::InputFile::open(file);
        ASSERT_FALSE(f);
        EXPECT_NE(f.error().message().find("aperto in scrittura da un altro programma"), std::string::npos)
            << f.error().message();
    }
    EXPECT_EQ(readAll(file), "parziale");  // and readable again once it is closed
}

TEST_F(Scratch, ReadingGoesOnFromWhereSeekPutsIt) {
    const std::string file = pf::joinPath(root, "ripresa.mov");
    ASSERT_TRUE(pf::writeNewFile(file, "0123456789"));
    auto f = pf::InputFile::open(file);
    ASSERT_TRUE(f) << f.error().message();
    char buf[4];
    ASSERT_TRUE(f->seek(6));
    ASSERT_TRUE(f->readFull(buf, 4));
    EXPECT_EQ(std::string(buf, 4), "6789");
    ASSERT_TRUE(f->seek(2));
    ASSERT_TRUE(f->readFull(buf, 3));
    EXPECT_EQ(std::string(buf, 3), "234");
}

// The first line of a /proc/sys file, or nothing where there is none.
std::string procSys(const char* name) {
    std::ifstream f(std::string("/proc/sys/net/ipv4/") + name);
    std::string line;
    std::getline(f, line);
    return line;
}

bool listed(const std::string& list, const std::string& name) {
    std::istringstream in(list);
    for (std::string w; in >> w;)
        if (w == name) return true;
    return false;
}

// A congestion control asked for on connecting is the one in use where the
// system allows it; otherwise, and when none is asked for, the default stays
// and the connection is made all the same.
TEST(Net, ConnectAsksForTheCongestionControlAndFallsBackQuietly) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows chooses the congestion control for the whole system only";
#else
    const std::string def = procSys("tcp_congestion_control");
    if (def.empty()) GTEST_SKIP() << "this system does not let a program choose its sockets' congestion control";
    // An ordinary process may use only the allowed ones; one that may
    // administer the network, any the kernel has.
    const std::string usable = procSys(::geteuid() == 0 ? "tcp_available_congestion_control"
                                                         : "tcp_allowed_congestion_control");
    auto listener = pf::net::listenLoopback();
    ASSERT_TRUE(listener) << listener.error().message();
    const auto [fd, port] = *listener;
    struct Case {
        std::string ask, want;
    };
    const std::vector<Case> cases = {
        {"bbr", listed(usable, "bbr") ? "bbr" : def},
        {"reno", listed(usable, "reno") ? "reno" : def},  // built into every kernel: shows the choice where the default is bbr
        {"", def},                                        // the setting turned off
        {"no-such-algorithm", def},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("asked for \"" + c.ask + "\"");
        auto sock = pf::net::connectTcp("127.0.0.1", port, std::chrono::seconds(5), {.congestionControl = c.ask});
        ASSERT_TRUE(sock) << sock.error().message();
        EXPECT_EQ(sock->congestionControl(), c.want);
    }
    if (!listed(usable, "bbr")) std::printf("note: this kernel offers no bbr here (%s)\n", usable.c_str());
    pf::net::closeSocket(fd);
#endif
}

TEST(Clock, LocalTimeCarriesItsRealOffsetFromUtc) {
    // Whatever the zone: the text, read back with its offset, is the instant.
    auto now = std::chrono::system_clock::now();
    std::string text = rfc3339Local(now);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m,
                                 std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|([+-])(\d\d):(\d\d)))")))
        << text;
    using namespace std::chrono;
    // The local date and time are first taken as if they were UTC; subtracting the offset then
    // gives the real instant. For example 14:00:00+02:00 becomes 14:00 minus 120 minutes, 12:00
    // UTC.
    auto wall = sys_days{year{std::stoi(m[1])} / month(std::stoul(m[2])) / day(std::stoul(m[3]))} +
                hours{std::stoi(m[4])} + minutes{std::stoi(m[5])} + seconds{std::stoi(m[6])};
    minutes off{0};
    // The sign applies to hours and minutes together: -03:30 is -210 minutes, not -150.
    if (m[7] != "Z") off = (m[8] == "-" ? -1 : 1) * (hours{std::stoi(m[9])} + minutes{std::stoi(m[10])});
    // The text has no fractions of a second, so the instant is rounded down before comparing.
    EXPECT_EQ(wall - off, floor<seconds>(now)) << text;
}

TEST(Clock, HourAndMinuteAreTheLocalTimeOfDayInTwoDigits) {
    // Every half hour of a day, so that one-digit hours are among them.
    auto t = std::chrono::system_clock::now();
    for (int i = 0; i < 48; ++i, t += std::chrono::minutes(30)) {
        std::string hm = localHourMinute(t);
        EXPECT_TRUE(std::regex_match(hm, std::regex(R"(([01]\d|2[0-3]):[0-5]\d)"))) << hm;
        EXPECT_EQ(hm, localLogStamp(t).substr(11, 5));
    }
}

TEST(Crypto, Sha256AndRandomWork) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 3; ++i) h.update(block);
    EXPECT_EQ(h.hexDigest(), sha256Hex(block + block + block));
    // A copy goes on from the state it was taken at, apart from the original.
    Sha256 prefix;
    prefix.update(block);
    Sha256 copy = prefix.copy();
    prefix.update("tail");
    copy.update(block);
    EXPECT_EQ(prefix.hexDigest(), sha256Hex(block + "tail"));
    EXPECT_EQ(copy.hexDigest(), sha256Hex(block + block));
    auto a = randomHex(24), b = randomHex(24);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 48u);
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace marlivo
