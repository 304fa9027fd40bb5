#pragma once

#include "common/PixelBuffer.h"

namespace mistvane {

// Person segmentation of one camera frame. The result is a OneComponent8 picture of the
// segmenter's own size (255 person, 0 background, values between where unsure), stretched by
// the caller to the frame; absent when the frame cannot be segmented.
class Segmenter {
  public:
    virtual ~Segmenter() = default;
    virtual PixelBufferPtr segment(const PixelBuffer& frame) = 0;
};

}  // namespace mistvane
