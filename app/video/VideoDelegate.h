#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/channel/CommandReader.h"
#include "app/channel/StatusWriter.h"
#include "app/video/Model.h"

class QEvent;
class QKeyEvent;
class QQmlEngine;

namespace mistvane {

// The video process role: a thin shell around the Model. Relays every status report to the
// launcher, marks a live camera in the window title, opens the preview window on request,
// turns Ctrl+Q in the window into a quit request for the whole app, and ends the process once
// nothing has needed frames for two seconds.
class VideoDelegate : public QObject {
    Q_OBJECT

  public:
    // Cancels deferred work that has not run yet.
    using Cancel = std::function<void()>;
    // Runs `work` on the main thread after `seconds`.
    using After = std::function<Cancel(double seconds, std::function<void()> work)>;

    struct Hooks {
        // A single-shot timer of the event loop by default.
        After after;
        // Ends the application normally (the event loop's quit by default).
        std::function<void()> terminate;
        // The window's content, given the model as its property "model"; none when empty.
        QUrl panel;
        // Makes the content's QML module known to the window's engine.
        std::function<void(QQmlEngine&)> prepare;
    };

    // arguments are the process's own (after argv[0]); status lines go to channelFd and
    // commands are read from commandFd (both borrowed for the whole process).
    VideoDelegate(std::vector<std::string> arguments, int channelFd, int commandFd,
                  std::unique_ptr<Model> model, Hooks hooks = {}, QObject* parent = nullptr);
    ~VideoDelegate() override;

    // Start-up, once the event loop runs.
    void start();
    // Opens the preview window or brings it to the front.
    void show();
    // The window is closing.
    void windowWillClose();
    // Shutdown, from the application's normal termination: stops the capture before return.
    void willTerminate();

    // A key press that asks to quit: Ctrl+Q, with no other of Shift, Alt, Meta.
    static bool isQuitKey(const QKeyEvent& event);
    // The window title for a status report.
    static std::string titleFor(const std::string& status, bool active);
    static constexpr double kIdleSeconds = 2.0;

    Model& model() { return *model_; }
    QQuickView* window() const { return window_; }
    const std::string& lastMessage() const { return writer_.lastMessage(); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void changed(const std::string& status, bool active);
    void cancelIdle();
    // Deletes the window that closed last, if it is still there.
    void disposeClosed();
    // True when the key press was taken.
    bool quitMonitor(QKeyEvent& event);

    std::unique_ptr<Model> model_;
    QPointer<QQuickView> window_;
    QPointer<QQuickView> closed_;
    Cancel idle_;
    channel::StatusWriter writer_;
    bool quitMonitorInstalled_ = false;

    std::vector<std::string> arguments_;
    int commandFd_;
    Hooks hooks_;
    std::unique_ptr<channel::CommandReader> commands_;
};

}  // namespace mistvane
