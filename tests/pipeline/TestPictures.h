#pragma once

#include "common/PixelBuffer.h"

namespace mistvane::testing {

// The astronaut photograph stretched to w × h, as a camera would deliver it (NV12 video
// range) or as BGRA. Null when the photo cannot be read.
PixelBufferPtr astronautFrame(PixelFormat format, int w, int h);
// A picture of one grey level.
PixelBufferPtr uniformFrame(PixelFormat format, int w, int h, uint8_t level);

}  // namespace mistvane::testing
