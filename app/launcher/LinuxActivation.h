#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/launcher/CameraActivation.h"
#include "app/launcher/CameraService.h"
#include "app/launcher/LoopbackProbe.h"
#include "app/launcher/ServiceKeeper.h"

class QProcess;

namespace mistvane {

// Every program run here has a fixed absolute path and fixed arguments; only our own paths
// (the running executable and the service beside it) ever go into a unit file.
inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
inline constexpr std::string_view kPkexec = "/usr/bin/pkexec";
inline constexpr std::string_view kModprobe = "/usr/sbin/modprobe";
// What the administrator's load runs: the installed helper, whose polkit action explains the
// prompt ("--at-boot" also sets the module to load at every boot); without it (the build tree)
// the module with our device's label.
std::vector<std::string> loadModuleCommand(bool helperInstalled, bool atBoot);
// The installed helper and its polkit action are both there.
bool loadHelperInstalled();

// The running program's own path; empty when it cannot be read.
std::string ownExecutable();

// The user session's systemd instance, unit folder, service socket and a direct start.
class SessionServiceControl final : public ServiceControl {
  public:
    // $XDG_CONFIG_HOME/systemd/user, or ~/.config/systemd/user.
    static std::string unitFolder();

    bool userSystemd() override;
    std::optional<std::string> readUnit(std::string_view name) override;
    bool writeUnit(std::string_view name, std::string_view text) override;
    bool removeUnit(std::string_view name) override;
    // From the folders where systemd looks for user units a package installed.
    std::optional<std::string> shippedUnit(std::string_view name) override;
    bool systemctl(const std::vector<std::string>& arguments) override;
    bool serviceAnswers() override;
    std::optional<int> servicePid() override;
    std::optional<int> startDirectly(const std::string& camera, const std::string& writer) override;
};

// The activation's system side on Linux.
class LinuxActivationSystem final : public QObject, public ActivationSystem {
    Q_OBJECT

  public:
    LinuxActivationSystem();
    ~LinuxActivationSystem() override;

    std::optional<std::string> serviceExecutable() override;
    bool provideService(const std::string& executable, std::string& error) override;
    Loopback loopback() override;
    std::string addDeviceCommand() override;
    bool canLoadAtBoot() override;
    void loadModule(bool atBoot, std::function<void(LoadResult, int status)> done) override;
    void later(std::function<void()> work) override;

  private:
    SessionServiceControl control_;
    Log log_;
    // Started directly (no systemd user instance): watched and started again when it ends.
    ServiceKeeper keeper_;
    LoopbackProbe probe_;
    std::string executable_;
    QProcess* load_ = nullptr;  // the running privileged load, child of this object
};

// The activation alerts as modal message boxes titled with the product name.
class DialogAlerts final : public ActivationAlerts {
  public:
    void show(Kind kind, const std::string& informative) override;
    LoadChoice askToLoad(const std::string& informative, bool offerBoot) override;
};

}  // namespace mistvane
