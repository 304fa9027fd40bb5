#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/pipeline/linux/V4l2CaptureKernel.h"

namespace mistvane {

// Plays a V4L2 capture driver: format negotiation, mmap buffers, queueing and readiness.
class FakeV4l2CaptureKernel final : public V4l2CaptureKernel {
  public:
    struct Node {
        std::string driver = "uvcvideo";
        std::string card = "Fake Camera";
        std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        std::vector<std::uint32_t> formats = {V4L2_PIX_FMT_NV12};
        std::uint32_t width = 1280;
        std::uint32_t height = 720;
        bool denied = false;
    };

    std::map<std::string, Node> nodes;

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(std::size_t length, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override;
    int access(const char* path, int mode) override;

    // The driver fills `n` queued buffers: luma `value`, stamped `seconds`; the buffer contents
    // follow the negotiated format.
    void produce(int n, std::uint8_t value, double seconds);
    // Bytes to fill in for the next produced frames, instead of the format's picture.
    void producePayload(std::vector<std::uint8_t> bytes, double seconds);
    // From now on every call on the stream fails with this errno (ENODEV: unplugged).
    void fail(int error);
    int queued() const;
    int done() const;
    int openFds() const;
    int mapped() const;

  private:
    struct Buffer {
        std::vector<std::uint8_t> memory;
        bool queued = false;
        std::uint32_t bytesused = 0;
        timeval stamp{};
    };
    mutable std::mutex mutex_;
    std::map<int, std::string> fds_;
    int nextFd_ = 100;
    std::vector<Buffer> buffers_;
    std::deque<std::uint32_t> done_;
    std::uint32_t format_ = 0;
    std::uint32_t stride_ = 0;
    std::uint32_t image_ = 0;
    std::uint32_t width_ = 0, height_ = 0;
    bool streaming_ = false;
    int error_ = 0;
    int mapped_ = 0;
};

}  // namespace mistvane
