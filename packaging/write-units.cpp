// Writes the systemd user units the package ships, with the very text the launcher would
// write for the installed programs, so that the launcher recognises them as its own.
#include <cstdio>
#include <fstream>
#include <string>

#include "app/launcher/ServiceUnits.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: write-units OUTPUT-FOLDER BINDIR VERSION\n");
        return 2;
    }
    const std::string out = argv[1];
    const std::string bindir = argv[2];
    const std::string version = argv[3];
    const auto service =
        mistvane::units::serviceUnit(bindir + "/mistvane-camera", bindir + "/mistvane", version);
    if (!service) {
        std::fprintf(stderr, "write-units: %s cannot go into a unit\n", bindir.c_str());
        return 1;
    }
    std::ofstream(out + "/" + std::string(mistvane::units::kSocketUnit))
        << mistvane::units::socketUnit(version);
    std::ofstream(out + "/" + std::string(mistvane::units::kServiceUnit)) << *service;
    return 0;
}
