// The single-instance handshake: the serving instance records its port, token
// and process id in "instance.json"; a new start probes that port with a ping
// carrying the token and, when this program answers, hands over to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marlivo {

struct InstanceInfo {
    std::int64_t Port = 0;
    std::string Token;
    std::int64_t PID = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("port", s.Port);
        v("token", s.Token);
        v("pid", s.PID);
    }
};

// The header, and its value, that mark a ping reply as this program's: a
// 200 without it comes from some other program that took the port over.
inline constexpr const char* instanceHeader = "X-Marlivo-Instance";
inline constexpr const char* instanceMark = "marlivo-uploader";

std::string instancePath();

// Writes the record for this process (errors ignored).
void writeInstanceRecord(int port, const std::string& token);

// Deletes the record, but only while it is still this process's own (its
// process id and token): a later instance may have replaced it.
void removeInstanceRecord(const std::string& token);

// The record of a running instance that answered the probe. The whole
// exchange (connecting, sending, reading the reply's head) has one deadline.
std::optional<InstanceInfo> runningInstance(std::chrono::milliseconds deadline = std::chrono::seconds(2));

// The page address of a running instance that answered the probe, or empty.
std::string existingInstance(std::chrono::milliseconds deadline = std::chrono::seconds(2));

// What became of paths handed over to the running instance.
struct HandOver {
    // False when the instance could not be reached at all (it ended after
    // the probe): nothing was handed over and the paths are still ours.
    bool reached = false;
    // False when no proper answer came (in time): `errors` holds the one
    // reason, and the instance may still queue the paths.
    bool answered = false;
    std::int64_t added = 0;
    // The texts of the paths the instance did not queue.
    std::vector<std::string> errors;
};

// Queues the paths in the running instance as the page's "/api/add" does,
// authorised by the record's token; the instance scans them before it
// answers, so the deadline covers the scans as well.
HandOver handOverPaths(const InstanceInfo& instance, const std::vector<std::string>& paths,
                       std::chrono::milliseconds deadline);

// "http://127.0.0.1:<port>/?t=<token>"
std::string pageAddress(int port, const std::string& token);

}  // namespace marlivo
