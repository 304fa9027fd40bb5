/*
 * Runs a GstCaptureSession on real GStreamer elements, so its pipelines are built and started
 * without camera hardware. ElementCamera stands in for the device and makes the source element,
 * and setUp configures the session step by step and reports how far it got. Samples then reach the
 * test through a delegate that fills a Frames object under its mutex. Each test declares its queue
 * and Frames before its session, so the session is destroyed first and the references handed to it
 * stay valid.
 */
#include "app/pipeline/linux/GstCaptureSession.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/pipeline/CameraDevice.h"
#include "app/pipeline/linux/GstCameraSource.h"
#include "common/SerialQueue.h"

namespace mistvane {
namespace {

// A camera whose source element is any GStreamer element, so the session's pipeline is really
// built and run without a camera.
class ElementCamera final : public CameraDevice, public GstCameraSource {
  public:
    ElementCamera(std::string factory, std::vector<std::pair<std::string, std::string>> props)
        : factory_(std::move(factory)), props_(std::move(props)) {}
    std::string uniqueID() const override { return "element-" + factory_; }
    std::string localizedName() const override { return factory_; }
    DeviceType deviceType() const override { return DeviceType::external; }
    std::uint32_t transportType() const override { return kTransportUSB; }
    bool authorized() const override { return true; }
    std::vector<FrameRateRange> videoSupportedFrameRateRanges() const override { return {{1, 60}}; }
    bool lockForConfiguration() override { return true; }
    // The cast to double keeps the fraction: value 1 with timescale 30 gives 30.0, value 2 with
    // timescale 15 gives 7.5.
    void setActiveVideoMinFrameDuration(FrameDuration d) override {
        rate_ = double(d.timescale) / double(d.value);
    }
    void unlockForConfiguration() override {}
    // Each call builds a new element, so one camera can serve several sessions. A '!' in the
    // factory string marks a pipeline description, which becomes a bin whose unlinked pad is
    // exposed; props_ is not applied on that path. Otherwise the string names a single factory,
    // and each property is converted from text to its own type.
    GstElement* makeGstSource() const override {
        if (!gst_is_initialized()) {
            gst_init(nullptr, nullptr);
        }
        if (factory_.find('!') != std::string::npos) {
            // A chain of elements, as a bin with one source pad.
            return gst_parse_bin_from_description(factory_.c_str(), TRUE, nullptr);
        }
        GstElement* e = gst_element_factory_make(factory_.c_str(), nullptr);
        for (const auto& [name, value] : props_) {
            gst_util_set_object_arg(G_OBJECT(e), name.c_str(), value.c_str());
        }
        return e;
    }
    double gstFrameRate() const override { return rate_; }

  private:
    std::string factory_;
    std::vector<std::pair<std::string, std::string>> props_;
    // Stays 0 until a frame duration is set.
    double rate_ = 0;
};

// Runs the set-up steps the frame driver runs; false at the step that refuses.
enum class Outcome { cannotOpen, unsupported, notRunning, running };

// Shared by the delegate and the test thread, so both touch samples and output only while holding
// the mutex.
struct Frames {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Sample> samples;
    std::uint64_t output = 0;
};

// The result names the first step that refused, and later steps are then not attempted. A refused
// preset is no failure: the set-up just goes on without it.
Outcome setUp(GstCaptureSession& session, ElementCamera& camera, SerialQueue& queue,
              Frames& frames) {
    if (!session.addInput(camera)) {
        return Outcome::cannotOpen;
    }
    if (session.canSetPreset1280x720()) {
        session.setPreset1280x720();
    }
    session.setAlwaysDiscardsLateVideoFrames(true);
    session.setVideoPixelFormat(PixelFormat::NV12);
    if (!session.addOutput()) {
        return Outcome::unsupported;
    }
    session.setSampleBufferDelegate(
        [&frames](std::uint64_t output, const Sample& s) {
            std::lock_guard lock(frames.mutex);
            frames.output = output;
            // Only the first eight samples are kept, which bounds the picture memory held; output
            // is still updated and waiters are still woken after that.
            if (frames.samples.size() < 8) {
                frames.samples.push_back(s);
            }
            frames.arrived.notify_all();
        },
        queue);
    camera.setActiveVideoMinFrameDuration({1, 30});
    session.startRunning();
    return session.isRunning() ? Outcome::running : Outcome::notRunning;
}

TEST(GstCaptureSession, LiveSourceDeliversNv12FramesOfThePresetSize) {
    ElementCamera camera("videotestsrc", {{"is-live", "true"}, {"pattern", "ball"}});
    SerialQueue queue("test.work");
    Frames frames;
    GstCaptureSession session;
    ASSERT_EQ(setUp(session, camera, queue, frames), Outcome::running);
    {
        // Waiting releases the mutex so the delegate can append, and the predicate also covers
        // frames that came before the wait began. The block ends before stopRunning, so a delegate
        // call still in progress can take the mutex and finish.
        std::unique_lock lock(frames.mutex);
        ASSERT_TRUE(frames.arrived.wait_for(lock, std::chrono::seconds(5),
                                            [&] { return frames.samples.size() >= 3; }));
        const Sample& s = frames.samples.back();
        ASSERT_TRUE(s.buffer);
        EXPECT_EQ(s.buffer->format(), PixelFormat::NV12);
        EXPECT_EQ(s.buffer->width(), 1280);
        EXPECT_EQ(s.buffer->height(), 720);
        EXPECT_EQ(frames.output, session.output());
        EXPECT_NE(session.output(), 0u);
        EXPECT_GT(frames.samples.back().presentationNanoseconds,
                  frames.samples.front().presentationNanoseconds);
    }
    session.stopRunning();
    EXPECT_FALSE(session.isRunning());
    // Frames keep their memory after the session is gone.
    std::lock_guard lock(frames.mutex);
    EXPECT_NE(frames.samples.front().buffer->data(0), nullptr);
}

// Each source passes the steps before the one meant to refuse it: audiotestsrc opens but offers
// only sound, and fakesrc can be linked but its buffers carry no caps.
TEST(GstCaptureSession, EachFailureStopsAtItsOwnStep) {
    struct Case {
        const char* name;
        ElementCamera camera;
        Outcome expected;
    };
    std::vector<Case> cases = {
        {"missing device", ElementCamera("v4l2src", {{"device", "/nonexistent/video99"}}),
         Outcome::cannotOpen},
        {"sound, not pictures", ElementCamera("audiotestsrc", {}), Outcome::unsupported},
        {"pictures without a format", ElementCamera("fakesrc", {{"num-buffers", "3"}}),
         Outcome::notRunning},
    };
    for (auto& c : cases) {
        SerialQueue queue("test.work");
        Frames frames;
        GstCaptureSession session;
        EXPECT_EQ(setUp(session, c.camera, queue, frames), c.expected) << c.name;
        // Also reached when addInput or addOutput refused, so stopRunning must accept a session
        // that was never started.
        session.stopRunning();
    }
}

TEST(GstCaptureSession, AJpegOnlyCameraIsDecodedToNv12) {
    // The size and rate already match what setUp asks for, which leaves the JPEG decoding as the
    // main thing under test.
    ElementCamera camera(
        "videotestsrc is-live=true ! video/x-raw,width=1280,height=720,framerate=30/1 ! jpegenc",
        {});
    SerialQueue queue("test.work");
    Frames frames;
    GstCaptureSession session;
    ASSERT_EQ(setUp(session, camera, queue, frames), Outcome::running);
    // Held to the end of the test, but declared after the session, so it is released before the
    // session is destroyed.
    std::unique_lock lock(frames.mutex);
    ASSERT_TRUE(frames.arrived.wait_for(lock, std::chrono::seconds(5),
                                        [&] { return frames.samples.size() >= 2; }));
    EXPECT_EQ(frames.samples.back().buffer->format(), PixelFormat::NV12);
    EXPECT_EQ(frames.samples.back().buffer->width(), 1280);
}

TEST(GstCaptureSession, ACameraThatEndsIsNoLongerRunning) {
    ElementCamera camera("videotestsrc", {{"is-live", "true"}, {"num-buffers", "3"}});
    SerialQueue queue("test.work");
    Frames frames;
    GstCaptureSession session;
    ASSERT_EQ(setUp(session, camera, queue, frames), Outcome::running);
    // Three buffers at 30 frames per second last about a tenth of a second, and the end of the
    // stream arrives asynchronously, so the state is polled, for at most five seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (session.isRunning() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(session.isRunning());
}

TEST(GstCaptureSession, TwoSessionsHaveDistinctOutputs) {
    // Both sessions share this camera and run at the same time, so their output ids are compared
    // while both are alive.
    ElementCamera camera("videotestsrc", {{"is-live", "true"}});
    SerialQueue queue("test.work");
    Frames a, b;
    GstCaptureSession first, second;
    ASSERT_EQ(setUp(first, camera, queue, a), Outcome::running);
    ASSERT_EQ(setUp(second, camera, queue, b), Outcome::running);
    EXPECT_NE(first.output(), second.output());
}

}  // namespace
}  // namespace mistvane
