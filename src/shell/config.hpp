// The configuration: build-time defaults overridden by one optional JSON file,
// read once at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marlivo {

// A configuration file that was found but cannot be used: where it is and
// why. While it stands the program signs in nowhere (the user named a server
// in that file, and it is not known which).
struct ConfigError {
    std::string Path;
    std::string Reason;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("path", s.Path);
        v("error", s.Reason);
    }
};

struct Config {
    std::string Host;
    std::int64_t Port = 0;
    std::vector<std::string> HostKeys;  // pinned fingerprints; empty: remember the first key seen
    std::int64_t StreamsPerFile = 4;    // 1..16
    std::int64_t ChunkMB = 8;           // at least 1
    std::string RemoteBase = "/";       // never empty
    std::string PortalURL;
    // Asks for BBR congestion control on the connections to the server where
    // the system lets the program choose (Linux); otherwise, and when false,
    // the system's own stays.
    bool TcpBBR = true;
    // Set by loadConfig when the first file found is invalid; not a member
    // of the file.
    std::optional<ConfigError> invalid;

    std::int64_t chunkBytes() const { return ChunkMB * 1048576; }

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("host", s.Host);
        v("port", s.Port);
        v("host_key_sha256", s.HostKeys);
        v("streams_per_file", s.StreamsPerFile);
        v("chunk_mb", s.ChunkMB);
        v("remote_base", s.RemoteBase);
        v("portal_url", s.PortalURL);
        v("tcp_bbr", s.TcpBBR);
    }
};

// The compiled-in defaults.
Config defaultConfig();

// Where the configuration file is looked for, in order.
std::vector<std::string> configCandidates();

// Builds the defaults, applies the first candidate file that exists, logs
// what it used, and bounds the values. Never fails: a file that exists but is
// invalid (not JSON, a wrong type, a bad value, not a regular file) ends the
// search with the defaults in place and `invalid` set; only missing or
// unreadable candidates are passed over.
Config loadConfig();

// Applies the bounds of the configuration (streams 1..16, chunk at least 1
// MiB, a non-empty remote base).
void boundConfig(Config& c);

// The largest chunk size accepted, in MiB: beyond it the chunk buffers of one
// file alone would not fit in memory.
inline constexpr std::int64_t maxChunkMB = 1024;

}  // namespace marlivo
