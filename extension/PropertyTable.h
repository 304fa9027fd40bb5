#pragma once

#include <cstdint>
#include <vector>

#include "common/CameraProtocol.h"
#include "extension/Camera.h"
#include "extension/Provider.h"

namespace mistvane::extension {

// The properties of the service's object space (system object, the device, its two streams)
// as the bytes a client reads.
class PropertyTable {
  public:
    static constexpr std::uint32_t kDeviceObject = 2;
    static constexpr std::uint32_t kSourceStreamObject = 3;
    static constexpr std::uint32_t kSinkStreamObject = 4;

    // What the table reads of the service's state at the time of asking.
    struct State {
        bool listed = false;            // the device is visible
        bool runningSomewhere = false;  // some stream of the device runs
    };

    PropertyTable(Camera& camera, const Provider& provider)
        : camera_(camera), provider_(provider) {}

    // Appends the value at `address` to `out`; anything but ok leaves `out` unspecified.
    protocol::Status bytes(const protocol::PropertyAddress& address, State state,
                           std::vector<std::uint8_t>& out) const;

  private:
    Camera& camera_;
    const Provider& provider_;
};

}  // namespace mistvane::extension
