#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/channel/ChildProcess.h"
#include "app/launcher/CameraActivation.h"
#include "app/launcher/LoginItem.h"
#include "app/launcher/MenuContent.h"
#include "app/launcher/StatusView.h"
#include "app/pipeline/CameraSystem.h"
#include "app/pipeline/Sink.h"
#include "app/settings/SettingsStore.h"

namespace mistvane {

class SingleInstance;

// The launcher role: polls once a second whether some application reads the virtual camera
// and then starts the video process from the same executable, opens it with its preview on
// request, follows its status lines, waits 10 s after failures and ends it by closing its
// input when the launcher terminates. Everything here runs on the main thread; the child's
// thread only posts to it.
class Delegate : public QObject {
    Q_OBJECT

  public:
    using Clock = std::chrono::steady_clock;

    // What the launcher works with; the system's own parts by default, fakes in tests. The
    // camera system is the entry's to give.
    struct Parts {
        std::string executable;                   // the video process's program
        std::unique_ptr<CameraSystem> cameras;    // the detector's object space (required)
        std::unique_ptr<SettingsStore> settings;  // "opened"
        std::unique_ptr<CameraActivation> activation;
        std::unique_ptr<LoginItem> login;
        // Builds the status item from the delegate's menu; null: no visible item.
        std::function<std::unique_ptr<StatusView>(Delegate&)> item;
        std::function<void(const std::string& path)> open;  // opens a file for reading
        std::string dataFolder;                             // where the privacy notices lie
        std::function<Clock::time_point()> now;
        bool japanese = false;
        // Where one launcher per user listens for later starts; empty: no such check.
        std::string instanceSocket;
    };
    static Parts systemParts();

    // The system's own parts over `cameras`.
    Delegate(std::vector<std::string> arguments, std::unique_ptr<CameraSystem> cameras);
    Delegate(std::vector<std::string> arguments, Parts parts, QObject* parent = nullptr);
    ~Delegate() override;

    // Start-up, once the event loop runs.
    void start();
    // One supervision step: by the timer every second and once at start-up.
    void poll();
    // Starts the video process, or asks the running one to show its preview.
    void launch(bool preview);
    // Shutdown: no child is started afterwards and the child's input is closed.
    void willTerminate();
    // The app was started again while this one runs.
    void reopen();

    // One line from a child's output, and a child's exit (exit code or signal number).
    void handleLine(channel::ChildId child, const std::string& line);
    void handleExit(channel::ChildId child, int status);

    // The menu's actions.
    void show();
    void activateCamera();
    void toggle();
    void openPrivacy();
    void choose(MenuAction action);

    // The status menu's content for the current state.
    std::vector<MenuEntry> menu() const;
    // Sets the status item's icon and tooltip.
    void updateIcon();
    // The camera service told who reads the camera now: shown in the menu and tooltip, and
    // a first reader starts the video process at once instead of at the next poll.
    void readersChanged(std::vector<std::string> readers);
    const std::vector<std::string>& readers() const { return readers_; }

    const std::string& status() const { return status_; }
    bool active() const { return active_; }
    bool hasChild() const { return child_ != nullptr; }
    // A child is held and its exit has not been seen yet.
    bool childRunning() const { return child_ && child_->running(); }
    std::optional<std::uint32_t> cameraID() const { return cameraID_; }
    Clock::time_point retryAfter() const { return retryAfter_; }
    bool pendingPreview() const { return pendingPreview_; }
    bool polling() const { return timer_.isActive(); }
    // Identity of the current child, 0 when there is none.
    channel::ChildId childId() const { return child_ ? child_->id() : 0; }
    const std::vector<std::string>& childArguments() const { return childArguments_; }
    StatusView* item() const { return item_.get(); }
    bool quitting() const { return quitting_; }

  private:
    MenuState menuState() const;
    // Follows the detector's notice descriptor (it changes with each connection).
    void watchNotices();

    std::vector<std::string> arguments_;
    Parts parts_;
    std::unique_ptr<StatusView> item_;
    std::unique_ptr<SingleInstance> instance_;
    Sink detector_;
    std::unique_ptr<channel::ChildProcess> child_;
    channel::ChildId lastChild_ = 0;
    std::vector<std::string> childArguments_;
    QTimer timer_;
    std::string status_;
    bool active_ = false;
    bool quitting_ = false;
    bool pendingPreview_ = false;
    Clock::time_point retryAfter_{};
    std::optional<std::uint32_t> cameraID_;
    std::vector<std::string> readers_;
    QSocketNotifier* notices_ = nullptr;
};

}  // namespace mistvane
