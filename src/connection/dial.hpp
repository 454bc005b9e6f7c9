// Where and how a connection is dialled: the server's address, the check of
// its host key, the time-outs and the SFTP channels per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace marlivo::connection {

// Chosen by measurement over long links (bench/RESULTS.md).
inline constexpr std::size_t defaultSftpChannels = 4;

struct DialSettings {
    std::string host;  // as configured
    int port = 0;
    std::string addr;  // host:port, IPv6 literal in brackets
    // Accepts (no error) or rejects (a hostKeyError) the server's key,
    // given its "SHA256:..." fingerprint.
    std::function<Status(const std::string& fingerprint)> hostKeyCheck;
    std::chrono::milliseconds connectTimeout{20000};
    std::chrono::milliseconds handshakeTimeout{20000};
    // A keep-alive request every period; a connection whose server has not
    // answered within the time-out is closed.
    std::chrono::milliseconds keepAlivePeriod{15000};
    std::chrono::milliseconds keepAliveTimeout{45000};
    // A connection on which write requests have waited this long with none
    // answered is closed like a dead one, though it still answers the
    // keep-alive requests: the server takes no more data on it (a window
    // that never opens, a request it never answers), and only a new
    // connection lets the delivery go on. Checked at each keep-alive; zero
    // turns the check off.
    std::chrono::milliseconds writeStallTimeout{60000};
    // SFTP channels per connection, each with its own flow-control window
    // (see sftp_channel.hpp); 1 to 4.
    std::size_t sftpChannels = defaultSftpChannels;
    // The TCP congestion control asked for on each connection where the
    // system lets the program choose ("bbr": random loss on a long path does
    // not throttle it as it does the default CUBIC); empty keeps the
    // system's. Refused, the system's stays, without an error.
    std::string congestionControl = "bbr";
    // When given, called once the key exchange is done, before the host key
    // is judged and before any credential leaves; false ends the dial. The
    // further connections of a sign-in wait here until the first one has
    // proved the key and the password (Pool::warm).
    std::function<bool()> beforeSignIn;
    // When not empty, this remote file is opened for reading right behind
    // SFTP's INIT on the first channel, a round trip sooner than a request
    // that waits for the VERSION; SftpClient::readFile of the same path
    // takes the handle (the sign-in reads the account file so).
    std::string readFirst;
};

}  // namespace marlivo::connection
