/*
 * Tests the sliders at two levels: a single slider in a harness that feeds its edits back into its
 * value, and the whole adjustment panel writing to a fake model. Both aim the mouse by the track's
 * geometry, where the knob's centre runs from 19 to 183, a travel of 164 points for the full
 * range. Expected values are therefore pointer travel × range / 164. A separate test covers the
 * percent text.
 */
#include <gtest/gtest.h>

#include <QQuickWindow>
#include <QTest>

#include "app/ui/UiTexts.h"
#include "tests/ui/FakePanelModel.h"
#include "tests/ui/QuickTestSupport.h"

namespace mistvane::test {
namespace {

// One slider whose value follows its own edits, with the editing reports logged.
const QByteArray kHarness = R"(
import QtQuick
import Mistvane.Ui
CharacterSlider {
    id: s
    required property string sliderKind
    required property real start
    property var log: []
    kind: sliderKind
    value: start
    onEdited: v => value = v
    onEditing: active => log = log.concat([active])
}
)";

class SliderTest : public ::testing::Test {
  protected:
    // A second call in one test replaces the window, so items found earlier are gone and must be
    // looked up again.
    void show(const char* kind, double start) {
        view = showQml(kHarness, {{QStringLiteral("sliderKind"), QString::fromLatin1(kind)},
                                  {QStringLiteral("start"), start}});
        ASSERT_TRUE(view);
        slider = view->rootObject();
        area = find(*view, QStringLiteral("trackArea"));
        ASSERT_TRUE(area);
    }
    double value() const { return slider->property("value").toDouble(); }
    // A point on the track: `dx` from the knob's centre for the value `at`.
    QPoint knobPoint(double at, double dx, double lo, double hi) {
        // For 50 in a range of 0 to 100 the centre is 19 + 0.5 × 164 = 101.
        const double centre = 19 + (at - lo) / (hi - lo) * 164;
        // Qualified because the parameter `at` hides the function of that name.
        return test::at(area, {centre + dx, 22});
    }
    QVariantList log() const { return slider->property("log").toList(); }

    std::unique_ptr<QQuickView> view;
    QQuickItem* slider = nullptr;
    QQuickItem* area = nullptr;
};

TEST_F(SliderTest, PressOnTheKnobKeepsItAndDraggingFollowsThePointer) {
    show("opacity", 50);
    const QPoint centre = knobPoint(50, 0, 0, 100);
    press(*view, centre);
    EXPECT_DOUBLE_EQ(value(), 50);
    moveTo(*view, centre + QPoint(10, 0));
    // Ten points are about 6.1 units. The value is not rounded to whole numbers while dragging.
    EXPECT_NEAR(value(), 50 + 10 * 100.0 / 164, 1e-9);
    release(*view, centre + QPoint(10, 0));
    // One report when the press begins the edit and one when the release ends it, however many
    // moves lie between.
    EXPECT_EQ(log(), (QVariantList{true, false}));

    // Off-centre on the knob: the knob does not jump, only the travel counts.
    const QPoint onKnob = knobPoint(value(), 12, 0, 100);
    const double before = value();
    press(*view, onKnob);
    EXPECT_DOUBLE_EQ(value(), before);
    moveTo(*view, onKnob + QPoint(-20, 0));
    // Twenty points back from about 56.1 gives about 43.9. Had the press centred the knob under
    // the pointer, the result would be 12 points, about 7.3 units, higher.
    EXPECT_NEAR(value(), before - 20 * 100.0 / 164, 1e-9);
    release(*view, onKnob + QPoint(-20, 0));
}

TEST_F(SliderTest, PressBesideTheKnobJumpsAndDragsPinAtTheEnds) {
    show("opacity", 50);
    // 30 points from the centre is off the knob, where 12 was still on it.
    const QPoint beside = knobPoint(50, 30, 0, 100);
    press(*view, beside);
    EXPECT_NEAR(value(), 50 + 30 * 100.0 / 164, 1e-9);  // about 18.3 higher
    moveTo(*view, beside + QPoint(400, 0));
    EXPECT_DOUBLE_EQ(value(), 100);
    // Returns from far beyond the right end in the same drag, so the value must follow the pointer
    // to the other end rather than stick at 100.
    moveTo(*view, beside + QPoint(-400, 0));
    EXPECT_DOUBLE_EQ(value(), 0);
    release(*view, beside + QPoint(-400, 0));
    EXPECT_DOUBLE_EQ(value(), 0);
}

TEST_F(SliderTest, ArrowKeysStepByOneWithinTheRange) {
    show("size", 199.5);
    // The track area takes the keys, not the slider's root item.
    area->forceActiveFocus();
    QTest::keyClick(view.get(), Qt::Key_Right);
    // The size range is 12 to 200: a full step would reach 200.5, so it is cut to the end.
    // Likewise 12.4 goes to 12 below, not 11.4.
    EXPECT_DOUBLE_EQ(value(), 200);
    QTest::keyClick(view.get(), Qt::Key_Right);
    EXPECT_DOUBLE_EQ(value(), 200);
    slider->setProperty("value", 12.4);
    QTest::keyClick(view.get(), Qt::Key_Left);
    EXPECT_DOUBLE_EQ(value(), 12);
    QTest::keyClick(view.get(), Qt::Key_Left);
    EXPECT_DOUBLE_EQ(value(), 12);
    // Keys do not report a drag.
    EXPECT_TRUE(log().isEmpty());
}

TEST_F(SliderTest, KnobPreviewsTheSetting) {
    show("size", 12);
    QQuickItem* knob = find(*view, QStringLiteral("knobCharacter"));
    auto side = [&] { return knob->property("figureSize").toDouble(); };
    EXPECT_DOUBLE_EQ(side(), 18);
    slider->setProperty("value", 12 + 0.25 * 188);
    // A quarter of the range already gives half the growth from 18 to 43, as a square root does:
    // 18 + 0.5 × 25 = 30.5.
    EXPECT_DOUBLE_EQ(side(), 30.5);
    slider->setProperty("value", 200);
    EXPECT_DOUBLE_EQ(side(), 43);
    // Pushed 6 points down, cut by the circle.
    EXPECT_DOUBLE_EQ(knob->property("figureY").toDouble(), 38 - 43 + 6);
    slider->setProperty("value", 300);  // drawn clamped
    EXPECT_DOUBLE_EQ(side(), 43);

    show("opacity", 0);
    knob = find(*view, QStringLiteral("knobCharacter"));
    // Even at zero opacity the knob's figure stays faintly visible.
    EXPECT_DOUBLE_EQ(knob->property("figureOpacity").toDouble(), 0.18);

    show("color", 50);
    knob = find(*view, QStringLiteral("knobCharacter"));
    // The middle of the colour slider is unchanged colour: the text says 50%, the saturation
    // factor is 1.
    EXPECT_DOUBLE_EQ(knob->property("saturation").toDouble(), 1.0);
    EXPECT_EQ(slider->property("valueText").toString(), QStringLiteral("50%"));
}

TEST_F(SliderTest, MotionKnobSwaysOnlyWithoutReducedMotion) {
    show("motion", 6);
    QQuickItem* knob = find(*view, QStringLiteral("knobCharacter"));
    EXPECT_EQ(slider->property("valueText").toString(), QStringLiteral("Up to 30 fps"));
    const double first = knob->property("figureX").toDouble();
    // Any clear change of position within a second will do, so the test does not depend on the
    // phase of the sway.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return std::abs(knob->property("figureX").toDouble() - first) > 0.05; }, 1000));

    slider->setProperty("reduceMotion", true);
    const double still = knob->property("figureX").toDouble();
    // Reduced motion puts the figure at rest at once, a 35-wide figure centred in the 38-wide
    // knob, wherever the sway had taken it.
    EXPECT_DOUBLE_EQ(still, (38 - 35) / 2.0);
    // Long enough for a sway that was still running to show.
    QTest::qWait(150);
    EXPECT_DOUBLE_EQ(knob->property("figureX").toDouble(), still);

    slider->setProperty("value", 0);
    EXPECT_EQ(slider->property("valueText").toString(), QStringLiteral("Every 10s"));
}

TEST(Percent, OneFractionDigitAtMost) {
    EXPECT_EQ(ui::percentText(55, "."), QStringLiteral("55%"));
    EXPECT_EQ(ui::percentText(62.4, "."), QStringLiteral("62.4%"));
    EXPECT_EQ(ui::percentText(62.4, ","), QStringLiteral("62,4%"));
    // Rounds to 80.0, and a zero after the separator is dropped.
    EXPECT_EQ(ui::percentText(80.04, "."), QStringLiteral("80%"));
    // Rounds to zero, which must not keep its minus sign.
    EXPECT_EQ(ui::percentText(-0.01, "."), QStringLiteral("0%"));
}

// The adjustment panel over a model: what each slider writes.
class AdjustmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model.current.size = 0.55;
        view = showQml(R"(
import QtQuick
import Mistvane.Ui
AdjustmentPanel {}
)",
                       {{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}});
        ASSERT_TRUE(view);
    }
    QQuickItem* track(const char* slider) {
        // Every slider in the panel has its own "trackArea", so the search is narrowed to the
        // named slider first. An unknown slider name gives null.
        return find(find(*view, QString::fromLatin1(slider)), QStringLiteral("trackArea"));
    }

    // Must outlive the window, hence declared first.
    FakePanelModel model;
    std::unique_ptr<QQuickView> view;
};

TEST_F(AdjustmentTest, OpacityIsTransparencySeenFromTheOtherEnd) {
    // 30 % of the travel from the start of the groove.
    click(*view, at(track("opacitySlider"), {19 + 0.3 * 164, 22}));
    // 30 % opacity is stored as 70 % transparency. The click falls on a whole point, up to about
    // 0.3 % of the travel off, and the stored figure must still be exactly 70.
    EXPECT_EQ(model.current.transparency(), 70);
    click(*view, at(track("colorSlider"), {19 + 0.2 * 164, 22}));
    // The colour slider's 0 to 100 covers saturation 0 to 200, so 20 is stored as 40.
    EXPECT_EQ(model.current.saturation(), 40);
    click(*view, at(track("motionSlider"), {19 + 164, 22}));
    // The far end of the travel is the highest motion setting.
    EXPECT_EQ(model.current.motion(), 6);
    EXPECT_EQ(find(*view, QStringLiteral("motionLine"))->property("text").toString(),
              QStringLiteral("Up to 30 fps"));
}

TEST_F(AdjustmentTest, OneSizeDragKeepsOneAnchorAndKeysTakeAFreshOne) {
    model.current.x = 0.7;
    model.current.y = 0.75;
    model.setLayout(model.current);
    // Leaves only the drag's own writes for the loop below.
    model.written.clear();
    // The person's outline changes during the drag; only the first anchor may be used.
    model.anchors = {Point{0.5, 0.5}, Point{-0.3, 0.1}, Point{0.2, -0.4}};
    QQuickItem* area = track("sizeSlider");
    // The slider works in percent from 12 to 200 while the model holds a fraction: 0.55 is 55,
    // with the knob's centre at about 56.5.
    const double knob = 19 + (55 - 12) / 188.0 * 164;
    const QPoint from = at(area, {knob, 22});
    press(*view, from);
    for (int step = 1; step <= 5; ++step) {
        // Five moves of 4 points, 20 in all, so there are several chances to ask for a new anchor.
        moveTo(*view, from + QPoint(step * 4, 0));
    }
    release(*view, from + QPoint(20, 0));
    EXPECT_EQ(model.anchorCalls, 1);
    ASSERT_FALSE(model.written.empty());

    Layout expected;
    expected.x = 0.7;
    expected.y = 0.75;
    // Replays each written size with the first anchor. A step that used another anchor would pull
    // the written position away from this one.
    for (const Layout& written : model.written) {
        expected.zoom(written.size, Point{0.5, 0.5});
        EXPECT_NEAR(written.x, expected.x, 1e-12);
        EXPECT_NEAR(written.y, expected.y, 1e-12);
    }
    // The press on the knob adds nothing; 20 points are about 22.9 percent, so 55 becomes about
    // 77.9.
    EXPECT_NEAR(model.current.size, (55 + 20 * 188.0 / 164) / 100, 1e-9);

    area->forceActiveFocus();
    QTest::keyClick(view.get(), Qt::Key_Right);
    QTest::keyClick(view.get(), Qt::Key_Right);
    // The drag's one call plus one for each key press.
    EXPECT_EQ(model.anchorCalls, 3);
}

TEST_F(AdjustmentTest, MiniatureFollowsTheLayout) {
    QQuickItem* mini = find(*view, QStringLiteral("miniature"));
    // Starts from the current layout, so the size of 0.55 set up by the fixture carries over into
    // the figures below.
    Layout next = model.current;
    next.mirror = true;
    next.move(0.25, 0.5);
    model.setLayout(next);
    EXPECT_TRUE(mini->property("mirrored").toBool());
    // The miniature is 320 × 180. The figure's side is 0.55 of that height enlarged by 1.12, which
    // is 110.88.
    const double side = 0.55 * 180 * 1.12;
    EXPECT_NEAR(mini->property("figureSize").toDouble(), side, 1e-9);
    EXPECT_NEAR(mini->property("figureX").toDouble() + side / 2, 0.25 * 320, 1e-9);
    // The figure's centre is measured up from a line half the size below the placement point:
    // 0.775 × 180 = 139.5, less 0.445 × 110.88, gives about 90.2.
    EXPECT_NEAR(mini->property("figureY").toDouble() + side / 2,
                (0.5 + 0.55 / 2) * 180 - 0.445 * side, 1e-9);
}

}  // namespace
}  // namespace mistvane::test
