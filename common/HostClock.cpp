/*
 * Reads the monotonic clock as whole nanoseconds and converts between these and floating-point
 * seconds.
 */
#include "common/HostClock.h"

#include <cmath>
#include <ctime>
#include <limits>

namespace mistvane {

std::int64_t HostClock::nanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double HostClock::seconds() {
    return toSeconds(nanoseconds());
}

std::int64_t HostClock::toNanoseconds(double seconds) {
    if (std::isnan(seconds)) {
        return 0;
    }
    const double ns = std::round(seconds * 1e9);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // As a double, the maximum rounds up to 2^63, which int64 cannot hold, so equality must
    // saturate too; the cast below would be undefined for it.
    if (ns >= static_cast<double>(kMax)) {
        return kMax;
    }
    if (ns <= static_cast<double>(kMin)) {
        return kMin;
    }
    return static_cast<std::int64_t>(ns);
}

}  // namespace mistvane
