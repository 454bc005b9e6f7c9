// One error type for the whole program.
//
// An Error carries the text meant for the user (Italian, as the program speaks
// it) and, optionally, the error it wraps. Wrapping never loses the cause: it
// stays reachable so that callers can recognise an error anywhere in the chain
//   - by kind: localError (no retry can cure it), refusalError (the server
//     refuses for good), hostKeyError (the server's key was refused) and
//     cancellation;
//   - by identity: shared values such as errAuthFailed.
// Operations return Result<T> / Status (expected values); nothing is thrown
// across module boundaries.
//
// Results are tl::expected rather than std::expected: the same code must also
// build with clang (the fuzzing builds), and Debian's clang cannot compile the
// standard library's <expected>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace marlivo {

class Error {
public:
    enum class Kind {
        plain,      // an ordinary failure (counts as a network failure for retries)
        local,      // localError: the wrapped failure lies on the user's side
        hostKey,    // hostKeyError: the server's host key was rejected
        cancelled,  // the operation's stop token was triggered
        refusal,    // refusalError: the server refuses for good (no permission, no room)
    };

    // A plain error with the given text.
    explicit Error(std::string message);

    // A plain error whose text is formatted; use "{}" where the Italian
    // message has its placeholders.
    template <class... A>
    static Error format(fmt::format_string<A...> f, A&&... args) {
        return Error(fmt::format(f, std::forward<A>(args)...));
    }

    // An error that wraps `cause`. The format's arguments usually include the
    // cause itself where the message has %w: an Error formats as its text.
    template <class... A>
    static Error wrap(const Error& cause, fmt::format_string<A...> f, A&&... args) {
        return Error(Kind::plain, fmt::format(f, std::forward<A>(args)...), cause.node_);
    }

    const std::string& message() const;
    Kind kind() const;

    // The wrapped error, if any.
    std::optional<Error> cause() const;

    // True when this error or any error it wraps has the kind.
    bool hasKind(Kind k) const;
    // The first error of the kind in the chain, if any.
    std::optional<Error> findKind(Kind k) const;
    // True when this error or any error it wraps is `sentinel` itself
    // (the same shared value, not merely the same text).
    bool is(const Error& sentinel) const;

private:
    struct Node;
    Error(Kind k, std::string message, std::shared_ptr<const Node> cause);
    explicit Error(std::shared_ptr<const Node> n);

    std::shared_ptr<const Node> node_;

    friend Error localError(const Error& cause);
    friend Error refusalError(const Error& cause);
    friend Error hostKeyError(std::string message);
    friend Error cancelledError();
};

// Marks `cause` as a failure that no retry can cure; its text is the cause's
// text unchanged.
Error localError(const Error& cause);
// Marks `cause` as the server's final word: it is there and answering, and
// refuses what the delivery needs in a way no retry cures (the account may
// not write there, the disk is full). Its text is the cause's text unchanged.
Error refusalError(const Error& cause);
// The server's host key was rejected; its text is `message` exactly.
Error hostKeyError(std::string message);
// The error returned when an operation notices that its stop token fired.
Error cancelledError();
// Shared errors such as errAuthFailed are plain Error values defined once;
// `is` recognises them by identity through any wrapping.

inline bool isLocalError(const Error& e) { return e.hasKind(Error::Kind::local); }
inline bool isRefusal(const Error& e) { return e.hasKind(Error::Kind::refusal); }
inline bool isHostKeyError(const Error& e) { return e.hasKind(Error::Kind::hostKey); }
inline bool isCancelled(const Error& e) { return e.hasKind(Error::Kind::cancelled); }

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace marlivo

template <>
struct fmt::formatter<marlivo::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const marlivo::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};

namespace marlivo {

// The server refused the user name and password. Recognised by identity,
// also when wrapped.
extern const Error errAuthFailed;

// The text shown to the user for an error: the sentence for refused
// credentials, otherwise the error's own text.
std::string humanError(const Error& e);

}  // namespace marlivo
