/*
 * Checks how a Layout moves and resizes on a canvas that runs from 0 to 1, where x and y are the
 * centre of the picture and size is its side. resizeAnchor gives an offset from that centre in
 * units of the side, and zoom holds the canvas point x + anchor.x * size still while the size
 * changes. Move and zoom are tested alone first, then anchor and zoom together, then the choice of
 * the anchor.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/settings/Layout.h"

namespace mistvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Rect kUnit{0, 0, 1, 1};

Layout placed(double size, double x, double y, bool mirror = false) {
    Layout layout;
    layout.size = size;
    layout.x = x;
    layout.y = y;
    layout.mirror = mirror;
    return layout;
}

TEST(Geometry, MoveClampsEachCoordinate) {
    struct Case {
        double x, y, wantX, wantY;
    };
    // Infinities clamp to the nearer end; NaN has no nearer end and becomes 0.
    const Case cases[] = {
        {-0.2, 1.7, 0, 1}, {kNaN, kNaN, 0, 0}, {0.3, 0.4, 0.3, 0.4}, {kInf, -kInf, 1, 0}};
    for (const auto& c : cases) {
        Layout layout = placed(0.7, 0.5, 0.5);
        layout.move(c.x, c.y);
        EXPECT_EQ(layout.x, c.wantX);
        EXPECT_EQ(layout.y, c.wantY);
        EXPECT_EQ(layout.size, 0.7);
    }
}

TEST(Geometry, ZoomLimitsAndIgnores) {
    struct Case {
        double size;
        double wantSize;
    };
    // Finite sizes clamp to 0.12 … 2. Others are ignored, so infinity leaves 0.5 instead of giving
    // 2.
    const Case cases[] = {{3, 2}, {0.05, 0.12}, {0.4, 0.4}, {kNaN, 0.5}, {kInf, 0.5}, {0.5, 0.5}};
    for (const auto& c : cases) {
        Layout layout = placed(0.5, 0.7, 0.75);
        layout.zoom(c.size, {0.3, 0.3});
        EXPECT_EQ(layout.size, c.wantSize) << c.size;
        if (c.wantSize == 0.5) {
            // Nothing changed: the position is not touched either.
            EXPECT_EQ(layout.x, 0.7);
            EXPECT_EQ(layout.y, 0.75);
        }
    }
}

TEST(Geometry, AnchorKeepsRightAndLowerEdge) {
    Layout layout = placed(0.5, 0.7, 0.75);
    const Point anchor = layout.resizeAnchor(kUnit);
    EXPECT_DOUBLE_EQ(anchor.x, 0.5);
    EXPECT_DOUBLE_EQ(anchor.y, 0.5);
    // The right edge lies at 0.7 + 0.5 * 0.5 = 0.95, so the new centre must be 0.95 - 0.5 * 0.4 =
    // 0.75.
    layout.zoom(0.4, anchor);
    EXPECT_DOUBLE_EQ(layout.x, 0.75);
    EXPECT_DOUBLE_EQ(layout.y, 0.8);
    EXPECT_DOUBLE_EQ(layout.x + layout.size / 2, 0.95);
    EXPECT_DOUBLE_EQ(layout.y + layout.size / 2, 1.0);
}

TEST(Geometry, AnchorChoosesEdgeByPlacementAndClampsToCanvas) {
    struct Case {
        double size, x, y;
        bool mirror;
        Rect subject;
        double wantX, wantY;
    };
    // The offsets follow the subject's edges: a lower edge at 0.2 + 0.5 = 0.7 gives 0.7 - 0.5 =
    // 0.2. An edge clamped to the canvas gives (1 - 0.8) / 0.5 = 0.4.
    const Case cases[] = {
        // Right edge would lie at 1.05: pulled back to the canvas.
        {0.5, 0.8, 0.75, false, kUnit, 0.4, 0.5},
        // The centre band is inclusive at both ends.
        {0.5, 0.48, 0.5, false, kUnit, 0, 0.5},
        {0.5, 0.52, 0.5, false, kUnit, 0, 0.5},
        // Left part of the canvas: the person's left edge (0.1 → offset −0.4).
        {0.5, 0.3, 0.5, false, {0.1, 0.2, 0.2, 0.5}, -0.4, 0.2},
        // Mirrored: the person at 0.1…0.3 shows at 0.7…0.9; left edge 0.7, right edge 0.9.
        {0.5, 0.3, 0.5, true, {0.1, 0.2, 0.2, 0.5}, 0.2, 0.2},
        {0.5, 0.7, 0.5, true, {0.1, 0.2, 0.2, 0.5}, 0.4, 0.2},
        // A negative extent is standardised.
        {0.5, 0.7, 0.5, false, {0.3, 0.7, -0.2, -0.5}, -0.2, 0.2},
    };
    for (const auto& c : cases) {
        const Layout layout = placed(c.size, c.x, c.y, c.mirror);
        const Point anchor = layout.resizeAnchor(c.subject);
        EXPECT_NEAR(anchor.x, c.wantX, 1e-12) << c.x << " mirror " << c.mirror;
        EXPECT_NEAR(anchor.y, c.wantY, 1e-12) << c.x << " mirror " << c.mirror;
    }
}

}  // namespace
}  // namespace mistvane
