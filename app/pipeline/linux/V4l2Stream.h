#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/pipeline/linux/RawStream.h"

namespace mistvane {

class V4l2CaptureKernel;

// Memory-mapped V4L2 streaming from one capture node. Asks for NV12 at 1280 x 720 and 30 fps;
// where the camera offers no NV12 it takes MJPEG (else YUYV) and hands out NV12 all the same.
// An NV12 frame is lent without copying and goes back to the driver when its last holder
// lets go; converted frames give the driver's buffer back at once.
class V4l2Stream final : public RawStream {
  public:
    static constexpr int kBuffers = 4;

    V4l2Stream(V4l2CaptureKernel& kernel, std::string path);
    ~V4l2Stream() override;

    bool start(std::function<void()> altered) override;
    void stop() override;
    bool running() const override;
    std::optional<Sample> dequeue() override;

    // The negotiated camera format (a V4L2 fourcc) and size; 0 before start.
    std::uint32_t cameraFormat() const;
    int width() const;
    int height() const;

  private:
    struct Device;
    void watch(std::shared_ptr<Device> device);

    V4l2CaptureKernel& kernel_;
    std::string path_;
    std::shared_ptr<Device> device_;
    std::thread watcher_;
};

}  // namespace mistvane
