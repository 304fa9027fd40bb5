#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/pipeline/AdaptiveMask.h"
#include "app/pipeline/CameraDevice.h"
#include "app/pipeline/CameraSystem.h"
#include "app/pipeline/CaptureSession.h"
#include "app/pipeline/PreviewCadence.h"
#include "app/pipeline/PreviewLayer.h"
#include "app/pipeline/Renderer.h"
#include "app/pipeline/Sink.h"
#include "app/settings/Layout.h"
#include "common/CoalescingSignal.h"
#include "common/Log.h"
#include "common/SerialQueue.h"

namespace mistvane {

// The frame driver of the video process: opens the chosen camera (its own stream read directly
// for a built-in camera, a capture session otherwise), paces its frames, has masks, pictures
// and output samples made, and sends them to the virtual camera and the preview. Reports one
// status after every update. All its state belongs to the `work` queue, except `subject`
// (under its lock) and the preview layer handed to the window (main thread).
class Capture {
  public:
    using Report = std::function<void(const std::string& status, bool active)>;
    using RendererFactory = std::function<std::unique_ptr<Renderer>()>;
    using Uptime = std::function<double()>;

    struct Platform {
        // The object space holding the physical cameras and the virtual camera.
        CameraSystem& cameras;
        CaptureSessionFactory sessions;
        RendererFactory renderers;
        // Seconds of a monotonic clock.
        Uptime uptime;
        // Category "video".
        Log& log;
    };

    explicit Capture(Platform platform);
    // Stops everything; must not run on `work`.
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Returns at once; the work runs on `work` and ends in exactly one `report`.
    void update(const Layout& layout, std::shared_ptr<CameraDevice> device, bool show, bool demand,
                bool available);
    // A new settings record, applied on `work`.
    void setLayout(const Layout& layout);
    // Installed before the first update; called on `work`.
    void setReport(Report report);
    // Stops every input and the sink; on `work` only.
    void stop();
    // For the zoom anchor; any thread.
    Point resizeAnchor(const Layout& layout) const;
    // Main thread.
    std::shared_ptr<PreviewLayer> layerForPreview();
    void releasePreview();

    SerialQueue& work() { return work_; }

    // Run by the frame paths; on `work`.
    void readInput();
    void render(const std::shared_ptr<PixelBuffer>& pixelBuffer, double pts);

    // For tests, on `work`: what the driver is doing.
    bool rawRunning() const { return raw_.has_value(); }
    bool sessionRunning() const { return session_ != nullptr; }
    const std::string& current() const { return current_; }
    const std::string& fallbackID() const { return fallbackID_; }
    bool holding() const { return held_ != nullptr; }
    // The sink, for its reader test on `work` (the model's demand).
    Sink& sink() { return sink_; }
    const Sink& sink() const { return sink_; }

    static constexpr double kStallSeconds = 1.5;
    static constexpr double kRawGapSeconds = 0.025;
    static constexpr double kStatisticsSeconds = 5;

  private:
    struct Raw {
        cmio::ObjectId id = 0;
        cmio::ObjectId stream = 0;
        std::unique_ptr<BufferQueue> queue;
    };

    void runUpdate(const Layout& layout, const std::shared_ptr<CameraDevice>& device, bool show,
                   bool demand, bool available);
    void assignLayout(const Layout& layout);
    bool startInput(CameraDevice& device);
    // Part of update: false after reporting a failure.
    bool startSession(CameraDevice& device);
    void sessionFrame(std::uint64_t output, const Sample& sample);
    void resetReuse();
    void say(const std::string& status, bool active);
    void flushDisplay();
    void noteStartup(bool person);

    // Declared first so they outlive everything that posts to them.
    SerialQueue work_;
    SerialQueue input_;

    CameraSystem& cameras_;
    CaptureSessionFactory sessions_;
    RendererFactory renderers_;
    Uptime uptime_;
    Log& log_;

    Sink sink_;
    mutable std::mutex subjectLock_;
    std::optional<Rect> subject_;
    std::shared_ptr<PreviewLayer> previewLayer_;
    std::shared_ptr<PreviewLayer> display_;
    std::optional<Raw> raw_;
    double rawTime_ = 0;
    // When the raw stream last said it has a frame (its own thread writes it), while no read
    // has looked at it yet; 0 once read. A frame counts as delivered only if its read finds
    // one: a camera that signals only broken buffers is a silent camera.
    std::atomic<double> signalled_{0};
    // When the raw stream signalled the last frame a read found.
    double delivered_ = 0;
    double previousPTS_ = -1.0;
    std::string fallbackID_;
    PreviewCadence cadence_;
    std::shared_ptr<PixelBuffer> held_;
    AdaptiveMask adaptiveMask_;
    std::unique_ptr<CaptureSession> session_;
    std::unique_ptr<Renderer> renderer_;
    std::string current_;
    bool preview_ = false;
    Layout layout_;
    Report report_ = [](const std::string&, bool) {};
    double last_ = 0;
    std::int64_t frames_ = 0;
    std::int64_t sent_ = 0;
    std::int64_t masks_ = 0;
    bool closing_ = false;
    // Times of the current camera start (uptime), until its first person is sent.
    struct Startup {
        double asked = 0;
        double opened = 0;
        double firstSent = -1;
    };
    std::optional<Startup> startup_;

    // Raw readiness: signals merged while a read is pending run one read.
    CoalescingSignal arrivals_;
};

}  // namespace mistvane
