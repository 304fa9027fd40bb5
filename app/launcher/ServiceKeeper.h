#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/launcher/CameraService.h"
#include "common/Log.h"

namespace mistvane {

// Keeps a directly started camera service running where no systemd user instance does it:
// watches the service's process (a pidfd) and starts it again when it ends, sooner after a
// long life, later while it keeps ending soon after each start. Main thread only.
class ServiceKeeper : public QObject {
    Q_OBJECT

  public:
    using Clock = std::chrono::steady_clock;

    ServiceKeeper(ServiceControl& control, Log& log, std::function<Clock::time_point()> now = {},
                  QObject* parent = nullptr);
    ~ServiceKeeper() override;

    // Keeps `camera` (trusting the app `writer`) running: `pid` is the one just started as
    // this process's child; absent: the one that answers on the socket now.
    void keep(std::string camera, std::string writer, std::optional<int> pid);

    // The wait before the next start after `quickEnds` ends in a row that came soon after
    // their start: half a second at first, doubled each time, at most 30 s.
    static std::chrono::milliseconds restartDelay(int quickEnds);
    // An end this soon after a start counts as quick.
    static constexpr auto kQuickEnd = std::chrono::seconds(10);

    std::optional<int> watched() const { return pid_; }
    int restarts() const { return restarts_; }

  private:
    void watch(int pid, bool child);
    void stopWatching();
    void ended();
    void startAgain();
    void startAgainLater();

    ServiceControl& control_;
    Log& log_;
    std::function<Clock::time_point()> now_;
    std::string camera_;
    std::string writer_;
    std::optional<int> pid_;
    bool child_ = false;
    int pidfd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer timer_;
    Clock::time_point startedAt_{};
    int quickEnds_ = 0;
    int restarts_ = 0;
};

}  // namespace mistvane
