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
#include "app/launcher/DeviceProbe.h"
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
    // A few seconds for a tray host to show the item before the preview stands in for it.
    static constexpr std::chrono::milliseconds kTrayGrace{5000};

    // What the launcher works with; the system's own parts by default, fakes in tests. The
    // camera system is the entry's to give.
    struct Parts {
        std::string executable;                 // the video process's program
        std::unique_ptr<CameraSystem> cameras;  // the detector's object space (required)
        // Ask the object space on a thread of its own (the camera service's socket may keep
        // an answer waiting); false: on the main thread, as fakes that never wait allow.
        bool probeOffMainThread = false;
        std::unique_ptr<SettingsStore> settings;  // "opened"
        std::unique_ptr<CameraActivation> activation;
        std::unique_ptr<LoginItem> login;
        // Builds the status item from the delegate's menu; null: no visible item.
        std::function<std::unique_ptr<StatusView>(Delegate&)> item;
        std::function<void(const std::string& path)> open;  // opens a file for reading
        // Shows a desktop notification; null: none.
        std::function<void(const Notice&)> notify;
        // How long a tray host may take to show the item before the preview stands in.
        std::chrono::milliseconds trayGrace = kTrayGrace;
        std::string dataFolder;  // where the privacy notices lie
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
    // One supervision step: by the timer every second and once at start-up. It asks for the
    // virtual device (also while a child runs, so the menu knows it); the answer decides.
    void poll();
    // The answer to the poll's question, on the main thread.
    void polled(const DeviceFacts& facts);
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

    // The menu offers the v4l2loopback set-up while the device serves PipeWire readers only.
    bool loopbackMissing() const { return loopbackLine_; }
    // No tray host showed the item in time: the preview window stood in for it.
    bool trayFallback() const { return trayFallback_; }

  private:
    MenuState menuState() const;
    // Follows the detector's notice descriptor (it changes with each connection).
    void watchNotices();
    // Sets the status and refreshes the icon and tooltip with it.
    void setStatus(std::string status);
    // Decides what to say about a v4l2loopback device the start-up activation did not find.
    void judgeLoopback();
    // Without a visible item, opens the preview and says where the app is.
    void checkTray();

    std::vector<std::string> arguments_;
    Parts parts_;
    std::unique_ptr<StatusView> item_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<DeviceProbe> probe_;
    std::unique_ptr<channel::ChildProcess> child_;
    channel::ChildId lastChild_ = 0;
    std::vector<std::string> childArguments_;
    QTimer timer_;
    QTimer trayTimer_;
    bool trayFallback_ = false;
    std::string status_;
    bool active_ = false;
    bool quitting_ = false;
    bool pendingPreview_ = false;
    Clock::time_point retryAfter_{};
    std::optional<std::uint32_t> cameraID_;
    std::vector<std::string> readers_;
    QSocketNotifier* notices_ = nullptr;
    Clock::time_point startedAt_{};
    bool loopbackLine_ = false;
    bool loopbackNoticed_ = false;
    bool loopbackExplained_ = false;
};

}  // namespace mistvane
