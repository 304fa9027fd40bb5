#include "app/pipeline/PreviewCadence.h"

#include <cmath>

namespace mistvane {

namespace {

// A frame up to this much early is still on time.
constexpr double kAllowance = 0.003;
constexpr double kPreviewRate = 15;

}  // namespace

bool PreviewCadence::accepts(double now, bool previewOnly, double fps) {
    double rate = 0;
    if (previewOnly && !(fps < kPreviewRate)) {
        rate = kPreviewRate;
    } else if (!(fps < 30)) {
        last.reset();
        return true;
    } else {
        rate = fps;
    }
    if (!std::isfinite(now)) {
        last.reset();
        return true;
    }
    if (last && *last <= now && now - *last < 1 / rate - kAllowance) {
        return false;
    }
    last = now;
    return true;
}

}  // namespace mistvane
