// The single-instance handshake: the serving instance records its port, token
// and process id in "instance.json"; a new start probes that port with a ping
// carrying the token and, when it answers, hands over to it.
#pragma once

#include <cstdint>
#include <string>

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

std::string instancePath();

// Writes the record for this process (errors ignored).
void writeInstanceRecord(int port, const std::string& token);

// The page address of a running instance that answered the probe, or empty.
std::string existingInstance();

// "http://127.0.0.1:<port>/?t=<token>"
std::string pageAddress(int port, const std::string& token);

}  // namespace marlivo
