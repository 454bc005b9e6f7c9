// Marlivo Uploader: delivers film material to the delivery server over SSH
// and SFTP, driven from a page served on 127.0.0.1.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args = marlivo::platform::commandLineArgs(argc, argv);
    // Returning would run static destructors while background tasks still use
    // the engine; the process ends here instead, as it may at any moment.
    std::_Exit(marlivo::runProgram(args));
}
