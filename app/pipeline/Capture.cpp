/*
 * Takes frames from a camera, through its own stream queue or a capture session, renders them with
 * the layout and a person mask, and hands the picture to the preview layer and the virtual camera.
 * runUpdate() settles the source and the sink; readInput() and sessionFrame() then both lead to
 * render(). Public calls post to the work_ queue, which owns nearly all state. The exceptions are
 * signalled_, written by the stream's callback, subject_ under its lock, and previewLayer_, which
 * stays with the caller.
 */
#include "app/pipeline/Capture.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace mistvane {
namespace {

constexpr const char* kIdle = "待機中";
constexpr const char* kNoCamera = "カメラが見つかりません";
constexpr const char* kCannotOpen = "カメラを開けません";
constexpr const char* kUnsupported = "カメラの形式が未対応です";
constexpr const char* kCannotStart = "カメラを開始できません";
constexpr const char* kInUse = "仮想カメラ使用中";
constexpr const char* kPreviewing = "プレビュー中";

// The ratio must be exactly 16:9, tested in whole numbers: 1280x720 gives 11520 on both sides and
// passes, while 1366x768 gives 12294 against 12288 and is refused.
bool acceptedSize(int w, int h) {
    return w >= 1280 && w <= 1920 && h >= 720 && h <= 1080 && 9 * w == 16 * h;
}

}  // namespace

Capture::Capture(Platform platform)
    : work_("Nivette.capture"),
      input_("Nivette.input"),
      cameras_(platform.cameras),
      sessions_(std::move(platform.sessions)),
      renderers_(std::move(platform.renderers)),
      uptime_(std::move(platform.uptime)),
      log_(platform.log),
      sink_(platform.cameras, uptime_),
      // The input queue waits for each read, so at most one read is ever pending.
      arrivals_(input_, [this](std::uint64_t) { work_.sync([this] { readInput(); }); }) {}

Capture::~Capture() {
    // The destructor waits for the work queue below, so it must not run on it.
    assert(!work_.isCurrent());
    arrivals_.cancel();
    work_.sync([this] {
        // Set in the same block as stop(), so an update still queued behind it cannot open the
        // camera again.
        closing_ = true;
        stop();
    });
    work_.shutdown();
    input_.shutdown();
}

void Capture::update(const Layout& layout, std::shared_ptr<CameraDevice> device, bool show,
                     bool demand, bool available) {
    work_.async([this, layout, device = std::move(device), show, demand, available] {
        if (!closing_) {
            runUpdate(layout, device, show, demand, available);
        }
    });
}

void Capture::setLayout(const Layout& layout) {
    work_.async([this, layout] { assignLayout(layout); });
}

void Capture::setReport(Report report) {
    work_.async([this, report = std::move(report)]() mutable { report_ = std::move(report); });
}

void Capture::assignLayout(const Layout& layout) {
    // An equal layout keeps the mask, the held picture and the pacing; a changed one drops them,
    // since the held picture was composed with the old layout.
    const bool same = layout == layout_;
    layout_ = layout;
    if (!same) {
        resetReuse();
    }
}

void Capture::resetReuse() {
    adaptiveMask_.reset();
    held_.reset();
    cadence_ = PreviewCadence{};
}

void Capture::say(const std::string& status, bool active) {
    if (report_) {
        report_(status, active);
    }
}

void Capture::flushDisplay() {
    if (display_) {
        display_->flushWithRemovalOfDisplayedImage();
    }
}

void Capture::runUpdate(const Layout& layout, const std::shared_ptr<CameraDevice>& device,
                        bool show, bool demand, bool available) {
    assignLayout(layout);

    // Leaving the preview clears the picture it showed last.
    if (!(preview_ && show)) {
        if (preview_ && !show) {
            flushDisplay();
        }
        preview_ = show;

        // Nobody wants frames: the camera is let go.
        if (!show && !demand) {
            // Repeated idle updates find nothing open and skip the stop. With a reader but no
            // preview, control goes on below and the camera keeps running.
            if (raw_ || session_ || sink_.connected()) {
                stop();
            }
            say(available ? std::string(kIdle) : std::string(Sink::waiting), false);
            return;
        }
    }

    if (!device) {
        stop();
        say(kNoCamera, false);
        return;
    }

    // A camera stream that stopped delivering is given up for a session on the same camera.
    // Measured from its last delivery, which is later than our last read when a render ran
    // long: our own slowness is not a dead camera.
    if (raw_ && uptime_() - std::max({rawTime_, delivered_, signalled_.load()}) > kStallSeconds) {
        // The mark works twice: it makes the restart test below true, and it makes startInput()
        // refuse this camera, so that a session is opened instead.
        fallbackID_ = current_;
    }

    const std::string uid = device->uniqueID();
    bool restart;
    // stop() clears current_, so after a stop or a failed start this test asks for a restart by
    // itself.
    if (current_ != uid) {
        restart = true;
    } else if (raw_) {
        restart = fallbackID_ == current_;
    } else {
        restart = !(session_ && session_->isRunning());
    }

    // The camera's own stream for a built-in camera, else a session.
    if (restart) {
        stop();
        const double asked = uptime_();
        // External cameras skip the raw input. A built-in one whose startInput() fails goes on to
        // a session in the same pass.
        const bool raw =
            device->deviceType() == DeviceType::builtInWideAngleCamera && startInput(*device);
        if (!raw && !startSession(*device)) {
            return;
        }
        startup_ = Startup{asked, uptime_()};
    }

    // A reader joining or leaving starts the frame reuse afresh.
    if (sink_.connected() != demand) {
        resetReuse();
    }
    if (!demand) {
        sink_.stop();
        if (available) {
            say(kPreviewing, true);
        } else {
            say(std::string(kPreviewing) + " ・ " + std::string(Sink::waiting), true);
        }
    } else if (sink_.start()) {
        say(kInUse, true);
    } else {
        // With no preview either, nobody would see the frames, so the camera is released; an open
        // preview carries on without the sink.
        if (!show) {
            stop();
        }
        say(std::string(Sink::name) + " に接続できません", show);
    }
}

// Configures a local session and stores it in session_ just before starting, so the earlier
// failures leave no half-made session behind. Each failure reports its own status, which is why
// runUpdate() returns without adding one.
bool Capture::startSession(CameraDevice& device) {
    auto session = sessions_ ? sessions_() : nullptr;
    if (!session || !session->addInput(device)) {
        say(kCannotOpen, false);
        return false;
    }
    if (session->canSetPreset1280x720()) {
        session->setPreset1280x720();
    }
    session->setAlwaysDiscardsLateVideoFrames(true);
    // AdaptiveMask can compare NV12 frames only; with another format it infers a mask each time it
    // is asked.
    for (PixelFormat f : session->availableVideoPixelFormatTypes()) {
        if (f == PixelFormat::NV12) {
            session->setVideoPixelFormat(PixelFormat::NV12);
            break;
        }
    }
    if (!session->addOutput()) {
        say(kUnsupported, false);
        return false;
    }
    // Mirroring is the compositor's, never the camera's.
    if (session->isVideoMirroringSupported()) {
        session->setVideoMirrored(false);
    }
    session->setSampleBufferDelegate(
        [this](std::uint64_t output, const Sample& sample) { sessionFrame(output, sample); },
        work_);
    // A shortest frame duration of 1/30 s caps the rate at 30. A range of 15 to 30 qualifies, one
    // fixed at 60 does not; with no match, or no lock, the camera keeps its own rate.
    for (const auto& range : device.videoSupportedFrameRateRanges()) {
        if (range.minFrameRate <= 30 && range.maxFrameRate >= 30) {
            if (device.lockForConfiguration()) {
                device.setActiveVideoMinFrameDuration({1, 30});
                device.unlockForConfiguration();
            }
            break;
        }
    }
    renderer_ = renderers_();
    session_ = std::move(session);
    current_ = device.uniqueID();
    session_->startRunning();
    last_ = uptime_();
    if (!session_->isRunning()) {
        stop();
        say(kCannotStart, false);
        return false;
    }
    return true;
}

// Opens the camera's own stream. False means the caller should try a session: nothing is reported
// to the user, and raw_ is set only once the stream has started.
bool Capture::startInput(CameraDevice& device) {
    const std::string uid = device.uniqueID();
    if (!device.authorized() || fallbackID_ == uid) {
        return false;
    }
    auto object = sink_.find(uid);
    if (!object) {
        return false;
    }
    auto streams = sink_.ids(*object, cmio::kDeviceStreams, cmio::kScopeInput);
    if (streams.empty()) {
        return false;
    }
    const cmio::ObjectId stream = streams.front();
    // Both times are set before the queue exists, because its callback may run at once and a later
    // reset would wipe out the first arrival.
    delivered_ = uptime_();
    signalled_ = 0;
    auto queue = cameras_.copyBufferQueue(stream, [this] {
        signalled_ = uptime_();
        arrivals_.signal();
    });
    if (!queue) {
        return false;
    }
    if (cameras_.startStream(*object, stream) != cmio::Status::ok) {
        return false;  // the queue is released here
    }
    raw_ = Raw{*object, stream, std::move(queue)};
    current_ = uid;
    renderer_ = renderers_();
    // Counting from now gives the new stream a full stall period before runUpdate() gives it up.
    // The negative previousPTS_ means no frame has been accepted yet.
    rawTime_ = last_ = uptime_();
    previousPTS_ = -1.0;
    log_.message("Camera input started");
    return true;
}

void Capture::readInput() {
    assert(work_.isCurrent());
    if (!raw_) {
        return;
    }
    // Taken before the queue is drained, so a signal that comes during the drain is kept for the
    // next read.
    const double signalled = signalled_.exchange(0);
    // Only the newest frame counts; the older ones go back unused.
    std::optional<Sample> kept;
    while (auto sample = raw_->queue->dequeue()) {
        kept = std::move(sample);
    }
    if (!kept || !kept->buffer) {
        return;
    }
    delivered_ = std::max(delivered_, signalled > 0 ? signalled : uptime_());
    const int w = kept->buffer->width();
    const int h = kept->buffer->height();
    if (previousPTS_ < 0) {
        char text[64];
        std::snprintf(text, sizeof text, "input size=%ldx%ld", long(w), long(h));
        log_.message(text);
    }
    if (!acceptedSize(w, h)) {
        // The stream stays open but its frame is not used; the next update sees the mark and
        // changes to a session.
        fallbackID_ = current_;
        return;
    }
    // Noted before the gap test, so frames dropped as too close still prove the camera alive.
    rawTime_ = uptime_();
    const double t = kept->presentationTime();
    // Drops a frame that follows the last accepted one too closely. A time that went backwards or
    // is not finite passes, so a restarted clock cannot block the picture.
    if (std::isfinite(t) && previousPTS_ < t && t - previousPTS_ < kRawGapSeconds) {
        return;
    }
    previousPTS_ = t;
    render(kept->buffer, t);
}

void Capture::sessionFrame(std::uint64_t output, const Sample& sample) {
    // Frames of a session that has been replaced are dropped.
    if (!session_ || session_->output() != output || !sample.buffer) {
        return;
    }
    render(sample.buffer, sample.presentationTime());
}

void Capture::render(const std::shared_ptr<PixelBuffer>& pixelBuffer, double pts) {
    assert(work_.isCurrent());
    if (!renderer_) {
        return;
    }
    const double fps = layout_.fps();
    // The uptime stands in for a non-finite time in the pacing only; the mask cache gets the raw
    // `pts` and handles that case itself.
    const double now = std::isfinite(pts) ? pts : uptime_();
    const bool previewOnly = preview_ && !sink_.connected();
    // Pacing: between rendered frames a reader gets the last picture again.
    if (!cadence_.accepts(now, previewOnly, fps)) {
        // A repeat counts as sent but not as a rendered frame. The preview needs none, as it keeps
        // showing its last picture.
        if (sink_.connected() && held_) {
            if (auto again = renderer_->timedFrame(held_); again && sink_.send(*again)) {
                ++sent_;
            }
        }
        return;
    }
    held_.reset();
    std::shared_ptr<PixelBuffer> mask;
    // At full transparency no mask is made, and the cached one is dropped so that it cannot return
    // later. Below 30 frames a second each rendered frame gets a fresh mask. Otherwise masks are
    // reused: with frames 1/30 s apart, the 0.15 s limit lets one serve at most four more frames.
    if (layout_.transparency() >= 100) {
        adaptiveMask_.reset();
    } else if (fps < 30) {
        mask = renderer_->mask(*pixelBuffer);
    } else {
        mask =
            adaptiveMask_.resolve(*pixelBuffer, pts, [&] { return renderer_->mask(*pixelBuffer); });
    }
    // The preview's resize handles follow the person.
    if (preview_) {
        // Without a new subject the previous rectangle stays. The lock is for resizeAnchor(),
        // which reads it outside the work queue.
        if (auto subject = renderer_->subject) {
            std::lock_guard lock(subjectLock_);
            subject_ = subject;
        }
    }
    const Composition composition = renderer_->compose(pixelBuffer, mask, layout_);
    auto sample = renderer_->frame(composition);
    if (!sample) {
        resetReuse();
        return;
    }
    // Below 30 frames a second the reader gets this picture again until the next one.
    if (fps < 30 && sink_.connected()) {
        held_ = sample->buffer;
    }
    if (preview_ && display_) {
        if (display_->requiresFlushToResumeDecoding()) {
            display_->flush();
        }
        // A layer that is not ready misses this frame; rendering never waits for the preview.
        if (display_->isReadyForMoreMediaData()) {
            display_->enqueue(*sample);
        }
    }
    const bool sent = sink_.send(*sample);
    if (sent) {
        ++sent_;
        if (startup_) {
            noteStartup(mask != nullptr);
        }
    }
    if (Log::verbose()) {
        char text[128];
        std::snprintf(text, sizeof text, "frame pts=%.3f mask=%s sent=%s", pts, mask ? "yes" : "no",
                      sent ? "yes" : "no");
        log_.detail(text);
    }
    ++frames_;
    // Counts masks newly made, not frames that reused one.
    if (mask && (fps < 30 || adaptiveMask_.refreshed())) {
        ++masks_;
    }
    // A line of statistics every few seconds.
    const double u = uptime_();
    // Checked only when a frame has been rendered, so a silent camera writes no line. The rate
    // divides by the time really elapsed, not by the nominal interval.
    if (u - last_ >= kStatisticsSeconds) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "fps=%f frames=%" PRId64 " sent=%" PRId64 " masks=%" PRId64,
                      double(frames_) / (u - last_), frames_, sent_, masks_);
        log_.message(text);
        last_ = u;
        frames_ = sent_ = masks_ = 0;
    }
}

// Releases whichever source is open and clears the state of its run; calling it with nothing open
// is fine. fallbackID_ is left alone on purpose: runUpdate() calls this just before startInput()
// reads the mark, and clearing it would reopen the stream that was given up.
void Capture::stop() {
    assert(work_.isCurrent());
    if (raw_) {
        cameras_.stopStream(raw_->id, raw_->stream);
        // The stream is stopped first, then the samples still queued are taken out and dropped
        // before the queue goes.
        while (raw_->queue->dequeue()) {
        }
        raw_.reset();
    }
    if (session_) {
        session_->stopRunning();
        session_.reset();
    }
    renderer_.reset();
    sink_.stop();
    {
        std::lock_guard lock(subjectLock_);
        subject_.reset();
    }
    flushDisplay();
    resetReuse();
    current_.clear();
    startup_.reset();
    frames_ = sent_ = masks_ = 0;
}

// How long a camera start took to its first frame with a person on the way to the virtual
// camera, step by step, once per start.
void Capture::noteStartup(bool person) {
    // The caller checks that startup_ is set. Asked at 10.0 s, opened at 10.4, first sent at 10.5
    // and first person at 10.9 gives 400, 500 and 900 ms.
    Startup& s = *startup_;
    const double now = uptime_();
    if (s.firstSent < 0) {
        s.firstSent = now;
    }
    if (!person) {
        return;
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "start: camera open %.0f ms, first frame sent %.0f ms, first person sent %.0f ms",
                  (s.opened - s.asked) * 1e3, (s.firstSent - s.asked) * 1e3, (now - s.asked) * 1e3);
    log_.message(text);
    startup_.reset();
}

Point Capture::resizeAnchor(const Layout& layout) const {
    // Until a person has been found, the whole unit square stands for the subject.
    Rect subject{0, 0, 1, 1};
    {
        std::lock_guard lock(subjectLock_);
        if (subject_) {
            subject = *subject_;
        }
    }
    return layout.resizeAnchor(subject);
}

std::shared_ptr<PreviewLayer> Capture::layerForPreview() {
    // Repeated calls return the same layer. display_ follows on the work queue, so frames rendered
    // before that block runs do not reach the layer. previewLayer_ has no lock: this and
    // releasePreview() belong on one thread.
    if (!previewLayer_) {
        previewLayer_ = std::make_shared<PreviewLayer>();
        work_.async([this, layer = previewLayer_] { display_ = layer; });
    }
    return previewLayer_;
}

void Capture::releasePreview() {
    previewLayer_.reset();
    // display_ keeps the layer alive until this block has cleared its picture, even though the
    // caller's side has already let go.
    work_.async([this] {
        flushDisplay();
        display_.reset();
    });
}

}  // namespace mistvane
