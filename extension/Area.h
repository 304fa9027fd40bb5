#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/CameraProtocol.h"

namespace mistvane::extension {

// A rectangle of a picture in pixels from its top left, as the writer's enqueue names it.
using Area = protocol::Area;

// The smallest rectangle holding both (an empty one adds nothing).
inline Area unite(const Area& a, const Area& b) {
    if (a.empty()) {
        return b.empty() ? Area{} : b;
    }
    if (b.empty()) {
        return a;
    }
    const std::uint32_t x = std::min(a.x, b.x);
    const std::uint32_t y = std::min(a.y, b.y);
    const std::uint32_t right = std::max(a.x + a.width, b.x + b.width);
    const std::uint32_t bottom = std::max(a.y + a.height, b.y + b.height);
    return {x, y, right - x, bottom - y};
}

// `a` grown to whole cells of a `grid` × `grid` grid (a power of two) and cut to a picture of
// `width` × `height`.
inline Area roundOut(const Area& a, std::uint32_t grid, std::uint32_t width, std::uint32_t height) {
    if (a.empty() || a.x >= width || a.y >= height) {
        return {};
    }
    const std::uint32_t mask = grid - 1;
    const std::uint32_t x = a.x & ~mask;
    const std::uint32_t y = a.y & ~mask;
    const std::uint32_t right = std::min(width, (std::min(width, a.x + a.width) + mask) & ~mask);
    const std::uint32_t bottom =
        std::min(height, (std::min(height, a.y + a.height) + mask) & ~mask);
    return {x, y, right - x, bottom - y};
}

// What an output buffer must have written to go from a picture that is white outside `held`
// to one that is white outside `next` (the new picture's own area holds what changed inside
// it, the old one what must turn white). Absent means unknown content: the whole picture.
inline Area toRewrite(const std::optional<Area>& held, const std::optional<Area>& next,
                      std::uint32_t width, std::uint32_t height) {
    if (!held || !next) {
        return {0, 0, width, height};
    }
    return unite(*held, *next);
}

}  // namespace mistvane::extension
