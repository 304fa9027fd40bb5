/*
 * Forwards each capture call to the operating system and holds the one instance that system()
 * shares. Results and errno pass through unchanged, except that an ioctl interrupted by a signal
 * is issued again, so callers never see EINTR from it.
 */
#include "app/pipeline/linux/V4l2CaptureKernel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace mistvane {
namespace {

class SystemKernel final : public V4l2CaptureKernel {
  public:
    // O_CLOEXEC keeps the descriptor out of programs this process executes, which could otherwise
    // hold the camera open.
    int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int r;
        do {
            r = ::ioctl(fd, request, arg);
        } while (r < 0 && errno == EINTR);
        return r;
    }
    void* mmap(std::size_t length, int fd, off_t offset) override {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override {
        return ::poll(fds, count, timeoutMs);
    }
    int access(const char* path, int mode) override { return ::access(path, mode); }
};

}  // namespace

V4l2CaptureKernel& V4l2CaptureKernel::system() {
    static SystemKernel kernel;
    return kernel;
}

}  // namespace mistvane
