#include "app/pipeline/PreviewCadence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace mistvane {
namespace {

// Frames from a camera at 30 per second (33.3 ms apart) for three seconds: how many of them
// each motion step renders, with a reader connected and with only the preview.
TEST(PreviewCadence, RenderedFramesPerMotionStep) {
    struct Case {
        double fps;
        int withReader;
        int previewOnly;
    };
    // 90 frames at 0 … 2.967 s.
    const Case cases[] = {
        {30, 90, 45}, {15, 45, 45}, {5, 15, 15}, {1, 3, 3}, {0.5, 2, 2}, {0.2, 1, 1}, {0.1, 1, 1},
    };
    for (const auto& c : cases) {
        for (bool previewOnly : {false, true}) {
            PreviewCadence cadence;
            int accepted = 0;
            for (int k = 0; k < 90; ++k) {
                accepted += cadence.accepts(k / 30.0, previewOnly, c.fps) ? 1 : 0;
            }
            EXPECT_EQ(accepted, previewOnly ? c.previewOnly : c.withReader)
                << "fps " << c.fps << (previewOnly ? " preview only" : " reader");
        }
    }
}

TEST(PreviewCadence, IntervalsAtTheLimit) {
    struct Case {
        std::vector<double> times;  // seconds
        double fps;
        bool previewOnly;
        std::vector<bool> accepted;
    };
    const Case cases[] = {
        {{0, 0.0333, 0.0667, 0.1}, 15, false, {true, false, true, false}},
        {{0, 0.0636}, 15, false, {true, false}},
        {{0, 0.0638}, 15, false, {true, true}},
        {{0, 0.0636}, 30, true, {true, false}},  // preview only caps 30 at 15
        {{0, 0.196}, 5, false, {true, false}},
        {{0, 0.1975}, 5, false, {true, true}},
        {{0, 9.996, 9.998}, 0.1, false, {true, false, true}},
        {{5, 4, 4.01}, 15, false, {true, true, false}},  // backwards restarts the count
    };
    for (const auto& c : cases) {
        PreviewCadence cadence;
        for (std::size_t k = 0; k < c.times.size(); ++k) {
            EXPECT_EQ(cadence.accepts(c.times[k], c.previewOnly, c.fps), c.accepted[k])
                << "fps " << c.fps << " frame " << k;
        }
    }
}

TEST(PreviewCadence, UnlimitedRateAndNonFiniteTimesClearLast) {
    PreviewCadence cadence;
    EXPECT_TRUE(cadence.accepts(1.0, false));  // fps defaults to 30
    EXPECT_TRUE(cadence.accepts(1.001, false, 30));
    EXPECT_FALSE(cadence.last.has_value());
    // Switching to preview only accepts the next frame at once, then limits.
    EXPECT_TRUE(cadence.accepts(1.002, true, 30));
    EXPECT_EQ(cadence.last, 1.002);
    EXPECT_FALSE(cadence.accepts(1.010, true, 30));
    EXPECT_EQ(cadence.last, 1.002);

    EXPECT_TRUE(cadence.accepts(std::numeric_limits<double>::quiet_NaN(), false, 5));
    EXPECT_FALSE(cadence.last.has_value());
    EXPECT_TRUE(cadence.accepts(2.0, false, 5));
    EXPECT_TRUE(cadence.accepts(std::numeric_limits<double>::infinity(), false, 5));
    EXPECT_FALSE(cadence.last.has_value());
}

}  // namespace
}  // namespace mistvane
