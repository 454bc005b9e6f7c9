// A file that fits in one chunk, sent from its start in two round trips.
//
// The chunked transfer waits for a write's answer before it closes the
// handle and only then asks for the size: three round trips for a file of
// one chunk, which is what most of a DCP's small files cost one after
// another. Here the WRITE, the CLOSE and the STAT go out together once the
// OPEN is answered: the server carries out one channel's requests in order,
// so it closes the handle after the write and measures the closed file.
// Every answer is still checked before anything is claimed.
#include <optional>
#include <vector>

#include "common/crypto.hpp"
#include "connection/sftp.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"

namespace marlivo::pipeline {

Result<std::string> sendWhole(Engine& e, std::stop_token token, const Clients& clients, Job& job, FileEntry& file,
                              const std::string& remotePath, const std::string& journalKey, ChunkBuffers* buffers,
                              std::atomic<std::int64_t>& counted, std::shared_ptr<connection::SftpClient>& refusedBy,
                              const LastWrites& lastWrites) {
    auto local = platform::InputFile::open(file.Local);
    if (!local) return fail(localError(local.error()));
    // A state kept for a resume of this file is of no use to a file sent whole.
    (void)e.prefixDigests.take(journalKey, PrefixDigests::Of{file.Local, file.Size, file.ModTime, 0});
    e.setJob(job, [](Job& j) { j.Phase = "Caricamento"; });

    const auto n = static_cast<std::size_t>(file.Size);
    // One of the run's buffers, so that small files going several at a time
    // stay within its budget.
    ChunkBuffers::Lease lease;
    std::vector<unsigned char> own;
    unsigned char* buf = nullptr;
    if (buffers && buffers->size() >= n) {
        auto l = buffers->take(1, token);
        if (!l) return fail(l.error());
        lease = std::move(*l);
        buf = lease.buffers()[0];
    } else {
        own.resize(n);
        buf = own.data();
    }
    if (auto st = local->readFull(buf, n); !st)
        return fail(localError(Error::wrap(st.error(), "lettura di {} non riuscita: {}", file.Rel, st.error())));
    Sha256 digest;
    digest.update(buf, n);
    // What was read is the file the run holds only if it has not changed.
    if (!localUnchanged(file))
        return fail(localError(Error::wrap(errFileChanged, "{}: il file è cambiato durante l'invio", file.Rel)));

    auto client = clients.at(0, token);
    if (!client) return fail(client.error());
    if (!*client) return fail(cancelledError());
    auto opened = (*client)->open(remotePath, connection::OpenMode::writeCreateTruncate);
    if (!opened)
        return fail(Error::wrap(opened.error(), "apertura di {} sul server non riuscita: {}", file.Rel, opened.error()));
    connection::RemoteFile& handle = **opened;
    e.journal.set(journalKey, JournalEntry{file.Size, file.ModTime, 0});

    auto ticket = handle.postWrite(0, buf, n, token);
    if (!ticket) {
        if (ticket.error().is(connection::errServerFailure)) refusedBy = *client;
        (void)handle.close();
        if (token.stop_requested()) return fail(cancelledError());
        return fail(writeInterrupted(file, ticket.error()));
    }
    // Only the answers are left to come.
    if (lastWrites) lastWrites(file);
    auto closed = handle.closeAndStat();
    auto written = handle.finishWrite(*ticket);
    if (!written) {
        if (written.error().is(connection::errServerFailure)) refusedBy = *client;
        if (token.stop_requested()) return fail(cancelledError());
        return fail(writeInterrupted(file, written.error()));
    }
    const auto sent = static_cast<std::int64_t>(n);
    file.account(job.sent, sent);
    counted.fetch_add(sent);
    job.transferred.fetch_add(sent);
    e.journal.set(journalKey, JournalEntry{file.Size, file.ModTime, file.Size});

    if (token.stop_requested()) return fail(cancelledError());
    if (!closed.closed)
        return fail(Error::wrap(closed.closed.error(), "chiusura di {} non riuscita: {}", file.Rel,
                                closed.closed.error()));
    if (!closed.size) return fail(closed.size.error());
    if (auto st = remoteSizeMatches(e, file, journalKey, closed.size->value_or(-1)); !st) return fail(st.error());
    return digest.hexDigest();
}

}  // namespace marlivo::pipeline
