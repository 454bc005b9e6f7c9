// One file sent in chunks over several connections at once.
//
// One reader reads the chunks in file order, feeds them to the SHA-256 and
// hands each to whichever writer asks first; every writer has its own handle
// on the remote file over its own connection and writes chunks at their
// offsets. The tracker turns the out-of-order completions into the written
// prefix that the journal may claim.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "connection/sftp.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"
#include "shell/log.hpp"

namespace marlivo::pipeline {

namespace {

constexpr std::int64_t saveEveryBytes = 268435456;     // 256 MiB of new prefix
constexpr std::int64_t saveEveryNanos = 5000000000LL;  // or 5 s

struct Piece {
    std::int64_t off = 0;
    unsigned char* buf = nullptr;
    std::size_t n = 0;
};

// The errors of one transfer; the first one put is the one returned.
class ErrorList {
public:
    void put(Error e) {
        std::lock_guard lock(mu_);
        if (!first_) first_ = std::move(e);
    }
    std::optional<Error> first() {
        std::lock_guard lock(mu_);
        return first_;
    }

private:
    std::mutex mu_;
    std::optional<Error> first_;
};

// The chunk buffers of one file, allocated once.
struct Buffers {
    explicit Buffers(std::size_t count, std::size_t size) : size(size) {
        data.reset(static_cast<unsigned char*>(std::malloc(count * size)));
    }
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::size_t size;
    std::unique_ptr<unsigned char, Free> data;
};

}  // namespace

std::int64_t Tracker::ack(std::int64_t off, std::int64_t n) {
    std::lock_guard lock(mu_);
    done_[off] = n;
    for (auto it = done_.find(next_); it != done_.end(); it = done_.find(next_)) {
        next_ += it->second;
        done_.erase(it);
    }
    return next_;
}

std::int64_t Tracker::value() {
    std::lock_guard lock(mu_);
    return next_;
}

Result<std::string> transfer(Engine& e, std::stop_token token, const Clients& clients, Job& job, FileEntry& file,
                             std::int64_t start, const std::string& remotePath, const std::string& journalKey) {
    auto local = platform::InputFile::open(file.Local);
    if (!local) return fail(localError(local.error()));

    Sha256 digest;
    if (start > 0) {
        e.setJob(job, [](Job& j) { j.Phase = "Ripresa: controllo della parte già caricata"; });
        // The written prefix is not read back from the server: the journal
        // vouches for it, and reading it locally continues the digest.
        std::vector<unsigned char> buf(4 * 1048576);
        std::int64_t left = start;
        while (left > 0) {
            auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
            if (auto st = local->readFull(buf.data(), want); !st) return fail(localError(st.error()));
            digest.update(buf.data(), want);
            left -= static_cast<std::int64_t>(want);
        }
        job.sent.fetch_add(start);
    }
    e.setJob(job, [](Job& j) { j.Phase = "Caricamento"; });

    const std::int64_t chunk = e.cfg.chunkBytes();
    const std::int64_t remaining = file.Size - start;
    const std::int64_t chunks = (remaining + chunk - 1) / chunk;
    std::size_t streams = static_cast<std::size_t>(
        std::clamp<std::int64_t>(chunks, 1, static_cast<std::int64_t>(clients.size())));

    // The first handle creates (or truncates) the file before any other
    // connection opens it; the others are opened by their writers, at once.
    std::vector<std::unique_ptr<connection::RemoteFile>> handles(streams);
    {
        auto first = clients.first().open(remotePath, start == 0 ? connection::OpenMode::writeCreateTruncate
                                                              : connection::OpenMode::writeCreate);
        if (!first) return fail(Error::wrap(first.error(), "apertura di {} sul server non riuscita: {}", file.Rel,
                                            first.error()));
        handles[0] = std::move(*first);
    }

    e.journal.set(journalKey, JournalEntry{file.Size, file.ModTime, start});

    if (remaining == 0) {
        if (auto st = handles[0]->close(); !st)
            return fail(Error::wrap(st.error(), "chiusura di {} non riuscita: {}", file.Rel, st.error()));
        e.journal.set(journalKey, JournalEntry{file.Size, file.ModTime, file.Size});
        return digest.hexDigest();
    }

    // The derived token stops this transfer's tasks; the job's token stops it
    // too, but stopping it leaves the job's token alone.
    std::stop_source derived;
    std::stop_callback linked(token, [&derived] { derived.request_stop(); });
    // Fires once every chunk has been handed to a writer (or the transfer
    // stops): a writer still waiting for its connection then has nothing
    // left to do.
    std::stop_source handedOut;
    std::stop_callback stopped(derived.get_token(), [&handedOut] { handedOut.request_stop(); });

    // 2 x streams buffers circulate; a buffer never needs to be larger than
    // what is left of the file.
    const std::size_t bufSize = static_cast<std::size_t>(std::min(chunk, remaining));
    Buffers buffers(2 * streams, bufSize);
    if (!buffers.data) return fail(localError(Error("memoria insufficiente per il trasferimento")));
    Channel<unsigned char*> pool(2 * streams);
    for (std::size_t i = 0; i < 2 * streams; ++i) pool.send(buffers.data.get() + i * bufSize);
    Channel<Piece> pieces(0);
    ErrorList errors;
    ErrorList closeErrors;
    Tracker tracker(start);
    std::atomic<std::int64_t> lastSaved{start};
    std::atomic<std::int64_t> lastSaveTime{nowUnixNanos()};

    std::jthread reader([&] {
        std::int64_t off = start;
        while (off < file.Size) {
            auto buf = pool.receive(derived.get_token());
            if (!buf) break;
            auto m = static_cast<std::size_t>(std::min<std::int64_t>(chunk, file.Size - off));
            if (auto st = local->readFull(*buf, m); !st) {
                errors.put(localError(Error::wrap(st.error(), "lettura di {} non riuscita: {}", file.Rel, st.error())));
                derived.request_stop();
                break;
            }
            digest.update(*buf, m);
            if (!pieces.send(Piece{off, *buf, m}, derived.get_token())) break;
            off += static_cast<std::int64_t>(m);
        }
        pieces.close();  // ends the writers once they have drained the queue
        handedOut.request_stop();
    });

    std::vector<std::jthread> writers;
    writers.reserve(streams);
    for (std::size_t w = 0; w < streams; ++w) {
        writers.emplace_back([&, w] {
            if (!handles[w]) {
                // A stream waits for its connection, if that is still being
                // dialled. One that cannot have a connection, or cannot open
                // the file, leaves its share to the others; the first one
                // always runs and drains the queue.
                auto client = clients.at(w, handedOut.get_token());
                if (!client) {
                    errors.put(client.error());
                    derived.request_stop();
                    return;
                }
                if (!*client) return;  // fewer connections than asked for (the pool says why), or too late
                auto h = (*client)->open(remotePath, connection::OpenMode::writeOnly);
                if (!h) {
                    logf("flusso parallelo {} non disponibile per {}: {}", w, file.Rel, h.error());
                    return;
                }
                handles[w] = std::move(*h);
            }
            auto& handle = *handles[w];
            // A writer posts the next chunk before it waits for the replies
            // of the one before, so that its connection never idles for a
            // round trip between chunks. It holds at most two chunks.
            struct Posted {
                Piece piece;
                std::uint64_t ticket;
            };
            std::optional<Posted> prev;
            auto finish = [&](Posted& p) {
                if (auto st = handle.finishWrite(p.ticket); !st) {
                    errors.put(Error::wrap(st.error(), "scrittura di {} interrotta: {}", file.Rel, st.error()));
                    derived.request_stop();
                } else {
                    auto n = static_cast<std::int64_t>(p.piece.n);
                    job.sent.fetch_add(n);
                    job.transferred.fetch_add(n);
                    std::int64_t prefix = tracker.ack(p.piece.off, n);
                    std::int64_t now = nowUnixNanos();
                    if (prefix - lastSaved.load() >= saveEveryBytes || now - lastSaveTime.load() > saveEveryNanos) {
                        lastSaved.store(prefix);
                        lastSaveTime.store(now);
                        e.journal.set(journalKey, JournalEntry{file.Size, file.ModTime, prefix});
                    }
                }
                pool.send(p.piece.buf);  // there is always room: never waits
            };
            while (auto p = pieces.receive()) {
                if (derived.stop_requested()) {
                    pool.send(p->buf);  // only drained
                } else if (auto ticket = handle.postWrite(p->off, p->buf, p->n); !ticket) {
                    errors.put(Error::wrap(ticket.error(), "scrittura di {} interrotta: {}", file.Rel, ticket.error()));
                    derived.request_stop();
                    pool.send(p->buf);
                } else {
                    if (prev) finish(*prev);
                    prev = Posted{*p, *ticket};
                    continue;
                }
                if (prev) {
                    finish(*prev);
                    prev.reset();
                }
            }
            if (prev) finish(*prev);  // a write in progress runs to its end
            if (auto st = handle.close(); !st) closeErrors.put(st.error());
        });
    }
    for (auto& w : writers) w.join();
    reader.join();

    std::optional<Error> closeErr = closeErrors.first();
    std::int64_t prefix = tracker.value();
    e.journal.set(journalKey, JournalEntry{file.Size, file.ModTime, prefix});

    if (auto err = errors.first()) return fail(*err);
    if (token.stop_requested()) return fail(cancelledError());
    if (closeErr) return fail(Error::wrap(*closeErr, "chiusura di {} non riuscita: {}", file.Rel, *closeErr));
    if (prefix != file.Size)
        return fail(Error::format("caricamento di {} incompleto ({}/{})", file.Rel, prefix, file.Size));
    auto size = clients.first().statSize(remotePath);
    if (!size) return fail(size.error());
    std::int64_t remote = size->value_or(-1);
    if (remote != file.Size) {
        e.journal.set(journalKey, JournalEntry{file.Size, file.ModTime, 0});
        return fail(Error::format("dimensione sul server di {} diversa ({} invece di {})", file.Rel, remote, file.Size));
    }
    return digest.hexDigest();
}

}  // namespace marlivo::pipeline
