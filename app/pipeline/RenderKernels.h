#pragma once

// The renderer's pixel kernels: one set for the x86-64 baseline and one for AVX2, chosen at run
// time. Every set gives the same output. Used by the renderer only.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace mistvane::render {

// Fixed point: picture values carry 8 fractional bits (255 → 65280), weights 12 bits.
inline constexpr int kOne = 255 << 8;
inline constexpr int kWeightBits = 12;
inline constexpr int kWeightOne = 1 << kWeightBits;

// One bilinear tap along an axis of `n` samples at continuous position `pos` (pixel centres
// at k + 0.5): the two neighbours, clamped to the edge, and the weight of the second in 1/256.
struct Tap {
    int i0 = 0;
    int i1 = 0;
    int w = 0;
};

inline Tap tap(double pos, int n) {
    double s = pos - 0.5;
    if (!(s > 0)) {  // also catches NaN
        s = 0;
    }
    const double last = n - 1;
    if (s > last) {
        s = last;
    }
    Tap t;
    t.i0 = static_cast<int>(s);
    t.i1 = std::min(t.i0 + 1, n - 1);
    t.w = static_cast<int>(std::lround((s - t.i0) * 256));
    return t;
}

// Per-frame constants of the pixel formula.
struct Params {
    int maskMul = 0;  // mask value (×256) → weight: (m × maskMul >> 16) − maskOff
    int maskOff = 0;
    bool saturate = false;
    int saturation = 1024;  // factor × 1024
    bool fade = false;
    int fadeAdd = 0;  // a × white, × 4096
    int fadeMul = kWeightOne;
    bool videoRange = false;
};

// Per group of eight output columns, what the AVX2 NV12 kernel reads for it, side by side (its
// vectors on 32-byte boundaries): the pairs' shuffles of each half of four (see
// `ColumnMaps`), both packed weights of each column, and the halves' bases (−1 where the pairs
// lie further apart).
struct alignas(32) Nv12Group {
    std::uint8_t lumaShuffle[32];
    std::uint8_t chromaShuffle[32];
    std::int32_t wx[8];
    std::int32_t wc[8];
    std::int32_t lumaBase[2];
    std::int32_t chromaBase[2];
};

// The same for the mask's columns.
struct alignas(32) MaskGroup {
    std::uint8_t shuffle[32];
    std::int32_t pair[8];
    std::int32_t base[2];
};

// One output row's mask weights: two mask rows mixed by `w` / 256 (the top one by 256 − w),
// then along the row by each column's neighbours, then the contrast step to blend weights
// (× 4096) held to 0 … 1: ((v × mul) >> 16) − off for the mixed value v (× 256).
struct MaskRow {
    const std::uint8_t* top;
    const std::uint8_t* bottom;
    int w;
    // Values in a mask row.
    int width;
    // Per output column from column 0: both neighbours and the second one's weight.
    const std::int32_t* i0;
    const std::int32_t* i1;
    const std::int32_t* wx;
    // Per group of eight columns from column 0: the lowest neighbour and the pairs' controls
    // (see `pairsBy`), and the group's record.
    const std::int32_t* low;
    const std::int32_t* control;
    const MaskGroup* groups;
    // The output columns [begin, end) to weigh.
    int begin;
    int end;
    int mul;
    int off;
    // Working line of `width` + 18 values.
    std::int16_t* line;
    // The weight of column c goes to out[c].
    std::int32_t* out;
};

// One row's NV12 span after the vertical mix: the mixed lines, the columns' neighbours and
// packed weights (as for `mixNv12Columns`), the mask weights, and where the pixels go.
struct Nv12Span {
    const std::int16_t* luma;
    const std::int16_t* cb;
    const std::int16_t* cr;
    const std::int32_t* x0;
    const std::int32_t* wx;
    const std::int32_t* c0;
    const std::int32_t* wc;
    const std::int32_t* weight;
    int n;
    // Per group of eight columns: the lowest neighbour of the group and the pairs' controls,
    // for luma and for chroma (see `pairsBy`).
    const std::int32_t* lumaLow;
    const std::int32_t* lumaControl;
    const std::int32_t* chromaLow;
    const std::int32_t* chromaControl;
    // The groups' records.
    const Nv12Group* groups;
    std::uint32_t* out;
    // `out` is 32-byte aligned: whole groups of eight pixels bypass the cache.
    bool stream;
};
using ShadeFn = void (*)(const Nv12Span&, const Params&);

using FinishFn = void (*)(const std::int32_t*, const std::int32_t*, const std::int32_t*,
                          const std::int32_t*, int, const Params&, std::uint32_t*);

struct Kernels {
    void (*mixRows)(const std::uint8_t*, const std::uint8_t*, int, int, std::int32_t*);
    void (*maskRowWeights)(const MaskRow&);
    void (*yuvToRgb)(std::int32_t*, std::int32_t*, std::int32_t*, int, bool);
    void (*mixLumaRows)(const std::uint8_t*, const std::uint8_t*, int, int, std::int16_t*);
    void (*mixChromaRows)(const std::uint8_t*, const std::uint8_t*, int, int, std::int16_t*,
                          std::int16_t*);
    void (*mixNv12Columns)(const std::int16_t*, const std::int16_t*, const std::int16_t*,
                           const std::int32_t*, const std::int32_t*, const std::int32_t*,
                           const std::int32_t*, int, std::int32_t*, std::int32_t*, std::int32_t*);
    int (*firstAtLeast)(const std::int32_t*, int, int);
    int (*lastAtLeast)(const std::int32_t*, int, int);
    // The same for bytes (a threshold of 0 … 255).
    int (*firstByteAtLeast)(const std::uint8_t*, int, int);
    int (*lastByteAtLeast)(const std::uint8_t*, int, int);
    void (*fillWhite)(std::uint8_t*, std::size_t);
    FinishFn finish[4];  // [saturate + 2 × fade]
    // Every step of an NV12 span after the vertical mix in one pass, where the set has it:
    // [saturate + 2 × fade + 4 × video range].
    const ShadeFn* shadeNv12;

    FinishFn finishFor(const Params& p) const {
        return finish[(p.saturate ? 1 : 0) + (p.fade ? 2 : 0)];
    }
    ShadeFn shadeNv12For(const Params& p) const {
        return shadeNv12
                   ? shadeNv12[(p.saturate ? 1 : 0) + (p.fade ? 2 : 0) + (p.videoRange ? 4 : 0)]
                   : nullptr;
    }
};

// The set to use: AVX2 when `wideVectors` and the processor has it, else the baseline.
const Kernels& pickKernels(bool wideVectors);

// Orders streaming stores before whatever follows (the end of a share of rows).
void finishStores();

// The horizontal step of a BGRA span: second neighbours at +4.
void mixBgraColumns(const std::int32_t* __restrict line, const std::int32_t* __restrict x0,
                    const std::int32_t* __restrict wx, int n, std::int32_t* __restrict r,
                    std::int32_t* __restrict g, std::int32_t* __restrict b);

}  // namespace mistvane::render
