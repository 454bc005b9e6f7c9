// An SSH transport for fuzzing the SFTP client: what the client sends is only
// noted (so that replies can carry the ids of its requests); what it receives
// is read from the fuzzer's input. No library, no socket, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace marlivo::connection {

class SshSession;

// A session whose incoming channel data is `data`, cut into records:
//   one control byte, a length (one byte, or two big-endian bytes when the
//   control byte has 0x40), then that many bytes (fewer at the end).
//   Unless the control byte has 0x80 the record is one SFTP packet body (type
//   and fields): its length is put in front and, when a request is waiting
//   and the body has room, the oldest waiting request's id replaces bytes
//   1..4. The low two bits cut the delivery: whole, byte by byte, in two
//   halves, or in pieces of seven bytes.
// Once the input is used up the connection counts as broken.
std::shared_ptr<SshSession> inputSession(const std::uint8_t* data, std::size_t size);

}  // namespace marlivo::connection
