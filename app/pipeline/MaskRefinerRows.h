#pragma once

// The mask refiner's per-pixel loop, one build for the x86-64 baseline and one for AVX2,
// chosen at run time. Both give the same bytes. Used by MaskRefiner (and its tests).

namespace mistvane::refine {

// One stretch of a working row: each pixel's brightness, the brightness and mask value of its
// four mask neighbours (spread over the columns), and their plain weights.
struct RowInputs {
    const float* g;
    const float *tl, *tr, *bl, *br;
    const float *tml, *tmr, *bml, *bmr;
    const float *wx0, *wx1;
    float fy0, fy1;

    // The same stretch from column x on.
    RowInputs from(int x) const {
        return {g + x,   tl + x,  tr + x,  bl + x,  br + x, tml + x, tmr + x,
                bml + x, bmr + x, wx0 + x, wx1 + x, fy0,    fy1};
    }
};

// Writes the mixed mask values of n pixels to q.
using MixRow = void (*)(const RowInputs& in, int n, float* q);

void mixRowBaseline(const RowInputs& in, int n, float* q);
// Null where the processor has no AVX2.
MixRow mixRowAvx2();
// The best of the two for this processor.
MixRow mixRow();

}  // namespace mistvane::refine
