#include "app/launcher/CameraService.h"

#include <utility>

#include "app/launcher/ServiceUnits.h"

namespace mistvane {

namespace {

// The line that says which programs a service unit runs.
std::string execLine(std::string_view unit) {
    const auto start = unit.find("\nExecStart=");
    if (start == std::string_view::npos) {
        return {};
    }
    const auto end = unit.find('\n', start + 1);
    return std::string(
        unit.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
}

}  // namespace

CameraService::CameraService(ServiceControl& control, std::string version)
    : control_(control), version_(std::move(version)) {}

CameraService::Outcome CameraService::provide(const std::string& camera, const std::string& writer,
                                              std::string& error) {
    if (!control_.userSystemd()) {
        if (control_.serviceAnswers()) {
            return Outcome::running;
        }
        started_ = control_.startDirectly(camera, writer);
        if (!started_) {
            error = "mistvane-camera";
            return Outcome::failed;
        }
        return Outcome::started;
    }
    const std::string socket(units::kSocketUnit);
    const std::string service(units::kServiceUnit);
    // The older of the two installed units decides; a missing one counts as none.
    std::optional<std::string> installed;
    const auto socketText = control_.readUnit(socket);
    const auto serviceText = control_.readUnit(service);
    if (socketText && serviceText) {
        const auto a = units::unitVersion(*socketText);
        const auto b = units::unitVersion(*serviceText);
        if (a && b) {
            installed = units::compareVersions(*a, *b) <= 0 ? *a : *b;
        }
    }
    const bool present = socketText.has_value() || serviceText.has_value();
    const auto serviceUnit = units::serviceUnit(camera, writer, version_);
    if (!serviceUnit) {
        error = camera;
        return Outcome::failed;
    }
    if (const auto shipped = control_.shippedUnit(service);
        shipped && control_.shippedUnit(socket) && execLine(*shipped) == execLine(*serviceUnit)) {
        return useShipped(error);
    }
    // The service accepts frames only from the executable its unit names, so units of the
    // same version written by another copy of the app count as another service.
    const int order = installed ? units::compareVersions(version_, *installed) : 1;
    if (order < 0 || (order == 0 && serviceText == *serviceUnit)) {
        if (!control_.systemctl({"start", socket}) && !control_.serviceAnswers()) {
            error = "systemctl --user start " + socket;
            return Outcome::failed;
        }
        return Outcome::kept;
    }
    if (!control_.writeUnit(socket, units::socketUnit(version_)) ||
        !control_.writeUnit(service, *serviceUnit)) {
        error = service;
        return Outcome::failed;
    }
    if (!control_.systemctl({"daemon-reload"})) {
        error = "systemctl --user daemon-reload";
        return Outcome::failed;
    }
    if (!control_.systemctl({"enable", "--now", socket}) && !control_.serviceAnswers()) {
        error = "systemctl --user enable --now " + socket;
        return Outcome::failed;
    }
    if (present) {
        // A running older service would otherwise keep serving until the next login.
        control_.systemctl({"try-restart", service});
        return Outcome::replaced;
    }
    return Outcome::installed;
}

CameraService::Outcome CameraService::useShipped(std::string& error) {
    const std::string socket(units::kSocketUnit);
    const std::string service(units::kServiceUnit);
    // Only copies we wrote (they carry our version line) are taken away.
    bool removed = false;
    for (const auto& name : {socket, service}) {
        if (const auto text = control_.readUnit(name); text && units::unitVersion(*text)) {
            if (!removed) {
                control_.systemctl({"disable", socket});
            }
            if (!control_.removeUnit(name)) {
                error = name;
                return Outcome::failed;
            }
            removed = true;
        }
    }
    if (removed && !control_.systemctl({"daemon-reload"})) {
        error = "systemctl --user daemon-reload";
        return Outcome::failed;
    }
    // Started, not enabled: the launcher starts it whenever it runs, and nothing in the
    // user's folder points at the package once it is removed.
    if (!control_.systemctl({"start", socket}) && !control_.serviceAnswers()) {
        error = "systemctl --user start " + socket;
        return Outcome::failed;
    }
    if (removed) {
        control_.systemctl({"try-restart", service});
    }
    return Outcome::shipped;
}

}  // namespace mistvane
