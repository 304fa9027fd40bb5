#pragma once

#include "app/pipeline/linux/ModelGraph.h"

namespace mistvane {

// The same network in operations this XNNPACK runs faster, equal but for float rounding:
// - a 1 × 1 convolution without activation that only reads a bilinear resize runs before it,
//   at the smaller size (both are linear per pixel and the resize's weights sum to one);
// - a per-channel scale [1,1,1,C] of a [1,H,W,C] tensor is first spread to [1,1,W,C] (times
//   ones), so that XNNPACK multiplies whole rows instead of one pixel per call.
ModelGraph rewriteForSpeed(const ModelGraph& graph);

// A 3-channel input read only by convolutions becomes 4 channels, the fourth with zero
// weights (this XNNPACK's convolutions run faster on 4 input channels than on 3). The caller
// then fills the fourth channel with zeros. False, and the graph unchanged, where it does not
// apply.
bool padInputChannels(ModelGraph& graph);

}  // namespace mistvane
