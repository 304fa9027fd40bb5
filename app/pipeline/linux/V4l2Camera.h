#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/pipeline/CameraDevice.h"
#include "app/pipeline/linux/GstCameraSource.h"

namespace mistvane {

class V4l2CaptureKernel;

// What discovery learnt about one V4L2 capture node.
struct V4l2CameraFacts {
    std::string uniqueID;
    std::string name;
    // The node to open: the stable by-id or by-path link where udev made one.
    std::string path;
    DeviceType type = DeviceType::external;
    std::uint32_t transport = kTransportUSB;
    std::vector<FrameRateRange> rates;
};

// A physical camera reached through its V4L2 node.
class V4l2Camera final : public CameraDevice, public GstCameraSource {
  public:
    V4l2Camera(V4l2CameraFacts facts, V4l2CaptureKernel& kernel);

    std::string uniqueID() const override { return facts_.uniqueID; }
    std::string localizedName() const override { return facts_.name; }
    DeviceType deviceType() const override { return facts_.type; }
    std::uint32_t transportType() const override { return facts_.transport; }
    bool authorized() const override;
    std::vector<FrameRateRange> videoSupportedFrameRateRanges() const override {
        return facts_.rates;
    }
    bool lockForConfiguration() override;
    void setActiveVideoMinFrameDuration(FrameDuration duration) override;
    void unlockForConfiguration() override;

    GstElement* makeGstSource() const override;
    double gstFrameRate() const override { return requestedRate_.load(); }

    const std::string& path() const { return facts_.path; }
    // The frame rate asked through the configuration lock; 0 when none was set.

  private:
    V4l2CameraFacts facts_;
    V4l2CaptureKernel& kernel_;
    std::mutex configuration_;
    std::atomic<double> requestedRate_{0};
};

}  // namespace mistvane
