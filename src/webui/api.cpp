/*
 * Builds the table that maps request paths to the page's API endpoints, as small lambdas over the
 * shared UI and engine objects. Endpoints that act on a posted body go through a common wrapper,
 * so a body that can't be read ends the request before the engine or the UI is touched. Engine
 * errors become error replies; a plain success is an empty text, and results are encoded as JSON.
 * The lambdas keep references, so the UI and the engine must outlive the returned table.
 */
#include "webui/api.hpp"

#include <algorithm>
#include <thread>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "queue/engine.hpp"
#include "webui/ui.hpp"

namespace marlivo {

namespace {

// An endpoint that takes a body: the reader's error ends it at once.
template <class F>
Endpoint withBody(F f) {
    return [f](const ApiRequest& r) -> ApiReply {
        auto b = readBody(r.method, r.body, r.bodyTooLarge);
        if (!b) return fail(b.error());
        return f(*b);
    };
}

ApiReply ok() { return std::string(); }

// The job a route's path names: a decimal id of a listed job, else
// errNoSuchJob (the reply is then a 404).
Result<std::int64_t> pathID(const ApiRequest& r) {
    const std::string& p = r.param;
    // The route's group also matches an empty id ("/api/jobs//files"), hence the empty check. At
    // most 18 digits are taken: 999999999999999999 still fits a signed 64-bit number, so stoll
    // can't throw for range, and the digit test rules out signs and spaces.
    if (p.empty() || p.size() > 18 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(errNoSuchJob);
    return std::stoll(p);
}

}  // namespace

std::vector<std::pair<std::string, Endpoint>> apiRoutes(UI& ui, Engine& e) {
    std::vector<std::pair<std::string, Endpoint>> r;

    r.emplace_back("/api/ping", [&ui](const ApiRequest&) -> ApiReply {
        ui.lastPing.store(nowUnixNanos());
        return ok();
    });

    r.emplace_back("/api/state", [&ui, &e](const ApiRequest&) -> ApiReply {
        // Fetching the state counts as a sign of life just as a ping does.
        ui.lastPing.store(nowUnixNanos());
        StateView v = e.Snapshot();  // the engine lock is released before writing
        return json::encode(v);
    });

    r.emplace_back("/api/login", withBody([&e](const Body& b) -> ApiReply {
        // A failed sign-in returns here, before any queued job is started.
        if (auto st = e.Login(b.Username, b.Password); !st) return fail(st.error());
        e.Start();  // jobs queued before sign-in begin at once
        return ok();
    }));

    r.emplace_back("/api/logout", withBody([&e](const Body&) -> ApiReply {
        if (auto st = e.Logout(); !st) return fail(st.error());
        return ok();
    }));

    r.emplace_back("/api/pick", withBody([&ui](const Body& b) -> ApiReply {
        // Anything but exactly "folder", a missing type included, opens the chooser for files.
        auto kind = b.Type == "folder" ? platform::ChooserKind::folder : platform::ChooserKind::files;
        auto out = platform::runChooser(kind);
        if (!out)
            return fail(Error::wrap(out.error(), "finestra di selezione non disponibile: {} (incolla il percorso nel campo)",
                                    out.error()));
        std::string_view text = *out;
        // A leading UTF-8 byte order mark would otherwise become part of the first path.
        if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        return json::encode(ui.addPaths(splitPaths(text)));
    }));

    r.emplace_back("/api/add", withBody([&ui](const Body& b) -> ApiReply {
        std::vector<std::string> paths = b.Paths;
        // The single field may itself hold several paths; they go after those of the list.
        if (!b.Path.empty()) {
            for (auto& p : splitPaths(b.Path)) paths.push_back(std::move(p));
        }
        AddResult res = ui.addPaths(paths);
        // Errors fail the request only when nothing was added. With one good path and one bad,
        // Added is 1 and the reply is the JSON result, errors included.
        if (res.Errors && res.Added == 0) return fail(Error(join(*res.Errors, "; ")));
        return json::encode(res);
    }));

    r.emplace_back("/api/remove", withBody([&e](const Body& b) -> ApiReply {
        e.Remove(b.ID);
        return ok();
    }));

    r.emplace_back("/api/note", withBody([&e](const Body& b) -> ApiReply {
        e.SetNote(b.ID, b.Note);
        return ok();
    }));

    r.emplace_back("/api/start", withBody([&e](const Body&) -> ApiReply {
        if (!e.loggedIn()) return fail(Error("accedi prima di caricare"));
        e.Start();
        return ok();
    }));

    r.emplace_back("/api/cancel", withBody([&e](const Body& b) -> ApiReply {
        e.Cancel(b.ID);
        return ok();
    }));

    r.emplace_back("/api/pause", withBody([&e](const Body& b) -> ApiReply {
        e.Pause(b.ID);
        return ok();
    }));

    r.emplace_back("/api/resume", withBody([&e](const Body& b) -> ApiReply {
        e.Resume(b.ID);
        return ok();
    }));

    r.emplace_back("/api/retry", withBody([&e](const Body& b) -> ApiReply {
        e.Retry(b.ID);
        return ok();
    }));

    // The files of one delivery with where each stands; asked for only
    // while the page shows them.
    r.emplace_back("/api/jobs/([^/]*)/files", [&e](const ApiRequest& req) -> ApiReply {
        auto id = pathID(req);
        if (!id) return fail(id.error());
        // A well-formed id without a job gives the same error as a malformed one.
        auto v = e.JobFiles(*id);
        if (!v) return fail(errNoSuchJob);
        return json::encode(*v);
    });

    // The delivery manifest's own text, as written.
    r.emplace_back("/api/jobs/([^/]*)/manifest", [&e](const ApiRequest& req) -> ApiReply {
        auto id = pathID(req);
        if (!id) return fail(id.error());
        auto text = e.JobManifest(*id);
        if (!text) return fail(text.error());
        if (text->empty()) return fail(Error("il manifest sul server è vuoto"));
        // The flag marks the text as a document; without it, it would be sent as JSON with a line
        // feed added.
        return ReplyText(std::move(*text), true);  // byte for byte, as written
    });

    // {"language": "it" | "en" | ""}: the page's language; empty for the
    // browser's.
    r.emplace_back("/api/language", withBody([&e](const Body& b) -> ApiReply {
        if (auto st = e.SetLanguage(b.Language); !st) return fail(st.error());
        return ok();
    }));

    // {"mbit": N, "days": [...], "from": "HH:MM", "to": "HH:MM"}: N is
    // required (0 for none); days and times only for a weekly window.
    r.emplace_back("/api/limit", [&e](const ApiRequest& req) -> ApiReply {
        // Called directly instead of through withBody, because the raw text is needed again below
        // to see which members were given.
        auto b = readBody(req.method, req.body, req.bodyTooLarge);
        if (!b) return fail(b.error());
        auto v = json::parseFirst(req.body);
        if (!v) return fail(v.error());
        // Mbit starts at 0, which means no limit, so {"days":["mon"]} must not pass as a request
        // to lift it. A null counts as absent, and the name matches in any case.
        bool hasMbit = std::any_of(v->members.begin(), v->members.end(), [](const auto& m) {
            return json::detail::equalFold(m.first, "mbit") && !m.second.isNull();
        });
        if (!hasMbit) return fail(Error("indica il limite in Mbit/s in \"mbit\" (0 per nessun limite)"));
        UploadLimit limit;
        if (auto st = json::decode(*v, limit); !st)
            return fail(Error::wrap(st.error(), "richiesta di limite non valida: {}", st.error()));
        if (auto st = e.SetLimit(limit); !st) return fail(st.error());
        return ok();
    });

    r.emplace_back("/api/quit", withBody([&ui](const Body&) -> ApiReply {
        // The delay lets the reply go out before the quit is raised. The thread is detached so
        // that the endpoint returns at once, and it uses the UI about 300 ms later, so the UI must
        // still exist then.
        std::thread([&ui] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ui.quit.raise();
        }).detach();
        return ok();
    }));

    return r;
}

}  // namespace marlivo
