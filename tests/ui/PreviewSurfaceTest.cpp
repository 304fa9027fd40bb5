/*
 * Drives a preview surface in a small QML window with synthetic mouse, pinch and wheel input, and
 * checks the layouts that reach the fake model. The surface is 576 by 324 and sits at the window's
 * origin, so a window point divided by those sides is the layout position it stands for. The later
 * tests go the other way: they enqueue samples on the model's layer and look at the pixels drawn
 * and at the layer's readiness. Input takes effect at once, while pictures and visibility changes
 * come through the event loop and have to be waited for.
 */
#include <gtest/gtest.h>

#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <cstring>

#include "app/ui/PreviewSurface.h"
#include "tests/ui/FakePanelModel.h"
#include "tests/ui/QuickTestSupport.h"

namespace mistvane::test {
namespace {

// The surface at the window's top-left corner, with room around it for releases outside.
const QByteArray kHarness = R"(
import QtQuick
import Mistvane.Ui
Rectangle {
    required property var target
    width: 700
    height: 420
    color: "black"
    PreviewSurface {
        objectName: "surface"
        width: 576
        height: 324
        model: parent.target
    }
}
)";

// One-colour BGRA picture. A QRgb is 0xAARRGGBB, which on a little-endian machine lies in memory
// as B, G, R, A, so it can be stored as one 32-bit word.
Sample filled(int width, int height, QRgb colour) {
    Sample sample;
    sample.buffer = PixelBuffer::create(PixelFormat::BGRA, width, height);
    for (int row = 0; row < height; ++row) {
        // Each row starts at its stride offset, not at row × width, because rows may be padded.
        auto* line = reinterpret_cast<std::uint32_t*>(sample.buffer->data(0) +
                                                      row * sample.buffer->stride(0));
        std::fill(line, line + width, static_cast<std::uint32_t>(colour));
    }
    return sample;
}

class SurfaceTest : public ::testing::Test {
  protected:
    // May be called again within a test. That destroys the previous window with its items, so
    // `surface` is looked up anew each time.
    void show(QObject* target) {
        view = showQml(kHarness, {{QStringLiteral("target"), QVariant::fromValue(target)}});
        ASSERT_TRUE(view);
        surface = qobject_cast<ui::PreviewSurface*>(find(*view, QStringLiteral("surface")));
        ASSERT_TRUE(surface);
    }
    void SetUp() override {
        // The layout is put in the middle before the window exists, so the surface starts from it:
        // (0.5, 0.5) is window point (288, 162).
        model.current.move(0.5, 0.5);
        model.current.size = 0.5;
        show(&model);
    }

    // Declared before `view`, so it is destroyed after it: the QML items refer to the model until
    // the window is gone.
    FakePanelModel model;
    std::unique_ptr<QQuickView> view;
    ui::PreviewSurface* surface = nullptr;
};

TEST_F(SurfaceTest, ClickPutsThePlacementPointAtTheReleasePoint) {
    click(*view, {144, 81});
    EXPECT_DOUBLE_EQ(model.current.x, 0.25);
    EXPECT_DOUBLE_EQ(model.current.y, 0.25);

    // Moving less than 3 points is still a click, placed where it is released.
    press(*view, {288, 162});
    // Two points of travel stay below the drag threshold. The count of two writes below, one for
    // each click so far, shows that this move wrote nothing.
    moveTo(*view, {290, 162});
    release(*view, {290, 162});
    EXPECT_DOUBLE_EQ(model.current.x, 290.0 / 576);
    EXPECT_DOUBLE_EQ(model.current.y, 0.5);
    EXPECT_EQ(model.written.size(), 2u);

    // A click released outside the surface changes nothing.
    press(*view, {100, 100});
    // x = 650 is beyond the surface's 576 but still inside the 700-wide window. A move on the way
    // there would turn the press into a drag, which does write when released outside.
    releaseWithoutMove(*view, {650, 100});
    EXPECT_EQ(model.written.size(), 2u);
}

TEST_F(SurfaceTest, DragMovesByTheWholeTravelFromThePressedLayout) {
    press(*view, {288, 162});
    moveTo(*view, {291, 162});  // exactly 3 points: a drag
    // The drag writes on the move that reaches the threshold, and the three points spent reaching
    // it count as travel.
    ASSERT_EQ(model.written.size(), 1u);
    EXPECT_DOUBLE_EQ(model.current.x, 0.5 + 3.0 / 576);
    // Other fields come from the current layout, the position from the pressed one.
    Layout changed = model.current;
    changed.mirror = true;
    model.setLayout(changed);
    // The travel from the press is (+144, -81), a quarter of each side, giving 0.75 and 0.25.
    // Added to the position after the first move instead, x would come to about 0.755.
    moveTo(*view, {288 + 144, 162 - 81});
    EXPECT_DOUBLE_EQ(model.current.x, 0.75);
    EXPECT_DOUBLE_EQ(model.current.y, 0.25);
    EXPECT_TRUE(model.current.mirror);
    // Released outside: the final drag position holds, clamped.
    release(*view, {690, 162});
    // 402 points of travel would give 0.5 + 402 / 576, about 1.2, so x stops at 1. The pointer is
    // back at the pressed height, hence y = 0.5.
    EXPECT_DOUBLE_EQ(model.current.x, 1.0);
    EXPECT_DOUBLE_EQ(model.current.y, 0.5);
}

TEST_F(SurfaceTest, PinchHoldsOneAnchorForTheGestureAndCancelsAPress) {
    // The second anchor differs clearly from the first, so a surface that asked again during the
    // gesture would end at another position.
    model.anchors = {Point{0.5, 0.5}, Point{-0.5, 0}};
    surface->magnify(0.1, ui::PreviewSurface::Phase::began);
    // Each step multiplies the current size by 1 + delta: 0.5 × 1.1 = 0.55, then 0.55 × 1.1 =
    // 0.605.
    EXPECT_DOUBLE_EQ(model.current.size, 0.55);
    surface->magnify(0.1, ui::PreviewSurface::Phase::changed);
    EXPECT_DOUBLE_EQ(model.current.size, 0.605);
    EXPECT_EQ(model.anchorCalls, 1);
    // The expected position comes from replaying both zoom steps with the first anchor.
    Layout expected;
    expected.move(0.5, 0.5);
    expected.size = 0.5;
    expected.zoom(0.55, {0.5, 0.5});
    expected.zoom(0.605, {0.5, 0.5});
    EXPECT_DOUBLE_EQ(model.current.x, expected.x);
    surface->magnify(0, ui::PreviewSurface::Phase::ended);

    // Steps without a phase forget the anchor each time.
    surface->magnify(0.1, ui::PreviewSurface::Phase::none);
    surface->magnify(0.1, ui::PreviewSurface::Phase::none);
    EXPECT_EQ(model.anchorCalls, 3);

    // A pinch during a press: the release neither moves nor clicks.
    const auto writes = model.written.size();
    press(*view, {100, 100});
    surface->magnify(0.1, ui::PreviewSurface::Phase::began);
    moveTo(*view, {200, 200});
    release(*view, {200, 200});
    // The one extra write is the pinch's own.
    EXPECT_EQ(model.written.size(), writes + 1);
}

TEST_F(SurfaceTest, TouchpadPinchAndCtrlWheelReachTheSurface) {
    model.anchors = {Point{0.5, 0.5}, Point{-0.5, 0}, Point{0.25, 0.25}};
    // Static, so the device outlives the window that receives its events.
    static const QPointingDevice touchpad(
        QStringLiteral("touchpad"), 1, QInputDevice::DeviceType::TouchPad,
        QPointingDevice::PointerType::Finger, QInputDevice::Capability::Position, 2, 0);
    // Sends one two-finger gesture event at the surface's centre. sendEvent delivers before it
    // returns, so results can be checked without waiting.
    auto gesture = [&](Qt::NativeGestureType type, double value) {
        const QPointF p(288, 162);
        QNativeGestureEvent event(type, &touchpad, 2, p, p, view->mapToGlobal(p), value, {});
        QCoreApplication::sendEvent(view.get(), &event);
    };
    gesture(Qt::BeginNativeGesture, 0);
    gesture(Qt::ZoomNativeGesture, 0.1);
    gesture(Qt::ZoomNativeGesture, 0.1);
    gesture(Qt::EndNativeGesture, 0);
    // The same two steps as in the direct magnify test, again with a single anchor between begin
    // and end.
    EXPECT_DOUBLE_EQ(model.current.size, 0.605);
    EXPECT_EQ(model.anchorCalls, 1);

    const QPointF p(288, 162);
    // One wheel notch towards the user with Ctrl held shrinks the size by a tenth. It has no
    // gesture phase, so it asks for an anchor of its own.
    QWheelEvent wheel(p, view->mapToGlobal(p), {}, {0, -120}, Qt::NoButton, Qt::ControlModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view.get(), &wheel);
    EXPECT_DOUBLE_EQ(model.current.size, 0.605 * 0.9);
    EXPECT_EQ(model.anchorCalls, 2);
    // A plain wheel turn is not a resize.
    QWheelEvent plain(p, view->mapToGlobal(p), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view.get(), &plain);
    EXPECT_EQ(model.anchorCalls, 2);
}

TEST_F(SurfaceTest, WithoutAModelEveryGestureIsIgnored) {
    // Replaces the fixture's window with one whose model is null. The input must run through
    // without a crash, and the fixture's model stays unwritten.
    show(nullptr);
    click(*view, {144, 81});
    press(*view, {100, 100});
    moveTo(*view, {200, 200});
    release(*view, {200, 200});
    surface->magnify(0.5, ui::PreviewSurface::Phase::began);
    EXPECT_TRUE(model.written.empty());
}

TEST_F(SurfaceTest, DrawsTheNewestPictureAspectFitOnWhite) {
    // Renders and grabs the window on each call; the mask drops alpha. The harness behind the
    // surface is black, so white can only come from the surface.
    auto pixel = [&](int x, int y) { return view->grabWindow().pixel(x, y) & 0xffffff; };
    // Waits until the surface has counted that many pictures; grabbing earlier could still show
    // the previous one.
    auto shows = [&](int pictures) {
        return QTest::qWaitFor([&] { return surface->pictures() >= pictures; }, 2000);
    };
    // Without a picture the surface is white.
    EXPECT_EQ(pixel(288, 162), 0xffffffu);

    // A 4:3 picture: centred, with white bands left and right.
    model.layer->enqueue(filled(400, 300, qRgb(255, 0, 0)));
    ASSERT_TRUE(shows(1));
    // 400 × 300 scales by 324 / 300 = 1.08 to a width of 432, leaving bands of 72 points. x = 20
    // and x = 560 lie in them.
    EXPECT_EQ(pixel(288, 162), 0xff0000u);
    EXPECT_EQ(pixel(20, 162), 0xffffffu);
    EXPECT_EQ(pixel(560, 162), 0xffffffu);

    // 16:9 like the surface itself, so the picture reaches the edges and the bands disappear.
    model.layer->enqueue(filled(1920, 1080, qRgb(0, 0, 255)));
    ASSERT_TRUE(shows(2));
    EXPECT_EQ(pixel(20, 162), 0x0000ffu);
    EXPECT_EQ(pixel(288, 162), 0x0000ffu);

    // A stopped camera leaves no stale picture.
    model.layer->flushWithRemovalOfDisplayedImage();
    // Removing the picture counts as one more, which gives the test something to wait for.
    ASSERT_TRUE(shows(3));
    EXPECT_EQ(pixel(288, 162), 0xffffffu);
}

TEST_F(SurfaceTest, TheLayerTakesPicturesOnlyWhileShownAndHearsOfOnesItCannotDraw) {
    EXPECT_TRUE(model.layer->isReadyForMoreMediaData());
    view->hide();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model.layer->isReadyForMoreMediaData(); }, 2000));
    view->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.layer->isReadyForMoreMediaData(); }, 2000));

    // A picture it cannot draw leaves the one shown and asks for a flush.
    model.layer->enqueue(filled(400, 300, qRgb(255, 0, 0)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface->pictures() >= 1; }, 2000));
    Sample nv12;
    // A valid buffer, but in a format the surface does not draw; the other pictures here are BGRA.
    nv12.buffer = PixelBuffer::create(PixelFormat::NV12, 64, 64);
    model.layer->enqueue(nv12);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return model.layer->requiresFlushToResumeDecoding(); }, 2000));
    // While a flush is required the layer takes no pictures, though the window is still shown. The
    // unchanged count means the red picture was not replaced.
    EXPECT_FALSE(model.layer->isReadyForMoreMediaData());
    EXPECT_EQ(surface->pictures(), 1);
    model.layer->flush();
    EXPECT_TRUE(model.layer->isReadyForMoreMediaData());
}

}  // namespace
}  // namespace mistvane::test
