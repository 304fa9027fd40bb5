#include <gtest/gtest.h>

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <cmath>

#include "app/settings/Texts.h"
#include "app/ui/DetailsPlacement.h"
#include "app/ui/PanelHost.h"
#include "tests/ui/FakePanelModel.h"
#include "tests/ui/QuickTestSupport.h"

namespace mistvane::test {
namespace {

QString tipText(QObject* owner, const char* name) {
    QObject* tip = owner->findChild<QObject*>(QString::fromLatin1(name));
    return tip ? tip->property("text").toString() : QStringLiteral("(no tip)");
}

Layout withMood(Mood mood) {
    Layout layout;
    layout.apply(mood);
    return layout;
}

// Animation time (animations and QML timers) that moves only when the test moves it, so that
// a busy machine cannot end a transition before the input meant to land during it.
class ManualAnimationTime : public QAnimationDriver {
  public:
    ManualAnimationTime() { install(); }
    ~ManualAnimationTime() override { uninstall(); }
    qint64 elapsed() const override { return ms_; }
    void step(int ms) {
        ms_ += ms;
        advanceAnimation();
    }

  private:
    qint64 ms_ = 0;
};

class PanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        view = showPanel(ui::kPanelUrl, &model);
        ASSERT_TRUE(view);
        root = view->rootObject();
    }
    QQuickItem* item(const char* name) {
        QQuickItem* found = find(*view, QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    int expanding() const { return root->property("expanding").toInt(); }
    bool settled() {
        return QTest::qWaitFor([&] { return expanding() < 0 && !item("moodGrid")->isVisible(); },
                               3000);
    }
    // The same, moving `time` on a frame at a time (three seconds at most).
    bool settled(ManualAnimationTime& time) {
        for (int ms = 0; ms < 3000; ms += 16) {
            if (expanding() < 0 && !item("moodGrid")->isVisible()) {
                return true;
            }
            time.step(16);
            QCoreApplication::processEvents();
        }
        return false;
    }

    FakePanelModel model;
    std::unique_ptr<QQuickView> view;
    QQuickItem* root = nullptr;
};

TEST_F(PanelTest, ChoosingAMoodAppliesItOnceAndLeavesTheChooser) {
    ManualAnimationTime time;
    click(*view, at(item("moodCard1")));

    ASSERT_EQ(model.written.size(), 1u);
    EXPECT_EQ(model.current, withMood(Mood::small));
    EXPECT_FALSE(model.choosingValue);
    EXPECT_EQ(model.refreshes, 1);
    EXPECT_EQ(expanding(), 1);
    // The action row switches at once; the way back is closed while the card grows.
    EXPECT_TRUE(item("controlBar")->isVisible());
    EXPECT_FALSE(item("chooserRow")->isVisible());
    EXPECT_FALSE(item("changeMoodButton")->isEnabled());

    // Clicks during the growth, on the same card or another, change nothing.
    click(*view, at(item("moodCard1")));
    click(*view, at(item("pictureArea"), {60, 40}));
    click(*view, at(item("pictureArea"), {500, 300}));
    EXPECT_EQ(expanding(), 1) << "the growth ended before the clicks";
    EXPECT_EQ(model.written.size(), 1u);
    EXPECT_EQ(model.refreshes, 1);

    ASSERT_TRUE(settled(time));
    EXPECT_TRUE(item("previewSurface"));
    EXPECT_TRUE(item("changeMoodButton")->isEnabled());
}

TEST_F(PanelTest, ChosenCardGrowsUnlessMotionIsReduced) {
    QQuickItem* card = item("moodCard3");
    click(*view, at(card));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return std::abs(card->scale() - 576.0 / 284.0) < 1e-9; }, 2000));
    EXPECT_NEAR(card->x() + card->width() / 2, 288, 1e-9);
    ASSERT_TRUE(settled());

    // Back to the chooser; this time with reduced motion the card stays in its quadrant.
    click(*view, at(item("changeMoodButton")));
    EXPECT_TRUE(model.choosingValue);
    EXPECT_EQ(model.refreshes, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return item("chooserRow")->isVisible(); }, 1000));
    root->setProperty("reduceMotion", true);
    const QPointF before = card->position();
    QTest::qWait(50);
    click(*view, at(card));
    EXPECT_EQ(expanding(), 3);
    QTest::qWait(200);
    EXPECT_EQ(card->scale(), 1.0);
    EXPECT_EQ(card->position(), before);
    EXPECT_LT(item("moodCard0")->opacity(), 0.01);
    ASSERT_TRUE(settled());
}

TEST_F(PanelTest, UseCurrentSettingsKeepsTheLayout) {
    model.current.move(0.2, 0.3);
    click(*view, at(item("useCurrentButton")));
    EXPECT_TRUE(model.written.empty());
    EXPECT_FALSE(model.choosingValue);
    EXPECT_EQ(expanding(), -1);
    EXPECT_EQ(model.refreshes, 1);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(item("previewSurface"));
}

TEST_F(PanelTest, OnlyTheCardMatchingTheSettingsIsMarked) {
    auto border = [&](int index) {
        return find(item(qPrintable(QStringLiteral("moodCard%1").arg(index))),
                    QStringLiteral("cardBorder"))
            ->property("border")
            .value<QObject*>()
            ->property("width")
            .toInt();
    };
    model.setLayout(withMood(Mood::cool));
    EXPECT_EQ(border(0), 1);
    EXPECT_EQ(border(2), 3);

    Layout moved = model.current;
    moved.move(0.1, 0.5);
    model.setLayout(moved);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(border(i), 1) << i;
    }

    // The faintest card's figure: h = 0.24 × 158 × 1.42, its left edge near 233.8.
    QQuickItem* quiet = find(item("moodCard3"), QStringLiteral("cardCharacter"));
    EXPECT_NEAR(quiet->property("figureSize").toDouble(), 53.85, 0.01);
    EXPECT_NEAR(quiet->property("figureX").toDouble(), 233.8, 0.05);
}

TEST_F(PanelTest, StatusLineOnlyForStatusesThatNeedAttention) {
    const double quietHeight = root->height();
    EXPECT_EQ(quietHeight, 14 + 324 + 12 + 32 + 14);
    QQuickItem* line = item("statusLine");

    for (const char* quiet : {"待機中", "プレビュー中", "仮想カメラ使用中"}) {
        model.setStatus(quiet);
        QTest::qWait(20);
        EXPECT_FALSE(line->isVisible()) << quiet;
        EXPECT_EQ(root->height(), quietHeight) << quiet;
    }

    model.setStatus("カメラが見つかりません");
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->property("text").toString().toStdString(),
              displayStatus("カメラが見つかりません", false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->height() > quietHeight; }, 1000));
    const double oneLine = root->height();

    // A long unknown status is shown as it is, wrapped; the window grows with it.
    std::string words;
    for (int i = 0; i < 60; ++i) {
        words += "status ";
    }
    model.setStatus(words);
    EXPECT_EQ(line->property("text").toString().toStdString(), words);
    EXPECT_TRUE(QTest::qWaitFor([&] { return root->height() > oneLine; }, 1000));
}

TEST_F(PanelTest, ResetFollowsTheLastChosenMood) {
    click(*view, at(item("useCurrentButton")));
    ASSERT_TRUE(settled());
    QQuickItem* reset = item("resetButton");
    EXPECT_FALSE(reset->isEnabled());
    auto resetText = [&] { return attached(reset, "Accessible.name").toString(); };
    EXPECT_EQ(resetText(), QStringLiteral("Choose a mood to enable reset"));
    // Its tip explains itself although the button is disabled, and it is drawn faded.
    EXPECT_LT(reset->opacity(), 0.5);
    QObject* resetTip = root->findChild<QObject*>(QStringLiteral("resetTip"));
    ASSERT_TRUE(resetTip);
    moveTo(*view, at(reset));
    ASSERT_TRUE(QTest::qWaitFor([&] { return resetTip->property("opened").toBool(); }, 3000));
    EXPECT_EQ(resetTip->property("text").toString(),
              QStringLiteral("Choose a mood to enable reset"));

    model.setLayout(withMood(Mood::small));
    EXPECT_TRUE(reset->isEnabled());
    EXPECT_EQ(reset->opacity(), 1);
    EXPECT_EQ(resetText(), QStringLiteral("Reset to Tucked away"));

    // Moving by hand leaves the mood ("Custom") but not the last mood.
    Layout moved = model.current;
    moved.move(0.1, 0.2);
    model.setLayout(moved);
    EXPECT_EQ(attached(item("changeMoodButton"), "Accessible.description").toString(),
              QStringLiteral("Custom"));
    click(*view, at(reset));
    EXPECT_EQ(model.current.mood(), Mood::small);
}

TEST_F(PanelTest, MirrorCameraAndDetailsControls) {
    model.cameras = {{"Desk camera", "usb-desk"}, {"Laptop camera", "builtin"}};
    emit model.camerasChanged();
    model.current.camera = "usb-desk";
    click(*view, at(item("useCurrentButton")));
    ASSERT_TRUE(settled());

    QQuickItem* mirror = item("mirrorButton");
    EXPECT_EQ(tipText(mirror, "mirrorTip"), QStringLiteral("Turn mirroring on"));
    click(*view, at(mirror));
    EXPECT_TRUE(model.current.mirror);
    EXPECT_EQ(tipText(mirror, "mirrorTip"), QStringLiteral("Turn mirroring off"));
    click(*view, at(mirror));
    EXPECT_FALSE(model.current.mirror);
    // It keeps following the model after the clicks.
    Layout mirrored = model.current;
    mirrored.mirror = true;
    model.setLayout(mirrored);
    EXPECT_EQ(tipText(mirror, "mirrorTip"), QStringLiteral("Turn mirroring off"));

    // The camera menu: "Automatic" first, then the cameras in order, the stored one marked.
    click(*view, at(item("cameraButton")));
    auto* menu = root->findChild<QObject*>(QStringLiteral("cameraMenu"));
    ASSERT_TRUE(menu);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 1000));
    QQuickItem* automatic = nullptr;
    QStringList names;
    QString marked;
    for (int i = 0; i < menu->property("count").toInt(); ++i) {
        QQuickItem* entry = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
        names << entry->property("text").toString();
        if (entry->property("checked").toBool()) {
            marked = entry->property("text").toString();
        }
        if (entry->objectName() == QStringLiteral("cameraAutomatic")) {
            automatic = entry;
        }
    }
    EXPECT_EQ(names, (QStringList{"Camera", "Automatic", "Desk camera", "Laptop camera"}));
    EXPECT_EQ(marked, QStringLiteral("Desk camera"));
    ASSERT_TRUE(automatic);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return automatic->isVisible() && automatic->width() > 0; }, 1000));
    QTest::qWait(100);
    click(*view, at(automatic));
    EXPECT_EQ(model.current.camera, "");
    // The marks keep following the stored camera, also for a click on the marked entry.
    EXPECT_TRUE(automatic->property("checked").toBool());
    Layout other = model.current;
    other.camera = "builtin";
    model.setLayout(other);
    EXPECT_FALSE(automatic->property("checked").toBool());

    // Details opens the adjustment panel in its own small window.
    auto* popover = root->findChild<QQuickWindow*>(QStringLiteral("detailsPopover"));
    ASSERT_TRUE(popover);
    EXPECT_FALSE(popover->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 1000));
    click(*view, at(item("detailsButton")));
    EXPECT_TRUE(root->property("showDetails").toBool());
    EXPECT_TRUE(popover->isVisible());
    EXPECT_TRUE(find(popover->contentItem(), QStringLiteral("sizeSlider")));

    // Escape closes it; so does a press elsewhere in the window, and a click on Details
    // while it is open closes it without opening it again.
    ASSERT_TRUE(QTest::qWaitForWindowActive(popover));
    QTest::keyClick(popover, Qt::Key_Escape);
    EXPECT_FALSE(popover->isVisible());
    click(*view, at(item("detailsButton")));
    ASSERT_TRUE(popover->isVisible());
    click(*view, at(item("pictureArea"), {300, 20}));
    EXPECT_FALSE(popover->isVisible());
    click(*view, at(item("detailsButton")));
    ASSERT_TRUE(popover->isVisible());
    click(*view, at(item("detailsButton")));
    EXPECT_FALSE(root->property("showDetails").toBool());
    EXPECT_FALSE(popover->isVisible());
}

TEST_F(PanelTest, TheFirstDetailsPanelIsPlacedAtItsOwnSize) {
    click(*view, at(item("useCurrentButton")));
    ASSERT_TRUE(settled());
    auto* popover = root->findChild<QQuickWindow*>(QStringLiteral("detailsPopover"));
    ASSERT_TRUE(popover);
    QQuickItem* details = item("detailsButton");
    click(*view, at(details));
    ASSERT_TRUE(popover->isVisible());
    // The content was there when it was placed: the full panel, not an empty window.
    EXPECT_GT(popover->height(), 300);
    const QRect screen = popover->screen()->availableGeometry();
    const QRect placed(popover->position(), popover->size());
    EXPECT_TRUE(screen.contains(placed));
    const QRect button(details->mapToGlobal(QPointF(0, 0)).toPoint(),
                       QSize(int(details->width()), int(details->height())));
    EXPECT_EQ(popover->position(), ui::detailsPosition(screen, button, popover->size()));
}

TEST_F(PanelTest, TipsSayWhatHoldsWhenTheyAppearAndWaitForTransitions) {
    // A hint over a card; clicking the card hides it for the whole transition.
    QQuickItem* card = item("moodCard2");
    QObject* cardTip = card->findChild<QObject*>(QStringLiteral("cardTip"));
    ASSERT_TRUE(cardTip);
    moveTo(*view, at(card));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cardTip->property("opened").toBool(); }, 3000));
    click(*view, at(card));
    EXPECT_FALSE(cardTip->property("shown").toBool());
    // The grown card fades out while the pointer still rests on it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return expanding() < 0; }, 3000));
    EXPECT_TRUE(item("moodGrid")->isVisible());
    EXPECT_FALSE(cardTip->property("shown").toBool());
    ASSERT_TRUE(settled());
    EXPECT_FALSE(cardTip->property("shown").toBool());

    // The mirror tip, asked for before a click and shown after it, tells the new state.
    QQuickItem* mirror = item("mirrorButton");
    QObject* tip = mirror->findChild<QObject*>(QStringLiteral("mirrorTip"));
    ASSERT_TRUE(tip);
    moveTo(*view, at(mirror));
    click(*view, at(mirror));
    ASSERT_TRUE(model.current.mirror);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 3000));
    EXPECT_EQ(tipText(mirror, "mirrorTip"), QStringLiteral("Turn mirroring off"));
}

TEST_F(PanelTest, FocusRingOnlyForKeyboardFocus) {
    QQuickItem* use = item("useCurrentButton");
    QQuickItem* ring = nullptr;
    for (QQuickItem* child : use->childItems()) {
        if (QString::fromLatin1(child->metaObject()->className()).startsWith("FocusRing")) {
            ring = child;
        }
    }
    ASSERT_TRUE(ring);
    view->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QTest::keyClick(view.get(), Qt::Key_Tab);
    ASSERT_TRUE(use->hasActiveFocus());
    EXPECT_TRUE(ring->isVisible());
    EXPECT_EQ(ring->property("border").value<QObject*>()->property("color").value<QColor>(),
              QGuiApplication::palette().color(QPalette::Highlight));

    // A press on the control bar's button gives it the focus but no ring.
    QTest::keyClick(view.get(), Qt::Key_Space);
    ASSERT_FALSE(model.choosingValue);
    ASSERT_TRUE(settled());
    QQuickItem* mirror = item("mirrorButton");
    QQuickItem* mirrorRing = nullptr;
    for (QQuickItem* child : mirror->childItems()) {
        if (QString::fromLatin1(child->metaObject()->className()).startsWith("FocusRing")) {
            mirrorRing = child;
        }
    }
    ASSERT_TRUE(mirrorRing);
    click(*view, at(mirror));
    EXPECT_TRUE(mirror->hasActiveFocus());
    EXPECT_FALSE(mirrorRing->isVisible());
    QTest::keyClick(view.get(), Qt::Key_Backtab);
    QTest::keyClick(view.get(), Qt::Key_Tab);
    EXPECT_TRUE(mirror->hasActiveFocus());
    EXPECT_TRUE(mirrorRing->isVisible());
}

TEST_F(PanelTest, LastingProblemsShowInTheChooserToo) {
    QQuickItem* line = item("statusLine");
    EXPECT_FALSE(line->isVisible());
    model.setNotice("カメラが見つかりません");
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->property("text").toString(), QStringLiteral("No camera found"));
    // A status that needs attention comes first; a quiet one lets the notice through.
    model.setStatus("カメラを開けません");
    EXPECT_EQ(line->property("text").toString(), QStringLiteral("Could not open the camera"));
    model.setStatus("プレビュー中");
    model.setNotice(std::string(kNoPersonModelStatus));
    EXPECT_EQ(line->property("text").toString(),
              QStringLiteral("Could not load the person segmentation model"));
    model.setNotice("");
    EXPECT_FALSE(line->isVisible());
}

TEST_F(PanelTest, CardCornersAreNotPartOfTheCard) {
    QQuickItem* card = item("moodCard0");
    click(*view, at(card, {1, 1}));
    EXPECT_TRUE(model.choosingValue);
    click(*view, at(card, {14, 14}));
    EXPECT_FALSE(model.choosingValue);
}

}  // namespace
}  // namespace mistvane::test
