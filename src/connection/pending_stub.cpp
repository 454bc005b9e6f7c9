// Placeholder until the SSH transport lands: every connection attempt fails.
#include "connection/pool.hpp"

namespace marlivo::connection {

// Both classes are empty: the code below stores a Channel pointer but calls nothing through it.
class Channel {};
class SshSession {};

RemoteFile::RemoteFile(std::shared_ptr<Channel> ch, std::string h, std::string p)
    : ch_(std::move(ch)), handle_(std::move(h)), path_(std::move(p)) {}
RemoteFile::~RemoteFile() = default;
// Failure comes back as an error, not as a count of zero, and the buffer is left untouched.
Result<std::size_t> RemoteFile::read(void*, std::size_t) { return fail(Error("SFTP non disponibile")); }
Status RemoteFile::writeAt(std::int64_t, const void*, std::size_t) { return fail(Error("SFTP non disponibile")); }
Status RemoteFile::write(const void*, std::size_t) { return fail(Error("SFTP non disponibile")); }
// Succeeds because every write has already failed, so no data can be pending.
Status RemoteFile::close() { return {}; }

SftpClient::SftpClient(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
SftpClient::~SftpClient() = default;
Status SftpClient::mkdirAll(const std::string&) { return fail(Error("SFTP non disponibile")); }
Result<std::optional<std::int64_t>> SftpClient::statSize(const std::string&) {
    return fail(Error("SFTP non disponibile"));
}
Result<std::unique_ptr<RemoteFile>> SftpClient::open(const std::string&, OpenMode) {
    return fail(Error("SFTP non disponibile"));
}
void SftpClient::close() {}

Conn::~Conn() = default;
// Only marks the connection dead; there is no socket or task to stop.
void Conn::close() { dead_ = true; }

// The message carries the configured address, while the user and password parameters stay unnamed
// and unused. pool.cpp defines this same function, so one program can link only one of the two.
Result<std::shared_ptr<Conn>> dial(const DialSettings& s, const std::string&, const std::string&) {
    return fail(Error::format("server non raggiungibile ({}): not implemented", s.addr));
}

Pool::Pool(DialSettings s, std::function<std::pair<std::string, std::string>()> c)
    : settings_(std::move(s)), credentials_(std::move(c)) {}
Pool::~Pool() = default;
// Fails without calling credentials_ or dialling.
Result<std::vector<std::shared_ptr<SftpClient>>> Pool::conns(int) { return fail(Error("not implemented")); }
void Pool::closeAll() {}
// The connection passed in is not kept: this reference to it is simply released.
void Pool::replaceWith(std::shared_ptr<Conn>) {}
// Goes through dial, so the caller gets the error with the address in it.
Result<std::shared_ptr<Conn>> Pool::dialNew(const std::string& u, const std::string& p) {
    return dial(settings_, u, p);
}

}  // namespace marlivo::connection
