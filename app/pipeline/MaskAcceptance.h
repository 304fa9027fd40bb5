#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/settings/Layout.h"

namespace mistvane {

// Whether a person mask is worth showing: it must hold enough sure person and enough sure
// background, judged on one value in sixteen (every fourth row and column from the top left).
namespace mask_acceptance {
// Above this a mask value is surely the person...
inline constexpr int kPersonAbove = 200;
// ...and at or below this surely the background; values in between count as neither.
inline constexpr int kBackgroundAtMost = 29;
// Below this area (in mask pixels) the share rule below would ask for no more person samples
// than a few stray values give, so a small mask needs more than this many.
inline constexpr std::int64_t kSmallArea = 24'000;
inline constexpr std::int64_t kSmallAreaPersonSamples = 3;
// More person samples than one per this many mask pixels: the person is no speck.
inline constexpr std::int64_t kAreaPerPersonSample = 8'000;
// More background samples than one per this many mask pixels: the mask is not person all
// over, as segmenters give for a picture too close or too dark to judge.
inline constexpr std::int64_t kAreaPerBackgroundSample = 1'600;
}  // namespace mask_acceptance

// The person's bounding rectangle in canvas fractions for a camera picture of
// `cameraWidth` × `cameraHeight` at size 1 centred on a `canvasWidth` × `canvasHeight` canvas
// (x from the left, y from the top), or absent when the mask of `width` × `height` values at
// `base` is not accepted.
std::optional<Rect> acceptedSubject(const std::uint8_t* base, std::size_t stride, int width,
                                    int height, double cameraWidth, double cameraHeight,
                                    double canvasWidth, double canvasHeight);

}  // namespace mistvane
