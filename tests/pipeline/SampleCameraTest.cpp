#include "app/pipeline/linux/SampleCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace mistvane {
namespace {

const std::string kPhoto = std::string(MISTVANE_ASSET_DIR) + "/astronaut.png";

// build/app/mistvane looks where an install keeps the photo, and the build tree has it there.
TEST(SampleCamera, FindsThePhotoInTheInstallLayoutBesideTheExecutable) {
    const std::string bin = MISTVANE_BINARY_DIR;
    EXPECT_EQ(SampleCamera::findPhoto(bin + "/app"),
              std::filesystem::weakly_canonical(bin + "/share/mistvane/astronaut.png").string());
}

TEST(SampleCamera, FramesAreNv12OfTheFixedSizeAndSwaySlowly) {
    SampleCamera camera(kPhoto);
    auto a = camera.frameAt(0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->format(), PixelFormat::NV12);
    EXPECT_EQ(a->width(), 1280);
    EXPECT_EQ(a->height(), 720);
    // The left edge is the neutral background; the middle is the photograph.
    const int grey = a->data(0)[360 * a->stride(0) + 2];
    EXPECT_NEAR(grey, 0x9c * 219 / 255 + 16, 6);
    const int middle = a->data(0)[360 * a->stride(0) + 640];
    EXPECT_NE(middle, grey);

    auto sameRow = [](const PixelBuffer& x, const PixelBuffer& y) {
        return std::equal(x.data(0) + 300 * x.stride(0), x.data(0) + 300 * x.stride(0) + 1280,
                          y.data(0) + 300 * y.stride(0));
    };
    // A thirtieth of a second later the picture has barely moved; a quarter sway later it has.
    auto b = camera.frameAt(1.0 / 30);
    auto c = camera.frameAt(1.75);
    ASSERT_TRUE(b && c);
    EXPECT_FALSE(sameRow(*a, *c));
    auto again = camera.frameAt(0);
    ASSERT_TRUE(again);
    EXPECT_TRUE(sameRow(*a, *again));
}

// Frames are windows of the photograph's strip, as a camera hands out its own buffers: with
// all of them held the next frame is lost until one is let go, and a frame stays readable
// after its camera is gone.
TEST(SampleCamera, HeldFramesHoldBackTheNextAndOutliveTheCamera) {
    std::vector<std::shared_ptr<PixelBuffer>> held;
    std::vector<std::uint8_t> row;
    {
        SampleCamera camera(kPhoto);
        for (int i = 0; i < SampleCamera::kBuffers; ++i) {
            held.push_back(camera.frameAt(i / 30.0));
            ASSERT_TRUE(held.back()) << i;
        }
        EXPECT_FALSE(camera.frameAt(1));
        held.pop_back();
        EXPECT_TRUE(camera.frameAt(1));
        const std::uint8_t* r = held[0]->data(0) + 300 * held[0]->stride(0);
        row.assign(r, r + 1280);
    }
    const std::uint8_t* r = held[0]->data(0) + 300 * held[0]->stride(0);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), r));
}

TEST(SampleCamera, StreamsAtThirtyFramesPerSecondUntilStopped) {
    SampleCamera camera(kPhoto);
    std::atomic<int> signals{0};
    ASSERT_TRUE(camera.start([&] { ++signals; }));
    EXPECT_TRUE(camera.running());
    std::vector<Sample> taken;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (taken.size() < 6 && std::chrono::steady_clock::now() < until) {
        while (auto s = camera.dequeue()) {
            taken.push_back(*s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    camera.stop();
    ASSERT_GE(taken.size(), 6u);
    EXPECT_GE(signals.load(), 6);
    for (std::size_t i = 1; i < taken.size(); ++i) {
        EXPECT_GT(taken[i].presentationNanoseconds, taken[i - 1].presentationNanoseconds);
    }
    EXPECT_FALSE(camera.running());
    int after = signals.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(signals.load(), after);
    EXPECT_FALSE(camera.dequeue());
}

TEST(SampleCamera, MissingPhotographRefusesToStart) {
    SampleCamera camera("/nonexistent/astronaut.png");
    EXPECT_FALSE(camera.start([] {}));
    EXPECT_FALSE(camera.running());
    EXPECT_FALSE(camera.frameAt(0));
}

}  // namespace
}  // namespace mistvane
