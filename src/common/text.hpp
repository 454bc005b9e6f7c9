// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marlivo {

// Removes leading and trailing white space as Unicode defines it (ASCII
// blanks, NEL, NO-BREAK SPACE, the Zs spaces, LINE and PARAGRAPH SEPARATOR).
std::string_view trimSpace(std::string_view s);

// Removes every leading and trailing character that is in `set`.
std::string_view trimChars(std::string_view s, std::string_view set);

// Lower-cases ASCII letters only.
std::string asciiLower(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Joins the texts with the separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The text with every NUL byte written as the two characters "\0", for
// messages and the log that name a path the program refused.
std::string showNul(std::string_view s);

// Lower-case hexadecimal of the bytes.
std::string hexLower(const unsigned char* data, std::size_t n);

// A size as the program's Italian texts write it: in decimal units (B, KB,
// MB, GB, TB, powers of 1000), the smallest in which it stays below 1000
// once rounded; whole bytes, else one decimal below 100 and none from 100
// up, with the decimal comma ("734 B", "3,1 MB", "12,4 GB", "150 GB").
std::string formatSize(std::int64_t bytes);

// A part of a size in the same form, both in the unit of the whole:
// "12,4 di 150 GB".
std::string partOfSize(std::int64_t part, std::int64_t whole);

// Cleans a slash-separated path lexically: repeated slashes collapse, "."
// elements go, ".." elements remove the element before them (at the root
// they vanish), a trailing slash goes; an empty result is ".".
std::string cleanSlashPath(std::string_view path);

// Joins remote path elements with "/" and cleans the result.
std::string joinSlash(std::string_view a, std::string_view b);

}  // namespace marlivo
