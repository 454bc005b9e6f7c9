// JSON as every file, request and reply of the program reads and writes it.
//
// Reading rules
//   - the whole text is checked as JSON before anything is applied;
//   - member names match a record's keys without regard to ASCII case, members
//     that match nothing are ignored, a member given twice is applied twice in
//     document order;
//   - invalid UTF-8 becomes U+FFFD;
//   - null leaves a text, number or boolean unchanged and empties a list or a
//     dictionary;
//   - a value of the wrong type (text for a number, a fraction or exponent or
//     an out-of-range value for an integer) is an error; the other members are
//     still applied and the first such error is returned;
//   - decoding a whole document allows nothing but white space after it.
// Writing rules
//   - members in the record's field order, dictionary keys sorted by bytes;
//   - "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026,
//     \u2028 and \u2029;
//   - an absent list or dictionary is written as null;
//   - compact (no white space) or indented by two spaces, never a final newline.
//
// A record opts in with a static member template listing its fields in order:
//
//   template <class S, class V> static void fields(S& s, V& v) {
//       v("host", s.Host);
//       v("port", s.Port);
//   }
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace marlivo::json {

// The deepest nesting of arrays and objects the reader accepts. Copying,
// writing and destroying a parsed value recurse once per level, so the limit
// keeps that within a small part of any thread's stack; the program's own
// documents nest a few levels at most.
inline constexpr std::size_t maxDepth = 1000;

// A parsed JSON value. Objects keep their members in document order,
// duplicates included, so that the reading rules can apply them in order.
struct Value {
    enum class Type { null, boolean, number, string, array, object };
    enum class Num { integer, unsigned_integer, floating };

    Type type = Type::null;
    bool boolean = false;
    Num num = Num::integer;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string text;  // the string's contents, or the number's literal
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;

    // Declared here and defaulted in json.cpp: a value holds pairs that hold
    // values, and clang cannot finish that recursion through inline members.
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    bool isNull() const { return type == Type::null; }
    // The last member with exactly this name, or nullptr.
    const Value* find(std::string_view name) const;
};

const char* typeName(Value::Type t);

// Parses a whole document: only white space may follow the value.
Result<Value> parse(std::string_view text);
// Parses the first value of the text and ignores whatever follows it, as a
// stream decoder does. An input of only white space fails with "EOF".
Result<Value> parseFirst(std::string_view text);

// Returns the text with every byte that is not part of valid UTF-8 replaced by
// U+FFFD.
std::string sanitizeUtf8(std::string_view text);

// Marks a field that the writer leaves out when it is empty.
struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

// ---------------------------------------------------------------- writing

class Writer {
public:
    // indent 0 writes compact JSON; otherwise that many spaces per level.
    explicit Writer(int indent = 0) : indent_(indent) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view k);
    void string(std::string_view s);
    void integer(std::int64_t v);
    void unsignedInteger(std::uint64_t v);
    void number(double v);
    void boolean(bool v);
    void null();
    // A number literal taken over unchanged from a parsed value.
    void rawNumber(std::string_view literal);

    std::string& str() { return out_; }

private:
    void beforeValue();
    void newline(std::size_t depth);

    std::string out_;
    int indent_;
    struct Frame {
        bool first;
    };
    std::vector<Frame> stack_;
    bool afterKey_ = false;
};

// Appends `s` as a quoted JSON string by the writing rules.
void appendQuoted(std::string& out, std::string_view s);
// The shortest text that reads back as `v`, as JSON numbers are written.
std::string formatFloat(double v);

// ---------------------------------------------------------------- codecs

template <class T, class Enable = void>
struct Codec;

namespace detail {
Error typeError(const Value& v, std::string_view want);
}

template <>
struct Codec<std::string> {
    static Status read(const Value& v, std::string& out) {
        if (v.type == Value::Type::null) return {};
        if (v.type != Value::Type::string) return fail(detail::typeError(v, "string"));
        out = v.text;
        return {};
    }
    static void write(Writer& w, const std::string& s) { w.string(s); }
    static bool empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<bool> {
    static Status read(const Value& v, bool& out) {
        if (v.type == Value::Type::null) return {};
        if (v.type != Value::Type::boolean) return fail(detail::typeError(v, "bool"));
        out = v.boolean;
        return {};
    }
    static void write(Writer& w, bool b) { w.boolean(b); }
    static bool empty(bool b) { return !b; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Status read(const Value& v, T& out) {
        if (v.type == Value::Type::null) return {};
        if (v.type != Value::Type::number || v.num == Value::Num::floating)
            return fail(detail::typeError(v, "integer"));
        if (v.num == Value::Num::integer) {
            if (!std::in_range<T>(v.i)) return fail(detail::typeError(v, "integer"));
            out = static_cast<T>(v.i);
        } else {
            if (!std::in_range<T>(v.u)) return fail(detail::typeError(v, "integer"));
            out = static_cast<T>(v.u);
        }
        return {};
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>)
            w.integer(v);
        else
            w.unsignedInteger(v);
    }
    static bool empty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
    static Status read(const Value& v, double& out) {
        if (v.type == Value::Type::null) return {};
        if (v.type != Value::Type::number) return fail(detail::typeError(v, "number"));
        out = v.num == Value::Num::floating ? v.d
              : v.num == Value::Num::integer ? static_cast<double>(v.i)
                                             : static_cast<double>(v.u);
        return {};
    }
    static void write(Writer& w, double d) { w.number(d); }
    static bool empty(double d) { return d == 0; }
};

template <>
struct Codec<Value> {
    static Status read(const Value& v, Value& out) {
        out = v;
        return {};
    }
    // Objects are written as dictionaries: keys sorted, the last duplicate wins.
    static void write(Writer& w, const Value& v);
    static bool empty(const Value& v) { return v.type == Value::Type::null; }
};

template <class T>
struct Codec<std::vector<T>> {
    static Status read(const Value& v, std::vector<T>& out) {
        if (v.type == Value::Type::null) {
            out.clear();
            return {};
        }
        if (v.type != Value::Type::array) return fail(detail::typeError(v, "array"));
        std::vector<T> fresh;
        fresh.reserve(v.items.size());
        Status first;
        for (const auto& item : v.items) {
            T t{};
            auto st = Codec<T>::read(item, t);
            if (!st && first) first = st;
            fresh.push_back(std::move(t));
        }
        out = std::move(fresh);
        return first;
    }
    static void write(Writer& w, const std::vector<T>& list) {
        w.beginArray();
        for (const auto& item : list) Codec<T>::write(w, item);
        w.endArray();
    }
    static bool empty(const std::vector<T>& list) { return list.empty(); }
};

// A list or a dictionary that may be absent: absent reads from null and is
// written as null; present-but-empty is written as [] or {}.
template <class T>
struct Codec<std::optional<T>> {
    static Status read(const Value& v, std::optional<T>& out) {
        if (v.type == Value::Type::null) {
            out.reset();
            return {};
        }
        if (!out) out.emplace();
        return Codec<T>::read(v, *out);
    }
    static void write(Writer& w, const std::optional<T>& o) {
        if (o)
            Codec<T>::write(w, *o);
        else
            w.null();
    }
    static bool empty(const std::optional<T>& o) { return !o || Codec<T>::empty(*o); }
};

// A shared, immutable record (for example a report shared with the state view).
template <class T>
struct Codec<std::shared_ptr<const T>> {
    static Status read(const Value& v, std::shared_ptr<const T>& out) {
        if (v.type == Value::Type::null) {
            out.reset();
            return {};
        }
        auto t = std::make_shared<T>();
        auto st = Codec<T>::read(v, *t);
        out = std::move(t);
        return st;
    }
    static void write(Writer& w, const std::shared_ptr<const T>& p) {
        if (p)
            Codec<T>::write(w, *p);
        else
            w.null();
    }
    static bool empty(const std::shared_ptr<const T>& p) { return !p; }
};

// Dictionaries: keys are matched exactly (unlike record members); decoding
// adds to the entries already present; writing sorts the keys by bytes.
template <class T>
struct Codec<std::map<std::string, T>> {
    static Status read(const Value& v, std::map<std::string, T>& out) {
        if (v.type == Value::Type::null) {
            out.clear();
            return {};
        }
        if (v.type != Value::Type::object) return fail(detail::typeError(v, "object"));
        Status first;
        for (const auto& [k, item] : v.members) {
            T t{};
            auto st = Codec<T>::read(item, t);
            if (!st) {
                if (first) first = st;
                continue;
            }
            out[k] = std::move(t);
        }
        return first;
    }
    static void write(Writer& w, const std::map<std::string, T>& m) {
        w.beginObject();
        for (const auto& [k, item] : m) {  // std::map orders std::string by bytes
            w.key(k);
            Codec<T>::write(w, item);
        }
        w.endObject();
    }
    static bool empty(const std::map<std::string, T>& m) { return m.empty(); }
};

namespace detail {

bool equalFold(std::string_view a, std::string_view b);

struct Slot {
    std::string_view name;
    std::function<Status(const Value&)> apply;
};

struct SlotCollector {
    std::vector<Slot> slots;
    template <class F>
    void operator()(std::string_view name, F& field) {
        slots.push_back({name, [&field](const Value& v) { return Codec<F>::read(v, field); }});
    }
    template <class F>
    void operator()(std::string_view name, F& field, OmitEmpty) {
        (*this)(name, field);
    }
};

struct FieldWriter {
    Writer& w;
    template <class F>
    void operator()(std::string_view name, const F& field) {
        w.key(name);
        Codec<F>::write(w, field);
    }
    template <class F>
    void operator()(std::string_view name, const F& field, OmitEmpty) {
        if (Codec<F>::empty(field)) return;
        (*this)(name, field);
    }
};

template <class T>
concept HasFields = requires(T& t, SlotCollector& c) { T::fields(t, c); };

Status applyMembers(const Value& v, std::vector<Slot>& slots, std::string_view recordName);

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<detail::HasFields<T>>> {
    static Status read(const Value& v, T& out) {
        detail::SlotCollector c;
        T::fields(out, c);
        return detail::applyMembers(v, c.slots, "object");
    }
    static void write(Writer& w, const T& t) {
        w.beginObject();
        detail::FieldWriter fw{w};
        T::fields(t, fw);
        w.endObject();
    }
    static bool empty(const T&) { return false; }
};

// ---------------------------------------------------------------- entry points

template <class T>
Status decode(const Value& v, T& out) {
    return Codec<T>::read(v, out);
}

// Parses a whole document and decodes it into `out`. When the text is not
// valid JSON nothing is applied.
template <class T>
Status decodeDocument(std::string_view text, T& out) {
    auto v = parse(text);
    if (!v) return fail(v.error());
    return decode(*v, out);
}

// Decodes the first JSON value of the text into `out`.
template <class T>
Status decodeFirst(std::string_view text, T& out) {
    auto v = parseFirst(text);
    if (!v) return fail(v.error());
    return decode(*v, out);
}

template <class T>
std::string encode(const T& v, int indent = 0) {
    Writer w(indent);
    Codec<T>::write(w, v);
    return std::move(w.str());
}

}  // namespace marlivo::json
