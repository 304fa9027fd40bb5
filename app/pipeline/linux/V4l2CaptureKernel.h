#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace mistvane {

// The kernel calls the app makes to find and read cameras (V4L2 capture devices), behind one
// seam so tests can play the driver. The camera service writes its own device through
// `v4l2::V4l2OutputKernel` instead. Each returns what the system call returns and leaves the
// cause in errno.
class V4l2CaptureKernel {
  public:
    virtual ~V4l2CaptureKernel() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(std::size_t length, int fd, off_t offset) = 0;
    virtual int munmap(void* address, std::size_t length) = 0;
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
    virtual int access(const char* path, int mode) = 0;

    // The real system calls.
    static V4l2CaptureKernel& system();
};

}  // namespace mistvane
