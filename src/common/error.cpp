/*
 * Keeps each error as an immutable node that points to the node of the error it wraps. Copies
 * share the node, so searches by kind or identity walk the chain from the outermost error inwards,
 * and humanError uses the identity search to choose the user's text.
 */
#include "common/error.hpp"

namespace marlivo {

struct Error::Node {
    Kind kind;
    std::string message;
    std::shared_ptr<const Node> cause;
};

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{Kind::plain, std::move(message), nullptr})) {}

Error::Error(Kind k, std::string message, std::shared_ptr<const Node> cause)
    : node_(std::make_shared<const Node>(Node{k, std::move(message), std::move(cause)})) {}

Error::Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

const std::string& Error::message() const { return node_->message; }
Error::Kind Error::kind() const { return node_->kind; }

std::optional<Error> Error::cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
}

bool Error::hasKind(Kind k) const { return findKind(k).has_value(); }

std::optional<Error> Error::findKind(Kind k) const {
    for (auto n = node_; n; n = n->cause) {
        // The outermost match wins; the returned Error shares that node and so keeps the rest of
        // its chain alive.
        if (n->kind == k) return Error(n);
    }
    return std::nullopt;
}

bool Error::is(const Error& sentinel) const {
    // Identity is the shared node: copies of a shared error value point to the
    // same node, and wrapping keeps it in the chain.
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
        if (n == sentinel.node_.get()) return true;
    }
    return false;
}

// Only the kind is new: the text is copied, and the cause's node stays linked, so is and findKind
// still see through it.
Error localError(const Error& cause) { return Error(Error::Kind::local, cause.message(), cause.node_); }

Error refusalError(const Error& cause) { return Error(Error::Kind::refusal, cause.message(), cause.node_); }

Error hostKeyError(std::string message) { return Error(Error::Kind::hostKey, std::move(message), nullptr); }

// Each call makes a new node, so cancellation is recognised by kind, not with is.
Error cancelledError() { return Error(Error::Kind::cancelled, "context canceled", nullptr); }

}  // namespace marlivo

namespace marlivo {

const Error errAuthFailed("autenticazione fallita");

std::string humanError(const Error& e) {
    if (e.is(errAuthFailed)) return "Utente o password non validi, oppure account scaduto";
    return e.message();
}

}  // namespace marlivo
