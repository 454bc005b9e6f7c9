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

// The status code of a reply's head ("HTTP/1.1 200 OK\r\n..."), or 0.
int replyStatus(std::string_view head) {
    std::string_view status = head.substr(0, head.find("\r\n"));
    if (!(status.starts_with("HTTP/1.1 ") || status.starts_with("HTTP/1.0 ")) || status.size() < 12) return 0;
    if (status.size() > 12 && status[12] != ' ') return 0;
    int code = 0;
    for (char c : status.substr(9, 3)) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    return code;
}

// The value of the first header line with that name (any letter case).
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
    const std::string want = asciiLower(name);
    auto eol = head.find("\r\n");
    while (eol != std::string_view::npos) {
        std::size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
        if (line.empty()) break;  // the end of the head
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (asciiLower(line.substr(0, colon)) != want) continue;
        return trimSpace(line.substr(colon + 1));
    }
    return std::nullopt;
}

// Whether the head of a reply is this program's answer to a ping: status
// 200 and the instance header.
bool isOurPingReply(std::string_view head) {
    auto mark = headerValue(head, instanceHeader);
    return replyStatus(head) == 200 && mark && *mark == instanceMark;
}

struct Reply {
    bool sent = false;  // the request went out whole
    std::string head;   // empty when the reply did not come whole in time
    std::string body;
};

// Sends the request and reads the reply, all before the deadline: its head,
// and with `withBody` the body its Content-Length announces, of at most
// `maxBody` bytes. Only so much is read: a reply that never ends cannot hold
// the start.
Reply exchange(int port, std::string_view request, Clock::time_point deadline, bool withBody,
               std::size_t maxBody = 0) {
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    Reply out;
    // Straight to the loopback address: no proxy is ever consulted.
    auto sock = net::connectTcp("127.0.0.1", port, left());
    if (!sock) return out;
    if (!net::sendAll(sock->native(), request, left())) return out;
    out.sent = true;
    constexpr std::size_t maxHead = 8192;
    std::string got;
    std::size_t headLen = 0;
    std::size_t want = 0;  // the head's and the body's length, once the head is in
    std::vector<char> ready;
    const net::NativeSocket one[1] = {sock->native()};
    char buf[4096];
    for (;;) {
        if (headLen == 0) {
            if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
                headLen = end + 4;
                std::size_t bodyLen = 0;
                if (withBody) {
                    auto cl = headerValue(std::string_view(got).substr(0, headLen), "Content-Length");
                    if (!cl || cl->empty() || cl->size() > 9) return out;
                    for (char c : *cl) {
                        if (c < '0' || c > '9') return out;
                        bodyLen = bodyLen * 10 + static_cast<std::size_t>(c - '0');
                    }
                    if (bodyLen > maxBody) return out;
                }
                want = headLen + bodyLen;  // what came after is not read
            } else if (got.size() >= maxHead) {
                return out;
            }
        }
        if (headLen && got.size() >= want) {
            out.head = got.substr(0, headLen);
            out.body = got.substr(headLen, want - headLen);
            return out;
        }
        auto wait = left();
        if (wait.count() == 0) return out;
        net::waitReadable(one, ready, nullptr, wait);
        if (!ready[0]) continue;
        std::size_t room = headLen ? want - got.size() : maxHead - got.size();
        auto n = net::receiveSome(sock->native(), buf, std::min(sizeof buf, room));
        if (!n || (*n && **n == 0)) return out;
        if (*n) got.append(buf, **n);
    }
}

// The request body of "/api/add", and its reply with the members read here.
struct AddRequest {
    std::vector<std::string> Paths;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("paths", s.Paths);
    }
};

struct AddReply {
    std::int64_t Added = 0;
    std::optional<std::vector<std::string>> Errors;
    std::string Error;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("added", s.Added);
        v("errors", s.Errors);
        v("error", s.Error);
    }
};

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

std::optional<InstanceInfo> runningInstance(std::chrono::milliseconds deadline) {
    auto until = Clock::now() + deadline;
    auto info = readRecord();
    if (!info || info->Port <= 0 || info->Port > 65535) return std::nullopt;
    // The token goes into a header line: a record holding control characters
    // is nobody's.
    for (char c : info->Token)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    std::string request = fmt::format(
        "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Token: {}\r\nConnection: close\r\n\r\n", info->Port,
        info->Token);
    auto reply = exchange(static_cast<int>(info->Port), request, until, false);
    if (reply.head.empty() || !isOurPingReply(reply.head)) return std::nullopt;
    return info;
}

std::string existingInstance(std::chrono::milliseconds deadline) {
    auto info = runningInstance(deadline);
    if (!info) return {};
    return pageAddress(static_cast<int>(info->Port), info->Token);
}

HandOver handOverPaths(const InstanceInfo& instance, const std::vector<std::string>& paths,
                       std::chrono::milliseconds deadline) {
    auto until = Clock::now() + deadline;
    std::string body = json::encode(AddRequest{paths});
    std::string request = fmt::format(
        "POST /api/add HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Token: {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        instance.Port, instance.Token, body.size(), body);
    // The reply holds at most one text per path: a name and a reason.
    auto reply = exchange(static_cast<int>(instance.Port), request, until, true, 64 * 1024 + 2 * body.size());
    HandOver out;
    out.reached = reply.sent;
    if (!reply.sent) return out;
    if (reply.head.empty()) {
        out.errors.push_back("nessuna risposta in tempo");
        return out;
    }
    int status = replyStatus(reply.head);
    AddReply decoded;
    if ((status != 200 && status != 400) || !json::decodeDocument(reply.body, decoded)) {
        out.errors.push_back(fmt::format("risposta inattesa (stato {})", status));
        return out;
    }
    out.answered = true;
    if (status == 400) {
        out.errors.push_back(decoded.Error);  // nothing queued: every text, joined by "; "
        return out;
    }
    out.added = decoded.Added;
    if (decoded.Errors) out.errors = std::move(*decoded.Errors);
    return out;
}

}  // namespace marlivo
