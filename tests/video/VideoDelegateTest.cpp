/*
 * These tests run VideoDelegate on a fake model and check its quit key, window title, window
 * handling, idle exit and the status lines it writes to a pipe. DelegateRig takes the Model out of
 * a fakes::Rig, hands it to the delegate and replaces timers and process exit with hooks, so
 * deferred work waits in a list until a test runs it. A typical test calls start() or show(), lets
 * queued work through with settle(), and then looks at the pipe, the list or the window. The
 * fakes::Rig must be declared first, so that it outlives the delegate built on it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <QImage>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickView>

#include "app/settings/Texts.h"
#include "app/ui/PanelHost.h"
#include "app/video/VideoDelegate.h"
#include "tests/video/VideoFakes.h"

namespace mistvane {
namespace {

TEST(VideoDelegateKeys, OnlyCtrlQAloneQuits) {
    fakes::ensureApp();
    // Shift, Alt and Meta each spoil the match, while the keypad flag is ignored because it tells
    // where a key sits, not what is held down. A release does not count, so one keystroke cannot
    // match twice.
    struct Case {
        QEvent::Type type;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool quits;
    } cases[] = {
        {QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, true},
        {QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier | Qt::KeypadModifier, true},
        {QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier, false},
        {QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier | Qt::AltModifier, false},
        {QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier | Qt::MetaModifier, false},
        {QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, false},
        {QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier, false},
        {QEvent::KeyPress, 0, Qt::ControlModifier, false},
        {QEvent::KeyRelease, Qt::Key_Q, Qt::ControlModifier, false},
    };
    for (const auto& c : cases) {
        QKeyEvent event(c.type, c.key, c.modifiers);
        EXPECT_EQ(VideoDelegate::isQuitKey(event), c.quits)
            << "key " << c.key << " modifiers " << c.modifiers.toInt();
    }
}

TEST(VideoDelegateTitle, LiveMarkerOnlyWhileTheVirtualCameraIsFed) {
    const std::string live = mistvane::tr(appName() + " ・ 送出中", appName() + " · Live");
    // The marker needs both the exact status and the active flag; the cases below drop one at a
    // time. The last one shows that an active preview with a longer status text gets the plain
    // title too.
    EXPECT_EQ(VideoDelegate::titleFor("仮想カメラ使用中", true), live);
    EXPECT_EQ(VideoDelegate::titleFor("仮想カメラ使用中", false), appName());
    EXPECT_EQ(VideoDelegate::titleFor("プレビュー中", true), appName());
    EXPECT_EQ(VideoDelegate::titleFor("プレビュー中 ・ Mistvane カメラの準備待ち", true),
              appName());
}

// A delegate on a fake model, with deferred work run by hand and status lines on a pipe.
struct DelegateRig {
    fakes::Rig* rig;
    // Cancelling merely sets the flag and leaves work callable, so a test can still inspect an
    // entry after the delegate has dropped it.
    struct Pending {
        double seconds;
        std::function<void()> work;
        bool cancelled = false;
    };
    // Shared ownership keeps an entry valid for the cancel function and for a test holding it,
    // even when the vector grows and moves its elements.
    std::vector<std::shared_ptr<Pending>> pending;
    int terminated = 0;
    // The delegate writes its lines to end 1 and the tests read them from end 0.
    int channel[2] = {-1, -1};
    // The delegate gets the read end. The write end stays open here, so the delegate does not see
    // an end of file during a test.
    int commands[2] = {-1, -1};
    std::unique_ptr<VideoDelegate> delegate;

    explicit DelegateRig(fakes::Rig& r, QUrl panel = {},
                         std::function<void(QQmlEngine&)> prepare = {})
        : rig(&r) {
        std::vector<std::string> arguments;
        // The status pipe is non-blocking so that output() stops at an empty pipe instead of
        // hanging. The command pipe stays blocking.
        EXPECT_EQ(::pipe2(channel, O_CLOEXEC | O_NONBLOCK), 0);
        EXPECT_EQ(::pipe2(commands, O_CLOEXEC), 0);
        VideoDelegate::Hooks hooks;
        hooks.after = [this](double seconds, std::function<void()> work) {
            auto p = std::make_shared<Pending>(Pending{seconds, std::move(work)});
            pending.push_back(p);
            return [p] { p->cancelled = true; };
        };
        hooks.terminate = [this] { ++terminated; };
        hooks.panel = panel;
        hooks.prepare = prepare;
        // The model moves into the delegate, which leaves the fakes::Rig without one: from here on
        // tests must use model() of this struct, while the other fakes stay reachable through the
        // rig.
        delegate = std::make_unique<VideoDelegate>(std::move(arguments), channel[1], commands[0],
                                                   std::move(r.model), std::move(hooks));
    }
    ~DelegateRig() {
        // The delegate goes first, because it still holds two of the descriptors closed below.
        delegate.reset();
        for (int fd : {channel[0], channel[1], commands[0], commands[1]}) {
            ::close(fd);
        }
    }
    Model& model() { return delegate->model(); }
    // sync() waits for the capture queue, then processEvents() delivers what that work posted to
    // this thread. Delivered results can queue more work, hence several rounds instead of one.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            model().capture().work().sync([] {});
            QCoreApplication::processEvents();
        }
    }
    // Drains the pipe: the loop ends when read() returns -1 for "nothing there". Lines are
    // consumed, so a second call returns just what was written since the first.
    std::string output() {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = ::read(channel[0], buf, sizeof buf)) > 0) {
            out.append(buf, std::size_t(n));
        }
        return out;
    }
    // Counts entries not cancelled. Work that a test ran by hand is not marked here, so it still
    // counts.
    int live() const {
        int n = 0;
        for (auto& p : pending) {
            n += p->cancelled ? 0 : 1;
        }
        return n;
    }
};

TEST(VideoDelegateIdle, TwoIdleReportsArmOneCheckDueTwoSecondsAfterTheFirst) {
    fakes::Rig rig;
    DelegateRig d(rig);
    d.delegate->start();
    d.settle();
    // The digit in front is the active flag, followed by the status text: 0 here, 1 in the test
    // where a reader uses the camera.
    EXPECT_EQ(d.output(), "0待機中\n");
    ASSERT_EQ(d.pending.size(), 1u);
    EXPECT_EQ(d.pending[0]->seconds, VideoDelegate::kIdleSeconds);
    // The next tick, a second later, reports the same.
    d.model().refresh();
    d.settle();
    EXPECT_EQ(d.pending.size(), 1u) << "the first deadline must stand";
    EXPECT_EQ(d.output(), "") << "same line written twice";
    // Plays the timer by hand. The model is still idle, so the check asks for termination once.
    d.pending[0]->work();
    EXPECT_EQ(d.terminated, 1);
}

TEST(VideoDelegateIdle, OpenWindowOrActiveReportDisarmsAndTheCheckRechecks) {
    fakes::Rig rig;
    rig.cameras.addPhysical("a");
    rig.devices = {fakes::builtIn("a")};
    DelegateRig d(rig);
    d.delegate->start();
    d.settle();
    ASSERT_EQ(d.live(), 1);
    // Held separately so that the flag can be read after show(), which has to cancel the check at
    // once, before any settle().
    auto first = d.pending[0];

    d.delegate->show();
    EXPECT_TRUE(first->cancelled);
    ASSERT_TRUE(d.delegate->window());
    EXPECT_TRUE(d.model().showing());
    EXPECT_TRUE(d.model().choosing());
    d.model().setChoosing(false);
    d.model().refresh();
    d.settle();
    EXPECT_EQ(d.model().status(), "プレビュー中");
    EXPECT_EQ(d.delegate->window()->title().toStdString(), appName());

    // "preview" while open: the same window, the screen kept.
    QQuickView* window = d.delegate->window();
    // show() on an open window must not go back to the chooser; a newly created window does start
    // there.
    d.delegate->show();
    EXPECT_EQ(d.delegate->window(), window);
    EXPECT_FALSE(d.model().choosing());

    // Empties the pipe of the lines from the preview phase, so the comparison after closing sees
    // the idle line alone.
    d.output();
    window->close();
    d.settle();
    EXPECT_FALSE(d.delegate->window());
    EXPECT_FALSE(d.model().showing());
    EXPECT_EQ(d.output(), "0待機中\n");
    ASSERT_EQ(d.live(), 1);
    // A check that finds the window open again does nothing.
    auto second = d.pending.back();
    // Sets the state on the model directly, bypassing show(), so the pending check is not disarmed
    // that way. Run now, it must look at the state again and leave the process alone.
    d.model().setShowing(true);
    second->work();
    EXPECT_EQ(d.terminated, 0);
}

TEST(VideoDelegateIdle, ClosingTheWindowWhileAReaderReadsKeepsTheProcess) {
    fakes::Rig rig;
    rig.cameras.addPhysical("a");
    rig.devices = {fakes::builtIn("a")};
    rig.space.reader = true;
    DelegateRig d(rig);
    d.delegate->start();
    // Follows start() without a settle() between, so no idle line comes first and the active line
    // is the whole output.
    d.delegate->show();
    d.settle();
    ASSERT_EQ(d.model().status(), "仮想カメラ使用中");
    EXPECT_EQ(d.delegate->window()->title().toStdString(),
              mistvane::tr(appName() + " ・ 送出中", appName() + " · Live"));
    EXPECT_EQ(d.output(), "1仮想カメラ使用中\n");
    d.delegate->window()->close();
    d.settle();
    EXPECT_TRUE(d.model().active());
    // The reader keeps the capture active after the window is gone, so no exit check may be
    // waiting.
    EXPECT_EQ(d.live(), 0);
}

TEST(VideoDelegateIdle, PendingPermissionKeepsTheProcess) {
    fakes::Rig rig;
    rig.cameras.addPhysical("a");
    rig.devices = {fakes::builtIn("a")};
    rig.access.permission = CameraPermission::notDetermined;
    DelegateRig d(rig);
    d.delegate->start();
    d.settle();
    d.delegate->show();
    // The chooser by itself does not request access; leaving it creates the need for frames that
    // opens the prompt.
    d.model().setChoosing(false);
    d.model().refresh();
    d.settle();
    ASSERT_TRUE(d.model().asking());
    d.delegate->window()->close();
    d.settle();
    EXPECT_EQ(d.live(), 0) << "idle exit armed while the prompt is open";

    // Once refused, nothing is pending and the window is closed, so the delegate counts as idle
    // again and arms one check.
    rig.access.permission = CameraPermission::denied;
    rig.access.requests[0](false);
    d.settle();
    EXPECT_FALSE(d.model().asking());
    EXPECT_EQ(d.live(), 1);
}

TEST(VideoDelegateWindow, FixedToItsContentAndNewOnTheChooserEachTime) {
    const std::string path = testing::TempDir() + "/Panel.qml";
    {
        // The inner scope closes the stream, so the file is complete on disk before the view loads
        // it.
        std::ofstream qml(path);
        qml << "import QtQuick\nItem { property var model; property bool tall: false\n"
               "width: 320; height: tall ? 240 : 180 }\n";
    }
    fakes::Rig rig;
    DelegateRig d(rig, QUrl::fromLocalFile(QString::fromStdString(path)));
    d.delegate->start();
    d.delegate->show();
    QQuickView* window = d.delegate->window();
    ASSERT_TRUE(window && window->rootObject());
    EXPECT_EQ(window->rootObject()->property("model").value<QObject*>(), &d.model());
    EXPECT_EQ(window->title().toStdString(), appName());
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(window->minimumSize(), QSize(320, 180));
    EXPECT_EQ(window->maximumSize(), QSize(320, 180));
    // The height changes from 180 to 240, and limits and size must follow within the property
    // change itself, as no events are processed in between.
    window->rootObject()->setProperty("tall", true);
    EXPECT_EQ(window->maximumSize(), QSize(320, 240));
    EXPECT_EQ(window->size(), QSize(320, 240));

    // Leaves the chooser before closing, so that finding it again after the next show() proves a
    // reset and not a leftover.
    d.model().setChoosing(false);
    window->close();
    d.settle();
    d.delegate->show();
    ASSERT_TRUE(d.delegate->window());
    EXPECT_TRUE(d.model().choosing());
    d.settle();
}

TEST(VideoDelegateWindow, HostsTheInterfacesPanelWithoutQmlErrors) {
    // Static, because a message handler is a plain function pointer: the lambda may not capture,
    // but it can reach a static variable. Cleared in case the test runs more than once in a
    // process.
    static std::vector<std::string> warnings;
    warnings.clear();
    auto previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            // QML errors name the file they are in.
            if (type != QtDebugMsg && type != QtInfoMsg && text.contains(".qml")) {
                warnings.push_back(text.toStdString());
            }
        });
    {
        // The inner block destroys the window and delegate while the handler is still installed,
        // so QML errors during teardown are recorded as well.
        fakes::Rig rig;
        rig.devices = {fakes::builtIn("a")};
        // The content as the app gives it to the window.
        const VideoDelegate::Hooks content = ui::withPanel();
        DelegateRig d(rig, content.panel, content.prepare);
        d.delegate->start();
        d.delegate->show();
        d.settle();
        QQuickView* window = d.delegate->window();
        ASSERT_TRUE(window && window->rootObject()) << ::testing::PrintToString(warnings);
        EXPECT_EQ(window->status(), QQuickView::Ready);
        EXPECT_GT(window->width(), 0);
        // The moods are on screen: their figures are drawn in colour on the white cards.
        EXPECT_TRUE(window->rootObject()->property("gridShown").toBool());
        const QImage shot = window->grabWindow().convertToFormat(QImage::Format_RGB32);
        int coloured = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                // White and grey have no saturation and near-black has a low value, so neither
                // counts: white gives saturation 0, pure red gives 255 for both. What remains are
                // the coloured figures.
                coloured += c.hsvSaturation() > 60 && c.value() > 60 ? 1 : 0;
            }
        }
        EXPECT_GE(coloured, 2000);
        d.model().setChoosing(false);  // the live preview replaces the moods
        d.model().refresh();
        // Swapping the moods for the preview may take several event rounds; errors from the new
        // content must reach the handler before the window closes.
        for (int i = 0; i < 20; ++i) {
            d.settle();
        }
        window->close();
        d.settle();
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
}

TEST(VideoDelegateKeys, CtrlQInTheWindowWritesOneQuitLine) {
    fakes::Rig rig;
    DelegateRig d(rig);
    d.delegate->start();
    d.delegate->show();
    QQuickView* window = d.delegate->window();
    ASSERT_TRUE(window);
    window->requestActivate();
    // Activation comes from the window system later on, so this polls, at most 50 rounds, and
    // stops as soon as the window is active.
    for (int i = 0; i < 50 && !window->isActive(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_TRUE(window->isActive());
    d.settle();
    d.output();

    // Sends the key straight to the window object, whether or not it has the keyboard. The last
    // argument marks the event as an auto-repeat of a held key.
    auto press = [&](Qt::KeyboardModifiers mods, bool repeat) {
        QKeyEvent event(QEvent::KeyPress, Qt::Key_Q, mods, QStringLiteral("q"), repeat);
        QCoreApplication::sendEvent(window, &event);
        return event.isAccepted();
    };
    // Four events, one line: the first press writes it, the two repeats of the held key and the
    // press with Shift add nothing.
    press(Qt::ControlModifier, false);
    press(Qt::ControlModifier, true);
    press(Qt::ControlModifier, true);
    press(Qt::ControlModifier | Qt::ShiftModifier, false);
    EXPECT_EQ(d.output(), "quit\n");
    EXPECT_EQ(d.terminated, 0) << "the video process must not quit by itself";

    // Another window has the keyboard: the key is not ours.
    QWindow other;
    other.show();
    other.requestActivate();
    for (int i = 0; i < 50 && window->isActive(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_FALSE(window->isActive());
    press(Qt::ControlModifier, false);
    EXPECT_EQ(d.output(), "");
}

}  // namespace
}  // namespace mistvane
