// A local file changes while the program sends it (or before its turn in a
// running job): shrunk, grown, rewritten in place with other bytes, replaced
// through a rename, deleted. A file that keeps its size is sent again from 0
// and arrives whole as it is now; any other change fails the job without
// retry. Nothing is ever reported verified unless the server holds what the
// manifest lists.
#include <gmock/gmock.h>

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "fault.hpp"

namespace marlivo::fault {
namespace {

enum class Outcome {
    failedNoRetry,  // "failed" at once, with the message given
    sentAsChanged,  // "ok", sent again from 0: the server holds the new bytes, whole
};

struct Change {
    std::string name;
    std::vector<std::pair<std::string, std::int64_t>> files;  // in scan order
    std::string target;                                       // the file changed
    std::function<void(const fs::path&, const std::string&)> act;
    Outcome outcome;
    std::function<std::string(const fs::path& target)> message;  // for failedNoRetry: expected prefix
};

TEST(LocalChange, AFileChangedDuringItsTransferIsNeverReportedVerifiedWithOtherBytes) {
    const std::string other = test::randomBytes(24 * MiB, seed() + 99);
    const std::vector<Change> changes{
        {"Shrunk", {{"big.bin", 24 * MiB}}, "big.bin",
         [](const fs::path& f, const std::string&) { fs::resize_file(f, 20 * MiB); }, Outcome::failedNoRetry,
         [](const fs::path&) { return std::string("lettura di big.bin non riuscita: "); }},
        {"Grown", {{"big.bin", 24 * MiB}}, "big.bin",
         [](const fs::path& f, const std::string&) {
             std::ofstream(f, std::ios::binary | std::ios::app) << test::randomBytes(MiB, 5);
         },
         Outcome::failedNoRetry, [](const fs::path&) { return std::string("big.bin: il file è cambiato durante l'invio"); }},
        {"RewrittenInPlace", {{"big.bin", 24 * MiB}}, "big.bin",
         [&other](const fs::path& f, const std::string&) {
             std::fstream s(f, std::ios::binary | std::ios::in | std::ios::out);
             s.write(other.data(), static_cast<std::streamsize>(other.size()));
         },
         Outcome::sentAsChanged, nullptr},
        {"ReplacedByRename", {{"big.bin", 24 * MiB}}, "big.bin",
         [&other](const fs::path& f, const std::string&) {
             writeFile(f.parent_path() / ".big.bin.new", other);
             fs::rename(f.parent_path() / ".big.bin.new", f);
         },
         Outcome::sentAsChanged, nullptr},
        {"Deleted", {{"big.bin", 24 * MiB}}, "big.bin", [](const fs::path& f, const std::string&) { fs::remove(f); },
         Outcome::failedNoRetry, [](const fs::path&) { return std::string("big.bin: il file è cambiato durante l'invio"); }},
        {"LaterDeleted", {{"a.bin", 24 * MiB}, {"b.bin", 4 * MiB}}, "b.bin",
         [](const fs::path& f, const std::string&) { fs::remove(f); }, Outcome::failedNoRetry,
         [](const fs::path& f) { return "open " + f.string(); }},
        {"LaterShrunk", {{"a.bin", 24 * MiB}, {"b.bin", 4 * MiB}}, "b.bin",
         [](const fs::path& f, const std::string&) { fs::resize_file(f, MiB); }, Outcome::failedNoRetry,
         [](const fs::path&) { return std::string("lettura di b.bin non riuscita: "); }},
    };

    test::DeliveryServer server;
    test::TempDir src;
    std::map<std::string, std::string> original;  // remote path -> bytes as queued
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& c = changes[i];
        for (std::size_t k = 0; k < c.files.size(); ++k) {
            auto data = test::randomBytes(static_cast<std::size_t>(c.files[k].second), seed() + i * 10 + k);
            writeFile(src.path() / c.name / c.files[k].first, data);
            original["/" + c.name + "/" + c.files[k].first] = std::move(data);
        }
        paths.push_back((src.path() / c.name).string());
    }
    Expected asQueued = [&](const std::string& r) -> const std::string* {
        auto it = original.find(r);
        return it == original.end() ? nullptr : &it->second;
    };

    // Every connection writes slowly (about 13 MB/s for four), so that each
    // change lands in the middle of its file.
    ASSERT_THAT(server.command("fault slow-writes 10 conns 1000"), testing::StartsWith("OK"));
    ProgramRig rig(server, server.port());
    auto p = rig.start(paths);  // queued in this order, run one after another
    ASSERT_TRUE(p);
    ASSERT_TRUE(ProgramRig::login(*p));

    std::set<std::string> acted, finished;
    auto end = std::chrono::steady_clock::now() + 600s;
    while (finished.size() < changes.size() && std::chrono::steady_clock::now() < end && p->running()) {
        auto s = ProgramRig::state(*p);
        if (s && s->Jobs) {
            for (const auto& j : *s->Jobs) {
                if (ProgramRig::isFinal(j)) finished.insert(j.Name);
                if (j.Status != "uploading" || j.Sent < 2 * MiB || acted.contains(j.Name)) continue;
                for (const auto& c : changes) {
                    if (c.name != j.Name) continue;
                    fs::path f = src.path() / c.name / c.target;
                    c.act(f, original["/" + c.name + "/" + c.target]);
                    acted.insert(c.name);
                    std::cout << "    " << c.name << ": changed " << c.target << " after " << j.Sent << " bytes sent"
                              << std::endl;
                }
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(finished.size(), changes.size()) << p->log();
    const std::string log = p->log();

    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        ++figures().runs;
        EXPECT_TRUE(acted.contains(c.name)) << "the change came too late to hit the transfer";
        auto j = ProgramRig::job(*p, c.name);
        ASSERT_TRUE(j);
        fs::path folder = server.userRoot(user) / c.name;
        std::string where = "local change " + c.name;
        switch (c.outcome) {
        case Outcome::failedNoRetry:
            EXPECT_EQ(j->Status, "failed");
            EXPECT_THAT(j->Message, testing::StartsWith(c.message(src.path() / c.name / c.target)));
            EXPECT_THAT(retryWaitsLogged(log, c.name), testing::IsEmpty()) << "a local failure is never retried";
            break;
        case Outcome::sentAsChanged:
            EXPECT_EQ(j->Status, "ok") << j->Message;
            if (j->Status == "ok") {
                EXPECT_TRUE(test::readText(folder / c.target) == other) << "the server holds the new bytes, whole";
                checkVerifiedFolder(folder, [](const std::string&) -> const std::string* { return nullptr; }, where);
            }
            break;
        }
        if (j->Status == "ok") ++figures().completed;
        // Claims are compared with the bytes the file holds at the end: a
        // file sent again holds the new ones; every other change comes after
        // the bytes it could affect were claimed, or removes them.
        checkJournal(rig.journal(), server.userRoot(user),
                     [&](const std::string& r) -> const std::string* {
                         if (!r.starts_with("/" + c.name + "/")) return nullptr;
                         if (c.outcome == Outcome::sentAsChanged && r == "/" + c.name + "/" + c.target) return &other;
                         return asQueued(r);
                     },
                     where);
    }
}

}  // namespace
}  // namespace marlivo::fault
