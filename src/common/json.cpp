/*
 * Turns JSON text into Value trees, writes values back as JSON text and hands the members of an
 * object to the slots of a record. Reading goes through run, which repairs the text first and then
 * lets nlohmann's event parser drive TreeBuilder. Writing goes through Writer, which tracks open
 * containers to place commas and line breaks, while appendQuoted and formatFloat produce the text
 * of strings and floating-point numbers. Both directions replace invalid UTF-8 by way of
 * sanitizeUtf8, so a broken byte does not make a document fail.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace marlivo::json {

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

namespace {

// Builds a Value tree from nlohmann's event parser. Objects keep every member
// in document order, duplicates included.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    // Complete only when sax_parse has returned true; after a failure it must not be used.
    Value root;
    std::string error;

    bool null() override { return put(Value{}); }
    bool boolean(bool v) override {
        Value x;
        x.type = Value::Type::boolean;
        x.boolean = v;
        return put(std::move(x));
    }
    bool number_integer(number_integer_t v) override {
        Value x;
        x.type = Value::Type::number;
        x.num = Value::Num::integer;
        x.i = v;
        x.text = std::to_string(v);
        return put(std::move(x));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value x;
        x.type = Value::Type::number;
        // The parser reports non-negative integers here, so those that fit are stored as signed,
        // like the negative ones. 9223372036854775807 becomes an integer; 9223372036854775808 is
        // one too large and stays unsigned.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            x.num = Value::Num::integer;
            x.i = static_cast<std::int64_t>(v);
        } else {
            x.num = Value::Num::unsigned_integer;
            x.u = v;
        }
        x.text = std::to_string(v);
        return put(std::move(x));
    }
    bool number_float(number_float_t v, const string_t& literal) override {
        Value x;
        x.type = Value::Type::number;
        x.num = Value::Num::floating;
        x.d = v;
        // Keeps the number as it was spelled, so 1.50 is written back as 1.50 and not as 1.5.
        // Integers too large for 64 bits arrive here as well.
        x.text = literal;
        return put(std::move(x));
    }
    bool string(string_t& s) override {
        Value x;
        x.type = Value::Type::string;
        x.text = std::move(s);
        return put(std::move(x));
    }
    // JSON text has no binary values; returning false would stop the parse.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        Value x;
        x.type = Value::Type::object;
        return open(std::move(x));
    }
    bool key(string_t& k) override {
        // Only held for now: the value that follows decides in put or open where the name goes.
        pendingKey_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        Value x;
        x.type = Value::Type::array;
        return open(std::move(x));
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto p = error.find("] "); !error.empty() && error[0] == '[' && p != std::string::npos)
            error = error.substr(p + 2);
        return false;
    }

private:
    // Open containers are kept on a stack of their own and attached to their
    // parent when they close, so that pointers never dangle while vectors grow.
    std::vector<Value> stack_;
    // Runs parallel to stack_, one entry per open container: the name of the member now being
    // built in it. In {"a":{"b":1}} the outer entry holds "a" while the inner one holds "b", so
    // the inner object still finds its name when it closes. pendingKey_ alone would have been
    // overwritten by "b".
    std::vector<std::string> keys_;
    std::string pendingKey_;
    bool haveRoot_ = false;

    bool attach(Value&& v) {
        // No open container means that this value is the whole document.
        if (stack_.empty()) {
            root = std::move(v);
            haveRoot_ = true;
            return true;
        }
        Value& top = stack_.back();
        if (top.type == Value::Type::array) {
            top.items.push_back(std::move(v));
        } else {
            // put or open has already stored the name for this member, and it is used once, so it
            // can be moved out.
            top.members.emplace_back(std::move(keys_.back()), std::move(v));
        }
        return true;
    }
    bool put(Value&& v) {
        if (!stack_.empty() && stack_.back().type == Value::Type::object) keys_.back() = std::move(pendingKey_);
        return attach(std::move(v));
    }
    bool open(Value&& v) {
        // Counts the containers already open, so exactly maxDepth levels are accepted. The limit
        // also bounds the recursion of later walks over the tree, such as Codec<Value>::write.
        if (stack_.size() >= maxDepth) {
            error = "exceeded max depth";
            return false;
        }
        // The name belongs to the parent, so it must be stored before the new container's own
        // entry is pushed.
        if (!stack_.empty() && stack_.back().type == Value::Type::object) keys_.back() = std::move(pendingKey_);
        stack_.push_back(std::move(v));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        // The finished container has to leave both stacks before attach runs, because attach adds
        // to whatever is on top, which must then be the parent.
        Value v = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return attach(std::move(v));
    }
};

// True for empty text too. These four characters are the only whitespace JSON knows.
bool onlySpace(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the "\uXXXX" escape at s[i], or -1.
long escapeAt(const std::string& s, std::size_t i) {
    // The caller may pass an index beyond the end when it looks for a second escape, so the length
    // is tested before any character is read.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        int d = hexDigit(s[i + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// A "\uXXXX" escape of half a surrogate pair without its other half becomes
// "\ufffd" (same length), as invalid text does everywhere else; the parser
// underneath would refuse the whole document. A backslash outside a string
// is a syntax error anyway, so escapes are simply taken in pairs from the
// start.
void replaceLoneSurrogates(std::string& s) {
    if (s.find("\\u") == std::string::npos) return;
    for (std::size_t i = 0; i + 1 < s.size();) {
        if (s[i] != '\\') {
            ++i;
            continue;
        }
        long u = escapeAt(s, i);
        if (u < 0) {
            // Stepping over both characters keeps an escaped backslash followed by "ud800" from
            // being read as a surrogate escape.
            i += 2;  // any other escape, "\\" included
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            long next = escapeAt(s, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // A valid pair is two escapes of six characters each and stays as it is.
                i += 12;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) s.replace(i + 2, 4, "fffd");
        i += 6;
    }
}

Result<Value> run(std::string_view text, bool strict) {
    // Has to come before parsing, since the parser refuses invalid UTF-8. The surrogate repair
    // then works on the cleaned copy, and the caller's text is left alone.
    std::string clean = sanitizeUtf8(text);
    replaceLoneSurrogates(clean);
    if (onlySpace(clean)) return fail(Error(strict ? "unexpected end of JSON input" : "EOF"));
    // The parser underneath takes a NUL byte between tokens for the end of the
    // input, so a document would end early and whatever follows the NUL would
    // go unchecked. NUL is valid nowhere in JSON text; a first value that ends
    // before it stays readable, as any other trailing bytes would.
    if (strict) {
        if (auto nul = clean.find('\0'); nul != std::string::npos)
            return fail(Error::format("syntax error at byte {}: invalid character NUL", nul + 1));
    }
    TreeBuilder b;
    bool ok = nlohmann::json::sax_parse(clean.begin(), clean.end(), &b, nlohmann::json::input_format_t::json,
                                        strict, /*ignore_comments=*/false);
    // The text comes from the parser or from the depth check; the fallback covers a stop that left
    // none.
    if (!ok) return fail(Error(b.error.empty() ? std::string("invalid JSON") : b.error));
    return std::move(b.root);
}

}  // namespace

// Names must match exactly, and the last duplicate wins: in {"a":1,"a":2} the result for "a" is 2.
// Returns null when there is no such member. The pointer leads into members, so it is good only
// while this Value is neither changed nor destroyed.
const Value* Value::find(std::string_view name) const {
    const Value* found = nullptr;
    for (const auto& [k, v] : members)
        if (k == name) found = &v;
    return found;
}

const char* typeName(Value::Type t) {
    switch (t) {
        case Value::Type::null: return "null";
        case Value::Type::boolean: return "bool";
        case Value::Type::number: return "number";
        case Value::Type::string: return "string";
        case Value::Type::array: return "array";
        case Value::Type::object: return "object";
    }
    return "value";
}

// Strict: anything but whitespace after the value is an error, so "1 2" fails here while
// parseFirst returns 1.
Result<Value> parse(std::string_view text) { return run(text, true); }
Result<Value> parseFirst(std::string_view text) { return run(text, false); }

// Copies valid UTF-8 unchanged and puts U+FFFD in place of each byte that cannot start or complete
// a character. The result can be up to three times as long as the input, because one bad byte
// becomes three.
std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0, min = 0;
        // C0 and C1 could only start overlong forms, and F5 and above lie past the last code
        // point. These, like stray continuation bytes, leave len at 0 and are rejected below.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        // Testing the length first keeps the loop from reading past the end when a character is
        // cut off.
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses what is well-formed only by bit pattern: E0 80 80 decodes to 0, below the
        // minimum 0x800; ED A0 80 is the surrogate D800; F4 90 80 80 is 0x110000, past the last
        // code point.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Moves one byte only, so a good character after a broken start survives: C3 41 gives
            // U+FFFD and then "A". A cut-off E2 82 gives two U+FFFD.
            ++i;
        }
    }
    return out;
}

// ---------------------------------------------------------------- writer

void Writer::newline(std::size_t depth) {
    // Indent 0 means compact output: no line breaks at all.
    if (indent_ == 0) return;
    out_.push_back('\n');
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

// Every value, containers included, passes here before it is written. After a key nothing is
// needed, since key() has already placed the comma and the line break. In an array this places
// them, and at the top level there is nothing to separate.
void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (stack_.empty()) return;
    auto& f = stack_.back();
    if (!f.first) out_.push_back(',');
    f.first = false;
    newline(stack_.size());
}

// Needs an open object, and exactly one value must follow, because afterKey_ suppresses the
// separator of the next value.
void Writer::key(std::string_view k) {
    auto& f = stack_.back();
    if (!f.first) out_.push_back(',');
    f.first = false;
    newline(stack_.size());
    appendQuoted(out_, k);
    out_.push_back(':');
    if (indent_) out_.push_back(' ');
    afterKey_ = true;
}

void Writer::beginObject() {
    beforeValue();
    out_.push_back('{');
    // Pushed only after beforeValue, which has to see the parent's frame and mark the parent as no
    // longer empty.
    stack_.push_back({true});
}

void Writer::endObject() {
    // If first is still true, nothing was written inside, and the result is "{}" on one line.
    bool empty = stack_.back().first;
    // Popping before the line break puts the closing brace at the parent's depth.
    stack_.pop_back();
    if (!empty) newline(stack_.size());
    out_.push_back('}');
}

void Writer::beginArray() {
    beforeValue();
    out_.push_back('[');
    stack_.push_back({true});
}

void Writer::endArray() {
    bool empty = stack_.back().first;
    stack_.pop_back();
    if (!empty) newline(stack_.size());
    out_.push_back(']');
}

void Writer::string(std::string_view s) {
    beforeValue();
    appendQuoted(out_, s);
}

void Writer::integer(std::int64_t v) {
    beforeValue();
    out_.append(std::to_string(v));
}

void Writer::unsignedInteger(std::uint64_t v) {
    beforeValue();
    out_.append(std::to_string(v));
}

void Writer::number(double v) {
    beforeValue();
    out_.append(formatFloat(v));
}

void Writer::boolean(bool v) {
    beforeValue();
    out_.append(v ? "true" : "false");
}

void Writer::null() {
    beforeValue();
    out_.append("null");
}

// The literal goes out unchecked and unquoted, so the caller must pass a valid JSON number.
void Writer::rawNumber(std::string_view literal) {
    beforeValue();
    out_.append(literal);
}

void appendQuoted(std::string& out, std::string_view in) {
    static const char hex[] = "0123456789abcdef";
    // Declared outside the loop because s may view it until the end of the function.
    std::string clean;
    std::string_view s = in;
    // Invalid UTF-8 is written as U+FFFD. Checking first keeps the common case
    // free of a copy.
    for (unsigned char c : in) {
        if (c >= 0x80) {
            clean = sanitizeUtf8(in);
            s = clean;
            break;
        }
    }
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            // Here continue moves on to the next character of the outer loop; break would fall
            // through to the checks below the switch.
            case '"': out.append("\\\""); continue;
            case '\\': out.append("\\\\"); continue;
            case '\n': out.append("\\n"); continue;
            case '\r': out.append("\\r"); continue;
            case '\t': out.append("\\t"); continue;
            case '<':
            case '>':
            case '&':
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
                continue;
            default: break;
        }
        if (c < 0x20) {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            // With the loop's own step this passes all three bytes of the character.
            i += 2;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
}

// Writes the shortest digits that read back as the same double: 2.0 gives "2" and 0.000001 stays
// fixed. JSON has no infinity or NaN, so these become 0.
std::string formatFloat(double v) {
    if (!std::isfinite(v)) return "0";
    char buf[64];
    double a = std::fabs(v);
    // Fixed notation is kept to a range where it stays short, well within the 64 characters of
    // buf; 1e300 would otherwise need 301 digits. Zero is excluded because it would count as tiny.
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, res.ptr);
    if (exp) {
        // 1e-07 is written 1e-7, as the shortest form goes.
        auto e = s.find('e');
        // to_chars writes at least two exponent digits, so there is at most one zero to drop;
        // "1e+21" has none and stays.
        if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    }
    return s;
}

void Codec<Value>::write(Writer& w, const Value& v) {
    switch (v.type) {
        case Value::Type::null: w.null(); return;
        case Value::Type::boolean: w.boolean(v.boolean); return;
        // Uses the stored text rather than i, u or d, so a parsed number loses no precision on the
        // way through.
        case Value::Type::number: w.rawNumber(v.text); return;
        case Value::Type::string: w.string(v.text); return;
        case Value::Type::array:
            w.beginArray();
            for (const auto& item : v.items) write(w, item);
            w.endArray();
            return;
        case Value::Type::object: {
            std::map<std::string_view, const Value*> sorted;
            // Sorts by name, and a later duplicate replaces an earlier one, which agrees with
            // find. The map holds views and pointers into v and copies nothing.
            for (const auto& [k, item] : v.members) sorted[k] = &item;
            w.beginObject();
            for (const auto& [k, item] : sorted) {
                w.key(k);
                write(w, *item);
            }
            w.endObject();
            return;
        }
    }
}

namespace detail {

Error typeError(const Value& v, std::string_view want) {
    std::string got = typeName(v.type);
    // For numbers the message shows the literal as well, such as "number 1.5".
    if (v.type == Value::Type::number) got = "number " + v.text;
    return Error::format("json: cannot unmarshal {} into a value of type {}", got, want);
}

// Ignores case for ASCII letters only; all other bytes must be equal.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Feeds each member to the slot of its name. Null counts as "nothing given" and succeeds without
// touching a slot. Members without a slot are ignored, slots without a member are never applied,
// and duplicates are applied in document order.
Status applyMembers(const Value& v, std::vector<Slot>& slots, std::string_view recordName) {
    if (v.type == Value::Type::null) return {};
    if (v.type != Value::Type::object) return fail(typeError(v, recordName));
    Status first;
    for (const auto& [name, member] : v.members) {
        Slot* match = nullptr;
        for (auto& s : slots) {
            if (s.name == name) {
                match = &s;
                break;
            }
        }
        // The second pass runs only when no slot has the exact name, so an exact match beats an
        // earlier slot that differs in case.
        if (!match) {
            for (auto& s : slots) {
                if (equalFold(s.name, name)) {
                    match = &s;
                    break;
                }
            }
        }
        if (!match) continue;
        auto st = match->apply(member);
        // A failed member does not stop the rest: the later ones are still applied, and only the
        // first error is kept for the caller.
        if (!st && first) first = fail(Error::format("{} (member \"{}\")", st.error().message(), name));
    }
    return first;
}

}  // namespace detail

}  // namespace marlivo::json
