#pragma once

#include <cstddef>
#include <cstdint>

#include "extension/v4l2/FrameConverter.h"

namespace mistvane::v4l2 {

// Where a conversion writes: the luma plane (YUYV: the packed rows) and the chroma planes
// (NV12: `u` is the interleaved plane, `v` unused), each with its bytes per row.
struct YuvPlanes {
    std::uint8_t* y = nullptr;
    std::size_t yStride = 0;
    std::uint8_t* u = nullptr;
    std::uint8_t* v = nullptr;
    std::size_t uvStride = 0;
};

// How the planes are written: kept in cache (the result is read again here) or streamed past
// it (a buffer another process reads next, whose old lines are cold).
enum class Stores : std::uint8_t { Cached, Streamed };

// Converts `width` × `height` BGRA pixels (`stride` bytes per row) to `format`, BT.601 video
// range, giving byte for byte what libyuv's ARGBToI420, ARGBToNV12 and ARGBToYUY2 give (each
// 2 × 2 cell's chroma from its rows' rounded average, then its columns'). Width and height
// are even. Uses AVX2 where the processor has it, else libyuv itself. False on bad sizes.
bool convertBgra(LoopbackFormat format, const std::uint8_t* bgra, std::size_t stride, int width,
                 int height, const YuvPlanes& out, Stores stores);

// Whether convertBgra runs its own rows (AVX2) rather than libyuv's.
bool hasOwnYuvRows();

}  // namespace mistvane::v4l2
