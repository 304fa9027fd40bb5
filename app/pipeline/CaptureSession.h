#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/PixelBuffer.h"
#include "common/Sample.h"

namespace mistvane {

class CameraDevice;
class SerialQueue;

// A capture session with one camera input and one video data output, set up step by step the
// way the frame driver asks for it. Used from one queue.
class CaptureSession {
  public:
    // Receives each frame on the delegate queue, with the identity of the output that
    // delivered it.
    using Delegate = std::function<void(std::uint64_t output, const Sample& sample)>;

    virtual ~CaptureSession() = default;

    // Makes the camera input and adds it; false when the camera cannot be opened.
    virtual bool addInput(CameraDevice& device) = 0;
    // The 1280 x 720 preset.
    virtual bool canSetPreset1280x720() = 0;
    virtual void setPreset1280x720() = 0;
    virtual void setAlwaysDiscardsLateVideoFrames(bool discard) = 0;
    virtual std::vector<PixelFormat> availableVideoPixelFormatTypes() = 0;
    virtual void setVideoPixelFormat(PixelFormat format) = 0;
    // Adds the video data output; false when no picture format can be agreed with the camera.
    virtual bool addOutput() = 0;
    virtual bool isVideoMirroringSupported() = 0;
    // Turns automatic mirroring off and sets the mirroring.
    virtual void setVideoMirrored(bool mirrored) = 0;
    // Frames go to `delegate`, run on `queue`, from the start on.
    virtual void setSampleBufferDelegate(Delegate delegate, SerialQueue& queue) = 0;
    // Starts the flow and waits briefly until it runs; `isRunning` tells the outcome.
    virtual void startRunning() = 0;
    virtual bool isRunning() = 0;
    virtual void stopRunning() = 0;
    // The identity of the first (only) output; unique for the life of the process, 0 when none.
    virtual std::uint64_t output() = 0;
};

using CaptureSessionFactory = std::function<std::unique_ptr<CaptureSession>()>;

}  // namespace mistvane
