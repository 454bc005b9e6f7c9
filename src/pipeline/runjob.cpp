// One run of a job, and the delivery manifest that tells the server which
// files make up the delivery.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "build_config.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "connection/sftp.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/platform.hpp"
#include "shell/log.hpp"

namespace marlivo::pipeline {

namespace {

constexpr std::size_t previousManifestCap = 67108864;  // 64 MiB

struct ManifestClient {
    std::string App = "Marlivo Uploader";
    std::string OS;
    std::string Version = MARLIVO_VERSION;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("app", s.App);
        v("os", s.OS);
        v("version", s.Version);
    }
};

struct Manifest {
    ManifestClient Client;
    std::string Created;
    std::vector<FileEntry> Files;
    std::string Format = "marlivo-transfer/1";
    std::string Kind;
    std::string Name;
    std::string Note;
    std::string UploadID;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("client", s.Client);
        v("created", s.Created);
        v("files", s.Files);
        v("format", s.Format);
        v("kind", s.Kind);
        v("name", s.Name);
        v("note", s.Note);
        v("upload_id", s.UploadID);
    }
};

// Only the "files" member of an earlier manifest is read.
struct PreviousFiles {
    std::vector<FileEntry> Files;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("files", s.Files);
    }
};

// The first relative path that two files of the job share, if any: the
// server keeps one file per path, so such a job cannot be delivered whole.
std::optional<Error> sharedRemotePath(const Job& job) {
    std::map<std::string_view, const FileEntry*> seen;
    for (const auto& f : job.Files) {
        auto [at, fresh] = seen.emplace(f->Rel, f.get());
        if (!fresh)
            return Error::format("i file {} e {} andrebbero entrambi in {} sul server: rinominane uno",
                                 at->second->Local, f->Local, f->Rel);
    }
    return std::nullopt;
}

}  // namespace

Result<ManifestText> buildManifest(const Job& job, std::chrono::system_clock::time_point now) {
    // A manifest never lists a path twice.
    if (auto shared = sharedRemotePath(job)) return fail(localError(*shared));
    unsigned char rnd[8];
    if (auto st = secureRandom(rnd, sizeof rnd); !st) return fail(st.error());
    Manifest m;
    m.Client.OS = std::string(platform::osName()) + "/" + std::string(platform::archName());
    m.UploadID = compactLocalStamp(now) + "-" + hexLower(rnd, sizeof rnd);
    m.Created = rfc3339Local(std::chrono::system_clock::now());
    m.Files.reserve(job.Files.size());
    for (const auto& f : job.Files) m.Files.push_back(*f);
    m.Kind = job.Kind;
    m.Name = job.Name;
    m.Note = job.Note;
    return ManifestText{json::encode(m, 2), m.UploadID};
}

PreviousManifest readRemoteManifest(connection::SftpClient& client, const std::string& folder) {
    PreviousManifest out;
    auto data = client.readFile(joinSlash(folder, manifestName), previousManifestCap);
    if (!data) return out;
    PreviousFiles prev;
    if (!json::decodeFirst(*data, prev)) return out;
    for (auto& entry : prev.Files) out[entry.Rel] = entry;  // a later duplicate wins
    return out;
}

Status writeRemote(connection::SftpClient& client, const std::string& path, std::string_view bytes) {
    auto f = client.open(path, connection::OpenMode::writeCreateTruncate);
    if (!f) return fail(f.error());
    return writeRemote(**f, bytes);
}

Status writeRemote(connection::RemoteFile& f, std::string_view bytes) {
    // The close goes right behind the writes, a round trip sooner: a server
    // carries out the requests on one handle in order, so the close is
    // answered once every write is. Each answer is still checked.
    auto ticket = f.postWrite(0, bytes.data(), bytes.size());
    if (!ticket) {
        (void)f.close();
        return fail(ticket.error());
    }
    auto closed = f.close();
    if (auto st = f.finishWrite(*ticket); !st) return st;
    return closed;
}

namespace {

// The manifest's OPEN, sent while the last file's closes and size check are
// on their way: it claims nothing (the manifest's bytes go only once every
// file is known to be on the server), and the manifest then costs one round
// trip after the last file instead of two. Opened once, from whichever
// thread finishes the last file's writes.
class ManifestOpening {
public:
    ManifestOpening(connection::SftpClient& client, std::string path) : client_(client), path_(std::move(path)) {}
    void start() {
        std::call_once(once_, [this] {
            opening_ = std::jthread([this] { opened_ = client_.open(path_, connection::OpenMode::writeCreateTruncate); });
        });
    }
    // The handle opened ahead, or null when none was (or its open failed:
    // the manifest is then opened again the usual way, which says why).
    std::unique_ptr<connection::RemoteFile> take() {
        if (opening_.joinable()) opening_.join();
        if (!opened_ || !*opened_) return nullptr;
        return std::move(**opened_);
    }

private:
    connection::SftpClient& client_;
    std::string path_;
    std::once_flag once_;
    std::optional<Result<std::unique_ptr<connection::RemoteFile>>> opened_;
    std::jthread opening_;  // last: joined first
};

}  // namespace

const Error errDiskFull{"il disco del server è pieno"};

Error whenDiskFull(connection::SftpClient& client, const std::string& folder, const Error& err) {
    if (!err.is(connection::errServerFailure) || isRefusal(err)) return err;
    auto free = client.freeSpace(folder);
    if (!free || !*free || **free >= diskFullBelow) return err;
    return refusalError(Error::wrap(err, "{} ({} liberi in {}): {}", errDiskFull, formatSize(**free), folder, err));
}

std::int64_t bytesToSend(Engine& e, const Job& job, const PreviousManifest& previous, const std::string& folder) {
    std::int64_t total = 0;
    for (const auto& f : job.Files) {
        std::int64_t held = 0;
        if (!job.Force.contains(f->Rel)) {  // only the worker touches the force set while the job runs
            auto [entry, found] = e.journal.get(e.journalKey(joinSlash(folder, f->Rel)));
            auto prev = previous.find(f->Rel);
            if (found && entry.Size == f->Size && entry.ModTime == f->ModTime)
                held = std::clamp<std::int64_t>(entry.Committed, 0, f->Size);
            else if (prev != previous.end() && prev->second.Size == f->Size && !prev->second.Hash.empty())
                held = f->Size;
        }
        total += f->Size - held;
    }
    return total;
}

Status runJob(Engine& e, std::stop_token token, const std::shared_ptr<Job>& jobPtr, const Timing& timing) {
    Job& job = *jobPtr;

    // A job without a name or without files has nothing to deliver, and its
    // remote folder would be the base folder itself.
    if (e.withLock([&] { return job.Name.empty() || job.Files.empty(); }))
        return fail(localError(Error("consegna senza nome o senza file: rimuovila e aggiungila di nuovo")));
    if (auto shared = sharedRemotePath(job)) return fail(localError(*shared));

    // The queued files must still be there, with their queued sizes, before
    // anything touches the network. Anything but a regular file (a pipe put
    // in its place, say) would hold the reader for good.
    for (auto& f : job.Files) {
        auto info = platform::stat(f->Local, true);
        if (!info) return fail(localError(Error::format("file non più disponibile: {}", f->Local)));
        if (info->size != f->Size || info->type != platform::FileType::regular)
            return fail(localError(Error::format(
                "il file {} è cambiato dopo l'aggiunta alla coda: rimuovilo e aggiungilo di nuovo", f->Rel)));
        f->ModTime = info->modTimeNs;  // only the worker reads it
    }

    auto signedIn = e.conns(1);
    if (!signedIn) return fail(signedIn.error());

    std::string folder = joinSlash(e.cfg.RemoteBase, job.Name);
    // The run counts from 0 what it finds done; until it has, the view keeps
    // showing what the journal holds for the job: the prefixes the server
    // acknowledged (an earlier manifest alone is no proof of the bytes).
    const std::int64_t journalled = job.Total - bytesToSend(e, job, {}, folder);
    e.setJob(job, [&](Job& j) {
        j.RemoteDir = folder;
        j.Phase = "Preparazione";
        j.sent.store(0);
        j.sentFloor = journalled;
        for (auto& f : j.Files) {
            f->sent.store(0);
            f->progress.store(FileEntry::Progress::waiting);
        }
    });

    // The further connections are dialled while the run goes on over the
    // first one (each costs several round trips on a long link), and each
    // goes to work as soon as it is signed in.
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(1, e.cfg.StreamsPerFile));
    // While a large file goes, more connections may be added where the link
    // needs them (grow.hpp), up to what the writers of a file allow; a server
    // that takes no more only ends the growing.
    Clients clients(
        (*signedIn)[0], wanted,
        [&e, wanted](const Clients::Ready& ready) { return e.conns(static_cast<int>(wanted), ready); },
        maxConnectionsPerFile,
        [&e](std::size_t n, const Clients::Ready& ready) { return e.conns(static_cast<int>(n), ready); });
    connection::SftpClient& first = clients.first();

    // The earlier manifest is asked for while the folders are made, so that
    // both cost one round trip. Either order gives the right answer: a
    // folder that is only being made holds no manifest.
    PreviousManifest previous;
    std::jthread reading([&] { previous = readRemoteManifest(first, folder); });
    // The delivery folder, every sub-folder its files go to and the free
    // space there are asked for together, in one round trip: the files then
    // find their folders made. A sub-folder that could not be made is tried
    // again, and reported, by its first file.
    std::vector<std::string> folders{folder};
    std::set<std::string> listed;
    for (const auto& f : job.Files) {
        std::string remotePath = joinSlash(folder, f->Rel);
        auto slash = remotePath.rfind('/');
        std::string parent = slash == 0 ? "/" : remotePath.substr(0, slash);
        if (parent != cleanSlashPath(folder) && listed.insert(parent).second) folders.push_back(std::move(parent));
    }
    auto made = first.mkdirEach(folders, folder);
    reading.join();
    // A server that refuses for good says where: the folder this account
    // may not write to, or the disk with no room left.
    auto refused = [&](const Error& err) {
        if (token.stop_requested()) return err;  // cancelled: nothing to explain
        if (err.is(connection::errPermissionDenied))
            return Error::wrap(err, "il server non permette a questo account di scrivere in {}: {}", folder, err);
        return whenDiskFull(first, folder, err);
    };
    if (!made.made[0])
        return fail(refused(Error::wrap(made.made[0].error(), "impossibile creare la cartella sul server: {}",
                                        made.made[0].error())));
    std::vector<std::string> madeFolders;
    for (std::size_t i = 1; i < folders.size(); ++i)
        if (made.made[i]) madeFolders.push_back(folders[i]);

    // Before any byte goes: a server that tells its free space and has less
    // than the run still has to send fails the delivery now, rather than
    // once the disk is full hours later.
    if (auto& free = made.free; free && *free) {
        const std::int64_t need = bytesToSend(e, job, previous, folder);
        if (**free < need)
            return fail(refusalError(Error::format("spazio insufficiente sul server: da inviare {}, liberi {} in {}",
                                                   formatSize(need), formatSize(**free), folder)));
    }

    // Once every other file is through, the last one's closes and size
    // check go out together with the manifest's OPEN.
    const std::string manifestPath = joinSlash(folder, manifestName);
    ManifestOpening opening(first, manifestPath);
    auto lastWrites = [&](FileEntry& f) {
        for (const auto& other : job.Files)
            if (other.get() != &f && other->progress.load() != FileEntry::Progress::sent) return;
        opening.start();
    };
    if (auto st = uploadFiles(e, token, clients, job, previous, folder, madeFolders, timing, lastWrites); !st)
        return fail(refused(st.error()));
    // A sign-in refused while the pool grew fails the run, whether or not a
    // file needed that connection; a dial still in progress is not waited for.
    if (clients.settled())
        if (auto grown = clients.all(); !grown) return fail(grown.error());

    e.setJob(job, [](Job& j) {
        j.Phase = "Invio del manifest";
        j.Current.clear();
    });
    // From here on the run is not cancelled: the manifest is written whole.
    auto manifest = e.withLock([&] { return buildManifest(job, std::chrono::system_clock::now()); });
    if (!manifest) return fail(manifest.error());
    auto ahead = opening.take();
    if (auto st = ahead ? writeRemote(*ahead, manifest->bytes) : writeRemote(first, manifestPath, manifest->bytes); !st)
        return fail(refused(Error::wrap(st.error(), "invio del manifest non riuscito: {}", st.error())));
    std::string digest = sha256Hex(manifest->bytes);

    e.setJob(job, [&](Job& j) {
        j.manifestSHA = digest;
        j.manifestText = std::make_shared<const std::string>(manifest->bytes.begin(), manifest->bytes.end());
        j.UploadID = manifest->uploadID;
        j.Status = status::verifying;
        j.Phase = "In attesa della verifica sul server";
        j.Force.clear();
        j.cancel.reset();
    });
    logf("job {} caricato ({} file), attendo verifica", job.Name, job.Files.size());
    e.startReportPoll(jobPtr, [timing](Engine& eng, const std::shared_ptr<Job>& j, std::stop_token lifetime) {
        pollReport(eng, j, timing, lifetime);
    });
    return {};
}

}  // namespace marlivo::pipeline
