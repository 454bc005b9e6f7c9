// The command line: one switch, -no-browser, then the paths to queue.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace marlivo {

struct CommandLine {
    bool noBrowser = false;
    std::vector<std::string> paths;
};

struct ParseOutcome {
    std::optional<CommandLine> line;  // absent: the program ends with `exitCode`
    int exitCode = 0;
    std::string message;  // for standard error: the problem and the usage text
};

// Switches take one or two leading dashes; a value may follow "=" (true,
// false, 1, 0, t, f in the usual spellings). Parsing stops at the first
// argument that is not a switch, or after "--". An argument holding a NUL
// byte ends the program with status 2.
ParseOutcome parseCommandLine(const std::vector<std::string>& args);

std::string usageText();

}  // namespace marlivo
