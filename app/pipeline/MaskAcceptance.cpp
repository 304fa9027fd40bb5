/*
 * Samples a person mask on a coarse grid and, once it holds enough person and enough background,
 * turns the person's sampled extent into canvas fractions.
 */
#include "app/pipeline/MaskAcceptance.h"

#include <algorithm>

namespace mistvane {

std::optional<Rect> acceptedSubject(const std::uint8_t* base, std::size_t stride, int width,
                                    int height, double cameraWidth, double cameraHeight,
                                    double canvasWidth, double canvasHeight) {
    using namespace mask_acceptance;
    const int w = width, h = height;
    std::int64_t bright = 0, dark = 0;
    int minC = w, maxC = -1, maxR = -1;
    for (int k = 0; k < h; k += 4) {
        const std::uint8_t* row = base + static_cast<std::size_t>(k) * stride;
        for (int c = 0; c < w; c += 4) {
            const std::uint8_t v = row[c];
            if (v > kPersonAbove) {
                ++bright;
                minC = std::min(minC, c);
                maxC = std::max(maxC, c);
                maxR = k;
            } else if (v <= kBackgroundAtMost) {
                ++dark;
            }
        }
    }
    const std::int64_t area = static_cast<std::int64_t>(w) * h;
    // A 256 × 192 mask (area 49152) needs 7 person and 31 background samples. Passing takes at
    // least 4 person samples at any size, so the extents used below are set.
    const bool enoughPerson =
        area < kSmallArea ? bright > kSmallAreaPersonSamples : bright > area / kAreaPerPersonSample;
    const bool enoughBackground = dark > area / kAreaPerBackgroundSample;
    if (!enoughPerson || !enoughBackground) {
        return std::nullopt;
    }
    const double W = cameraWidth, H = cameraHeight;
    const double s = std::min(canvasWidth / W, canvasHeight / H);
    const double fw = s * W / canvasWidth, fh = s * H / canvasHeight;
    // A 4:3 picture on a 16:9 canvas has fw = 0.75, so column 64 of 256 lands at (0.25 − 0.5) ·
    // 0.75 + 0.5 = 0.3125. A sample stands for four columns and rows, hence the + 4, cut at the
    // mask's edge. With the top fixed at 0, the bottom edge is also the height.
    return Rect{(static_cast<double>(minC) / w - 0.5) * fw + 0.5, 0,
                static_cast<double>(std::min(maxC + 4, w) - minC) / w * fw,
                (static_cast<double>(std::min(maxR + 4, h)) / h - 0.5) * fh + 0.5};
}

}  // namespace mistvane
