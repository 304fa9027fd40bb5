/*
 * Sits between the model, the launcher and the preview window, with window work kept on the main
 * thread. Each report from the model reaches changed(), which updates the title, writes a status
 * line and starts or cancels the idle countdown. Commands arrive through a reader and are queued
 * to the application's loop, where they open the window or end the process. Opening and closing
 * the window flips the model's showing flag and then refreshes it, so the pipeline decision
 * follows the window. A closed window is parked and deleted later, outside its own close event.
 */
#include "app/video/VideoDelegate.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTimer>

#include <utility>

#include "app/channel/Arguments.h"
#include "app/settings/Texts.h"

namespace mistvane {

namespace {

// Compared with the reported status as a whole string, so it has to stay identical to the phrase
// that is reported.
constexpr const char* kLive = "仮想カメラ使用中";

// The returned function may be called at any time: once the timer has fired and been deleted, the
// guard is null and cancelling does nothing.
VideoDelegate::Cancel timerAfter(QObject* owner, double seconds, std::function<void()> work) {
    auto* timer = new QTimer(owner);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, work = std::move(work)] {
        // Deletion is deferred to the event loop, so the timer and the work stored in its
        // connection still exist while the work runs.
        timer->deleteLater();
        work();
    });
    timer->start(int(seconds * 1000));
    QPointer<QTimer> guard(timer);
    return [guard] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    };
}

// Qt Quick frees the textures of deleted images (the buttons' icons) at the scene graph's next
// synchronisation, and a window deletes its content only after its scene graph has stopped:
// those textures were never freed. The content goes first, and one more (software) frame of
// the empty window lets the scene graph free them.
void dispose(QQuickView* view) {
    view->setSource(QUrl());
    view->grabWindow();
    delete view;
}

// Equal minimum and maximum sizes leave the user nothing to drag, so a change of size has to move
// both limits as well.
void fixSize(QQuickView& view, QSize size) {
    view.setMinimumSize(size);
    view.setMaximumSize(size);
    view.resize(size);
}

}  // namespace

VideoDelegate::VideoDelegate(std::vector<std::string> arguments, int channelFd, int commandFd,
                             std::unique_ptr<Model> model, Hooks hooks, QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      writer_(channelFd),
      arguments_(std::move(arguments)),
      commandFd_(commandFd),
      hooks_(std::move(hooks)) {
    if (!hooks_.after) {
        hooks_.after = [this](double seconds, std::function<void()> work) {
            return timerAfter(this, seconds, std::move(work));
        };
    }
    if (!hooks_.terminate) {
        hooks_.terminate = [] {
            // Queued, so a caller deep inside a timer callback or a command handler returns before
            // the loop is told to quit.
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                      Qt::QueuedConnection);
        };
    }
}

VideoDelegate::~VideoDelegate() {
    // The reader thread posts to this object; it ends first.
    commands_.reset();
    cancelIdle();
    // Both windows go here, in the body, because their content holds a plain pointer to the model,
    // which is destroyed with the members afterwards.
    disposeClosed();
    if (QQuickView* view = window_.data()) {
        window_ = nullptr;
        view->removeEventFilter(this);
        dispose(view);
    }
}

void VideoDelegate::disposeClosed() {
    if (QQuickView* view = closed_.data()) {
        closed_ = nullptr;
        dispose(view);
    }
}

void VideoDelegate::start() {
    // The callbacks below hold a guarded pointer, so one that runs after this object is gone does
    // nothing.
    const QPointer<VideoDelegate> self(this);
    model_->setChanged([self](const std::string& status, bool active) {
        if (self) {
            self->changed(status, active);
        }
    });
    // Key presses reach the window's filter only while it has the keyboard focus.
    quitMonitorInstalled_ = true;
    model_->start();
    if (channel::hasArgument(arguments_, channel::kPreviewFlag)) {
        show();
    }
    // The handler runs on the reader's thread, so it only posts; the pointer is tested and used on
    // the main thread. Any command other than preview ends the process.
    commands_ = std::make_unique<channel::CommandReader>(commandFd_, [self](channel::Command c) {
        if (c == channel::Command::preview) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self] {
                    if (self) {
                        self->show();
                    }
                },
                Qt::QueuedConnection);
        } else {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self] {
                    if (self) {
                        self->hooks_.terminate();
                    }
                },
                Qt::QueuedConnection);
        }
    });
}

// Needs both the flag and the phrase: an active pipeline that reports some other status keeps the
// plain name.
std::string VideoDelegate::titleFor(const std::string& status, bool active) {
    if (active && status == kLive) {
        return mistvane::tr(appName() + " ・ 送出中", appName() + " · Live");
    }
    return appName();
}

void VideoDelegate::changed(const std::string& status, bool active) {
    const QString title = QString::fromStdString(titleFor(status, active));
    if (window_ && window_->title() != title) {
        window_->setTitle(title);
    }
    writer_.write(status, active);
    if (!active && !model_->showing() && !model_->asking()) {
        // A countdown already running is left alone, so repeated quiet reports do not postpone the
        // end: with reports at 0 s and 1 s, the process still ends at 2 s.
        if (!idle_) {
            const QPointer<VideoDelegate> self(this);
            idle_ = hooks_.after(kIdleSeconds, [self] {
                if (!self) {
                    return;
                }
                // Cleared first, so that if the process stays, the next quiet report can start a
                // new countdown.
                self->idle_ = nullptr;
                Model& m = *self->model_;
                // Asked again because the showing and asking flags can change without a status
                // report.
                if (!m.active() && !m.showing() && !m.asking()) {
                    self->hooks_.terminate();
                }
            });
        }
    } else {
        cancelIdle();
    }
}

void VideoDelegate::cancelIdle() {
    if (idle_) {
        // Moved out and emptied before the call, so idle_ already reads as "no countdown" while
        // the cancel function runs.
        auto cancel = std::move(idle_);
        idle_ = nullptr;
        cancel();
    }
}

void VideoDelegate::show() {
    cancelIdle();
    if (!window_) {
        model_->setChoosing(true);
        auto* view = new QQuickView();
        view->setTitle(QString::fromStdString(appName()));
        view->setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowCloseButtonHint);
        view->setColor(Qt::white);
        // Has to precede setSource, which creates the root object with these properties.
        view->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model_.get())}});
        view->setResizeMode(QQuickView::SizeViewToRootObject);
        if (hooks_.prepare) {
            hooks_.prepare(*view->engine());
        }
        if (hooks_.panel.isEmpty()) {
            qWarning("%s: the preview window has no content", appName().c_str());
        } else {
            view->setSource(hooks_.panel);
            if (!view->rootObject()) {
                // The view has printed the component's errors; a blank window says no more.
                qWarning("%s: the preview window's content did not load from %s", appName().c_str(),
                         qUtf8Printable(hooks_.panel.toString()));
            }
        }
        // Empty when no content was loaded; the fixed fallback still gives a usable window.
        QSize size = view->initialSize();
        if (size.isEmpty()) {
            size = QSize(600, 460);
        }
        fixSize(*view, size);
        // The user cannot resize the window; it follows its content (a status line that
        // appears or goes).
        if (QQuickItem* root = view->rootObject()) {
            auto follow = [view, root] {
                // A width or height of zero, possible while the content is being laid out, is
                // ignored and the last size stays.
                const QSize content(int(root->width()), int(root->height()));
                if (!content.isEmpty()) {
                    fixSize(*view, content);
                }
            };
            connect(root, &QQuickItem::widthChanged, view, follow);
            connect(root, &QQuickItem::heightChanged, view, follow);
        }
        if (QScreen* screen = view->screen()) {
            // Half the size is taken from the centre: a 600 × 460 window on a 1920 × 1040 area at
            // the origin, whose centre is (959, 519), goes to (659, 289).
            view->setPosition(screen->availableGeometry().center() -
                              QPoint(size.width() / 2, size.height() / 2));
        }
        view->installEventFilter(this);
        window_ = view;
    }
    // Set before the refresh, which counts an open window as a reason to run the pipeline.
    model_->setShowing(true);
    model_->refresh();
    window_->show();
    window_->raise();
    window_->requestActivate();
}

bool VideoDelegate::isQuitKey(const QKeyEvent& event) {
    if (event.type() != QEvent::KeyPress || event.key() == 0 || event.key() == Qt::Key_unknown) {
        return false;
    }
    // Other modifier bits, such as the keypad's, are masked out; the exact comparison then rejects
    // Ctrl+Shift+Q.
    const auto held = event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                                           Qt::AltModifier | Qt::MetaModifier);
    return held == Qt::ControlModifier && event.key() == Qt::Key_Q;
}

bool VideoDelegate::quitMonitor(QKeyEvent& event) {
    if (!quitMonitorInstalled_ || !window_ || !window_->isActive()) {
        return false;
    }
    if (!isQuitKey(event)) {
        return false;
    }
    // A held key is swallowed on every repeat but sends a single request. Nothing quits here; the
    // request goes out on the channel.
    if (!event.isAutoRepeat()) {
        writer_.writeQuit();
    }
    return true;
}

bool VideoDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (window_ && watched == window_.data()) {
        if (event->type() == QEvent::KeyPress) {
            return quitMonitor(static_cast<QKeyEvent&>(*event));
        }
        if (event->type() == QEvent::Close) {
            // The event is still passed on below, so the window closes as usual.
            windowWillClose();
        }
    }
    return QObject::eventFilter(watched, event);
}

void VideoDelegate::windowWillClose() {
    model_->setShowing(false);
    if (window_) {
        QQuickView* view = window_.data();
        // From here show() builds a new window instead of raising the closing one.
        window_ = nullptr;
        view->removeEventFilter(this);
        // Not inside the window's own close event: on the loop's next turn, or with this object.
        disposeClosed();
        closed_ = view;
        QMetaObject::invokeMethod(
            this, [this] { disposeClosed(); }, Qt::QueuedConnection);
    }
    model_->capture().releasePreview();
    model_->refresh();
}

void VideoDelegate::willTerminate() {
    quitMonitorInstalled_ = false;
    Capture& capture = model_->capture();
    // sync returns after stop has run on the capture's work queue, which is also why capturing by
    // reference is sound.
    capture.work().sync([&capture] { capture.stop(); });
}

}  // namespace mistvane
