#include "shell/instance.hpp"

#include <httplib.h>

#include <fmt/format.h>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "shell/statefiles.hpp"

namespace marlivo {

std::string instancePath() { return platform::joinPath(appDir(), "instance.json"); }

std::string pageAddress(int port, const std::string& token) {
    return fmt::format("http://127.0.0.1:{}/?t={}", port, token);
}

void writeInstanceRecord(int port, const std::string& token) {
    InstanceInfo info{port, token, platform::currentPid()};
    writeFileAtomic(instancePath(), json::encode(info));
}

std::string existingInstance() {
    auto text = platform::readFile(instancePath());
    if (!text) return {};
    InstanceInfo info;
    if (!json::decodeDocument(*text, info) || info.Port <= 0 || info.Port > 65535) return {};
    // Straight to the loopback address: no proxy is ever consulted.
    httplib::Client client("127.0.0.1", static_cast<int>(info.Port));
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(2));
    client.set_write_timeout(std::chrono::seconds(2));
    httplib::Headers headers{{"X-Token", info.Token}};
    auto started = std::chrono::steady_clock::now();
    auto res = client.Get("/api/ping", headers);
    if (!res || std::chrono::steady_clock::now() - started > std::chrono::seconds(2)) return {};
    if (res->status != 200) return {};
    return pageAddress(static_cast<int>(info.Port), info.Token);
}

}  // namespace marlivo
