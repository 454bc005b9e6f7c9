// Helper programs the test peers need, run as child processes: a command run
// to its end (ssh-keygen, useradd), and a server started in the background
// and ended again by its own id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace marlivo::test {

// Runs args[0] (a full path) to its end, its input from `in` (or nothing)
// and its output and error in `out`; the exit status, -1 when it did not
// run or ended by a signal.
int runTo(const std::vector<std::string>& args, const std::filesystem::path& out,
          const std::filesystem::path& in = {});

// Starts args[0] (a full path) in the background, its input from nothing and
// its output and error in `log`; the child's id, or -1.
pid_t startLogged(const std::vector<std::string>& args, const std::filesystem::path& log);

// Ends the child by its id (SIGTERM, then SIGKILL after `grace`), waits for
// it and sets the id to -1. Nothing when the id is not positive.
void endChild(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace marlivo::test
