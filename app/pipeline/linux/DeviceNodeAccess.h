#pragma once

#include "app/pipeline/CameraAccess.h"

namespace mistvane {

// The camera permission on a Linux desktop: the camera's device node is readable and writable
// by this process, or it is not. Nobody is asked, so the answer is never pending.
class DeviceNodeAccess final : public CameraAccess {
  public:
    CameraPermission status(const CameraDevice* camera) override;
    // Answers at once with the current access of the node.
    void request(std::function<void(bool granted)> answered) override;
};

}  // namespace mistvane
