#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mistvane {

// The state of the v4l2loopback device that carries the virtual camera to V4L2 readers.
enum class Loopback {
    present,        // the "Mistvane" device exists
    loadable,       // the module is installed for the running kernel but not loaded
    loadedWithout,  // the module is loaded, without our device
    afterRestart,   // the module exists only for another installed kernel
    notInstalled,
};

// How the privileged module load ended.
enum class LoadResult { loaded, dismissed, notAuthorized, noPkexec, failed };

// The user's answer to the offer to load the module: not now, now, or now and at every boot.
enum class LoadChoice { close, load, loadAtBoot };

// What the camera needs from the system; the Linux realisation runs the fixed commands.
class ActivationSystem {
  public:
    virtual ~ActivationSystem() = default;
    // The camera service's executable that belongs to this app; absent when the app does not
    // run from a place that has it.
    virtual std::optional<std::string> serviceExecutable() = 0;
    // Installs, refreshes or starts the camera service; false with `error` when it failed.
    virtual bool provideService(const std::string& executable, std::string& error) = 0;
    virtual Loopback loopback() = 0;
    // The command an administrator runs to add the "Mistvane" device beside the loopback
    // devices another program made (for Loopback::loadedWithout).
    virtual std::string addDeviceCommand() = 0;
    // Whether the module can also be set to load at every boot (the installed helper is there).
    virtual bool canLoadAtBoot() = 0;
    // Loads the module with administrator rights, and sets it to load at every boot when
    // `atBoot`; `done` runs later on the caller's thread with the result and, for failed, the
    // command's exit status.
    virtual void loadModule(bool atBoot, std::function<void(LoadResult, int status)> done) = 0;
    // Runs `work` on a later turn of the caller's event loop, as the system would answer a
    // submitted request.
    virtual void later(std::function<void()> work) = 0;
};

// The alerts of the activation, run modally.
class ActivationAlerts {
  public:
    enum class Kind { location, approval, restart, failure };
    virtual ~ActivationAlerts() = default;
    // `informative` is the full text under the product name.
    virtual void show(Kind kind, const std::string& informative) = 0;
    // The approval alert with the offer to load the module, and when `offerBoot` the choice
    // to load it at every boot as well.
    virtual LoadChoice askToLoad(const std::string& informative, bool offerBoot) = 0;
};

// Makes the virtual camera available: the camera service running for this user and the
// v4l2loopback device present, telling the user in an alert what is still needed. One
// request at a time; everything runs on the main thread.
class CameraActivation {
  public:
    CameraActivation(std::unique_ptr<ActivationSystem> system,
                     std::unique_ptr<ActivationAlerts> alerts);
    ~CameraActivation();

    // Returns at once while a request is in progress.
    void activate();
    // The start-up request: as activate(), except that a missing v4l2loopback device is kept
    // (missingLoopback()) instead of alerted, since the PipeWire camera may be all the user's
    // apps need; the launcher decides what to say.
    void activateAtStart();
    bool requestInProgress() const { return requestInProgress_; }
    // What a start-up request found instead of the v4l2loopback device; absent once present.
    std::optional<Loopback> missingLoopback() const { return missing_; }
    // Shows the alert activate() would have shown for the missing device.
    void explainMissing();
    // Looks at the device again while it is missing, so a module loaded since counts.
    void recheckLoopback();

    // The informative texts of the alerts, in the display language.
    static std::string locationText();
    static std::string approvalText();
    static std::string restartText();
    static std::string failureText(const std::string& description);
    static std::string loadedWithoutText(const std::string& command);

  private:
    void submitted(const std::string& executable);
    void checkLoopback(bool afterLoad);
    void loaded(LoadResult result, int status);
    void finishFailed(const std::string& description);

    std::unique_ptr<ActivationSystem> system_;
    std::unique_ptr<ActivationAlerts> alerts_;
    bool requestInProgress_ = false;
    bool quiet_ = false;  // the current request keeps a missing device to itself
    std::optional<Loopback> missing_;
    // Load results that arrive after this object is gone are dropped.
    std::shared_ptr<CameraActivation*> self_;
};

}  // namespace mistvane
