// JSON as each record of the program reads it. The first byte picks the
// record, the rest is the text, read the way the record's own reader reads
// it (a whole document or the first value, errors kept or dropped as there).
// Whatever a record ends up holding must write, and what it writes must read
// back without error into a record that writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "queue/job.hpp"
#include "shell/config.hpp"
#include "shell/instance.hpp"
#include "shell/statefiles.hpp"
#include "webui/ui.hpp"

using namespace marlivo;

namespace {

// The only member an earlier manifest is read for (as the job run reads it).
struct PreviousFiles {
    std::vector<FileEntry> Files;
    template <class S, class V>
    static void fields(S& s, V& v) {
        v("files", s.Files);
    }
};

[[noreturn]] void broken(const char* what) {
    __builtin_trap();
    (void)what;
}

template <class T>
void roundTrip(const T& record, int indent) {
    std::string once = json::encode(record, indent);
    T again;
    if (!json::decodeDocument(once, again)) broken("what the record wrote does not read back");
    if (json::encode(again, indent) != once) broken("what the record wrote reads back as something else");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (pick % 8) {
    case 0: {  // the configuration file: applied whole or not at all, then bounded
        Config c = defaultConfig();
        Config candidate = c;
        if (json::decodeDocument(text, candidate)) c = candidate;
        boundConfig(c);
        if (c.StreamsPerFile < 1 || c.StreamsPerFile > 16 || c.ChunkMB < 1 || c.ChunkMB > maxChunkMB ||
            c.RemoteBase.empty())
            broken("bounds");
        roundTrip(c, 0);
        break;
    }
    case 1: {  // settings.json: a bad member is ignored, the good ones stay
        Settings s;
        (void)json::decodeDocument(text, s);
        roundTrip(s, 2);
        break;
    }
    case 2: {  // resume.json
        Journal j;
        (void)json::decodeDocument(text, j);
        roundTrip(j, 0);
        break;
    }
    case 3: {  // instance.json
        InstanceInfo i;
        if (json::decodeDocument(text, i)) roundTrip(i, 0);
        break;
    }
    case 4: {  // an API request body, within or past the size limit
        auto b = readBody("POST", text, (pick & 8) != 0);
        if (b) roundTrip(*b, 0);
        break;
    }
    case 5: {  // the server's verification report
        Report r;
        if (json::decodeFirst(text, r)) roundTrip(r, 0);
        break;
    }
    case 6: {  // the manifest already in the remote folder
        PreviousFiles p;
        if (json::decodeFirst(text, p)) roundTrip(p, 2);
        break;
    }
    case 7: {  // the account file: any value, written again as it was read
        auto v = json::parseFirst(text);
        if (!v) break;
        std::string once = json::encode(*v);
        auto again = json::parse(once);
        if (!again) broken("a parsed value writes what does not parse");
        if (json::encode(*again) != once) broken("a parsed value does not write the same twice");
        break;
    }
    }
    return 0;
}
