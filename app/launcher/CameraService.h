#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mistvane {

// The user session's means of running the camera service.
class ServiceControl {
  public:
    virtual ~ServiceControl() = default;
    // A systemd user instance runs for this user.
    virtual bool userSystemd() = 0;
    // A unit file in the user's unit folder; absent when there is none.
    virtual std::optional<std::string> readUnit(std::string_view name) = 0;
    virtual bool writeUnit(std::string_view name, std::string_view text) = 0;
    virtual bool removeUnit(std::string_view name) = 0;
    // A unit file installed with the package (the system's user-unit folder); absent when none.
    virtual std::optional<std::string> shippedUnit(std::string_view name) = 0;
    // systemctl --user with these arguments; true on exit status 0.
    virtual bool systemctl(const std::vector<std::string>& arguments) = 0;
    // Something answers on the camera service's socket.
    virtual bool serviceAnswers() = 0;
    // The process that listens on the camera service's socket; absent when none does.
    virtual std::optional<int> servicePid() { return std::nullopt; }
    // Starts `camera` for the app `writer` in a session of its own, able to outlive the
    // launcher; the caller reaps it. Its process id, absent when it could not be started.
    virtual std::optional<int> startDirectly(const std::string& camera,
                                             const std::string& writer) = 0;
};

// Makes the camera service run: with a systemd user instance, the units the package installed
// are used when they run this very app (copies of ours in the user's folder, which would hide
// them, are removed), and the socket is started; otherwise the socket and service units are
// installed in the user's folder, or replaced when this version is newer than the installed one
// (or equal but written for another copy of the app), and the socket is enabled and started.
// Without systemd the service is started directly unless it already answers.
class CameraService {
  public:
    enum class Outcome { shipped, installed, replaced, kept, started, running, failed };

    CameraService(ServiceControl& control, std::string version);
    Outcome provide(const std::string& camera, const std::string& writer, std::string& error);
    // The process provide() started directly (outcome started).
    std::optional<int> startedPid() const { return started_; }

  private:
    Outcome useShipped(std::string& error);

    ServiceControl& control_;
    std::string version_;
    std::optional<int> started_;
};

}  // namespace mistvane
