#include "app/pipeline/linux/DeviceNodeAccess.h"

namespace mistvane {

CameraPermission DeviceNodeAccess::status(const CameraDevice* camera) {
    // Without a camera there is nothing to refuse; the driver reports the missing camera.
    if (!camera || camera->authorized()) {
        return CameraPermission::authorized;
    }
    return CameraPermission::denied;
}

void DeviceNodeAccess::request(std::function<void(bool granted)> answered) {
    if (answered) {
        answered(false);
    }
}

}  // namespace mistvane
