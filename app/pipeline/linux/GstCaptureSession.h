#pragma once

#include <memory>

#include "app/pipeline/CaptureSession.h"

namespace mistvane {

// The session input over GStreamer: camera source -> (JPEG decoder) -> videoconvert -> appsink
// holding one buffer and dropping late ones. The camera must be a GstCameraSource.
class GstCaptureSession final : public CaptureSession {
  public:
    GstCaptureSession();
    ~GstCaptureSession() override;

    static CaptureSessionFactory factory();

    bool addInput(CameraDevice& device) override;
    bool canSetPreset1280x720() override;
    void setPreset1280x720() override;
    void setAlwaysDiscardsLateVideoFrames(bool discard) override;
    std::vector<PixelFormat> availableVideoPixelFormatTypes() override;
    void setVideoPixelFormat(PixelFormat format) override;
    bool addOutput() override;
    bool isVideoMirroringSupported() override { return false; }
    void setVideoMirrored(bool) override {}
    void setSampleBufferDelegate(Delegate delegate, SerialQueue& queue) override;
    void startRunning() override;
    bool isRunning() override;
    void stopRunning() override;
    std::uint64_t output() override;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mistvane
