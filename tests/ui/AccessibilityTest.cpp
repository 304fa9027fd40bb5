// What an assistive tool reads and does through Qt's accessibility interfaces, the ones the
// AT-SPI bridge serves on the desktop.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QQuickWindow>
#include <QTest>

#include "app/ui/PanelHost.h"
#include "tests/ui/FakePanelModel.h"
#include "tests/ui/QuickTestSupport.h"

namespace mistvane::test {
namespace {

// Passes null through, so a failed lookup ends in the caller's assertion. Qt keeps the interface
// and owns it; the tests must not delete it.
QAccessibleInterface* of(QObject* object) {
    return object ? QAccessible::queryAccessibleInterface(object) : nullptr;
}

// True means that the control offers the action and was asked to do it, not that anything changed.
// The tests therefore look at the model or the state afterwards.
bool act(QAccessibleInterface* control, const QString& action) {
    if (!control || !control->actionInterface() ||
        !control->actionInterface()->actionNames().contains(action)) {
        return false;
    }
    control->actionInterface()->doAction(action);
    return true;
}

// A layout as it is right after choosing a mood, the starting point that a reset leads back to.
Layout withMood(Mood mood) {
    Layout layout;
    layout.apply(mood);
    return layout;
}

// Puts the real panel over a fake model: a test acts through an accessibility interface and then
// checks what arrived in the model, or changes the model and checks what the interface tells. The
// view works on a pointer to the model, so the model is declared first and outlives it.
class AccessibilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        view = showPanel(ui::kPanelUrl, &model);
        ASSERT_TRUE(view);
        root = view->rootObject();
        // As the desktop bridge does once a screen reader listens.
        QAccessible::installUpdateHandler([](QAccessibleEvent*) {});
        QAccessible::setActive(true);
    }
    // A missing item is recorded as a failure but does not stop the test here; the null goes on to
    // of(), which accepts it.
    QQuickItem* item(const char* name) {
        QQuickItem* found = find(*view, QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    // Runs the event loop until the panel reports itself settled and the control bar is visible,
    // for at most 3 s. Controls of the bar are looked at after this, when the change from the
    // chooser is over.
    bool settled() {
        return QTest::qWaitFor(
            [&] { return root->property("settled").toBool() && item("controlBar")->isVisible(); },
            3000);
    }

    FakePanelModel model;
    std::unique_ptr<QQuickView> view;
    QQuickItem* root = nullptr;
};

TEST_F(AccessibilityTest, ButtonsPressLikeAClickAndTellTheirState) {
    QAccessibleInterface* use = of(item("useCurrentButton"));
    ASSERT_TRUE(use);
    EXPECT_EQ(use->role(), QAccessible::Button);
    EXPECT_EQ(use->text(QAccessible::Name), QStringLiteral("Use current settings"));
    ASSERT_TRUE(act(use, QAccessibleActionInterface::pressAction()));
    EXPECT_FALSE(model.choosingValue);
    ASSERT_TRUE(settled());

    // Reset, disabled before any mood was chosen: said so, and a press does nothing.
    QAccessibleInterface* reset = of(item("resetButton"));
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->text(QAccessible::Name), QStringLiteral("Choose a mood to enable reset"));
    EXPECT_TRUE(reset->state().disabled);
    // The result is left unchecked, since a disabled control may or may not offer the press. What
    // counts is that no layout was written.
    act(reset, QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(model.written.empty());
    // It is the one the tool finds under its parent.
    ASSERT_TRUE(reset->parent());
    EXPECT_GE(reset->parent()->indexOfChild(reset), 0);

    // Two steps: the mood alone, then the same layout moved away from it. After that there is
    // something to reset, and the button's name tells which mood it leads to.
    Layout moved = withMood(Mood::small);
    model.setLayout(moved);
    moved.move(0.1, 0.2);
    model.setLayout(moved);
    EXPECT_FALSE(reset->state().disabled);
    EXPECT_EQ(reset->text(QAccessible::Name), QStringLiteral("Reset to Tucked away"));
    ASSERT_TRUE(act(reset, QAccessibleActionInterface::pressAction()));
    EXPECT_EQ(model.current.mood(), Mood::small);

    // Details opens the adjustment panel.
    ASSERT_TRUE(act(of(item("detailsButton")), QAccessibleActionInterface::pressAction()));
    // The popover is a window of its own, so it is found among the children of the root object,
    // and the Escape key below is sent to it and not to the view.
    auto* popover = root->findChild<QQuickWindow*>(QStringLiteral("detailsPopover"));
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isVisible());
    QTest::keyClick(popover, Qt::Key_Escape);

    // Change mood goes back to the four moods.
    ASSERT_TRUE(act(of(item("changeMoodButton")), QAccessibleActionInterface::pressAction()));
    EXPECT_TRUE(model.choosingValue);
}

TEST_F(AccessibilityTest, MirrorIsACheckBoxThatWritesTheSetting) {
    // Goes past the chooser through the model, whose signal makes the panel show the control bar.
    model.setChoosing(false);
    ASSERT_TRUE(settled());
    QAccessibleInterface* mirror = of(item("mirrorButton"));
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->role(), QAccessible::CheckBox);
    EXPECT_EQ(mirror->text(QAccessible::Name), QStringLiteral("Mirror"));
    EXPECT_TRUE(mirror->state().checkable);
    EXPECT_FALSE(mirror->state().checked);

    // Toggle and press both flip the setting: off to on here, then on to off below.
    ASSERT_TRUE(act(mirror, QAccessibleActionInterface::toggleAction()));
    EXPECT_TRUE(model.current.mirror);
    EXPECT_TRUE(mirror->state().checked);
    ASSERT_TRUE(act(mirror, QAccessibleActionInterface::pressAction()));
    EXPECT_FALSE(model.current.mirror);
    EXPECT_FALSE(mirror->state().checked);
    // The state still follows the setting afterwards.
    Layout mirrored = model.current;
    // Changed in the model this time, without the control. It would fail if the earlier actions
    // had replaced the link to the model by a fixed value.
    mirrored.mirror = true;
    model.setLayout(mirrored);
    EXPECT_TRUE(mirror->state().checked);
}

TEST_F(AccessibilityTest, SlidersAreSetThroughTheirValueAndActionsLikeFromTheKeys) {
    model.setChoosing(false);
    ASSERT_TRUE(settled());
    root->setProperty("showDetails", true);
    auto* popover = root->findChild<QQuickWindow*>(QStringLiteral("detailsPopover"));
    ASSERT_TRUE(popover);
    ASSERT_TRUE(QTest::qWaitFor([&] { return popover->isVisible(); }, 1000));
    // Searches in two steps because each slider has a part called trackArea: first the slider by
    // its name, then the track inside it.
    auto track = [&](const char* slider) {
        return of(find(find(popover->contentItem(), QString::fromLatin1(slider)),
                       QStringLiteral("trackArea")));
    };

    QAccessibleInterface* opacity = track("opacitySlider");
    ASSERT_TRUE(opacity);
    EXPECT_EQ(opacity->role(), QAccessible::Slider);
    QAccessibleValueInterface* value = opacity->valueInterface();
    ASSERT_TRUE(value);
    // Opacity is the opposite of the stored transparency, 100 minus the value: 100 here means
    // transparency 0, and setting 30 below stores 70.
    EXPECT_EQ(value->currentValue().toDouble(), 100);
    value->setCurrentValue(30);
    EXPECT_EQ(model.current.transparency(), 70);
    EXPECT_EQ(value->currentValue().toDouble(), 30);
    // Beyond the range: clamped like a key press at the end.
    const std::size_t writes = model.written.size();
    value->setCurrentValue(-40);
    EXPECT_EQ(model.current.transparency(), 100);
    EXPECT_EQ(value->currentValue().toDouble(), 0);
    // One write for the clamped value, with no extra one for the raw -40.
    EXPECT_EQ(model.written.size(), writes + 1);
    // At the end of the range the action is still offered and accepted, but the value stays. One
    // increase then moves opacity from 0 to 1, so transparency goes from 100 to 99.
    ASSERT_TRUE(act(opacity, QAccessibleActionInterface::decreaseAction()));
    EXPECT_EQ(model.current.transparency(), 100);
    ASSERT_TRUE(act(opacity, QAccessibleActionInterface::increaseAction()));
    EXPECT_EQ(model.current.transparency(), 99);
    EXPECT_EQ(value->currentValue().toDouble(), 1);

    // Motion steps stop at the last one.
    QAccessibleInterface* motion = track("motionSlider");
    ASSERT_TRUE(motion);
    motion->valueInterface()->setCurrentValue(6);
    EXPECT_EQ(model.current.motion(), 6);
    ASSERT_TRUE(act(motion, QAccessibleActionInterface::increaseAction()));
    EXPECT_EQ(model.current.motion(), 6);
    // One step down from 6 gives 5 straight away, so the increase beyond the end was not
    // remembered.
    ASSERT_TRUE(act(motion, QAccessibleActionInterface::decreaseAction()));
    EXPECT_EQ(model.current.motion(), 5);

    // The size goes through the zoom about a fresh anchor, as from the keys.
    QAccessibleInterface* size = track("sizeSlider");
    ASSERT_TRUE(size);
    // Counted from here, because earlier steps may have asked for anchors too. The slider shows
    // percent: 80 is stored as a size of 0.8, and one set asks for one anchor.
    const int anchors = model.anchorCalls;
    size->valueInterface()->setCurrentValue(80);
    EXPECT_NEAR(model.current.size, 0.8, 1e-9);
    EXPECT_EQ(model.anchorCalls, anchors + 1);
    // A value that is no number changes nothing.
    const std::size_t before = model.written.size();
    size->valueInterface()->setCurrentValue(QVariant(QStringLiteral("much")));
    EXPECT_EQ(model.written.size(), before);
    // Compared with a tolerance, as the percent is worked out from a floating-point size.
    EXPECT_NEAR(size->valueInterface()->currentValue().toDouble(), 80, 1e-9);
}

}  // namespace
}  // namespace mistvane::test
