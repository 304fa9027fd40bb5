#pragma once

#include "common/CommandLine.h"

namespace mistvane {

// The app's entry: picks the role from the arguments and runs the event loop.
class Nivette {
  public:
    // With an argument "--video" the process is the video process, otherwise the
    // launcher. Returns when the event loop ends.
    static int main(int argc, char** argv);
    // The options of the mistvane program; --help and --version answer without a display.
    static CommandLine commandLine();
};

}  // namespace mistvane
