#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/pipeline/CameraDevice.h"
#include "app/pipeline/linux/RawStream.h"

namespace mistvane {

// The camera of `--sample-camera`: a still photograph of a person on a neutral background,
// swaying slowly, as 1280 x 720 NV12 frames at 30 per second.
class SampleCamera final : public RawStream {
  public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;
    static constexpr double kRate = 30;
    static constexpr const char* kUniqueID = "mistvane-sample-camera";
    static constexpr const char* kName = "Sample";

    explicit SampleCamera(std::string photoPath);
    ~SampleCamera() override;

    // The photograph: in <folder above the executable's>/share/mistvane (an install wherever it
    // was moved, or the build tree, which has the same layout), or in the install prefix's data
    // folder; empty when none exists. `executableFolder` empty: the running program's.
    static std::string findPhoto(const std::string& executableFolder = {});

    bool start(std::function<void()> altered) override;
    void stop() override;
    bool running() const override;
    std::optional<Sample> dequeue() override;

    // Frames that may be held downstream at once; another one is lost, as with a camera that
    // has no free buffer.
    static constexpr int kBuffers = 6;

    // The frame for time t (seconds): the picture shifted by the sway at that time, a window
    // of the strip itself (no pixels are copied). Absent while `kBuffers` frames are held.
    std::shared_ptr<PixelBuffer> frameAt(double t);
    // Loads the photograph; false when it cannot be read.
    bool load();

  private:
    void produce();

    std::string photoPath_;
    // The picture with room for the sway on both sides, NV12.
    std::shared_ptr<PixelBuffer> strip_;
    // Frames handed out and not yet let go (they may outlive the camera).
    std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool streaming_ = false;
    std::deque<Sample> ready_;
    std::function<void()> altered_;
    std::thread producer_;
};

// The sample camera as a device in the camera list: a built-in camera.
class SampleCameraDevice final : public CameraDevice {
  public:
    std::string uniqueID() const override { return SampleCamera::kUniqueID; }
    std::string localizedName() const override { return SampleCamera::kName; }
    DeviceType deviceType() const override { return DeviceType::builtInWideAngleCamera; }
    std::uint32_t transportType() const override { return kTransportBuiltIn; }
    bool authorized() const override { return true; }
    std::vector<FrameRateRange> videoSupportedFrameRateRanges() const override {
        return {{SampleCamera::kRate, SampleCamera::kRate}};
    }
    bool lockForConfiguration() override { return true; }
    void setActiveVideoMinFrameDuration(FrameDuration) override {}
    void unlockForConfiguration() override {}
};

}  // namespace mistvane
