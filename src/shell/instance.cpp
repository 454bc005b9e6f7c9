#include "shell/instance.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/net.hpp"
#include "platform/platform.hpp"
#include "shell/statefiles.hpp"

namespace marlivo {

namespace net = platform::net;
using Clock = std::chrono::steady_clock;

namespace {

// The record, when it reads and decodes.
std::optional<InstanceInfo> readRecord() {
    auto text = readStateFile(instancePath());
    if (!text) return std::nullopt;
    InstanceInfo info;
    if (!json::decodeDocument(*text, info)) return std::nullopt;
    return info;
}

// Whether the head of a reply ("HTTP/1.1 200 OK\r\n...\r\n\r\n") is this
// program's answer to a ping: status 200 and the instance header.
bool isOurPingReply(std::string_view head) {
    auto eol = head.find("\r\n");
    std::string_view status = head.substr(0, eol);
    if (!(status.starts_with("HTTP/1.1 200") || status.starts_with("HTTP/1.0 200"))) return false;
    if (status.size() > 12 && status[12] != ' ') return false;
    const std::string want = asciiLower(instanceHeader);
    while (eol != std::string_view::npos) {
        std::size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
        if (line.empty()) break;  // the end of the head
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (asciiLower(line.substr(0, colon)) != want) continue;
        return trimSpace(line.substr(colon + 1)) == instanceMark;
    }
    return false;
}

// Sends the ping and reads the reply's head, all before the deadline; empty
// when anything fails or the time runs out.
std::string pingHead(int port, const std::string& token, Clock::time_point deadline) {
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    // Straight to the loopback address: no proxy is ever consulted.
    auto sock = net::connectTcp("127.0.0.1", port, left());
    if (!sock) return {};
    std::string request = fmt::format(
        "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Token: {}\r\nConnection: close\r\n\r\n", port, token);
    if (!net::sendAll(sock->native(), request, left())) return {};
    // Only the head is read, and only so much of it: a reply that never ends
    // cannot hold the start.
    constexpr std::size_t maxHead = 8192;
    std::string head;
    std::vector<char> ready;
    const net::NativeSocket one[1] = {sock->native()};
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() >= maxHead) return {};
        auto wait = left();
        if (wait.count() == 0) return {};
        net::waitReadable(one, ready, nullptr, wait);
        if (!ready[0]) continue;
        auto n = net::receiveSome(sock->native(), buf, std::min(sizeof buf, maxHead - head.size()));
        if (!n || (*n && **n == 0)) return {};
        if (*n) head.append(buf, **n);
    }
    return head.substr(0, head.find("\r\n\r\n") + 4);  // what came after is the body
}

}  // namespace

std::string instancePath() { return platform::joinPath(appDir(), "instance.json"); }

std::string pageAddress(int port, const std::string& token) {
    return fmt::format("http://127.0.0.1:{}/?t={}", port, token);
}

void writeInstanceRecord(int port, const std::string& token) {
    InstanceInfo info{port, token, platform::currentPid()};
    writeFileAtomic(instancePath(), json::encode(info));
}

void removeInstanceRecord(const std::string& token) {
    auto info = readRecord();
    if (!info || info->PID != platform::currentPid() || info->Token != token) return;
    (void)platform::removeFile(instancePath());
}

std::string existingInstance(std::chrono::milliseconds deadline) {
    auto until = Clock::now() + deadline;
    auto info = readRecord();
    if (!info || info->Port <= 0 || info->Port > 65535) return {};
    // The token goes into a header line: a record holding control characters
    // is nobody's.
    for (char c : info->Token)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    std::string head = pingHead(static_cast<int>(info->Port), info->Token, until);
    if (head.empty() || !isOurPingReply(head)) return {};
    return pageAddress(static_cast<int>(info->Port), info->Token);
}

}  // namespace marlivo
