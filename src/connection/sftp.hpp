// The SFTP client (protocol version 3) that runs over one SSH connection.
//
// One client may be used by several threads at once: the upload's stream on
// the first connection, the worker's single operations and the report polls
// share it. Requests are matched to replies by id, so operations from
// different threads never mix; writes and reads of one call are pipelined
// (many requests in flight, at most 64 per open file and SSH channel). The
// client may run over several SSH channels of its connection, each with its
// own flow-control window; a file opened `spread` writes over all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "connection/sftp_wire.hpp"  // errServerFailure

namespace marlivo::connection {

class Channel;  // the SFTP session on one SSH connection (sftp_channel.hpp)
struct Batch;   // the requests in flight of one read or write call (sftp_channel.hpp)

enum class OpenMode {
    read,
    writeCreateTruncate,  // write, create, truncate
    writeCreate,          // write, create; existing bytes stay
    writeOnly,            // write; the file must exist
};

// An open remote file. Closed (best effort, errors ignored) by its destructor
// when close() was not called.
class RemoteFile {
public:
    ~RemoteFile();
    RemoteFile(const RemoteFile&) = delete;
    RemoteFile& operator=(const RemoteFile&) = delete;

    // Reads sequentially from the current position; 0 at the end of the file.
    Result<std::size_t> read(void* buf, std::size_t n);
    // Reads from the current position until the end of the file or until
    // `cap` bytes are in, whichever comes first.
    Result<std::string> readUpTo(std::size_t cap);
    // Writes the buffer at the offset, as many requests in flight.
    Status writeAt(std::int64_t offset, const void* data, std::size_t n);
    // The same in two steps, so that one writer keeps the connection busy
    // from one buffer to the next: postWrite returns once every request of
    // the buffer is sent (taking in replies of earlier writes meanwhile) and
    // the buffer may then be reused; finishWrite waits for that write's
    // replies and returns its first failure. Each posted write is finished
    // exactly once. When `stop` fires, posting ends at once: the requests
    // already sent still get their replies, and the write finishes with a
    // cancelledError.
    Result<std::uint64_t> postWrite(std::int64_t offset, const void* data, std::size_t n, std::stop_token stop = {});
    Status finishWrite(std::uint64_t ticket);
    // Writes at the current position and advances it.
    Status write(const void* data, std::size_t n);
    Status close();
    // Closes the file and asks for its size in the same round trip (the
    // STAT goes behind the CLOSE, so it sees the closed file). Requests
    // posted before it are carried out first; their writes are still to be
    // finished. `size` is nullopt when the file is not there.
    struct Closed {
        Status closed;
        Result<std::optional<std::int64_t>> size = std::optional<std::int64_t>();
    };
    Closed closeAndStat();

private:
    friend class SftpClient;
    RemoteFile(std::shared_ptr<Channel> ch, std::vector<std::string> handles, std::string path, std::size_t first);
    Status collect();
    std::shared_ptr<Channel> ch_;
    std::vector<std::string> handles_;  // one per SSH channel it is open on, in channel order
    std::uint8_t first_;                // the channel of handles_[0]
    std::string path_;
    std::int64_t pos_ = 0;
    bool closed_ = false;
    std::unique_ptr<Batch> batch_;  // request buffer and slots, reused by every call
};

// WRITE bytes the server has acknowledged, over every connection since the
// program started: what a delivery's rate is measured by, request by request
// rather than chunk by chunk.
std::int64_t acknowledgedWriteBytes();

class SftpClient {
public:
    explicit SftpClient(std::shared_ptr<Channel> ch);
    ~SftpClient();

    // Creates the folder and every missing parent; an existing folder is fine.
    Status mkdirAll(const std::string& path);
    // The same for several folders at once, in one round trip: a MKDIR for
    // every folder and each of its parents, parents first, then a STAT of
    // each folder asked for, all in flight together (the server carries
    // them out in order, so each STAT sees what the MKDIRs made). One
    // result per folder, in order. With `freeSpaceOf`, the free space of
    // that path (see freeSpace) is asked for behind them, so that it is
    // measured in a folder that now exists.
    struct MadeFolders {
        std::vector<Status> made;
        Result<std::optional<std::int64_t>> free = std::optional<std::int64_t>();
    };
    MadeFolders mkdirEach(const std::vector<std::string>& paths, const std::string& freeSpaceOf = {});
    // Reads a whole remote file, or its first `cap` bytes when it is longer:
    // the file is opened, and then the reads of its first 128 KiB and the
    // close go out together, so that a small file (an account record, a
    // manifest, a report) costs two round trips. A longer one is read on
    // from there. Fails when the file cannot be opened or read.
    Result<std::string> readFile(const std::string& path, std::size_t cap);
    // The size of the remote path; nullopt when it does not exist.
    Result<std::optional<std::int64_t>> statSize(const std::string& path);
    // The bytes free to this account on the file system that holds the path,
    // by OpenSSH's "statvfs@openssh.com" (blocks available to unprivileged
    // users times the fragment size); nullopt when the server does not offer
    // it, will not answer it for that path, or reports no size at all.
    Result<std::optional<std::int64_t>> freeSpace(const std::string& path);
    // Cuts the remote file to `size` bytes (or extends it with zeros).
    Status setSize(const std::string& path, std::int64_t size);
    // With `spread`, a file opened for writing on a far server (a long link,
    // where one channel's window per round trip limits a writer) is opened
    // on every SSH channel of the connection, and its writes go out over all
    // of them (the order in which the server carries them out is then not
    // the order they were posted). Without it, files opened for writing on a
    // far server take the channels in turn, so that several files written
    // at once over one connection each have a window of their own.
    Result<std::unique_ptr<RemoteFile>> open(const std::string& path, OpenMode mode, bool spread = false);
    // How many SSH channels the client runs over.
    std::size_t channels() const;
    // How long write requests have waited with none of them answered
    // (zero while none waits): see Channel::writesWaitingFor.
    std::chrono::steady_clock::duration writesWaitingFor() const;
    // Ends the SFTP session (the SSH connection is closed by its owner).
    void close();

private:
    std::shared_ptr<Channel> ch_;
    std::atomic<std::size_t> turn_{0};  // the channel of the next single-handle write open, modulo their count
};

}  // namespace marlivo::connection
