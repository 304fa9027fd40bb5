#include "app/launcher/LoopbackProbe.h"

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

namespace mistvane {

namespace {

namespace fs = std::filesystem;

std::string firstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// modules.dep names each module file at the start of its line: "…/v4l2loopback.ko[.xz]:".
bool listsLoopback(const fs::path& dep) {
    std::ifstream in(dep);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const auto file = line.substr(0, colon);
        const auto slash = file.rfind('/');
        const auto name = file.substr(slash == std::string::npos ? 0 : slash + 1);
        if (name.starts_with("v4l2loopback.ko")) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string LoopbackProbe::deviceNode() const {
    std::error_code ec;
    const fs::path cls = fs::path(sys) / "class/video4linux";
    for (const auto& entry : fs::directory_iterator(cls, ec)) {
        if (firstLine(entry.path() / "name") == "Mistvane") {
            return "/dev/" + entry.path().filename().string();
        }
    }
    return {};
}

Loopback LoopbackProbe::probe() const {
    std::error_code ec;
    const bool loaded = fs::exists(fs::path(sys) / "module/v4l2loopback", ec);
    if (loaded && !deviceNode().empty()) {
        return Loopback::present;
    }
    if (loaded) {
        return Loopback::loadedWithout;
    }
    std::string running = release;
    if (running.empty()) {
        utsname name{};
        if (::uname(&name) == 0) {
            running = name.release;
        }
    }
    if (!running.empty() && listsLoopback(fs::path(modules) / running / "modules.dep")) {
        return Loopback::loadable;
    }
    for (const auto& entry : fs::directory_iterator(fs::path(modules), ec)) {
        if (entry.path().filename() != running && listsLoopback(entry.path() / "modules.dep")) {
            return Loopback::afterRestart;
        }
    }
    return Loopback::notInstalled;
}

}  // namespace mistvane
