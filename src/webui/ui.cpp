#include "webui/ui.hpp"

#include <chrono>
#include <thread>

#include <httplib.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "shell/instance.hpp"
#include "webui/api.hpp"
#include "webui/server.hpp"

namespace marlivo::embedded {
extern const std::string_view page;
extern const std::string_view icon;
}

namespace marlivo {

namespace {

const char* const pagePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; connect-src 'self'";

void forbidden(httplib::Response& res) {
    res.status = 403;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("forbidden\n", "text/plain; charset=utf-8");
}

void reply(httplib::Response& res, const ApiReply& r) {
    res.set_header("Cache-Control", "no-store");
    if (!r) {
        res.status = r.error().is(errNoSuchJob) ? 404 : 400;
        json::Writer w;
        w.beginObject();
        w.key("error");
        w.string(humanError(r.error()));
        w.endObject();
        res.set_content(w.str() + "\n", "application/json");
        return;
    }
    res.status = 200;
    if (r->asIs) {
        res.set_content(r->text, "application/json");
        return;
    }
    res.set_content((r->text.empty() ? std::string("{\"ok\":true}") : r->text) + "\n", "application/json");
}

}  // namespace

// ------------------------------------------------------------------ QuitSignal

bool QuitSignal::raise() {
    std::lock_guard lock(mu_);
    if (raised_) return false;
    raised_ = true;
    cv_.notify_all();
    return true;
}

bool QuitSignal::raised() const {
    std::lock_guard lock(mu_);
    return raised_;
}

bool QuitSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return raised_; });
}

// ------------------------------------------------------------------ helpers

Result<std::string> newToken() { return randomHex(24); }

std::vector<std::string> splitPaths(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != '\r') s.push_back(c);
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find('\n', i);
        if (j == std::string::npos) j = s.size();
        std::string_view piece = trimSpace(std::string_view(s).substr(i, j - i));
        if (!piece.empty()) out.emplace_back(piece);
        i = j + 1;
    }
    return out;
}

Result<Body> readBody(std::string_view method, std::string_view body, bool tooLarge) {
    if (method != "POST") return fail(Error("metodo non ammesso"));
    if (tooLarge) {
        // Bodies past the limit are refused only when their first value does
        // not end within it, as a reader that stops at the limit would.
        Body b;
        auto st = json::decodeFirst(body, b);
        if (!st) return fail(Error("http: request body too large"));
        return b;
    }
    Body b;
    auto st = json::decodeFirst(body, b);
    if (!st) return fail(st.error());
    return b;
}

// ------------------------------------------------------------------ UI

UI::UI(Engine& e, std::string token)
    : e_(e), token_(std::move(token)), server_(std::make_unique<LoopbackServer>()) {
    // The body limit is applied by the API's own reader, so that an oversized
    // body gets the API's reply; this only bounds what the library buffers.
    server_->set_payload_max_length(maxBodyBytes * 8);
    routes();
}

UI::~UI() { stop(); }

std::string UI::url() const { return pageAddress(port_, token_); }

Status UI::listen() {
    auto port = server_->openListener();
    if (!port) return fail(port.error());
    port_ = *port;
    writeInstanceRecord(port_, token_);
    return {};
}

void UI::serve() { server_->listen_after_bind(); }

void UI::stop() {
    if (server_ && server_->is_running()) server_->stop();
}

bool UI::allowed(std::string_view host, std::string_view tokenHeader) const {
    std::string p = std::to_string(port_);
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    if (tokenHeader.size() != token_.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token_.size(); ++i)
        diff |= static_cast<unsigned char>(tokenHeader[i] ^ token_[i]);
    return diff == 0;
}

AddResult UI::addPaths(const std::vector<std::string>& paths) {
    AddResult r;
    for (const auto& p : paths) {
        if (trimSpace(p).empty()) continue;
        auto added = e_.Add(p);
        if (added.error) {
            if (!r.Errors) r.Errors.emplace();
            r.Errors->push_back(
                fmt::format("{}: {}", showNul(platform::baseName(p)), humanError(*added.error)));
        } else {
            ++r.Added;
        }
    }
    return r;
}

namespace {

// The Host header when the request has exactly one; a request naming two
// hosts is judged by neither.
std::string soleHost(const httplib::Request& req) {
    return req.get_header_value_count("Host") == 1 ? req.get_header_value("Host") : std::string();
}

// What a route's group matched in the path, if it has one.
std::string param(const httplib::Request& req) {
    return req.matches.size() > 1 ? req.matches[1].str() : std::string();
}

}  // namespace

void UI::routes() {
    auto& s = *server_;
    for (const auto& [path, endpoint] : apiRoutes(*this, e_)) {
        auto ep = endpoint;
        auto plain = [this, ep, ping = path == "/api/ping"](const httplib::Request& req, httplib::Response& res) {
            if (!allowed(soleHost(req), req.get_header_value("X-Token"))) return forbidden(res);
            reply(res, ep(ApiRequest{req.method, req.body, false, param(req)}));
            // Tells a starting instance that this program answered its probe,
            // not some other program that took the port over.
            if (ping) res.set_header(instanceHeader, instanceMark);
        };
        auto reading = [this, ep, ping = path == "/api/ping"](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
            if (!allowed(soleHost(req), req.get_header_value("X-Token"))) {
                // The body stays unread: the connection cannot carry another
                // request after it.
                res.set_header("Connection", "close");
                return forbidden(res);
            }
            std::string body;
            bool tooLarge = false;
            // A request without a length and not chunked has no body; the
            // library would wait for the client to close the connection.
            bool hasBody = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
            bool complete = !hasBody || reader([&](const char* data, std::size_t n) {
                if (body.size() + n > maxBodyBytes) {
                    body.append(data, maxBodyBytes - body.size());
                    tooLarge = true;
                    return false;
                }
                body.append(data, n);
                return true;
            });
            // The library refuses a declared length beyond its own bound
            // before handing over a single byte: that body is too large too.
            if (!complete && !tooLarge && req.get_header_value<std::uint64_t>("Content-Length") > maxBodyBytes)
                tooLarge = true;
            if (tooLarge) res.set_header("Connection", "close");
            reply(res, ep(ApiRequest{req.method, body, tooLarge, param(req)}));
            if (ping) res.set_header(instanceHeader, instanceMark);
        };
        s.Get(path, plain);
        s.Options(path, plain);
        s.Post(path, reading);
        s.Put(path, reading);
        s.Patch(path, reading);
        s.Delete(path, reading);
    }
    auto page = [](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/favicon.ico" && (req.method == "GET" || req.method == "HEAD")) {
            // The application icon, so that the tab shows it instead of a 404.
            res.status = 200;
            res.set_header("Cache-Control", "max-age=86400");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(std::string(embedded::icon), "image/x-icon");
            return;
        }
        if (req.path != "/") {
            res.status = 404;
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content("404 page not found\n", "text/plain; charset=utf-8");
            return;
        }
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Security-Policy", pagePolicy);
        res.set_content(std::string(embedded::page), "text/html; charset=utf-8");
    };
    const std::string any = R"(.*)";
    s.Get(any, page);
    s.Options(any, page);
    s.Post(any, page);
    s.Put(any, page);
    s.Patch(any, page);
    s.Delete(any, page);
}

}  // namespace marlivo
