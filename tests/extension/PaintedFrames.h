#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "extension/Area.h"
#include "extension/v4l2/FrameConverter.h"

// Pictures that are plain white outside a painted area, and a run of them whose areas move,
// grow, shrink, vanish (unknown) and empty out, for checking outputs that rewrite only what
// differs against whole conversions.
namespace mistvane::extension::testing {

inline constexpr std::uint32_t kW = 1920;
inline constexpr std::uint32_t kH = 1080;

// White outside `area` (nowhere white when absent), varied colours inside.
inline std::vector<std::uint8_t> paintedPicture(const std::optional<Area>& area,
                                                std::uint32_t seed) {
    std::vector<std::uint8_t> p(std::size_t{kW} * kH * 4, 0xff);
    const Area a = area.value_or(Area{0, 0, kW, kH});
    for (std::uint32_t y = a.y; y < a.y + a.height; ++y) {
        std::uint8_t* row = p.data() + std::size_t{y} * kW * 4;
        for (std::uint32_t x = a.x; x < a.x + a.width; ++x) {
            std::uint32_t h = (x * 2654435761u) ^ (y * 40503u) ^ (seed * 97u);
            h ^= h >> 13;
            h *= 0x5bd1e995u;
            row[x * 4 + 0] = static_cast<std::uint8_t>(h);
            row[x * 4 + 1] = static_cast<std::uint8_t>(h >> 8);
            row[x * 4 + 2] = static_cast<std::uint8_t>(h >> 16);
            row[x * 4 + 3] = 0xff;
        }
    }
    return p;
}

struct PaintedStep {
    std::optional<Area> painted;  // absent: the writer did not say
    std::uint32_t seed;           // the same seed (and area) as the step before: a re-send
};

inline std::vector<PaintedStep> paintedRun() {
    return {
        {Area{600, 100, 700, 900}, 1},
        {Area{640, 110, 700, 900}, 2},  // moved
        {Area{500, 50, 900, 1000}, 3},  // grown
        {Area{701, 301, 301, 401}, 4},  // shrunk, odd edges
        {Area{701, 301, 301, 401}, 4},  // the same picture again
        {std::nullopt, 5},              // unknown: every pixel painted
        {Area{0, 0, 1, 1}, 6},          // one corner pixel
        {Area{}, 7},                    // all white
        {Area{1919, 1079, 1, 1}, 8},    // the other corner
        {Area{1919, 1079, 1, 1}, 8},
        {Area{1, 1, 1918, 1078}, 9},
        {Area{800, 400, 200, 200}, 10},
        {std::nullopt, 11},
        {Area{100, 901, 1820, 179}, 12},
        {Area{}, 13},
        {Area{333, 0, 3, 1080}, 14},
    };
}

// The whole picture converted, as a reader must see it.
inline std::vector<std::uint8_t> wholeConversion(v4l2::LoopbackFormat format,
                                                 const std::vector<std::uint8_t>& bgra) {
    v4l2::FrameConverter converter(format);
    std::vector<std::uint8_t> out(v4l2::FrameConverter::frameSize(format));
    converter.convertInto(bgra.data(), std::size_t{kW} * 4, out.data());
    return out;
}

}  // namespace mistvane::extension::testing
