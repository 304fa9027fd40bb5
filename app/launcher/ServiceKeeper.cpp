/*
 * Watches the camera service's process and starts it again after it ends. keep() begins the cycle,
 * watch() waits on a pidfd, ended() logs the end and sets the timer, and startAgain() takes over a
 * running service or starts a child, which leads back to watch(). A set pid_ means a process is
 * being watched. startedAt_ and quickEnds_ carry the history that decides how long the next wait
 * is.
 */
#include "app/launcher/ServiceKeeper.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#ifndef P_PIDFD
// The kernel's value, for C library headers that lack the name.
#define P_PIDFD 3
#endif

namespace mistvane {

namespace {

// Called by number, so no C library wrapper is needed; -1 on failure. The descriptor stays tied to
// this one process even if its pid is used again.
int openPidfd(int pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Tenths are cut, not rounded: 500 ms gives "0.5 s", 1999 ms gives "1.9 s".
std::string seconds(std::chrono::milliseconds delay) {
    const auto tenths = delay.count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

ServiceKeeper::ServiceKeeper(ServiceControl& control, Log& log,
                             std::function<Clock::time_point()> now, QObject* parent)
    : QObject(parent), control_(control), log_(log), now_(std::move(now)) {
    if (!now_) {
        now_ = [] { return Clock::now(); };
    }
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ServiceKeeper::startAgain);
}

ServiceKeeper::~ServiceKeeper() {
    // The service outlives the launcher; only the watch ends.
    stopWatching();
}

std::chrono::milliseconds ServiceKeeper::restartDelay(int quickEnds) {
    // The clamp keeps the shift small however long the row gets. 3 gives 500 * 8 = 4000 ms; 6
    // gives 32000 ms, which the limit cuts to 30000.
    const int doublings = std::clamp(quickEnds, 0, 6);
    return std::min(std::chrono::milliseconds(500) * (1 << doublings),
                    std::chrono::milliseconds(30000));
}

void ServiceKeeper::keep(std::string camera, std::string writer, std::optional<int> pid) {
    // Stored before the check below, so a later restart uses the newest paths even though the
    // process already watched is left alone.
    camera_ = std::move(camera);
    writer_ = std::move(writer);
    if (pid_) {
        return;  // already watched; a second activation changes nothing
    }
    // For a service that was already running this is when the watch began, not its real start.
    startedAt_ = now_();
    if (pid) {
        watch(*pid, true);
    } else if (auto running = control_.servicePid()) {
        watch(*running, false);
    } else {
        startAgainLater();
    }
}

void ServiceKeeper::watch(int pid, bool child) {
    stopWatching();
    const int fd = openPidfd(pid);
    if (fd < 0) {
        // Gone already (or never there): reap a child of ours, then start again.
        if (child) {
            ::waitpid(pid, nullptr, WNOHANG);
        }
        startAgainLater();
        return;
    }
    pid_ = pid;
    child_ = child;
    pidfd_ = fd;
    // A pidfd becomes readable when its process ends, so the event loop reports the end without
    // polling.
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ServiceKeeper::ended);
}

void ServiceKeeper::stopWatching() {
    // The notifier goes first: it must not stay registered on a descriptor that is closed or
    // already reused.
    notifier_.reset();
    if (pidfd_ >= 0) {
        ::close(pidfd_);
        pidfd_ = -1;
    }
    pid_.reset();
}

void ServiceKeeper::ended() {
    if (pidfd_ < 0) {
        return;
    }
    std::string how = "ended";
    if (child_) {
        // Only a child can be waited for, and this call also reaps it. With WNOHANG waitid returns
        // 0 even when nothing has ended, so info starts zeroed and si_pid tells the two cases
        // apart. si_status holds the exit code after CLD_EXITED, otherwise the signal.
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                     WEXITED | WNOHANG) == 0 &&
            info.si_pid != 0) {
            how = info.si_code == CLD_EXITED
                      ? "exited with status " + std::to_string(info.si_status)
                      : "was ended by signal " + std::to_string(info.si_status);
        }
    }
    // Read now, because stopWatching() clears pid_.
    const int pid = pid_.value_or(0);
    stopWatching();
    // Frequent ends right after a start wait longer and longer; a long life starts afresh.
    quickEnds_ = now_() - startedAt_ < kQuickEnd ? quickEnds_ + 1 : 0;
    log_.warning("The camera service (pid " + std::to_string(pid) + ") " + how +
                 "; starting it again in " + seconds(restartDelay(quickEnds_)));
    startAgainLater();
}

void ServiceKeeper::startAgainLater() {
    // Starting the single-shot timer again replaces a pending wait, so there is never more than
    // one start due.
    timer_.start(restartDelay(quickEnds_));
}

void ServiceKeeper::startAgain() {
    // keep() may have found a process to watch while the timer ran.
    if (pid_) {
        return;
    }
    startedAt_ = now_();
    // Someone else may have started it meanwhile.
    if (control_.serviceAnswers()) {
        if (auto running = control_.servicePid()) {
            watch(*running, false);
            return;
        }
    }
    if (auto started = control_.startDirectly(camera_, writer_)) {
        ++restarts_;
        watch(*started, true);
        return;
    }
    // A failed start counts like a quick end, so repeated failures also wait longer: 1 s after the
    // first, then 2 s, if the count was 0.
    ++quickEnds_;
    log_.error("The camera service cannot be started: " + camera_);
    startAgainLater();
}

}  // namespace mistvane
