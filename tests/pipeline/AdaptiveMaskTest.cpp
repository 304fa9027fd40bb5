/*
 * Feeds AdaptiveMask flat frames at chosen times and checks when it reuses its mask and when it
 * asks for a new one. Counter supplies the infer callback and counts its calls, and setSample
 * changes exactly the pixels that the comparison reads. Each resolve is judged against what
 * earlier calls left behind, so the order of calls within a test matters and each table case has
 * its own AdaptiveMask.
 */
#include "app/pipeline/AdaptiveMask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace mistvane {
namespace {

constexpr double kFrame = 1.0 / 30;

PixelBufferPtr frame(int w = 1280, int h = 720, uint8_t level = 100,
                     PixelFormat format = PixelFormat::NV12, ColorRange range = ColorRange::Video) {
    auto b = PixelBuffer::create(format, w, h, range);
    // Fills whole strides, padding included, so each luma sample reads the same level and two such
    // frames differ only where a test changes them.
    for (int p = 0; p < b->planeCount(); ++p)
        std::memset(b->data(p), level, b->stride(p) * size_t(b->planeRows(p)));
    return b;
}

// Sets the luma pixel that grid sample (i, j) reads.
void setSample(PixelBuffer& b, int i, int j, uint8_t v) {
    // The grid has 108 rows and 192 columns and reads the middle of each cell. In a 1280x720 frame
    // sample (50, 3) is at y = 101 * 720 / 216 = 336 and x = 7 * 1280 / 384 = 23, both rounded
    // down. A test that used other rounding would change pixels that nobody reads.
    int y = (2 * i + 1) * b.height() / 216, x = (2 * j + 1) * b.width() / 384;
    b.data(0)[size_t(y) * b.stride(0) + x] = v;
}

struct Counter {
    int calls = 0;
    // Makes infer return null; the call is still counted.
    bool none = false;
    AdaptiveMask::Infer infer() {
        // The callback points to this Counter, which must outlive it.
        return [this]() -> PixelBufferPtr {
            ++calls;
            // Each call makes a new buffer, so equal pointers prove that a mask was reused.
            return none ? nullptr : PixelBuffer::create(PixelFormat::OneComponent8, 16, 9);
        };
    }
};

TEST(AdaptiveMask, StillSceneRefreshesEveryFifthFrameAt30Fps) {
    AdaptiveMask adaptive;
    Counter counter;
    auto still = frame();
    std::vector<bool> refreshed;
    // The age counts from the last refresh: frame 5 is 167 ms after frame 0, and frame 10 is 167
    // ms after frame 5.
    for (int n = 0; n < 11; ++n) {
        ASSERT_TRUE(adaptive.resolve(*still, n * kFrame, counter.infer()));
        refreshed.push_back(adaptive.refreshed());
    }
    // +33, +67, +100 and +133 ms reuse; +167 ms refreshes.
    EXPECT_EQ(refreshed, (std::vector<bool>{true, false, false, false, false, true, false, false,
                                            false, false, true}));
    EXPECT_EQ(counter.calls, 3);
}

TEST(AdaptiveMask, GridsSwapOnRefreshAndStayOnReuse) {
    AdaptiveMask adaptive;
    Counter counter;
    // Both pointers are taken before the first frame, so that a swap can be told from a copy.
    const uint8_t* reference = adaptive.reference();
    const uint8_t* sample = adaptive.sample();
    auto still = frame(1280, 720, 77);
    auto first = adaptive.resolve(*still, 0, counter.infer());
    EXPECT_EQ(adaptive.reference(), sample);
    EXPECT_EQ(adaptive.sample(), reference);
    // The grid holds plain luma levels, so a flat frame of 77 gives 77.
    EXPECT_EQ(adaptive.reference()[0], 77);
    // The same buffer comes back, not an equal one.
    EXPECT_EQ(adaptive.resolve(*still, kFrame, counter.infer()), first);
    EXPECT_EQ(adaptive.reference(), sample);
}

TEST(AdaptiveMask, MotionBeyondAnyLimitRefreshes) {
    struct Case {
        const char* what;
        void (*change)(PixelBuffer&);
        bool refresh;
    };
    // Three limits are tested on both sides: 125 changed samples in all, 12 in one row, and a mean
    // drift of 7 levels. A sample counts as changed from a difference of 23. In the drift cases no
    // single sample counts as changed, so only the mean can see the light shifting.
    const Case cases[] = {
        {"124 changed samples, 4 per row",
         [](PixelBuffer& b) {
             // Four per row stays far below the row limit, so only the total is tested: 124
             // samples fill rows 0 to 30, and the 125th falls into row 31.
             for (int k = 0; k < 124; ++k)
                 setSample(b, k / 4, (k % 4) * 40, 200);
         },
         false},
        {"125 changed samples, 4 per row",
         [](PixelBuffer& b) {
             for (int k = 0; k < 125; ++k)
                 setSample(b, k / 4, (k % 4) * 40, 200);
         },
         true},
        {"11 changed in one row",
         [](PixelBuffer& b) {
             // Eleven or twelve samples are far below the total limit, so only the row limit can
             // decide.
             for (int j = 0; j < 11; ++j)
                 setSample(b, 50, j * 3, 200);
         },
         false},
        {"12 changed in one row",
         [](PixelBuffer& b) {
             for (int j = 0; j < 12; ++j)
                 setSample(b, 50, j * 3, 200);
         },
         true},
        {"a difference of 22 is no change",
         [](PixelBuffer& b) {
             for (int j = 0; j < 12; ++j)
                 setSample(b, 50, j * 3, 100 + 22);
         },
         false},
        {"a difference of 23 is a change",
         [](PixelBuffer& b) {
             for (int j = 0; j < 12; ++j)
                 setSample(b, 50, j * 3, 100 + 23);
         },
         true},
        {"darker by 23 is a change too",
         [](PixelBuffer& b) {
             // The difference counts in both directions, and columns 150 to 183 show that the
             // right side of the row is counted too.
             for (int j = 0; j < 12; ++j)
                 setSample(b, 50, 150 + j * 3, 100 - 23);
         },
         true},
        {"mean drift of 6 levels",
         [](PixelBuffer& b) { std::memset(b.data(0), 106, b.stride(0) * 720); }, false},
        {"mean drift of 7 levels",
         [](PixelBuffer& b) { std::memset(b.data(0), 107, b.stride(0) * 720); }, true},
    };
    for (const Case& c : cases) {
        AdaptiveMask adaptive;
        Counter counter;
        // The first frame always infers and sets the reference. The second comes one frame later,
        // too early for a refresh by age, so motion alone decides.
        adaptive.resolve(*frame(), 0, counter.infer());
        auto moved = frame();
        c.change(*moved);
        adaptive.resolve(*moved, kFrame, counter.infer());
        EXPECT_EQ(adaptive.refreshed(), c.refresh) << c.what;
        EXPECT_EQ(counter.calls, c.refresh ? 2 : 1) << c.what;
    }
}

TEST(AdaptiveMask, FramesThatCannotBeComparedAlwaysInferAndCacheNothing) {
    struct Case {
        const char* what;
        PixelBufferPtr buffer;
    };
    // The packed formats have no separate luma plane to sample, and the small frames have fewer
    // pixels than the grid in one direction.
    const Case cases[] = {
        {"BGRA", frame(1280, 720, 100, PixelFormat::BGRA)},
        {"YUYV", frame(1280, 720, 100, PixelFormat::YUYV)},
        {"narrower than 192", frame(191, 108)},
        {"lower than 108", frame(192, 107)},
    };
    for (const Case& c : cases) {
        AdaptiveMask adaptive;
        Counter counter;
        const uint8_t* reference = adaptive.reference();
        // A mask wrongly kept from the first frame would be reused in the second.
        for (int n = 0; n < 3; ++n) {
            EXPECT_TRUE(adaptive.resolve(*c.buffer, n * kFrame, counter.infer())) << c.what;
            EXPECT_TRUE(adaptive.refreshed()) << c.what;
            EXPECT_FALSE(adaptive.cached()) << c.what;
            // NaN means that no time is remembered. It is not equal even to itself, so isnan has
            // to be used.
            EXPECT_TRUE(std::isnan(adaptive.stamp()) && std::isnan(adaptive.previous()));
        }
        EXPECT_EQ(counter.calls, 3) << c.what;
        EXPECT_EQ(adaptive.reference(), reference) << c.what;
        // The frames have level 100, so a 0 shows that the grid was never filled.
        EXPECT_EQ(adaptive.reference()[0], 0) << c.what;
    }
    // The smallest comparable frame is compared.
    AdaptiveMask adaptive;
    Counter counter;
    // Here each sample is exactly one pixel: (2 * i + 1) * 108 / 216 rounds down to i.
    auto smallest = frame(192, 108);
    adaptive.resolve(*smallest, 0, counter.infer());
    adaptive.resolve(*smallest, kFrame, counter.infer());
    EXPECT_FALSE(adaptive.refreshed());
}

TEST(AdaptiveMask, TimesThatDoNotAdvanceRefresh) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double second;
        bool cachedAfter;
    };
    // A time that stands still or goes back still yields a mask worth keeping under its new time.
    // NaN and infinity give no time to measure an age from, so nothing is kept.
    const Case cases[] = {{"same time", 1.0, true},
                          {"earlier time", 0.9, true},
                          {"not a number", nan, false},
                          {"infinite", inf, false}};
    for (const Case& c : cases) {
        AdaptiveMask adaptive;
        Counter counter;
        auto still = frame();
        adaptive.resolve(*still, 1.0, counter.infer());
        adaptive.resolve(*still, c.second, counter.infer());
        EXPECT_TRUE(adaptive.refreshed()) << c.what;
        EXPECT_EQ(counter.calls, 2) << c.what;
        EXPECT_EQ(bool(adaptive.cached()), c.cachedAfter) << c.what;
    }
    // After a frame without a time the next one refreshes again.
    AdaptiveMask adaptive;
    Counter counter;
    auto still = frame();
    adaptive.resolve(*still, 1.0, counter.infer());
    adaptive.resolve(*still, nan, counter.infer());
    // Only one frame after the first mask, which would have been reused if the frame without a
    // time had not dropped it.
    adaptive.resolve(*still, 1.0 + kFrame, counter.infer());
    EXPECT_TRUE(adaptive.refreshed());
    EXPECT_EQ(counter.calls, 3);
}

TEST(AdaptiveMask, ChangeOfSizeOrRangeRefreshes) {
    AdaptiveMask adaptive;
    Counter counter;
    adaptive.resolve(*frame(1280, 720), 0, counter.infer());
    adaptive.resolve(*frame(640, 480), kFrame, counter.infer());
    EXPECT_TRUE(adaptive.refreshed());
    // Size and level are unchanged, so the range alone causes this refresh. The next frame matches
    // in everything and is reused.
    adaptive.resolve(*frame(640, 480, 100, PixelFormat::NV12, ColorRange::Full), 2 * kFrame,
                     counter.infer());
    EXPECT_TRUE(adaptive.refreshed());
    adaptive.resolve(*frame(640, 480, 100, PixelFormat::NV12, ColorRange::Full), 3 * kFrame,
                     counter.infer());
    EXPECT_FALSE(adaptive.refreshed());
    EXPECT_EQ(counter.calls, 3);
}

TEST(AdaptiveMask, NoMaskFromInferIsPassedOnAndRetried) {
    AdaptiveMask adaptive;
    Counter counter;
    counter.none = true;
    const uint8_t* reference = adaptive.reference();
    auto still = frame();
    EXPECT_FALSE(adaptive.resolve(*still, 0, counter.infer()));
    EXPECT_FALSE(adaptive.resolve(*still, kFrame, counter.infer()));
    // The flag says that infer was asked, not that it gave a mask.
    EXPECT_TRUE(adaptive.refreshed());
    EXPECT_EQ(counter.calls, 2);
    EXPECT_EQ(adaptive.reference(), reference);  // not swapped
    // The time moves on even without a mask.
    EXPECT_EQ(adaptive.previous(), kFrame);
}

TEST(AdaptiveMask, ResetForgetsTheMask) {
    AdaptiveMask adaptive;
    Counter counter;
    auto still = frame();
    adaptive.resolve(*still, 0, counter.infer());
    adaptive.reset();
    EXPECT_FALSE(adaptive.refreshed());
    EXPECT_FALSE(adaptive.cached());
    // The same picture one frame later would be reused if reset had left the mask.
    adaptive.resolve(*still, kFrame, counter.infer());
    EXPECT_TRUE(adaptive.refreshed());
    EXPECT_EQ(counter.calls, 2);
}

}  // namespace
}  // namespace mistvane
