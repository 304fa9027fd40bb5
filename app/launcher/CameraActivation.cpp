/*
 * Brings up the camera in steps: find the service executable, provide the service, then check the
 * loopback device and, if the user agrees, load its module and check again. activate() runs the
 * whole chain through submitted(), checkLoopback() and loaded(), while explainMissing() enters at
 * the device check. requestInProgress_ admits one request at a time, so each path that ends a
 * request must clear it. missing_ keeps the last reason the device was absent, and quiet_ silences
 * the device check of a request made at start.
 */
#include "app/launcher/CameraActivation.h"

#include <utility>

#include "app/settings/Texts.h"

namespace mistvane {

// self_ is a token for callbacks that may run after this object is gone. They hold it weakly and
// go on only if it still exists and still points to an object.
CameraActivation::CameraActivation(std::unique_ptr<ActivationSystem> system,
                                   std::unique_ptr<ActivationAlerts> alerts)
    : system_(std::move(system)),
      alerts_(std::move(alerts)),
      self_(std::make_shared<CameraActivation*>(this)) {}

CameraActivation::~CameraActivation() {
    *self_ = nullptr;
}

std::string CameraActivation::locationText() {
    return mistvane::tr(
        "Mistvaneをカメラサービス（mistvaneと同じフォルダのmistvane-camera）と一緒にインストー"
        "ルしてから、もう一度開いてください。",
        "Install Mistvane together with its camera service (mistvane-camera beside mistvane) and "
        "open it again.");
}

std::string CameraActivation::approvalText() {
    return mistvane::tr(
        "Mistvaneのカメラには v4l2loopback カーネルモジュールが必要です。管理者として読み込むか、"
        "管理者に「modprobe v4l2loopback card_label=Mistvane exclusive_caps=1」の実行を依頼して"
        "ください。",
        "The Mistvane camera needs the v4l2loopback kernel module. Load it as an administrator, "
        "or ask an administrator to run \"modprobe v4l2loopback card_label=Mistvane "
        "exclusive_caps=1\".");
}

// Another program's loopback device is left alone: the command adds ours beside it.
std::string CameraActivation::loadedWithoutText(const std::string& command) {
    return mistvane::tr(
               "v4l2loopback は別のプログラムのために Mistvane のカメラなしで読み込まれて"
               "います。管理者が次のコマンドで Mistvane のカメラを追加してから、もう一度"
               "有効にしてください:\n",
               "v4l2loopback is already loaded for another program, without the Mistvane "
               "camera. An administrator can add it with this command, then enable the "
               "camera again:\n") +
           command;
}

std::string CameraActivation::restartText() {
    return mistvane::tr("コンピュータを再起動するとMistvaneのカメラが有効になります。",
                        "Restart your computer to enable the Mistvane camera.");
}

std::string CameraActivation::failureText(const std::string& description) {
    return mistvane::tr("カメラデバイスを設定できませんでした。",
                        "Could not set up the camera device.") +
           "\n" + description;
}

// quiet_ is set after activate() because activate() clears it. If no executable was found, no
// request is in progress and quiet_ stays false. Only the device check is silenced: a missing
// executable or a service that cannot be provided still raises an alert.
void CameraActivation::activateAtStart() {
    if (requestInProgress_) {
        return;
    }
    activate();
    quiet_ = requestInProgress_;
}

// Skips the service steps and goes straight to the device, asking to load the module if that would
// help.
void CameraActivation::explainMissing() {
    if (requestInProgress_) {
        return;
    }
    requestInProgress_ = true;
    checkLoopback(false);
}

// Only ever clears missing_, and shows nothing. It keeps out of a running request, whose own check
// updates the same field.
void CameraActivation::recheckLoopback() {
    if (missing_ && !requestInProgress_ && system_->loopback() == Loopback::present) {
        missing_.reset();
    }
}

void CameraActivation::activate() {
    if (requestInProgress_) {
        return;
    }
    quiet_ = false;
    const auto executable = system_->serviceExecutable();
    // The request has not been marked as begun yet, so the next call can try again at once.
    if (!executable) {
        alerts_->show(ActivationAlerts::Kind::location, locationText());
        return;
    }
    requestInProgress_ = true;
    // The path is copied into the callback because the local value is gone by the time a deferred
    // call runs.
    system_->later([weak = std::weak_ptr(self_), camera = *executable] {
        if (auto self = weak.lock(); self && *self) {
            (*self)->submitted(camera);
        }
    });
}

void CameraActivation::submitted(const std::string& executable) {
    std::string error;
    if (!system_->provideService(executable, error)) {
        finishFailed(mistvane::tr("カメラサービスを開始できません: ",
                                  "The camera service cannot be started: ") +
                     error);
        return;
    }
    checkLoopback(false);
}

// afterLoad is true only when loaded() calls after a successful load. It leaves missing_ at the
// reason found before the load unless the device is now present, and it stops the question from
// being asked twice.
void CameraActivation::checkLoopback(bool afterLoad) {
    const Loopback state = system_->loopback();
    if (state == Loopback::present) {
        missing_.reset();
    } else if (!afterLoad) {
        missing_ = state;
    }
    // missing_ is already recorded here, so a quiet request ends without an alert but its finding
    // is kept.
    if (quiet_ && state != Loopback::present) {
        quiet_ = false;
        requestInProgress_ = false;
        return;
    }
    quiet_ = false;
    switch (state) {
        case Loopback::present:
            requestInProgress_ = false;
            return;
        case Loopback::loadable:
            // The load reported success, yet the state is still loadable. Asking again could
            // repeat without end, so the request fails and shows the command that adds the device.
            if (afterLoad) {
                finishFailed(loadedWithoutText(system_->addDeviceCommand()));
                return;
            }
            if (const auto choice = alerts_->askToLoad(approvalText(), system_->canLoadAtBoot());
                choice == LoadChoice::close) {
                // Nothing else would ever answer the request here: it ends with the alert.
                requestInProgress_ = false;
                return;
            } else {
                // The request stays in progress while the module loads, so further calls are
                // turned away until loaded() gets the result.
                system_->loadModule(choice == LoadChoice::loadAtBoot,
                                    [weak = std::weak_ptr(self_)](LoadResult result, int status) {
                                        if (auto self = weak.lock(); self && *self) {
                                            (*self)->loaded(result, status);
                                        }
                                    });
            }
            return;
        case Loopback::loadedWithout:
            finishFailed(loadedWithoutText(system_->addDeviceCommand()));
            return;
        // Needing a restart is not treated as a failure: it has its own alert kind and no failure
        // heading.
        case Loopback::afterRestart:
            requestInProgress_ = false;
            alerts_->show(ActivationAlerts::Kind::restart, restartText());
            return;
        case Loopback::notInstalled:
            finishFailed(mistvane::tr(
                "v4l2loopback カーネルモジュールがインストールされていません（Debian パッケージ "
                "v4l2loopback-dkms）。",
                "The v4l2loopback kernel module is not installed (Debian package "
                "v4l2loopback-dkms)."));
            return;
    }
}

// Success is not taken as proof of a camera, so the device is checked once more. A dismissed
// prompt ends the request silently, as the user chose it. status is used only for failed, where 1
// gives "modprobe failed (exit status 1).".
void CameraActivation::loaded(LoadResult result, int status) {
    switch (result) {
        case LoadResult::loaded:
            checkLoopback(true);
            return;
        case LoadResult::dismissed:
            requestInProgress_ = false;
            return;
        case LoadResult::notAuthorized:
            finishFailed(mistvane::tr("管理者として認証されませんでした。",
                                      "Administrator authentication failed."));
            return;
        case LoadResult::noPkexec:
            finishFailed(mistvane::tr("pkexec がありません（Debian パッケージ pkexec）。",
                                      "pkexec is not installed (Debian package pkexec)."));
            return;
        case LoadResult::failed:
            finishFailed(mistvane::tr("modprobe が失敗しました（終了状態 ",
                                      "modprobe failed (exit status ") +
                         std::to_string(status) + mistvane::tr("）。", ")."));
            return;
    }
}

void CameraActivation::finishFailed(const std::string& description) {
    // Cleared before the alert is shown, so a new request made while the alert is open is not
    // turned away.
    requestInProgress_ = false;
    alerts_->show(ActivationAlerts::Kind::failure, failureText(description));
}

}  // namespace mistvane
