// One file of a run: skip it, keep the remote copy after hashing, resume it,
// or send it from the start.
#include <vector>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "connection/sftp.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"
#include "shell/log.hpp"

namespace marlivo::pipeline {

Status hashOnly(Engine& e, std::stop_token token, Job& job, FileEntry& file, const std::string& phase) {
    e.setJob(job, [&](Job& j) { j.Phase = phase; });
    auto f = platform::InputFile::open(file.Local);
    if (!f) return fail(localError(f.error()));
    Sha256 digest;
    std::vector<unsigned char> buf(4 * 1048576);
    for (;;) {
        if (token.stop_requested()) return fail(cancelledError());
        auto n = f->read(buf.data(), buf.size());
        if (!n) return fail(localError(n.error()));
        if (*n == 0) break;
        digest.update(buf.data(), *n);
        job.sent.fetch_add(static_cast<std::int64_t>(*n));
    }
    file.Hash = digest.hexDigest();
    file.hashModTime = file.ModTime;
    return {};
}

Status uploadOne(Engine& e, std::stop_token token, const Clients& clients, Job& job, FileEntry& file,
                 const PreviousManifest& previous, const std::string& remoteFolder) {
    connection::SftpClient& first = *clients[0];
    std::string remotePath = joinSlash(remoteFolder, file.Rel);
    auto slash = remotePath.rfind('/');
    std::string parent = slash == 0 ? "/" : remotePath.substr(0, slash);
    if (parent != cleanSlashPath(remoteFolder)) {
        if (auto st = first.mkdirAll(parent); !st)
            return fail(Error::wrap(st.error(), "impossibile creare {}: {}", parent, st.error()));
    }

    bool forced = job.Force.contains(file.Rel);  // only the worker touches the force set while the job runs

    auto remote = first.statSize(remotePath);
    if (!remote) return fail(remote.error());
    std::int64_t remoteSize = remote->value_or(-1);

    std::string key = e.journalKey(remotePath);
    auto [entry, found] = e.journal.get(key);
    bool trusted = found && entry.Size == file.Size && entry.ModTime == file.ModTime;
    std::int64_t committed = found ? entry.Committed : 0;
    bool hashUsable = !file.Hash.empty() && file.hashModTime == file.ModTime;

    if (!forced && remoteSize == file.Size) {
        if (hashUsable && trusted && committed == file.Size) {
            job.sent.fetch_add(file.Size);
            return {};
        }
        if (trusted && committed == file.Size) return hashOnly(e, token, job, file, "Controllo file già caricato");
        auto prev = previous.find(file.Rel);
        if (prev != previous.end() && prev->second.Size == file.Size && !prev->second.Hash.empty()) {
            if (auto st = hashOnly(e, token, job, file, "Confronto con il file già presente"); !st) return st;
            if (file.Hash == prev->second.Hash) {
                e.journal.set(key, JournalEntry{file.Size, file.ModTime, file.Size});
                return {};
            }
            job.sent.fetch_sub(file.Size);  // the bytes the hashing counted are sent again
        }
    }

    std::int64_t start = 0;
    if (!forced && trusted && committed > 0 && committed < file.Size && committed <= remoteSize) {
        start = committed;
        logf("riprendo {} da {} byte", file.Rel, start);
    }

    auto hash = transfer(e, token, clients, job, file, start, remotePath, key);
    if (!hash) return fail(hash.error());
    file.Hash = *hash;
    file.hashModTime = file.ModTime;
    return {};
}

}  // namespace marlivo::pipeline
