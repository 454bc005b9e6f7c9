// One file sent in chunks over several connections at once.
//
// One reader reads the chunks in file order, feeds them to the SHA-256 and
// hands each to whichever writer asks first; every writer has its own handle
// on the remote file over its own connection and writes chunks at their
// offsets. The tracker turns the out-of-order completions into the written
// prefix that the journal may claim.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "connection/sftp.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"
#include "shell/log.hpp"

namespace marlivo::pipeline {

namespace {

constexpr std::int64_t saveEveryBytes = 268435456;     // 256 MiB of new prefix
constexpr std::int64_t saveEveryNanos = 5000000000LL;  // or 5 s
// A file with less than this to send gains nothing from writing over several
// SSH channels of a connection (one channel's window is about 2 MiB), and a
// small file written whole over one handle is safe even on a server that
// stores each file as one stream.
constexpr std::int64_t spreadFrom = 4 * 1048576;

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

// The chunks handed to the writers and not yet written: the file's tail.
//
// Once the reader has handed out every chunk, a writer with nothing left
// writes a chunk that another writer still holds, the same bytes at the same
// offset from the same buffer (nothing is read again), once that writer has
// held it for twice as long as this one takes for a chunk of its own, and for
// a second at least: a second write costs the server a chunk's bytes, worth
// it only against a long wait, and writers that keep level never pay it. The
// first of the two writes to be acknowledged counts; the other posts no more
// of it.
// What one of them has already sent is still answered before its handle is
// closed: the replies land in the handle's request slots, and requests left
// unanswered could still write after the transfer has returned (after a
// truncation for a file sent again, for instance), so the transfer waits for
// them but for nothing more. A writer relieved of a chunk has shown itself
// slow and relieves no other. The buffer goes back to the pool once no write
// of it is in flight.
class Outstanding {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int slower = 2;
    static constexpr Clock::duration atLeast = std::chrono::seconds(1);
    struct Chunk {
        Piece piece;
        std::size_t holder = 0;  // the writer that took it from the reader
        int copies = 0;          // its writes not yet finished
        bool written = false;    // one of them was acknowledged
        Clock::time_point since;  // when its holder took it
        // Once it is written, or the transfer stops: its writes post no more.
        std::stop_source settled;
        std::optional<std::stop_callback<StopAlso>> linked;  // fires `settled` when the transfer stops
    };
    // What a finished write of a chunk leaves to its writer.
    struct Finished {
        bool counts = false;            // the chunk's first acknowledgment
        bool written = false;           // acknowledged, through this write or another
        unsigned char* free = nullptr;  // its buffer, when no write of it is left
    };

    Outstanding(std::size_t writers, std::int64_t chunks, std::stop_token transfer)
        : total_(chunks), pace_(writers), slow_(writers, false), transfer_(std::move(transfer)) {}

    // Writer w took the piece from the reader.
    Chunk* hold(std::size_t w, const Piece& p) {
        auto c = std::make_unique<Chunk>();
        c->piece = p;
        c->holder = w;
        c->copies = 1;
        c->since = Clock::now();
        c->linked.emplace(transfer_, StopAlso{&c->settled});
        Chunk* raw = c.get();
        std::lock_guard lock(mu_);
        chunks_[p.off] = std::move(c);
        ++version_;
        cv_.notify_all();
        return raw;
    }

    // One write of the chunk has its answer (ok: acknowledged). The chunk
    // must not be used after this.
    Finished finish(Chunk* c, std::size_t w, bool ok) {
        Finished f;
        std::unique_ptr<Chunk> gone;
        std::stop_source settle(std::nostopstate);
        {
            std::lock_guard lock(mu_);
            if (ok && !c->written) {
                c->written = true;
                f.counts = true;
                ++written_;
                if (w == c->holder) pace_[w] = Clock::now() - c->since;
            }
            f.written = c->written;
            if (--c->copies == 0) {
                f.free = c->piece.buf;
                auto it = chunks_.find(c->piece.off);
                gone = std::move(it->second);
                chunks_.erase(it);
            }
            if (f.counts) settle = c->settled;  // shares the stop state: the chunk may go meanwhile
            ++version_;
            cv_.notify_all();
        }
        settle.request_stop();  // the other write of it posts no more
        return f;
    }

    // For writer w, with none of its own left: a chunk to write that another
    // writer holds, once one is worth it; null once every chunk is written,
    // when w was itself relieved, or when `st` fires.
    Chunk* relieve(std::size_t w, std::stop_token st) {
        std::unique_lock lock(mu_);
        while (!st.stop_requested() && !slow_[w] && written_ < total_) {
            // This writer's time for a chunk; one that wrote none yet goes by
            // the fastest writer's.
            auto pace = pace_[w];
            if (!pace) {
                for (auto& p : pace_)
                    if (p && (!pace || *p < *pace)) pace = p;
            }
            const auto wait = std::max(slower * pace.value_or(Clock::duration::zero()), atLeast);
            const auto now = Clock::now();
            Chunk* pick = nullptr;
            auto next = now + std::chrono::seconds(1);
            for (auto& [off, c] : chunks_) {
                if (c->written || c->copies != 1 || c->holder == w) continue;
                if (now - c->since >= wait) {
                    pick = c.get();  // the lowest offset: it holds the journal's prefix back
                    break;
                }
                next = std::min(next, c->since + wait);
            }
            if (pick) {
                ++pick->copies;
                slow_[pick->holder] = true;
                ++relieved_;
                return pick;
            }
            const auto seen = version_;
            cv_.wait_until(lock, st, next, [&] { return version_ != seen; });
        }
        return nullptr;
    }

    // How many chunks were written a second time by a writer with nothing
    // left.
    std::size_t relieved() {
        std::lock_guard lock(mu_);
        return relieved_;
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::map<std::int64_t, std::unique_ptr<Chunk>> chunks_;
    std::uint64_t version_ = 0;  // bumped at every change, for the waiting writers
    const std::int64_t total_;
    std::int64_t written_ = 0;
    std::vector<std::optional<Clock::duration>> pace_;  // per writer: its last chunk's time
    std::vector<bool> slow_;                           // per writer: it was relieved of a chunk
    std::size_t relieved_ = 0;
    std::stop_token transfer_;
};

}  // namespace

const Error errFileChanged{"il file è cambiato durante l'invio"};

bool localUnchanged(const FileEntry& file) {
    auto now = platform::stat(file.Local, true);
    return now && now->type == platform::FileType::regular && now->size == file.Size &&
           now->modTimeNs == file.ModTime;
}

Error writeInterrupted(const FileEntry& file, const Error& err) {
    return Error::wrap(err, "scrittura di {} interrotta: {}", file.Rel, err);
}

Status remoteSizeMatches(Engine& e, const FileEntry& file, const std::string& journalKey, std::int64_t remote) {
    if (remote == file.Size) return {};
    e.journal.set(journalKey, JournalEntry{file.Size, file.ModTime, 0});
    return fail(Error::format("dimensione sul server di {} diversa ({} invece di {})", file.Rel, remote, file.Size));
}

void Writing::add(const connection::SftpClient* c) {
    std::lock_guard lock(mu_);
    ++writers_[c];
}

void Writing::done(const connection::SftpClient* c) {
    std::lock_guard lock(mu_);
    if (auto it = writers_.find(c); it != writers_.end() && --it->second <= 0) writers_.erase(it);
    cv_.notify_all();
}

void Writing::waitDone(const connection::SftpClient* c, std::stop_token st) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, st, [&] { return !writers_.contains(c); });
}

ChunkBuffers::ChunkBuffers(std::size_t count, std::size_t size) : count_(std::max<std::size_t>(count, 1)), size_(size) {}

ChunkBuffers::~ChunkBuffers() {
    for (auto* b : all_) std::free(b);
}

ChunkBuffers::Lease::Lease(Lease&& o) noexcept : owner_(o.owner_), bufs_(std::move(o.bufs_)) {
    o.owner_ = nullptr;
    o.bufs_.clear();
}

ChunkBuffers::Lease& ChunkBuffers::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = o.owner_;
        bufs_ = std::move(o.bufs_);
        o.owner_ = nullptr;
        o.bufs_.clear();
    }
    return *this;
}

ChunkBuffers::Lease::~Lease() { release(); }

void ChunkBuffers::Lease::release() {
    if (owner_ && !bufs_.empty()) owner_->give(bufs_);
    bufs_.clear();
    owner_ = nullptr;
}

bool ChunkBuffers::Lease::holds(const unsigned char* b) const {
    return std::find(bufs_.begin(), bufs_.end(), b) != bufs_.end();
}

void ChunkBuffers::Lease::giveBack(unsigned char* b) {
    auto it = std::find(bufs_.begin(), bufs_.end(), b);
    if (it == bufs_.end() || !owner_) return;
    bufs_.erase(it);
    std::vector<unsigned char*> one{b};
    owner_->give(one);
}

void ChunkBuffers::setCount(std::size_t count) {
    std::lock_guard lock(mu_);
    count_ = std::max<std::size_t>(count, 1);
    cv_.notify_all();
}

Result<ChunkBuffers::Lease> ChunkBuffers::take(std::size_t n, std::stop_token st) {
    std::unique_lock lock(mu_);
    n = std::clamp<std::size_t>(n, 1, count_);
    // Free ones, plus those that may still be allocated.
    if (!cv_.wait(lock, st, [&] { return availableLocked() >= std::min(n, count_); })) return fail(cancelledError());
    return takeLocked(std::min(n, count_));
}

Result<ChunkBuffers::Lease> ChunkBuffers::tryTake(std::size_t n) {
    std::lock_guard lock(mu_);
    if (availableLocked() < n) return Lease{};
    return takeLocked(n);
}

Result<ChunkBuffers::Lease> ChunkBuffers::takeLocked(std::size_t n) {
    Lease lease;
    lease.owner_ = this;
    while (lease.bufs_.size() < n && !free_.empty()) {
        lease.bufs_.push_back(free_.back());
        free_.pop_back();
    }
    while (lease.bufs_.size() < n) {
        // Not cleared: every byte used is read into first. Pages never
        // touched cost no memory.
        auto* b = static_cast<unsigned char*>(std::malloc(size_));
        if (!b) {
            for (auto* x : lease.bufs_) free_.push_back(x);
            lease.bufs_.clear();
            lease.owner_ = nullptr;
            cv_.notify_all();
            return fail(localError(Error("memoria insufficiente per il trasferimento")));
        }
        all_.push_back(b);
        lease.bufs_.push_back(b);
    }
    held_ += n;
    peak_ = std::max(peak_, held_);
    return lease;
}

void ChunkBuffers::give(std::vector<unsigned char*>& bufs) {
    std::lock_guard lock(mu_);
    for (auto* b : bufs) free_.push_back(b);
    held_ -= bufs.size();
    // A budget made smaller frees what it no longer allows.
    while (all_.size() > count_ && !free_.empty()) {
        auto* b = free_.back();
        free_.pop_back();
        std::erase(all_, b);
        std::free(b);
    }
    cv_.notify_all();
}

std::size_t ChunkBuffers::peakHeld() {
    std::lock_guard lock(mu_);
    return peak_;
}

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

namespace {

// The transfer itself; `counted` is what it added to the job's progress.
Result<std::string> sendFile(Engine& e, std::stop_token token, const Clients& clients, Job& job, FileEntry& file,
                             std::int64_t start, const std::string& remotePath, const std::string& journalKey,
                             ChunkBuffers* buffers, bool inOrder, std::atomic<std::int64_t>& counted,
                             std::shared_ptr<connection::SftpClient>& refusedBy, std::vector<OpenAhead::Opened> ahead,
                             RunGrowth* growth, const LastWrites& lastWrites, const Handoff* handoff) {
    auto local = platform::InputFile::open(file.Local);
    if (!local) return fail(localError(local.error()));

    const std::int64_t chunk = e.cfg.chunkBytes();
    const std::int64_t remaining = file.Size - start;
    const std::int64_t chunks = (remaining + chunk - 1) / chunk;
    std::size_t streams = inOrder ? 1
                                  : static_cast<std::size_t>(std::clamp<std::int64_t>(
                                        chunks, 1, static_cast<std::int64_t>(clients.size())));
    const bool spread = !inOrder && remaining >= spreadFrom;
    // A file with chunks enough for more connections than the run started
    // with has a writer for every connection it may get; those beyond the
    // ones in use wait for theirs (followLink decides).
    const bool grows = growth && buffers && spread && clients.most() > clients.size() &&
                       chunks > 2 * static_cast<std::int64_t>(clients.size());
    if (grows)
        streams = static_cast<std::size_t>(
            std::clamp<std::int64_t>(chunks, 1, static_cast<std::int64_t>(clients.most())));
    // 2 x connections in use buffers circulate, but never more than the file
    // has chunks.
    auto inPlay = [chunks](std::size_t n) {
        return static_cast<std::size_t>(std::clamp<std::int64_t>(chunks, 1, 2 * static_cast<std::int64_t>(n)));
    };
    const std::size_t wanted = inPlay(grows ? std::min(streams, clients.inUse()) : streams);

    // Without the run's budget the transfer has one of its own; a buffer
    // then never needs to be larger than what is left of the file, nor than
    // the resumed prefix's reading block.
    std::optional<ChunkBuffers> own;
    if (!buffers) {
        std::int64_t size = std::min(chunk, std::max<std::int64_t>(remaining, 1));
        if (start > 0) size = std::max(size, std::min(chunk, start));
        own.emplace(wanted, static_cast<std::size_t>(size));
        buffers = &*own;
    }
    ChunkBuffers::Lease lease;
    std::vector<ChunkBuffers::Lease> added;  // taken one by one: the top-ups and the connections added
    auto takeBuffers = [&]() -> Status {
        if (!lease.empty()) return {};
        // In the file loop the file before may still hold buffers for its
        // last chunks: this one starts with what is free (one at least) and
        // its reader takes the others as they come back.
        auto l = buffers->take(handoff ? 1 : wanted, token);
        if (!l) return fail(l.error());
        lease = std::move(*l);
        while (handoff && lease.buffers().size() + added.size() < wanted) {
            auto more = buffers->tryTake(1);
            if (!more || more->empty()) break;
            added.push_back(std::move(*more));
        }
        return {};
    };

    // The digest at the written prefix, and from here on the states at the
    // end of every chunk read that may yet become the written prefix: the
    // one at the prefix the journal ends with is kept for a retry in this
    // run, which then continues the digest without reading the prefix.
    // Files sent in order are never resumed, so they keep none.
    const PrefixDigests::Of self{file.Local, file.Size, file.ModTime, start};
    std::map<std::int64_t, Sha256> states;
    std::int64_t claimed = start;  // what the journal claims when the transfer ends
    struct Keep {
        Engine& e;
        const std::string& key;
        const PrefixDigests::Of& self;
        std::map<std::int64_t, Sha256>& states;
        std::int64_t& claimed;
        ~Keep() {
            if (claimed <= 0 || claimed >= self.size) return;
            auto it = states.find(claimed);
            if (it == states.end()) return;
            PrefixDigests::Of of = self;
            of.prefix = claimed;
            e.prefixDigests.put(key, std::move(of), std::move(it->second));
        }
    } keep{e, journalKey, self, states, claimed};

    Sha256 digest;
    std::optional<Sha256> kept = e.prefixDigests.take(journalKey, self);  // gone either way: put back at the end
    if (start > 0 && kept) {
        // A retry in this run: the prefix was hashed when it was sent.
        if (auto st = local->seek(start); !st) return fail(localError(st.error()));
        digest = std::move(*kept);
        file.account(job.sent, start);
        counted.fetch_add(start);
    } else if (start > 0) {
        // The written prefix is not read back from the server: the journal
        // vouches for it, and reading it locally continues the digest. It is
        // read through the first of the file's chunk buffers, with its
        // progress in the phase and in `sent`.
        auto phase = [&](std::int64_t done) {
            e.setJob(job, [&](Job& j) {
                j.Phase = "Ripresa: controllo della parte già caricata: " + partOfSize(done, start);
            });
        };
        phase(0);
        if (auto st = takeBuffers(); !st) return fail(st.error());
        unsigned char* buf = lease.buffers()[0];
        const auto block = static_cast<std::int64_t>(std::min<std::size_t>(buffers->size(), 4 * 1048576));
        std::int64_t done = 0;
        std::int64_t shown = nowUnixNanos();
        while (done < start) {
            if (token.stop_requested()) return fail(cancelledError());
            auto want = static_cast<std::size_t>(std::min(start - done, block));
            if (auto st = local->readFull(buf, want); !st) return fail(localError(st.error()));
            digest.update(buf, want);
            done += static_cast<std::int64_t>(want);
            file.account(job.sent, static_cast<std::int64_t>(want));
            counted.fetch_add(static_cast<std::int64_t>(want));
            if (std::int64_t now = nowUnixNanos(); now - shown >= 500000000LL) {
                shown = now;
                phase(done);
            }
        }
    }
    if (start > 0 && !inOrder) states.emplace(start, digest.copy());
    e.setJob(job, [](Job& j) { j.Phase = "Caricamento"; });

    // The first handle creates the file. The streams whose connections are
    // already there open it at the same time, a round trip sooner; they
    // never truncate. The other streams open it as their connections come.
    //
    // A file opened by several handles at once is not truncated either:
    // another handle may create it first, and truncating a file that exists,
    // even an empty one, makes some file systems (ext4's replace-by-truncate
    // rule) write the whole file out when a handle on it is closed, a pause
    // of a few hundred milliseconds at the end of every large file. Every
    // byte up to the file's size is written anyway; a longer file left
    // there by someone else is cut to size once the writes are done. A file
    // sent from 0 over one handle is truncated as it is opened.
    const bool together = spread || streams > 1;
    bool truncated = start == 0 && !together;
    std::vector<std::unique_ptr<connection::RemoteFile>> handles(streams);
    std::vector<std::shared_ptr<connection::SftpClient>> openedOn(streams);
    // Handles opened ahead, while the file before was sent, are opened as
    // these would be (write and create, over every channel); a file that
    // goes over one handle, or in order, opens its own.
    if (!together || inOrder || !spread) OpenAhead::closeAll(ahead);
    auto aheadOn = [&](const connection::SftpClient* c) -> std::unique_ptr<connection::RemoteFile> {
        for (auto& a : ahead)
            if (a.on.get() == c && a.file) return std::move(a.file);
        return nullptr;
    };
    {
        std::vector<std::jthread> openers;
        for (std::size_t w = 1; w < std::min(streams, clients.inUse()); ++w) {
            auto c = clients.present(w);  // only the connections that are there already
            if (!c) continue;
            openedOn[w] = c;
            if ((handles[w] = aheadOn(c.get()))) continue;
            openers.emplace_back([&, w] {
                auto h = openedOn[w]->open(remotePath, connection::OpenMode::writeCreate, spread);
                if (h) handles[w] = std::move(*h);  // one that failed is tried again by its writer
            });
        }
        Result<std::unique_ptr<connection::RemoteFile>> first = aheadOn(&clients.first());
        if (!*first)
            first = clients.first().open(
                remotePath, truncated ? connection::OpenMode::writeCreateTruncate : connection::OpenMode::writeCreate,
                spread);
        openers.clear();  // joins
        OpenAhead::closeAll(ahead);  // those of connections this file does not use
        if (!first && start == 0 && !truncated && first.error().is(connection::errServerFailure)) {
            // Some servers open a file that exists for writing only to
            // replace it. Nothing is written yet, so the truncation is safe
            // whatever the other handles did.
            truncated = true;
            first = clients.first().open(remotePath, connection::OpenMode::writeCreateTruncate, spread);
        }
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

    // The buffers are taken once the file is open on the server, so that
    // files going several at a time hold them only while they are read and
    // written.
    if (auto st = takeBuffers(); !st) {
        (void)handles[0]->close();
        return fail(st.error());
    }
    const std::size_t nbuf = lease.buffers().size() + added.size();

    // The derived token stops this transfer's tasks; the job's token stops it
    // too, but stopping it leaves the job's token alone.
    std::stop_source derived;
    std::stop_callback linked(token, [&derived] { derived.request_stop(); });
    // Fires once every chunk has been handed to a writer (or the transfer
    // stops): a writer still waiting for its connection then has nothing
    // left to do.
    std::stop_source handedOut;
    std::stop_callback stopped(derived.get_token(), [&handedOut] { handedOut.request_stop(); });

    // Room for every buffer the file may have once more connections carry it.
    const std::size_t poolRoom = std::max(nbuf, grows ? std::max(wanted, inPlay(streams)) : wanted);
    Channel<unsigned char*> pool(poolRoom);
    for (auto* b : lease.buffers()) pool.send(b);
    for (auto& l : added) pool.send(l.buffers()[0]);
    // Once every chunk is read, a buffer whose writes are over goes back to
    // the run's budget at once rather than to this file's pool: the next
    // file may be read into it while this one's tail is written.
    std::mutex recycleMu;
    bool retired = false;  // guarded by recycleMu
    auto release = [&](unsigned char* b) {
        for (auto& l : added)
            if (l.holds(b)) return l.giveBack(b);
        lease.giveBack(b);
    };
    auto recycle = [&](unsigned char* b) {
        std::lock_guard lock(recycleMu);
        if (retired) release(b);
        else pool.send(b);  // there is always room: never waits
    };
    Channel<Piece> pieces(0);
    ErrorList errors;
    ErrorList closeErrors;
    std::mutex refusedMu;  // guards refusedBy
    Tracker tracker(start);
    std::atomic<std::int64_t> lastSaved{start};
    std::atomic<std::int64_t> lastSaveTime{nowUnixNanos()};
    // Set by the reader once the last chunk is read: the file is no longer
    // the one whose size and modification time the run holds, so what was
    // read may mix old and new bytes.
    std::atomic<bool> changed{false};

    std::atomic<std::int64_t> handed{start};  // offset up to which chunks are read and handed out
    // The file loop hears once every chunk is in a writer's hands and the
    // server has taken a chunk beyond the first one: a server that takes
    // writes only at the end of a file turns those down at once, and the
    // next file then waits for this one's answer.
    std::atomic<bool> handedAll{false};
    std::atomic<bool> takenBeyond{false};
    std::atomic<bool> handoffSent{false};
    auto offerHandoff = [&] {
        if (!handoff || !handoff->handedOut || !handedAll.load() || !takenBeyond.load()) return;
        if (changed.load() || derived.stop_requested() || handoffSent.exchange(true)) return;
        handoff->handedOut();
    };
    std::jthread reader([&] {
        std::int64_t off = start;
        std::size_t circulating = nbuf;  // buffers of this file, in the pool or with a writer
        while (off < file.Size) {
            // The buffers in play follow the connections in use: more as
            // connections are added (when the run's budget has them), fewer
            // as they are given back. A file that started with fewer than it
            // wanted takes the rest as they are free.
            auto topUp = [&] {
                const std::size_t target = grows ? std::min(poolRoom, inPlay(clients.inUse())) : wanted;
                while (circulating < target) {
                    auto more = buffers->tryTake(1);
                    if (!more || more->empty()) break;
                    pool.send(more->buffers()[0]);
                    added.push_back(std::move(*more));
                    ++circulating;
                }
                return circulating >= target;
            };
            std::optional<unsigned char*> buf;
            // Short of its buffers while the file before gives its own back:
            // whichever comes first, one of this file's or one of the run's.
            while (!topUp() && handoff && !derived.stop_requested() && !(buf = pool.tryReceive()))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!buf) buf = pool.receive(derived.get_token());
            if (!buf) break;
            if (grows && circulating > inPlay(clients.inUse())) {
                bool given = false;
                for (auto& l : added)
                    if (l.holds(*buf)) {
                        l.giveBack(*buf);
                        given = true;
                        break;
                    }
                if (!given) lease.giveBack(*buf);
                --circulating;
                continue;
            }
            auto m = static_cast<std::size_t>(std::min<std::int64_t>(chunk, file.Size - off));
            if (auto st = local->readFull(*buf, m); !st) {
                errors.put(localError(Error::wrap(st.error(), "lettura di {} non riuscita: {}", file.Rel, st.error())));
                derived.request_stop();
                break;
            }
            digest.update(*buf, m);
            off += static_cast<std::int64_t>(m);
            if (!inOrder && off < file.Size) {
                // Only the reader touches the states while the transfer runs.
                states.erase(states.begin(), states.lower_bound(tracker.value()));
                states.emplace(off, digest.copy());
            }
            if (off == file.Size) changed = !localUnchanged(file);
            if (!pieces.send(Piece{off - static_cast<std::int64_t>(m), *buf, m}, derived.get_token())) break;
            handed.store(off);
        }
        pieces.close();  // ends the writers once they have drained the queue
        handedOut.request_stop();
        if (off < file.Size) return;
        {
            std::lock_guard lock(recycleMu);
            retired = true;
            while (auto b = pool.tryReceive()) release(*b);
        }
        handedAll.store(true);
        offerHandoff();
    });

    // Counts down once per writer as it stops writing: at zero every write
    // has its answer, so the size on the server can be asked for while the
    // handles close.
    std::latch writing(static_cast<std::ptrdiff_t>(streams));
    struct WritingDone {
        std::latch& writing;
        bool done = false;
        void now() {
            if (done) return;
            done = true;
            writing.count_down();
        }
        ~WritingDone() { now(); }
    };

    Outstanding outstanding(streams, chunks, derived.get_token());
    // Taking over the chunks of slower writers ends with the transfer, or
    // once the next file has begun.
    std::stop_source relief;
    std::stop_callback reliefEnds(derived.get_token(), StopAlso{&relief});
    std::optional<std::stop_callback<StopAlso>> reliefEndsNext;
    if (handoff) reliefEndsNext.emplace(handoff->nextStarted, StopAlso{&relief});
    std::vector<std::jthread> writers;
    writers.reserve(streams);
    for (std::size_t w = 0; w < streams; ++w) {
        writers.emplace_back([&, w] {
            WritingDone writingDone{writing};
            std::shared_ptr<connection::SftpClient> mine;  // this stream's connection
            if (w == 0) {
                if (auto c = clients.at(0)) mine = *c;
            } else if (handles[w]) {
                mine = openedOn[w];
            }
            for (;;) {  // a stream given back waits until its connection is in use again
                if (!handles[w]) {
                    // A stream waits until its connection is in use, and for the
                    // connection, if that is still being dialled. One that cannot
                    // have a connection, or cannot open the file, leaves its
                    // share to the others; the first one always runs and drains
                    // the queue.
                    if (!clients.waitInUse(w, handedOut.get_token())) return;
                    auto client = clients.at(w, handedOut.get_token());
                    if (!client) {
                        errors.put(client.error());
                        derived.request_stop();
                        return;
                    }
                    if (!*client) {
                        // Fewer connections than asked for (the pool says why),
                        // or too late; or this one is no longer in use.
                        if (w < clients.inUse() || handedOut.stop_requested()) return;
                        continue;
                    }
                    auto h = (*client)->open(remotePath, connection::OpenMode::writeOnly, spread);
                    if (!h) {
                        logf("flusso parallelo {} non disponibile per {}: {}", w, file.Rel, h.error());
                        return;
                    }
                    handles[w] = std::move(*h);
                    mine = *client;
                }
                auto& handle = *handles[w];
                // A write the server turned down (it did not fail on the way):
                // the caller may want to know which connection it was.
                auto refused = [&](const Error& err) {
                    if (!err.is(connection::errServerFailure)) return;
                    std::lock_guard lock(refusedMu);
                    if (!refusedBy) refusedBy = mine;
                };
                // A writer posts the next chunk before it waits for the replies
                // of the one before, so that its connection never idles for a
                // round trip between chunks. It holds at most two chunks. Once
                // the transfer stops, or its chunk is written by another writer,
                // posting ends at once.
                struct Posted {
                    Outstanding::Chunk* chunk;
                    Piece piece;
                    std::uint64_t ticket;
                };
                // One write of a chunk has its answer: the chunk's first
                // acknowledgment counts it. A write stopped because the chunk
                // was written through another one says nothing; any other
                // failure stops the transfer, whichever of the two writes it
                // was: a server that turns down a write at an offset is sent
                // the file again in order, and a connection that fails would
                // fail the close of its handle anyway.
                auto settle = [&](Outstanding::Chunk* c, const Piece& piece, const Status& st) {
                    auto done = outstanding.finish(c, w, st.has_value());
                    if (!st && !(done.written && isCancelled(st.error()))) {
                        refused(st.error());
                        // A write cut short because the transfer stopped says
                        // nothing new: the reason is already on the list.
                        if (!isCancelled(st.error()))
                            errors.put(writeInterrupted(file, st.error()));
                        derived.request_stop();
                    } else if (done.counts) {
                        auto n = static_cast<std::int64_t>(piece.n);
                        file.account(job.sent, n);
                        counted.fetch_add(n);
                        job.transferred.fetch_add(n);
                        std::int64_t prefix = tracker.ack(piece.off, n);
                        if (piece.off > start && !takenBeyond.exchange(true)) offerHandoff();
                        std::int64_t now = nowUnixNanos();
                        if (prefix - lastSaved.load() >= saveEveryBytes || now - lastSaveTime.load() > saveEveryNanos) {
                            lastSaved.store(prefix);
                            lastSaveTime.store(now);
                            e.journal.set(journalKey, JournalEntry{file.Size, file.ModTime, prefix});
                        }
                    }
                    if (done.free) recycle(done.free);
                };
                auto finish = [&](Posted& p) { settle(p.chunk, p.piece, handle.finishWrite(p.ticket)); };
                std::optional<Posted> prev;
                // A stream whose connection is given back stops once its chunks
                // in hand have their answers.
                bool givenBack = false;
                // The file before may still write its last chunks on this
                // connection: the others take this file's first chunks.
                if (handoff && handoff->before) handoff->before->waitDone(mine.get(), handedOut.get_token());
                // The file after waits for this writer's writes on its
                // connection (its own ones; a chunk taken over is not).
                struct Busy {
                    Writing* writing;
                    const connection::SftpClient* on;
                    void end() {
                        if (writing) writing->done(on);
                        writing = nullptr;
                    }
                    ~Busy() { end(); }
                } busy{handoff && handoff->writing ? handoff->writing.get() : nullptr, mine.get()};
                if (busy.writing) busy.writing->add(mine.get());
                for (;;) {
                    if (w > 0 && w >= clients.inUse()) {
                        givenBack = true;
                        break;
                    }
                    auto p = pieces.receive();
                    if (!p) break;
                    auto* c = outstanding.hold(w, *p);
                    if (derived.stop_requested()) {
                        settle(c, *p, fail(cancelledError()));  // only drained
                    } else if (auto ticket = handle.postWrite(p->off, p->buf, p->n, c->settled.get_token()); !ticket) {
                        settle(c, *p, fail(ticket.error()));
                    } else {
                        if (prev) finish(*prev);
                        prev = Posted{c, *p, *ticket};
                        continue;
                    }
                    if (prev) {
                        finish(*prev);
                        prev.reset();
                    }
                }
                if (prev) finish(*prev);  // its replies are taken in; one cut short claims nothing
                busy.end();
                if (givenBack) {
                    if (auto st = handle.close(); !st) closeErrors.put(st.error());
                    handles[w].reset();
                    continue;
                }
                // Every chunk is handed out: this writer takes over the chunks
                // slower ones still hold, one at a time, until all are written.
                // Once the next file has begun, the connections with nothing
                // left carry it instead.
                while (auto* c = outstanding.relieve(w, relief.get_token())) {
                    const Piece piece = c->piece;
                    auto ticket = handle.postWrite(piece.off, piece.buf, piece.n, c->settled.get_token());
                    settle(c, piece, ticket ? handle.finishWrite(*ticket) : Status(fail(ticket.error())));
                }
                writingDone.now();
                if (auto st = handle.close(); !st) closeErrors.put(st.error());
                return;
            }
        });
    }
    // While the file is handed out, the number of connections follows the
    // link.
    std::jthread following;
    if (grows)
        following = std::jthread([&] {
            followLink(e, job, file.Rel, clients, *growth, *buffers, handedOut.get_token(),
                       [&] { return (file.Size - handed.load() + chunk - 1) / chunk; });
        });
    // A server that writes only in order may settle a file's size only when
    // it is closed: there the size is asked for after the closes.
    std::optional<Result<std::optional<std::int64_t>>> remoteSize;
    if (!inOrder) {
        writing.wait();
        if (!errors.first() && !token.stop_requested() && tracker.value() == file.Size && !changed.load()) {
            if (lastWrites) lastWrites(file);
            remoteSize = clients.first().statSize(remotePath);
        }
    }
    for (auto& w : writers) w.join();
    reader.join();
    handedOut.request_stop();
    if (following.joinable()) following.join();
    if (auto n = outstanding.relieved(); n > 0) logf("{}: {} blocchi ripresi da connessioni libere", file.Rel, n);
    lease = {};  // the other files of the run may have the buffers now
    added.clear();

    std::optional<Error> closeErr = closeErrors.first();
    std::int64_t prefix = tracker.value();
    // A changed file's bytes on the server are not the file's any more: the
    // journal claims none of them.
    claimed = changed ? 0 : prefix;
    e.journal.set(journalKey, JournalEntry{file.Size, file.ModTime, claimed});

    if (auto err = errors.first()) return fail(*err);
    if (token.stop_requested()) return fail(cancelledError());
    if (changed) {
        return fail(localError(Error::wrap(errFileChanged, "{}: il file è cambiato durante l'invio", file.Rel)));
    }
    if (closeErr) return fail(Error::wrap(*closeErr, "chiusura di {} non riuscita: {}", file.Rel, *closeErr));
    if (prefix != file.Size)
        return fail(Error::format("caricamento di {} incompleto ({}/{})", file.Rel, prefix, file.Size));
    auto size = remoteSize ? std::move(*remoteSize) : clients.first().statSize(remotePath);
    if (!size) return fail(size.error());
    std::int64_t remote = size->value_or(-1);
    if (!truncated && remote > file.Size) {
        // Longer than the file: an earlier file's tail. Every byte up to the
        // file's size is the file's own (written now, or the prefix the
        // journal vouches for).
        logf("{}: sul server era più lungo ({} byte), lo riduco a {}", file.Rel, remote, file.Size);
        if (auto st = clients.first().setSize(remotePath, file.Size); !st)
            return fail(Error::wrap(st.error(), "riduzione di {} sul server non riuscita: {}", file.Rel, st.error()));
        size = clients.first().statSize(remotePath);
        if (!size) return fail(size.error());
        remote = size->value_or(-1);
    }
    if (auto st = remoteSizeMatches(e, file, journalKey, remote); !st) return fail(st.error());
    return digest.hexDigest();
}

}  // namespace

Result<std::string> transfer(Engine& e, std::stop_token token, const Clients& clients, Job& job, FileEntry& file,
                             std::int64_t start, const std::string& remotePath, const std::string& journalKey,
                             ChunkBuffers* buffers, bool inOrder,
                             std::shared_ptr<connection::SftpClient>* refusedBy, std::vector<OpenAhead::Opened> ahead,
                             RunGrowth* growth, const LastWrites& lastWrites, const Handoff* handoff) {
    std::atomic<std::int64_t> counted{0};
    std::shared_ptr<connection::SftpClient> refused;
    // A file of one chunk sent from its start costs two round trips written
    // whole (one that would spread over several channels gains more from
    // their windows); to a server that takes writes only at a file's end, which may
    // settle a file only as it closes, the size is asked for after the close.
    const bool whole = start == 0 && !inOrder && ahead.empty() && file.Size > 0 && file.Size <= e.cfg.chunkBytes() &&
                       file.Size < spreadFrom;
    auto hash = whole ? sendWhole(e, token, clients, job, file, remotePath, journalKey, buffers, counted, refused,
                                  lastWrites)
                      : sendFile(e, token, clients, job, file, start, remotePath, journalKey, buffers, inOrder, counted,
                                 refused, std::move(ahead), growth, lastWrites, handoff);
    if (refusedBy) *refusedBy = hash ? nullptr : refused;
    // A file that is sent again within the attempt (changed, or refused
    // by the server and then sent in order) counts its bytes once.
    if (!hash && (hash.error().is(errFileChanged) || hash.error().is(connection::errServerFailure)))
        file.account(job.sent, -counted.load());
    return hash;
}

}  // namespace marlivo::pipeline
