#pragma once

#include <cstdint>

namespace mistvane {

// The host clock: CLOCK_MONOTONIC, the one time base of every presentation time in the app and
// the camera service. It is also the "system uptime" the pipeline uses for its own timing.
class HostClock {
  public:
    // Current time in seconds.
    static double seconds();
    // Current time in nanoseconds.
    static std::int64_t nanoseconds();

    static constexpr double toSeconds(std::int64_t ns) { return static_cast<double>(ns) * 1e-9; }
    // Rounds to the nearest nanosecond; values outside the int64 range saturate, NaN gives 0.
    static std::int64_t toNanoseconds(double seconds);
};

}  // namespace mistvane
