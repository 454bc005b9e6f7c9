/*
 * Turns the argument list into either a filled CommandLine or an exit status with a message. One
 * pass refuses NULs, a second reads switches, and what remains is copied as paths without further
 * checks. The first bad switch ends the parse, so no partly filled result reaches the caller.
 */
#include "shell/cmdline.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace marlivo {

namespace {

// Matches whole strings: "yes", "tRue" and the empty value of "-no-browser=" give nullopt, which
// the caller reports as an error, not as false.
std::optional<bool> parseBool(const std::string& s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return std::nullopt;
}

}  // namespace

std::string usageText() {
    return "Usage of marlivo-uploader:\n"
           "  -no-browser\n"
           "    \tnon aprire il browser (stampa l'indirizzo)\n";
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args) {
    // No real command line holds a NUL (each argument ends at one); an
    // argument that does would reach the system cut short, so it is refused
    // before anything is queued.
    for (const auto& a : args)
        if (a.find('\0') != std::string::npos)
            return {std::nullopt, 2,
                    fmt::format("argomento non valido (contiene un carattere NUL): {}\n{}", showNul(a), usageText())};
    CommandLine cl;
    // Outlives the switch loop, which leaves it at the first path.
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') break;  // "" and "-" are paths
        std::string name = a.substr(1);
        if (name[0] == '-') {
            name = name.substr(1);
            if (name.empty()) {  // "--" ends the switches
                ++i;
                break;
            }
        }
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return {std::nullopt, 2, fmt::format("bad flag syntax: {}\n{}", a, usageText())};
        std::optional<std::string> value;
        // Splits at the first "=" only: "-no-browser=a=b" has the value "a=b", which is then
        // refused.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Any value is ignored, so "-h=0" also ends with status 0.
        if (name == "h" || name == "help") return {std::nullopt, 0, usageText()};
        if (name != "no-browser")
            return {std::nullopt, 2, fmt::format("flag provided but not defined: -{}\n{}", name, usageText())};
        if (value) {
            auto b = parseBool(*value);
            if (!b)
                return {std::nullopt, 2,
                        fmt::format("invalid boolean value \"{}\" for -{}: parse error\n{}", *value, name,
                                    usageText())};
            // The last occurrence wins: "-no-browser -no-browser=0" leaves false.
            cl.noBrowser = *b;
        } else {
            cl.noBrowser = true;
        }
    }
    // Dashes no longer matter here: "a.txt -no-browser" yields two paths.
    for (; i < args.size(); ++i) cl.paths.push_back(args[i]);
    return {cl, 0, {}};
}

}  // namespace marlivo
