/*
 * Declares the implementation of V4l2OutputKernel that talks to the running system; LoopbackDevice
 * and LoopbackOutput hold only the interface.
 */
#pragma once

#include "extension/v4l2/V4l2OutputKernel.h"

namespace mistvane::v4l2 {

// The real kernel: system calls, /sys/class/video4linux and /proc.
class LinuxV4l2OutputKernel final : public V4l2OutputKernel {
  public:
    // LoopbackDevice reads errno right after a failed call, so the overrides must leave it
    // untouched on the way out.
    int open(const std::string& path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(std::size_t length, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;
    std::vector<Node> videoNodes() override;
    std::vector<int> otherOpeners(const std::string& path) override;
    std::string processName(int pid) override;
    int watchOpens(const std::string& path) override;
    void drainOpens(int fd) override;
    void unwatchOpens(int fd) override;
};

}  // namespace mistvane::v4l2
