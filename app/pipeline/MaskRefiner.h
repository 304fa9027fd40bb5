#pragma once

#include <vector>

#include "common/PixelBuffer.h"

namespace mistvane {

// Scales a person mask up to its camera picture along the picture's own edges: a joint
// bilateral upsampling guided by the picture's luma. Each pixel mixes the four mask values
// around it, as a plain bilinear scale does, but each weighted also by how close the
// picture's brightness there is to the brightness at that mask value's own place; so the
// person's outline moves onto the edges of the picture, and where the picture is flat the
// result is the plain scale. It works at a reduced size of the picture (the width brought to
// at most kMaxWidth by a whole divisor); the compositor stretches that like any mask.
// Keeps its working buffers between calls: one queue at a time.
class MaskRefiner {
  public:
    static constexpr int kMaxWidth = 640;
    // Brightness difference (8-bit luma) at which a mask value's weight has fallen to half.
    static constexpr float kRangeHalf = 14.0f;

    struct Size {
        int width = 0;
        int height = 0;
    };
    // The size of the refined mask for a camera picture of w × h.
    static Size workingSize(int w, int h);

    // The refined mask (OneComponent8, workingSize of the camera picture). Absent for a camera
    // picture other than NV12 or BGRA, or a mask that is not OneComponent8.
    PixelBufferPtr refine(const PixelBuffer& camera, const PixelBuffer& mask);

  private:
    void takeGuide(const PixelBuffer& camera, Size size);

    // A mask row spread over the working columns.
    struct Spread {
        int row = -1;
        std::vector<float> left, right, maskLeft, maskRight;
    };

    std::vector<float> guide_;   // camera luma at the working size
    std::vector<float> atMask_;  // the working luma sampled at each mask value's place
    std::vector<float> wx0_, wx1_;
    Spread spread_[2];
    std::vector<float> row_;
    std::vector<int> sums_;
};

}  // namespace mistvane
