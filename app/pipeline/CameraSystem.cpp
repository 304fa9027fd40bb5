/*
 * Checks at compile time that the object-space constants keep these numeric values; a changed one
 * stops the build.
 */
#include "app/pipeline/CameraSystem.h"

namespace mistvane::cmio {

static_assert(kHardwareDevices == 1684370979u);
static_assert(kDeviceUID == 1969841184u);
static_assert(kDeviceRunningSomewhere == 1735356005u);
static_assert(kDeviceStreams == 1937009955u);
static_assert(kScopeGlobal == 1735159650u);
static_assert(kScopeOutput == 1869968496u);
static_assert(kScopeInput == 1768845428u);

}  // namespace mistvane::cmio
