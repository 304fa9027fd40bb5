/*
 * Runs discovery and both capture routes against a real kernel camera, and skips itself unless
 * V4L2_VM_VIVID is set. The first camera found is read directly through V4l2Stream, then again
 * through GstCaptureSession. The direct stream sits in its own block, so it is stopped and
 * destroyed before the session opens the same device.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/pipeline/linux/GstCaptureSession.h"
#include "app/pipeline/linux/V4l2CaptureKernel.h"
#include "app/pipeline/linux/V4l2Discovery.h"
#include "app/pipeline/linux/V4l2Stream.h"
#include "common/SerialQueue.h"

namespace mistvane {
namespace {

// Runs only inside the kernel test machine (scripts/test-camera-vm), where the kernel's vivid
// camera and a v4l2loopback device exist.
TEST(RealV4l2, FindsTheTestCameraButNotTheLoopbackAndStreamsItBothWays) {
    if (!std::getenv("V4L2_VM_VIVID")) {
        GTEST_SKIP() << "needs a real kernel with vivid (scripts/test-camera-vm)";
    }
    auto cameras = V4l2Discovery(V4l2CaptureKernel::system()).devices();
    ASSERT_FALSE(cameras.empty());
    for (const auto& c : cameras) {
        EXPECT_EQ(c->path().find("video10"), std::string::npos) << "loopback listed";
        // Searching backwards from position 0 can match only at the very start, so this says the
        // id does not begin with a device path. Linux may give a camera another video number after
        // a reboot or replug.
        EXPECT_EQ(c->uniqueID().rfind("/dev/video", 0), std::string::npos);
        std::printf("camera %s \"%s\" built-in=%d path=%s\n", c->uniqueID().c_str(),
                    c->localizedName().c_str(),
                    c->deviceType() == DeviceType::builtInWideAngleCamera, c->path().c_str());
    }
    auto& vivid = cameras.front();
    EXPECT_EQ(vivid->deviceType(), DeviceType::builtInWideAngleCamera);
    EXPECT_TRUE(vivid->authorized());

    {
        V4l2Stream stream(V4l2CaptureKernel::system(), vivid->path());
        ASSERT_TRUE(stream.start([] {}));
        std::printf("raw format %08x %dx%d\n", stream.cameraFormat(), stream.width(),
                    stream.height());
        int frames = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::optional<Sample> last;
        // The start callback does nothing, so the loop polls every 5 ms until it has five frames
        // or a minute has passed.
        while (frames < 5 && std::chrono::steady_clock::now() < until) {
            if (auto s = stream.dequeue()) {
                ++frames;
                last = s;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(frames, 5);
        ASSERT_TRUE(last && last->buffer);
        EXPECT_EQ(last->buffer->format(), PixelFormat::NV12);
        EXPECT_EQ(last->buffer->width(), stream.width());
        stream.stop();
    }

    SerialQueue queue("test.work");
    std::mutex mutex;
    std::condition_variable cond;
    int frames = 0;
    // Declared after the queue, mutex, condition and counter that its delegate uses, so it is
    // destroyed before them, even when an assertion returns early.
    GstCaptureSession session;
    ASSERT_TRUE(session.addInput(*vivid));
    if (session.canSetPreset1280x720()) {
        session.setPreset1280x720();
    }
    session.setVideoPixelFormat(PixelFormat::NV12);
    ASSERT_TRUE(session.addOutput());
    session.setSampleBufferDelegate(
        [&](std::uint64_t, const Sample& s) {
            std::lock_guard lock(mutex);
            // Adds 1 only for a sample that has a buffer in NV12.
            frames += s.buffer && s.buffer->format() == PixelFormat::NV12;
            cond.notify_all();
        },
        queue);
    session.startRunning();
    ASSERT_TRUE(session.isRunning());
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so frames that came before this point count too.
    EXPECT_TRUE(cond.wait_for(lock, std::chrono::seconds(60), [&] { return frames >= 5; }));
    // The delegate takes the same mutex, so holding it while stopping could block a delivery that
    // is still under way.
    lock.unlock();
    session.stopRunning();
}

}  // namespace
}  // namespace mistvane
