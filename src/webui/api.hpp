// The API endpoints behind the access check. Each takes the request (method
// and body) and returns the JSON text to send, nothing (sent as {"ok":true}),
// or an error (sent with status 400 as {"error": text}).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace marlivo {

class UI;
class Engine;

struct ApiRequest {
    std::string_view method;
    std::string_view body;
    bool bodyTooLarge = false;
    std::string param;  // the part of the path a route with a job id names
};

// The text of a reply: JSON, sent with a line feed after it (empty:
// {"ok":true}); or, with asIs, a document sent exactly as it is.
struct ReplyText {
    ReplyText(std::string t, bool raw = false) : text(std::move(t)), asIs(raw) {}
    std::string text;
    bool asIs = false;
};
using ApiReply = Result<ReplyText>;
using Endpoint = std::function<ApiReply(const ApiRequest&)>;

// The routes in order of registration, each with its endpoint. A route is
// matched against the whole path; one with a group passes what the group
// matched as the request's param.
std::vector<std::pair<std::string, Endpoint>> apiRoutes(UI& ui, Engine& e);

}  // namespace marlivo
