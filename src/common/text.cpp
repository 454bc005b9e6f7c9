#include "common/text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace marlivo {

namespace {

// Length of the white-space character that starts at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and match none
    // of the patterns. The caller guarantees i < s.size(); later bytes are read only after `left`
    // is checked.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    std::size_t left = s.size() - i;
    if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && left >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && left >= 3) {
        // Last bytes 80 to 8A are U+2000 to U+200A; A8, A9 and AF are U+2028, U+2029 and U+202F.
        if (b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
        if (b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    }
    if (c == 0xE3 && left >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the white-space character that ends at s[end-1], or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        // The length must match exactly, so that the character stops at `end`. For "a" followed by
        // C2 A0, length 1 sees a lone A0 and fails, then length 2 matches.
        if (spaceAt(s, end - len) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t n = spaceAt(s, start);
        if (n == 0) break;
        start += n;
    }
    std::size_t end = s.size();
    // Text of white space only has start == size here, so the result is an empty view.
    while (end > start) {
        std::size_t n = spaceBefore(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(start, end - start);
}

std::string_view trimChars(std::string_view s, std::string_view set) {
    auto a = s.find_first_not_of(set);
    if (a == std::string_view::npos) return {};
    auto z = s.find_last_not_of(set);
    return s.substr(a, z - a + 1);
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view x) {
    // The size test comes first because the unsigned subtraction would wrap for a shorter text.
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::string showNul(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\0')
            out += "\\0";
        else
            out.push_back(c);
    }
    return out;
}

std::string hexLower(const unsigned char* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0xF];
    }
    return out;
}

std::string cleanSlashPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound is inclusive, so the last element is handled even when empty; i then becomes size
    // + 1 and ends the loop.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view el = path.substr(i, j - i);
        if (el.empty() || el == ".") {
            // skip
        } else if (el == "..") {
            // A ".." cancels only a real name: "a/../../b" gives "../b", while "/../a" gives "/a".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(el);
        } else {
            parts.push_back(el);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back('/');
        out.append(parts[k]);
    }
    // Reached when a relative path cancels out, as "a/.." does.
    if (out.empty()) return ".";
    return out;
}

// An empty `a` yields a rooted path: "" and "x" give "/x".
std::string joinSlash(std::string_view a, std::string_view b) {
    std::string s(a);
    s.push_back('/');
    s.append(b);
    return cleanSlashPath(s);
}

namespace {

const char* const sizeUnits[] = {"B", "KB", "MB", "GB", "TB"};

const double sizeScale[] = {1, 1e3, 1e6, 1e9, 1e12};

// The unit a size is read in: the smallest of B ... TB (powers of 1000) in
// which it stays below 1000 once rounded, so that 999,960 bytes are
// "1,0 MB" and not "1000 KB".
int sizeUnit(std::int64_t bytes) {
    int u = 0;
    while (u < 4 && static_cast<double>(bytes) / sizeScale[u] >= 999.5) ++u;
    return u;
}

// The number of a size in the unit: whole bytes; in the larger units one
// decimal below 100 and none from 100 up, with the decimal comma.
std::string sizeNumber(std::int64_t bytes, int unit) {
    if (unit == 0) return fmt::format("{}", bytes);
    const double v = static_cast<double>(bytes) / sizeScale[unit];
    std::string t = v >= 99.95 ? fmt::format("{:.0f}", v) : fmt::format("{:.1f}", v);
    std::replace(t.begin(), t.end(), '.', ',');
    return t;
}

}  // namespace

std::string formatSize(std::int64_t bytes) {
    const int u = sizeUnit(bytes);
    return fmt::format("{} {}", sizeNumber(bytes, u), sizeUnits[u]);
}

std::string partOfSize(std::int64_t part, std::int64_t whole) {
    const int u = sizeUnit(whole);
    return fmt::format("{} di {} {}", sizeNumber(part, u), sizeNumber(whole, u), sizeUnits[u]);
}

}  // namespace marlivo
