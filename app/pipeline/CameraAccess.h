#pragma once

#include <functional>

#include "app/pipeline/CameraDevice.h"

namespace mistvane {

// Whether this process may use the camera.
enum class CameraPermission {
    notDetermined,  // the user has not been asked yet; `request` asks
    restricted,     // not the user's decision (policy)
    denied,
    authorized,
};

// The camera permission as the platform grants it.
class CameraAccess {
  public:
    virtual ~CameraAccess() = default;
    // The permission to open `camera` (null when no camera is chosen). Main thread.
    virtual CameraPermission status(const CameraDevice* camera) = 0;
    // Asks the user; `answered` runs exactly once, on any thread.
    virtual void request(std::function<void(bool granted)> answered) = 0;
};

}  // namespace mistvane
