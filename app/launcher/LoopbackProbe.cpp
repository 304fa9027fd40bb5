/*
 * Finds out how far the v4l2loopback module is set up and builds the shell command that adds the
 * "Mistvane" device. probe() goes from the best state to the worst: loaded with our device, loaded
 * without it, listed for the running kernel, listed for another kernel, listed nowhere. It relies
 * on deviceNode(), which searches sysfs by label, and on the modules.dep lists. addDeviceCommand()
 * reads the devices that exist now and returns text; nothing here runs it or changes the system.
 */
#include "app/launcher/LoopbackProbe.h"

#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace mistvane {

namespace {

namespace fs = std::filesystem;

// An unreadable file gives an empty string, the same as an empty one. getline drops the newline
// that ends a sysfs value, so callers can compare the result exactly.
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
        // Only the part before the colon counts: a module that merely depends on v4l2loopback has
        // it after the colon. "extra/v4l2loopback.ko.xz: kernel/videodev.ko" is cut to
        // "v4l2loopback.ko.xz" and matches.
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

// The number of a "videoN" node; -1 for other names.
int nodeNumber(const std::string& name) {
    // "video" has 5 characters, so 6 to 9 leave one to four digits and n stays at most 9999, which
    // cannot overflow. "video12" gives 12.
    if (!name.starts_with("video") || name.size() == 5 || name.size() > 9) {
        return -1;
    }
    int n = 0;
    for (const char c : name.substr(5)) {
        if (c < '0' || c > '9') {
            return -1;
        }
        n = n * 10 + (c - '0');
    }
    return n;
}

// A label as one comma-separated item inside double quotes on a shell line: characters the
// shell, modprobe or the list would read differently become spaces.
std::string plainLabel(std::string label) {
    for (char& c : label) {
        // Without the cast, bytes of a UTF-8 label could be negative, fall below 0x20 and turn
        // into spaces.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\'' || c == ',' || c == '$' || c == '`' ||
            c == '\\' || c == '!') {
            c = ' ';
        }
    }
    return label;
}

}  // namespace

std::string LoopbackProbe::addDeviceCommand() const {
    std::error_code ec;
    if (fs::exists(fs::path(dev) / "v4l2loopback", ec)) {
        return "sudo v4l2loopback-ctl add -n Mistvane -x 1";
    }
    // The loopback devices (they alone have max_openers), in the order the module made them.
    std::vector<std::pair<int, std::string>> devices;
    for (const auto& entry : fs::directory_iterator(fs::path(sys) / "class/video4linux", ec)) {
        const int n = nodeNumber(entry.path().filename().string());
        if (n >= 0 && fs::exists(entry.path() / "max_openers", ec)) {
            devices.emplace_back(n, plainLabel(firstLine(entry.path() / "name")));
        }
    }
    // Pairs sort by node number first. The loop further down matches flags to devices by position,
    // so this order decides which flag a device gets.
    std::sort(devices.begin(), devices.end());
    // "Y,N,…" (or "1,0,…"), one per possible device.
    std::vector<std::string> caps;
    std::string list = firstLine(fs::path(sys) / "module/v4l2loopback/parameters/exclusive_caps");
    // With "Y,N" (size 3) start goes 0, 2, 4 and caps becomes "1", "0". The <= lets an empty list
    // through once, as a single "0".
    for (std::size_t start = 0; start <= list.size();) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) {
            comma = list.size();
        }
        const auto item = list.substr(start, comma - start);
        caps.push_back(item == "Y" || item == "1" ? "1" : "0");
        start = comma + 1;
    }
    std::string numbers;
    std::string labels;
    std::string exclusive;
    // Each item ends in a comma so that ours can follow directly. Devices 0 "Cam" and 2 "Desk"
    // with caps "1", "0" give devices=3 video_nr=0,2,-1 card_label="Cam,Desk,Mistvane"
    // exclusive_caps=1,0,1. Without devices just our own values remain.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        numbers += std::to_string(devices[i].first) + ",";
        labels += devices[i].second + ",";
        exclusive += (i < caps.size() ? caps[i] : "0") + ",";
    }
    // Their devices come back with the same numbers; ours takes a free one.
    return "sudo modprobe -r v4l2loopback && sudo modprobe v4l2loopback devices=" +
           std::to_string(devices.size() + 1) + " video_nr=" + numbers + "-1 card_label=\"" +
           labels + "Mistvane\" exclusive_caps=" + exclusive + "1";
}

std::string LoopbackProbe::deviceNode() const {
    std::error_code ec;
    const fs::path cls = fs::path(sys) / "class/video4linux";
    for (const auto& entry : fs::directory_iterator(cls, ec)) {
        // The label must match exactly, and it is the same one addDeviceCommand() gives the
        // device. The directory entry's name is also the node's name under /dev.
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
    // An empty release, after a failed uname, must not be joined into the path, as it names no
    // kernel's folder.
    if (!running.empty() && listsLoopback(fs::path(modules) / running / "modules.dep")) {
        return Loopback::loadable;
    }
    for (const auto& entry : fs::directory_iterator(fs::path(modules), ec)) {
        // The running kernel's list was already searched above. A hit here belongs to another
        // installed kernel, so the module can be loaded only once that kernel runs.
        if (entry.path().filename() != running && listsLoopback(entry.path() / "modules.dep")) {
            return Loopback::afterRestart;
        }
    }
    return Loopback::notInstalled;
}

}  // namespace mistvane
