// The client operations of SFTP version 3: folders, sizes, opening, reading
// and writing files. Requests are built and replies read with the wire
// format (sftp_wire.hpp) and travel through the session's reply pump
// (sftp_channel.hpp). A read or write call keeps up to 64 requests in flight
// per SSH channel.
#include "connection/sftp.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "common/text.hpp"
#include "connection/ratelimit.hpp"
#include "connection/sftp_channel.hpp"
#include "connection/sftp_wire.hpp"

namespace marlivo::connection {

using namespace wire;

namespace {

// The outcome of a one-request operation: no error when the server said OK.
Status statusOf(const Slot& s) {
    if (s.type != fxpStatus) return fail(protocolError());
    if (s.status != fxOk) return fail(statusError(s.status, s.text));
    return {};
}

Error withPath(const std::string& path, const Error& e) { return Error::wrap(e, "{}: {}", path, e); }

}  // namespace

// ------------------------------------------------------------------ SftpClient

SftpClient::SftpClient(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
SftpClient::~SftpClient() = default;

Status SftpClient::mkdirAll(const std::string& path) { return std::move(mkdirEach({path}).made[0]); }

namespace {

// The free space an EXTENDED_REPLY of "statvfs@openssh.com" gives.
Result<std::optional<std::int64_t>> freeSpaceFrom(const Slot& s) {
    if (s.type == fxpStatus) return std::optional<std::int64_t>();  // turned down: no figure
    if (s.type != fxpExtendedReply) return fail(protocolError());
    // f_bsize, f_frsize, f_blocks, f_bfree, f_bavail, ... as 64-bit words.
    Reader r{reinterpret_cast<const std::uint8_t*>(s.text.data()), s.text.size()};
    std::uint64_t bsize = r.u64();
    std::uint64_t frsize = r.u64();
    std::uint64_t blocks = r.u64();
    r.u64();
    std::uint64_t bavail = r.u64();
    if (!r.ok) return fail(protocolError());
    if (frsize == 0) frsize = bsize;
    // Some servers fill the reply with zeros for storage they cannot
    // measure: no size at all is no figure, not a full disk.
    if (frsize == 0 || blocks == 0) return std::optional<std::int64_t>();
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (bavail > most / frsize) return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max());
    return std::optional<std::int64_t>(static_cast<std::int64_t>(bavail * frsize));
}

Request statvfsRequest(const std::string& path) {
    Request r;
    Packet req(fxpExtended);
    req.str("statvfs@openssh.com").str(path);
    r.packet = std::move(req.done());
    return r;
}

}  // namespace

SftpClient::MadeFolders SftpClient::mkdirEach(const std::vector<std::string>& paths, const std::string& freeSpaceOf) {
    MadeFolders out;
    // Every folder with its parents, parents first (a parent sorts before
    // what lies inside it); "/" and "." need no making.
    std::vector<std::string> wanted;
    std::set<std::string> all;
    for (const auto& path : paths) {
        std::string p = cleanSlashPath(path);
        wanted.push_back(p);
        if (p == "/" || p == ".") continue;
        for (std::size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1))
            all.insert(p.substr(0, at));
        all.insert(p);
    }
    std::vector<std::string> made(all.begin(), all.end());
    std::vector<Request> reqs;
    reqs.reserve(made.size() + wanted.size() + 1);
    for (const auto& dir : made) {
        Packet req(fxpMkdir);
        req.str(dir).u32(0);  // no attributes: the server's defaults
        reqs.push_back({std::move(req.done()), {}});
    }
    for (const auto& dir : wanted) {
        Packet req(fxpStat);
        req.str(dir);
        reqs.push_back({std::move(req.done()), {}});
    }
    const bool askFree = !freeSpaceOf.empty() && ch_->offersStatvfs();
    if (askFree) reqs.push_back(statvfsRequest(freeSpaceOf));
    if (reqs.empty()) {
        out.made.resize(wanted.size());
        return out;
    }
    // An existing folder fails its MKDIR (version 3 has no "already
    // exists"): the STAT behind it says whether a folder is there now, made
    // by us or by anybody.
    if (auto st = ch_->callEach(reqs); !st) {
        out.made.assign(wanted.size(), st);
        if (askFree) out.free = fail(st.error());
        return out;
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const std::string& p = wanted[i];
        if (p == "/" || p == ".") {
            out.made.emplace_back();
            continue;
        }
        const Slot& mk = reqs[static_cast<std::size_t>(std::lower_bound(made.begin(), made.end(), p) - made.begin())].slot;
        const Slot& s = reqs[made.size() + i].slot;
        if (statusOf(mk)) {
            out.made.emplace_back();
        } else if (s.type == fxpAttrs) {
            if (s.hasPerms && (s.perms & 0170000) == 0040000)
                out.made.emplace_back();
            else
                out.made.emplace_back(fail(Error::format("{}: esiste già e non è una cartella", p)));
        } else if (s.type == fxpStatus && s.status == fxNoSuchFile) {
            out.made.emplace_back(fail(withPath(p, statusOf(mk).error())));
        } else if (auto st = statusOf(s); !st) {
            out.made.emplace_back(fail(withPath(p, st.error())));
        } else {
            out.made.emplace_back(fail(protocolError()));
        }
    }
    if (askFree) out.free = freeSpaceFrom(reqs.back().slot);
    return out;
}

namespace {

// The size an ATTRS reply to a STAT of `path` gives; nullopt when the path
// does not exist.
Result<std::optional<std::int64_t>> sizeFrom(const std::string& path, const Slot& s) {
    if (s.type == fxpAttrs) {
        if (s.size < 0) return fail(Error::format("{}: il server non ne indica la dimensione", path));
        return std::optional<std::int64_t>(s.size);
    }
    if (s.type == fxpStatus && s.status == fxNoSuchFile) return std::optional<std::int64_t>();
    if (auto st = statusOf(s); !st) return fail(withPath(path, st.error()));
    return fail(protocolError());
}

}  // namespace

Result<std::optional<std::int64_t>> SftpClient::statSize(const std::string& path) {
    Slot s;
    Packet req(fxpStat);
    req.str(path);
    if (auto st = ch_->call(req.done(), s); !st) return fail(st.error());
    return sizeFrom(path, s);
}

Result<std::optional<std::int64_t>> SftpClient::freeSpace(const std::string& path) {
    if (!ch_->offersStatvfs()) return std::optional<std::int64_t>();
    Request r = statvfsRequest(path);
    if (auto st = ch_->call(r.packet, r.slot); !st) return fail(st.error());
    return freeSpaceFrom(r.slot);
}

Status SftpClient::setSize(const std::string& path, std::int64_t size) {
    Slot s;
    Packet req(fxpSetstat);
    req.str(path).u32(attrSize).u64(static_cast<std::uint64_t>(size));
    if (auto st = ch_->call(req.done(), s); !st) return st;
    if (auto st = statusOf(s); !st) return fail(withPath(path, st.error()));
    return {};
}

Result<std::unique_ptr<RemoteFile>> SftpClient::open(const std::string& path, OpenMode mode, bool spread) {
    std::uint32_t flags = 0;
    switch (mode) {
    case OpenMode::read:
        flags = fxfRead;
        break;
    case OpenMode::writeCreateTruncate:
        flags = fxfWrite | fxfCreat | fxfTrunc;
        break;
    case OpenMode::writeCreate:
        flags = fxfWrite | fxfCreat;
        break;
    case OpenMode::writeOnly:
        flags = fxfWrite;
        break;
    }
    // Only a server known to be far gets the further handles: on a near one
    // writes never spread, and a server that stores each file as one stream
    // may take an idle second writer for a file's new, empty contents.
    const bool write = mode != OpenMode::read;
    const std::size_t width = spread && write && ch_->spreadWrites() ? ch_->width() : 1;
    // A single handle for writing on a far server goes to the next channel
    // in turn: files written at the same time over this connection (small
    // files, or whole files to a server that takes writes only at a file's
    // end) then do not share one window.
    const std::size_t first =
        width == 1 && write && ch_->spreadWrites() ? turn_.fetch_add(1, std::memory_order_relaxed) % ch_->width() : 0;
    // The file is opened on every channel at once. The further handles never
    // truncate: whichever open the servers carry out first, the file is
    // truncated before any write, since writes wait for every answer.
    std::vector<Request> reqs(width);
    for (std::size_t i = 0; i < width; ++i) {
        Packet req(fxpOpen);
        req.str(path).u32(i == 0 ? flags : flags & ~std::uint32_t(fxfTrunc)).u32(0);
        reqs[i].packet = std::move(req.done());
        reqs[i].slot.sub = static_cast<std::uint8_t>(first + i);
    }
    if (auto st = ch_->callEach(reqs); !st) return fail(st.error());
    std::vector<std::string> handles;
    for (auto& r : reqs) {
        // A further channel that cannot open the file leaves its share to
        // the others (handles are kept in channel order, so they stop there).
        if (r.slot.type != fxpHandle) break;
        handles.push_back(std::move(r.slot.text));
    }
    if (handles.empty()) {
        const Slot& s = reqs[0].slot;
        if (auto st = statusOf(s); !st) return fail(withPath(path, st.error()));
        return fail(protocolError());
    }
    std::unique_ptr<RemoteFile> f(new RemoteFile(ch_, std::move(handles), path, first));
    // Handles opened on channels after one that failed are closed again.
    for (std::size_t i = f->handles_.size() + 1; i < reqs.size(); ++i) {
        if (reqs[i].slot.type != fxpHandle) continue;
        Slot s;
        Packet req(fxpClose);
        req.str(reqs[i].slot.text);
        (void)ch_->call(req.done(), s, first + i);
    }
    return f;
}

Result<std::string> SftpClient::readFile(const std::string& path, std::size_t cap) {
    Result<std::unique_ptr<RemoteFile>> opened = nullptr;
    if (auto early = ch_->takeEarlyOpen(path)) {
        // Opened right behind the INIT. A missing file needs no second try;
        // any other refusal (a server that wanted the VERSION read first)
        // is asked again the usual way.
        if (!*early) return fail(early->error());
        Slot& s = **early;
        if (s.type == fxpHandle)
            opened = std::unique_ptr<RemoteFile>(new RemoteFile(ch_, {std::move(s.text)}, path, 0));
        else if (s.type == fxpStatus && s.status == fxNoSuchFile)
            return fail(withPath(path, statusError(s.status, s.text)));
    }
    if (!*opened) opened = open(path, OpenMode::read);
    if (!opened) return fail(opened.error());
    RemoteFile& f = **opened;
    // The first reads and the close in one go: the server answers the reads
    // before it closes the handle, since it carries out one channel's
    // requests in order.
    constexpr std::size_t firstReads = 4;
    const std::size_t want = std::min(cap, firstReads * readChunk);
    const std::size_t parts = (want + readChunk - 1) / readChunk;
    std::string data(want, '\0');
    std::vector<Request> reqs(parts + 1);
    for (std::size_t i = 0; i < parts; ++i) {
        Packet req(fxpRead);
        req.str(f.handles_[0]).u64(i * readChunk).u32(static_cast<std::uint32_t>(std::min(readChunk, want - i * readChunk)));
        reqs[i].packet = std::move(req.done());
        reqs[i].slot.sub = f.first_;
        reqs[i].slot.dest = reinterpret_cast<std::uint8_t*>(data.data()) + i * readChunk;
        reqs[i].slot.cap = std::min(readChunk, want - i * readChunk);
    }
    Packet closing(fxpClose);
    closing.str(f.handles_[0]);
    reqs[parts].packet = std::move(closing.done());
    reqs[parts].slot.sub = f.first_;
    f.closed_ = true;  // the close is on its way with the reads
    if (auto st = ch_->callEach(reqs); !st) return fail(st.error());
    // The run of bytes from the start: whole parts, then the first that is
    // not whole. The file is read through when that one is the end of the
    // file, or when it is short and the next one is; or when `cap` is in.
    std::size_t total = 0;
    bool atEnd = false;
    for (std::size_t i = 0; i < parts; ++i) {
        const Slot& s = reqs[i].slot;
        if (s.type == fxpData) {
            total += s.got;
            if (s.got == s.cap) continue;
            atEnd = i + 1 < parts && reqs[i + 1].slot.type == fxpStatus && reqs[i + 1].slot.status == fxEof;
        } else if (s.type == fxpStatus && s.status == fxEof) {
            atEnd = true;
        } else if (total == 0) {
            return fail(s.type == fxpStatus ? withPath(path, statusError(s.status, s.text)) : protocolError());
        }
        break;
    }
    data.resize(total);
    if (atEnd || total >= cap) return data;
    // Longer than the first reads (or a server that reads in shorter
    // pieces): the rest from where they ended, over a handle of its own.
    auto again = open(path, OpenMode::read);
    if (!again) return fail(again.error());
    (*again)->pos_ = static_cast<std::int64_t>(total);
    auto rest = (*again)->readUpTo(cap - total);
    (void)(*again)->close();
    if (!rest) return fail(rest.error());
    data += *rest;
    return data;
}

void SftpClient::close() { ch_->end(SshSession::closedError()); }

std::size_t SftpClient::channels() const { return ch_->width(); }

std::chrono::steady_clock::duration SftpClient::writesWaitingFor() const { return ch_->writesWaitingFor(); }

// ------------------------------------------------------------------ RemoteFile

RemoteFile::RemoteFile(std::shared_ptr<Channel> ch, std::vector<std::string> handles, std::string p,
                       std::size_t first)
    : ch_(std::move(ch)),
      handles_(std::move(handles)),
      first_(static_cast<std::uint8_t>(first)),
      path_(std::move(p)),
      batch_(std::make_unique<Batch>()) {}

RemoteFile::~RemoteFile() {
    if (!closed_) (void)close();
}

Status RemoteFile::close() {
    if (closed_) return {};
    closed_ = true;
    std::vector<Request> reqs(handles_.size());
    for (std::size_t i = 0; i < handles_.size(); ++i) {
        Packet req(fxpClose);
        req.str(handles_[i]);
        reqs[i].packet = std::move(req.done());
        reqs[i].slot.sub = static_cast<std::uint8_t>(first_ + i);
    }
    if (auto st = ch_->callEach(reqs); !st) return st;
    for (const auto& r : reqs) {
        if (auto st = statusOf(r.slot); !st) return st;
    }
    return {};
}

RemoteFile::Closed RemoteFile::closeAndStat() {
    Closed out;
    if (closed_) {
        out.size = fail(Error("file remoto già chiuso"));
        return out;
    }
    closed_ = true;
    // The STAT goes right behind the CLOSE of the first handle, on its
    // channel: the server carries out one channel's requests in order, so
    // it measures the file once that handle is closed.
    std::vector<Request> reqs(handles_.size() + 1);
    for (std::size_t i = 0; i < handles_.size(); ++i) {
        Packet req(fxpClose);
        req.str(handles_[i]);
        reqs[i].packet = std::move(req.done());
        reqs[i].slot.sub = static_cast<std::uint8_t>(first_ + i);
    }
    Packet stat(fxpStat);
    stat.str(path_);
    reqs.back().packet = std::move(stat.done());
    reqs.back().slot.sub = first_;
    if (auto st = ch_->callEach(reqs); !st) {
        out.closed = st;
        out.size = fail(st.error());
        return out;
    }
    for (std::size_t i = 0; i < handles_.size(); ++i)
        if (auto st = statusOf(reqs[i].slot); !st) {
            out.closed = st;
            break;
        }
    out.size = sizeFrom(path_, reqs.back().slot);
    return out;
}

Status RemoteFile::write(const void* data, std::size_t n) {
    if (auto st = writeAt(pos_, data, n); !st) return st;
    pos_ += static_cast<std::int64_t>(n);
    return {};
}

Status RemoteFile::writeAt(std::int64_t offset, const void* data, std::size_t n) {
    auto ticket = postWrite(offset, data, n);
    if (!ticket) return fail(ticket.error());
    return finishWrite(*ticket);
}

namespace {
std::atomic<std::int64_t> acknowledged{0};
}  // namespace

std::int64_t acknowledgedWriteBytes() { return acknowledged.load(std::memory_order_relaxed); }

// Files the replies that have come in for the posted writes; fails only when
// the session itself is gone.
Status RemoteFile::collect() {
    Batch& b = *batch_;
    std::array<std::uint16_t, batchSlots> done;
    auto got = ch_->waitDone(b, done.data());
    if (!got) {
        b.clearInflight();
        for (auto& p : b.posted)
            if (!p.failure) p.failure = got.error();
        return fail(got.error());
    }
    for (int i = 0; i < *got; ++i) {
        Slot& s = b.slots[done[i]];
        --b.inflight;
        --b.inflightOn[s.sub];
        b.freeList[b.nfree++] = s.index;
        for (auto& p : b.posted) {
            if (p.ticket != s.part) continue;
            --p.remaining;
            if (auto st = statusOf(s); !st) {
                if (!p.failure) p.failure = st.error();
            } else {
                acknowledged.fetch_add(static_cast<std::int64_t>(s.wrote), std::memory_order_relaxed);
            }
            break;
        }
    }
    return {};
}

Result<std::uint64_t> RemoteFile::postWrite(std::int64_t offset, const void* data, std::size_t n,
                                            std::stop_token stop) {
    if (closed_) return fail(Error("file remoto già chiuso"));
    Batch& b = *batch_;
    const auto* src = static_cast<const std::uint8_t*>(data);
    std::size_t longest = 0;
    for (const auto& h : handles_) longest = std::max(longest, h.size());
    // One data size for every channel, so that requests fit one SSH packet
    // whichever handle they carry.
    const std::size_t head = writeHeader(longest);
    const std::size_t writeChunk = sshPacketData > head + minWriteChunk ? sshPacketData - head : minWriteChunk;
    if (b.packet.size() < head + writeChunk) b.packet.resize(head + writeChunk);
    std::uint8_t* pk = b.packet.data();
    pk[4] = fxpWrite;

    const std::uint64_t ticket = b.nextTicket++;
    b.posted.push_back({ticket, 0, std::nullopt});
    std::size_t next = 0;
    while (next < n) {
        if (stop.stop_requested()) {
            b.posted.back().failure = cancelledError();
            break;
        }
        // Over a long link every channel takes writes, the least busy
        // first; otherwise the first channel carries them all.
        const int window = ch_->writeWindow();
        const std::size_t usable = ch_->spreadWrites() ? handles_.size() : 1;
        std::size_t which = 0;  // of the handles
        for (std::size_t i = 1; i < usable; ++i) {
            if (b.inflightOn[first_ + i] < b.inflightOn[first_ + which]) which = i;
        }
        const std::size_t sub = first_ + which;  // the channel
        if (b.nfree == 0 || b.inflightOn[sub] >= window) {
            // The window is full: take in what has come back, which may
            // belong to this write or to earlier ones. Once the server has
            // turned one of them down, nothing more is posted: the rest of
            // the write would go the same way, and a server that refuses
            // writes at an offset may take a while over each.
            if (auto st = collect(); !st) return fail(st.error());
            auto turnedDown = std::find_if(b.posted.begin(), b.posted.end(),
                                           [](const Batch::Posted& p) { return p.failure.has_value(); });
            if (turnedDown != b.posted.end()) {
                if (!b.posted.back().failure) b.posted.back().failure = turnedDown->failure;
                break;
            }
            continue;
        }
        std::size_t len = std::min(writeChunk, n - next);
        // The program's upload limit, taken with no lock held; a session
        // that ends meanwhile fails the post below.
        if (!uploadLimiter().take(len, stop, ch_->endedToken()) && stop.stop_requested()) {
            b.posted.back().failure = cancelledError();
            break;
        }
        const std::string& handle = handles_[which];
        Slot& s = b.slots[b.freeList[--b.nfree]];
        s.reset();
        s.sub = static_cast<std::uint8_t>(sub);
        s.part = ticket;
        s.timed = true;
        s.wrote = len;
        put32(pk + 9, static_cast<std::uint32_t>(handle.size()));
        std::memcpy(pk + 13, handle.data(), handle.size());
        std::uint8_t* offField = pk + 13 + handle.size();
        std::uint64_t at = static_cast<std::uint64_t>(offset) + next;
        put32(offField, static_cast<std::uint32_t>(at >> 32));
        put32(offField + 4, static_cast<std::uint32_t>(at));
        put32(offField + 8, static_cast<std::uint32_t>(len));
        std::memcpy(offField + 12, src + next, len);  // the one copy of the data
        const std::size_t total = writeHeader(handle.size()) + len;
        put32(pk, static_cast<std::uint32_t>(total - 4));
        if (auto st = ch_->post(pk, total, s); !st) {
            b.freeList[b.nfree++] = s.index;
            b.posted.back().failure = st.error();
            return fail(st.error());
        }
        ++b.inflight;
        ++b.inflightOn[sub];
        ++b.posted.back().remaining;
        next += len;
    }
    return ticket;
}

Status RemoteFile::finishWrite(std::uint64_t ticket) {
    Batch& b = *batch_;
    auto find = [&] {
        return std::find_if(b.posted.begin(), b.posted.end(), [&](const Batch::Posted& p) { return p.ticket == ticket; });
    };
    for (auto it = find(); it != b.posted.end() && it->remaining > 0 && !it->failure; it = find()) {
        if (auto st = collect(); !st) break;
    }
    auto it = find();
    if (it == b.posted.end()) return fail(Error("scrittura remota sconosciuta"));
    std::optional<Error> failure = it->failure;
    if (!failure && it->remaining > 0) failure = Error("connessione al server chiusa");
    b.posted.erase(it);
    if (failure) return fail(*failure);
    return {};
}

Result<std::string> RemoteFile::readUpTo(std::size_t cap) {
    std::string data;
    std::size_t step = 65536;  // grows, so that a small file costs little and a big one few calls
    while (data.size() < cap) {
        std::size_t want = std::min(step, cap - data.size());
        std::size_t old = data.size();
        data.resize(old + want);
        auto n = read(data.data() + old, want);
        if (!n) return fail(n.error());
        data.resize(old + *n);
        if (*n == 0) break;
        if (step < 4 * 1024 * 1024) step *= 2;
    }
    return data;
}

Result<std::size_t> RemoteFile::read(void* buf, std::size_t n) {
    if (closed_) return fail(Error("file remoto già chiuso"));
    if (batch_->inflight > 0) return fail(Error("lettura con scritture in corso sullo stesso file"));
    if (n == 0) return std::size_t(0);
    Batch& b = *batch_;
    auto* dst = static_cast<std::uint8_t*>(buf);
    const std::size_t parts = (n + readChunk - 1) / readChunk;
    struct Part {
        std::size_t got = 0;
        bool full = false;
        std::optional<Error> err;
    };
    std::vector<Part> result(parts);

    Packet proto(fxpRead);
    proto.str(handles_[0]).u32(0).u32(0).u32(0);  // offset (two words) and length
    std::vector<std::uint8_t>& pk = proto.done();
    std::uint8_t* offField = pk.data() + pk.size() - 12;

    std::array<std::uint16_t, depth> freeList;
    for (int i = 0; i < depth; ++i) freeList[i] = static_cast<std::uint16_t>(i);
    int nfree = depth;
    int inflight = 0;
    std::size_t next = 0;
    bool stop = false;  // the end of the file, or a failure, was seen
    std::optional<Error> lost;
    std::array<std::uint16_t, batchSlots> done;
    for (;;) {
        while (!stop && next < parts && nfree > 0) {
            std::size_t len = std::min(readChunk, n - next * readChunk);
            Slot& s = b.slots[freeList[--nfree]];
            s.reset();
            s.sub = first_;
            s.dest = dst + next * readChunk;
            s.cap = len;
            s.part = next;
            std::uint64_t at = static_cast<std::uint64_t>(pos_) + next * readChunk;
            put32(offField, static_cast<std::uint32_t>(at >> 32));
            put32(offField + 4, static_cast<std::uint32_t>(at));
            put32(offField + 8, static_cast<std::uint32_t>(len));
            if (auto st = ch_->post(pk.data(), pk.size(), s); !st) {
                lost = st.error();
                stop = true;
                freeList[nfree++] = s.index;
                break;
            }
            ++inflight;
            ++next;
        }
        if (inflight == 0) break;
        auto got = ch_->waitDone(b, done.data());
        if (!got) {
            lost = got.error();
            break;
        }
        for (int i = 0; i < *got; ++i) {
            Slot& s = b.slots[done[i]];
            --inflight;
            freeList[nfree++] = s.index;
            Part& part = result[s.part];
            if (s.type == fxpData) {
                part.got = s.got;
                part.full = s.got == s.cap;
                if (!part.full) stop = true;  // a short read: the end is near
            } else {
                stop = true;
                if (s.type != fxpStatus)
                    part.err = protocolError();
                else if (s.status != fxEof)
                    part.err = statusError(s.status, s.text);
            }
        }
    }

    // What counts is the run of bytes from the current position onwards.
    std::size_t total = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        const Part& part = result[i];
        total += part.got;
        if (part.full) continue;
        if (total == 0 && part.err) return fail(*part.err);
        if (total == 0 && i >= next && lost) return fail(*lost);
        break;
    }
    if (total == 0 && lost) return fail(*lost);
    pos_ += static_cast<std::int64_t>(total);
    return total;
}

}  // namespace marlivo::connection
