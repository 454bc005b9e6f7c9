// The SFTP client against a server whose replies are the fuzzer's input: the
// first byte picks four operations (stat, folder creation, reading a file,
// writing one), the rest are the replies (see input_session.hpp). Nothing the
// server sends may crash the client, make it read or write out of bounds,
// hang it, or make a read report more bytes than were asked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "connection/sftp.hpp"
#include "connection/ssh.hpp"
#include "input_session.hpp"

using namespace marlivo;
using namespace marlivo::connection;

namespace {

[[noreturn]] void broken() { __builtin_trap(); }

void readAll(SftpClient& c, const std::string& path) {
    auto f = c.open(path, OpenMode::read);
    if (!f) return;
    std::vector<std::uint8_t> buf(100 * 1024);
    for (int i = 0; i < 8; ++i) {
        auto n = (*f)->read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        if (*n > buf.size()) broken();
    }
    (void)(*f)->close();
}

void writeSome(SftpClient& c, const std::string& path, OpenMode mode, std::size_t size) {
    auto f = c.open(path, mode);
    if (!f) return;
    std::vector<std::uint8_t> data(size, 0x5a);
    (void)(*f)->writeAt(1 << 20, data.data(), data.size());
    (void)(*f)->write(data.data(), data.size() / 3);
    (void)(*f)->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t plan = data[0];
    auto ssh = inputSession(data + 1, size - 1);
    auto ch = openSftp(ssh, 2);
    if (!ch) return 0;
    SftpClient client(*ch);
    for (int i = 0; i < 4; ++i) {
        switch ((plan >> (2 * i)) & 3) {
        case 0: {
            auto s = client.statSize("/Film/reel1.mxf");
            if (s && *s && **s < 0) broken();
            break;
        }
        case 1:
            (void)client.mkdirAll("/Film/sub/deeper");
            break;
        case 2:
            readAll(client, "/Film/_marlivo_report.json");
            break;
        case 3:
            writeSome(client, "/Film/reel1.mxf", i % 2 ? OpenMode::writeCreate : OpenMode::writeOnly, 200 * 1024);
            break;
        }
    }
    client.close();
    return 0;
}
