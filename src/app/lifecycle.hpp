// Start-up and ending: the program serves until the page asks it to quit, or
// until the page has been silent for more than two minutes while nothing is
// uploading or waiting for verification.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace marlivo {

class Engine;
class UI;

struct WaitTiming {
    std::chrono::milliseconds watchPeriod{10000};
    std::chrono::milliseconds idleLimit{120000};
};

// The wait loop; returns the exit status once it has logged its reason and
// run the clean-up.
int waitForEnd(UI& ui, Engine& engine, WaitTiming timing = {});

// The common clean-up: close the pool, delete the instance record while it
// is still this process's own (`token` is this run's token).
void cleanup(Engine& engine, const std::string& token);

// The whole program; `args` are the command-line arguments after the
// program's name.
int runProgram(const std::vector<std::string>& args);

}  // namespace marlivo
