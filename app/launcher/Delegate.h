#pragma once

#include <QObject>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/channel/ChildProcess.h"

namespace mistvane {

// The launcher role: starts the video process from the same executable, follows its
// status lines and ends it by closing its input when the launcher terminates.
// Everything here runs on the main thread; the child's thread only posts to it.
class Delegate : public QObject {
    Q_OBJECT

  public:
    // arguments are the launcher's own (after argv[0]); executable is what runs as the
    // video process.
    explicit Delegate(std::vector<std::string> arguments,
                      std::string executable = std::string(channel::ChildProcess::kOwnExecutable),
                      QObject* parent = nullptr);
    ~Delegate() override;

    // Start-up, once the event loop runs.
    void start();
    // Starts the video process, or asks the running one to show its preview.
    void launch(bool preview);
    // Shutdown: no child is started afterwards and the child's input is closed.
    void willTerminate();

    // One line from a child's output, and a child's exit (exit code or signal number).
    void handleLine(channel::ChildId child, const std::string& line);
    void handleExit(channel::ChildId child, int status);

    const std::string& status() const { return status_; }
    bool active() const { return active_; }
    bool hasChild() const { return child_ != nullptr; }
    // Identity of the current child, 0 when there is none.
    channel::ChildId childId() const { return child_ ? child_->id() : 0; }

  private:
    std::vector<std::string> arguments_;
    std::string executable_;
    std::unique_ptr<channel::ChildProcess> child_;
    channel::ChildId lastChild_ = 0;
    std::string status_;
    bool active_ = false;
    bool quitting_ = false;
    bool pendingPreview_ = false;
    std::chrono::steady_clock::time_point retryAfter_{};
};

}  // namespace mistvane
