#include "shell/config.hpp"

#include <charconv>
#include <cstdlib>

#include "build_config.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"
#include "shell/log.hpp"
#include "shell/statefiles.hpp"

namespace marlivo {

Config defaultConfig() {
    Config c;
    c.Host = MARLIVO_DEFAULT_HOST;
    std::string_view portText = MARLIVO_DEFAULT_PORT;
    std::int64_t port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    c.Port = (ec == std::errc() && p == portText.data() + portText.size()) ? port : 0;
    if (std::string_view(MARLIVO_DEFAULT_HOST_KEY).size() > 0) c.HostKeys = {MARLIVO_DEFAULT_HOST_KEY};
    c.PortalURL = MARLIVO_DEFAULT_PORTAL_URL;
    return c;
}

std::vector<std::string> configCandidates() {
    std::vector<std::string> out;
    if (const char* env = std::getenv("MARLIVO_UPLOADER_CONFIG"); env && *env) out.emplace_back(env);
    if (auto exe = platform::executablePath()) {
        std::string dir = platform::dirName(*exe);
        out.push_back(platform::joinPath(dir, "marlivo-uploader.json"));
        out.push_back(platform::joinPath(platform::joinPath(platform::joinPath(dir, ".."), "Resources"),
                                         "marlivo-uploader.json"));
    }
    return out;
}

namespace {

// What a configuration file must hold besides its JSON form: a port it sets
// lies in 1..65535 (any other value would be cut down to some other port when
// the connection is made). A file that fails is invalid as a whole.
Status checkFile(const Config& before, const Config& after) {
    if (after.Port != before.Port && (after.Port < 1 || after.Port > 65535))
        return fail(Error::format("port {} fuori dall'intervallo 1-65535", after.Port));
    return {};
}

}  // namespace

void boundConfig(Config& c) {
    if (c.StreamsPerFile < 1) c.StreamsPerFile = 1;
    if (c.StreamsPerFile > 16) c.StreamsPerFile = 16;
    if (c.ChunkMB < 1) c.ChunkMB = 8;
    // 2 x streams buffers of this size are allocated per file: a larger
    // value could not be allocated and would make the byte count overflow.
    if (c.ChunkMB > maxChunkMB) c.ChunkMB = maxChunkMB;
    if (c.RemoteBase.empty()) c.RemoteBase = "/";
}

Config loadConfig() {
    Config c = defaultConfig();
    for (const auto& path : configCandidates()) {
        auto text = platform::readRegularFile(path, maxStateFileBytes);
        // A missing or unreadable candidate is skipped silently.
        if (!text && text.error().is(platform::errCannotOpen)) continue;
        // A file that is there is the one the user meant: when it cannot be
        // used (a folder, device, pipe or oversized file; not JSON; a bad
        // member), no later candidate stands in for it, since that would
        // send the password to a server the user did not choose. The file is
        // applied whole or not at all.
        Config candidate = c;
        Status st = text ? json::decodeDocument(*text, candidate) : Status(fail(text.error()));
        if (st) st = checkFile(c, candidate);
        if (st) {
            c = std::move(candidate);
            logf("config caricata da {}", path);
        } else {
            logf("config {} non valida: {}", path, st.error());
            c.invalid = ConfigError{path, st.error().message()};
        }
        break;
    }
    boundConfig(c);
    return c;
}

}  // namespace marlivo
