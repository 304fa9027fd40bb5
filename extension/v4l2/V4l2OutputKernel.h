#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace mistvane::v4l2 {

// The kernel calls the loopback output makes to write the virtual camera's V4L2 device (and to
// find its node and who holds it open), behind one interface so tests can play the device.
// Reading cameras is the app's `V4l2CaptureKernel`. Calls return what the system call returns (-1
// with errno set on failure).
class V4l2OutputKernel {
  public:
    virtual ~V4l2OutputKernel() = default;

    virtual int open(const std::string& path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(std::size_t length, int fd, off_t offset) = 0;  // MAP_FAILED on failure
    virtual int munmap(void* address, std::size_t length) = 0;

    struct Node {
        std::string path;  // "/dev/video10"
        std::string name;  // the name the driver gives the device (v4l2loopback: its card label)
    };
    // The V4L2 device nodes present now, in a stable order.
    virtual std::vector<Node> videoNodes() = 0;
    // Processes other than this one that hold `path` open (process ids, no repeats).
    virtual std::vector<int> otherOpeners(const std::string& path) = 0;
    // The program name of process `pid` ("chromium"), empty when it cannot be read.
    virtual std::string processName(int /*pid*/) { return {}; }
    // A descriptor that becomes readable when someone opens `path` (a hint only: the openers
    // are still scanned), or -1 where the system cannot tell. `drainOpens` reads what is
    // pending; `unwatchOpens` closes it.
    virtual int watchOpens(const std::string& /*path*/) { return -1; }
    virtual void drainOpens(int /*fd*/) {}
    virtual void unwatchOpens(int /*fd*/) {}
};

}  // namespace mistvane::v4l2
