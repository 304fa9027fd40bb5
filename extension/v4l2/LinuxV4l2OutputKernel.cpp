/*
 * Carries out the output's device work on a running Linux system: plain system calls, a listing of
 * video devices from sysfs, a search of /proc for processes holding a device, and an inotify watch
 * for opens. The watch only signals that someone opened the device; otherOpeners is what finds out
 * who holds it. A descriptor from watchOpens belongs to the caller, who empties it with drainOpens
 * and gives it back through unwatchOpens. Failed system calls show up as the raw result, -1 or an
 * empty list.
 */
#include "extension/v4l2/LinuxV4l2OutputKernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace mistvane::v4l2 {

namespace {

// Numeric entries of a /proc-like folder.
std::vector<std::string> numericEntries(const std::string& folder) {
    // A folder that cannot be opened gives the same empty list as one without numeric entries, so
    // a process that ends during a scan simply drops out.
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!name.empty() &&
            std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

}  // namespace

int LinuxV4l2OutputKernel::open(const std::string& path, int flags) {
    return ::open(path.c_str(), flags);
}

int LinuxV4l2OutputKernel::close(int fd) {
    return ::close(fd);
}

int LinuxV4l2OutputKernel::ioctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        // A call interrupted by a signal is repeated. Other errors, EAGAIN included, go back to
        // the caller with errno still set.
        result = ::ioctl(fd, request, arg);
    } while (result < 0 && errno == EINTR);
    return result;
}

void* LinuxV4l2OutputKernel::mmap(std::size_t length, int fd, off_t offset) {
    // MAP_SHARED makes writes reach the device's own buffer rather than a private copy. Failure is
    // reported as MAP_FAILED, not null.
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
}

int LinuxV4l2OutputKernel::munmap(void* address, std::size_t length) {
    return ::munmap(address, length);
}

std::vector<V4l2OutputKernel::Node> LinuxV4l2OutputKernel::videoNodes() {
    const std::string classFolder = "/sys/class/video4linux";
    std::vector<Node> nodes;
    DIR* dir = ::opendir(classFolder.c_str());
    if (dir == nullptr) {
        return nodes;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.starts_with("video")) {
            nodes.push_back({"/dev/" + std::string(name), ""});
        }
    }
    ::closedir(dir);
    for (Node& node : nodes) {
        // substr(5) drops "/dev/", so "/dev/video2" is looked up as "video2". If the file cannot
        // be read, the name stays empty and the node is still listed.
        std::ifstream file(classFolder + "/" + node.path.substr(5) + "/name");
        std::getline(file, node.name);
    }
    // Numeric order, so /dev/video2 comes before /dev/video10.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
        // A shorter path means fewer digits and so a smaller number; plain text order would put
        // video10 before video2.
        return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.path < b.path;
    });
    return nodes;
}

std::vector<int> LinuxV4l2OutputKernel::otherOpeners(const std::string& path) {
    std::vector<int> pids;
    struct stat device {};
    if (::stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) {
        return pids;
    }
    const int self = static_cast<int>(::getpid());
    for (const std::string& name : numericEntries("/proc")) {
        const int pid = std::atoi(name.c_str());
        // This process would otherwise be reported whenever it has the device open itself.
        if (pid == self) {
            continue;
        }
        // Only processes of our own user (or all, as root) can be inspected; that is where
        // the apps of this desktop session run.
        const std::string fds = "/proc/" + name + "/fd";
        for (const std::string& fd : numericEntries(fds)) {
            struct stat target {};
            // stat follows the /proc link to the open file, and comparing device numbers finds the
            // device under whatever path it was opened. A descriptor closed since the listing
            // fails here and is passed over.
            if (::stat((fds + "/" + fd).c_str(), &target) == 0 && S_ISCHR(target.st_mode) &&
                target.st_rdev == device.st_rdev) {
                pids.push_back(pid);
                // One match is enough, so a process with several descriptors on the device is
                // listed once.
                break;
            }
        }
    }
    return pids;
}

std::string LinuxV4l2OutputKernel::processName(int pid) {
    // comm is what the program set (browsers name their threads, not the process, there),
    // cut at 15 bytes; good enough to tell a person which application it is.
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // If the process has ended by now, the result is an empty string.
    std::getline(file, name);
    return name;
}

int LinuxV4l2OutputKernel::watchOpens(const std::string& path) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // IN_OPEN reports opens by whatever process, this one included.
    if (::inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void LinuxV4l2OutputKernel::drainOpens(int fd) {
    alignas(inotify_event) char buffer[4096];
    // The events are thrown away, as only their arrival matters. The descriptor must be
    // non-blocking, as watchOpens makes it: the read then fails once the queue is empty and ends
    // the loop instead of waiting.
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

void LinuxV4l2OutputKernel::unwatchOpens(int fd) {
    // Accepts the -1 of a failed watchOpens, so callers need not test for it.
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace mistvane::v4l2
