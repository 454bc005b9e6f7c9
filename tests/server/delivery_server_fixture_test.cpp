// The delivery server fixture itself: it comes up, tells its port and host
// key, answers commands, and is gone once destroyed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/delivery_server.hpp"

namespace marlivo::test {
namespace {

// The identification line the server sends first on a new TCP connection.
std::string banner(int port) {
    // SOCK_CLOEXEC keeps the descriptor out of any program this process starts, so the connection
    // ends when it is closed here.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    // If the connection fails the result is empty, and the caller's check on the prefix then
    // fails. Bytes are read one at a time up to the line feed, which is dropped; a carriage return
    // before it stays.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char c;
        while (got.size() < 255 && ::read(fd, &c, 1) == 1 && c != '\n') got += c;
    }
    ::close(fd);
    return got;
}

std::string keygenFingerprint(const std::filesystem::path& key) {
    std::string cmd = "ssh-keygen -lf '" + key.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[512] = {};
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    ::pclose(p);
    // ssh-keygen prints the key size, the fingerprint and more, separated by spaces, as in "256
    // SHA256:... comment"; the second field is wanted. With no space at all a is npos, a + 1 wraps
    // to 0 and the result is empty.
    auto a = out.find(' '), b = out.find(' ', a + 1);
    return a == std::string::npos ? "" : out.substr(a + 1, b - a - 1);
}

TEST(DeliveryServer, StartsWithPortFingerprintAndAccountFile) {
    DeliveryServerOptions o;
    o.accountsJson = R"({"anna": {"password": "pw", "title": "Festival", "expires": "2027-03-31"}})";
    DeliveryServer server(o);

    EXPECT_GT(server.port(), 0);
    EXPECT_LT(server.port(), 65536);
    // A SHA-256 digest has 256 bits; at 6 bits a character that takes 43 characters without
    // padding.
    EXPECT_TRUE(std::regex_match(server.fingerprint(), std::regex("SHA256:[A-Za-z0-9+/]{43}")))
        << server.fingerprint();
    EXPECT_TRUE(banner(server.port()).starts_with("SSH-2.0-"));
    EXPECT_TRUE(std::filesystem::is_directory(server.userRoot("demo")));
    EXPECT_TRUE(std::filesystem::is_regular_file(server.userRoot("anna") / "_marlivo_account.json"));
    EXPECT_EQ(server.userRoot("demo").parent_path(), server.root());

    // The count is exact, so banner() must have been called once and nothing else may connect
    // before this line.
    EXPECT_EQ(server.command("stats"), "OK conns=1 logins=0 written=0 refused=0");  // the banner probe
    EXPECT_EQ(server.command("fault cut-after-bytes 1000"), "OK fault cut-after-bytes 1000 conns 1");
    EXPECT_TRUE(server.command("fault melt").starts_with("ERR"));
}

TEST(DeliveryServer, KeyFileKeepsTheFingerprintAcrossRestarts) {
    // The process ID keeps test processes running at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("marlivo-key-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    DeliveryServerOptions o;
    o.hostKeyFile = dir / "host_key";
    o.hostKeyType = "ecdsa";
    std::string first;
    {
        // The inner scope ends the first server before the second one starts with the same key
        // file.
        DeliveryServer server(o);
        first = server.fingerprint();
    }
    // The key file has outlived its server, and ssh-keygen confirms the fingerprint independently
    // of what the server reported.
    EXPECT_EQ(keygenFingerprint(o.hostKeyFile), first);
    DeliveryServer again(o);
    EXPECT_EQ(again.fingerprint(), first);
    std::filesystem::remove_all(dir);
}

TEST(DeliveryServer, DestructorEndsTheProcessAndRemovesTheRoot) {
    // Both values are copied out, since they are needed after the server object is gone.
    pid_t pid;
    std::filesystem::path root;
    {
        DeliveryServer server;
        pid = server.pid();
        root = server.root();
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    // Signal 0 delivers nothing and only asks whether the process exists. One that has ended but
    // was not waited for still exists, so the destructor has to collect it too.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(DeliveryServer, BadOptionsFailWithTheServersMessage) {
    DeliveryServerOptions o;
    o.auth = "telepathy";
    try {
        // The constructor itself must throw; the server's complaint about its switch --auth has to
        // come through in the exception's text.
        DeliveryServer server(o);
        FAIL() << "started with an unknown sign-in method";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("--auth"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace marlivo::test
