#pragma once

// The kernels' portable bodies, inlined into each instruction set's functions, and the macro
// that makes a set of them. Included by the kernel sets only.

#include <cstring>

#include "app/pipeline/RenderKernels.h"

// Kernel bodies are inlined into one set of functions per instruction set (below), chosen
// at run time: AVX2 where the processor has it, the x86-64 baseline otherwise.
#if defined(__x86_64__) && defined(__GNUC__)
#define MISTVANE_HAS_AVX2_SET 1
#endif
#define MISTVANE_KERNEL inline __attribute__((always_inline))

namespace mistvane::render {

// Vertical step of the bilinear filter: `n` values of two rows mixed by `w` / 256, giving
// values × 256.
MISTVANE_KERNEL void mixRowsBody(const std::uint8_t* a, const std::uint8_t* b, int w, int n,
                                 std::int32_t* out) {
    const int wa = 256 - w;
    for (int k = 0; k < n; ++k) {
        out[k] = a[k] * wa + b[k] * w;
    }
}

// The weight of mask values (× 256) after the contrast step, held to 0 … 1 (× 4096).
MISTVANE_KERNEL int maskWeight(int v, int mul, int off) {
    return std::min(std::max(((v * mul) >> 16) - off, 0), kWeightOne);
}

// Output column c of a mask row: the four mask values around it, mixed (× 256).
MISTVANE_KERNEL int maskValueAt(const MaskRow& m, int c) {
    const int wa = 256 - m.w;
    const int a = m.top[m.i0[c]] * wa + m.bottom[m.i0[c]] * m.w;
    const int b = m.top[m.i1[c]] * wa + m.bottom[m.i1[c]] * m.w;
    return (a * (256 - m.wx[c]) + b * m.wx[c]) >> 8;
}

inline void maskRowWeightsBaseline(const MaskRow& m) {
    for (int c = m.begin; c < m.end; ++c) {
        m.out[c] = maskWeight(maskValueAt(m, c), m.mul, m.off);
    }
}

// NV12 rows are mixed into 16-bit lines (values × 128) so that a pair of neighbours is one
// 32-bit word and a pair of weights multiplies it in one step.
MISTVANE_KERNEL void mixLumaRowsBody(const std::uint8_t* __restrict a,
                                     const std::uint8_t* __restrict b, int w, int n,
                                     std::int16_t* __restrict out) {
    const int wa = 256 - w;
    for (int k = 0; k < n; ++k) {
        out[k] = static_cast<std::int16_t>((a[k] * wa + b[k] * w) >> 1);
    }
}

// Interleaved Cb Cr rows into separate Cb and Cr lines.
MISTVANE_KERNEL void mixChromaRowsBody(const std::uint8_t* __restrict a,
                                       const std::uint8_t* __restrict b, int w, int n,
                                       std::int16_t* __restrict cb, std::int16_t* __restrict cr) {
    const int wa = 256 - w;
    for (int k = 0; k < n; ++k) {
        cb[k] = static_cast<std::int16_t>((a[2 * k] * wa + b[2 * k] * w) >> 1);
        cr[k] = static_cast<std::int16_t>((a[2 * k + 1] * wa + b[2 * k + 1] * w) >> 1);
    }
}

// The three horizontal steps of an NV12 span: from neighbours at x0 and x0 + 1 of each line
// (the lines carry one spare value at the end, whose weight is 0), weights packed as
// (256 − w) | w << 16; results × 256.
inline void mixNv12ColumnsBaseline(
    const std::int16_t* __restrict luma, const std::int16_t* __restrict cb,
    const std::int16_t* __restrict cr, const std::int32_t* __restrict x0,
    const std::int32_t* __restrict wx, const std::int32_t* __restrict c0,
    const std::int32_t* __restrict wc, int n, std::int32_t* __restrict y,
    std::int32_t* __restrict u, std::int32_t* __restrict v) {
    for (int i = 0; i < n; ++i) {
        const int a0 = wx[i] & 0xFFFF, a1 = wx[i] >> 16;
        const int b0 = wc[i] & 0xFFFF, b1 = wc[i] >> 16;
        const std::int16_t* l = luma + x0[i];
        y[i] = (l[0] * a0 + l[1] * a1) >> 7;
        u[i] = (cb[c0[i]] * b0 + cb[c0[i] + 1] * b1) >> 7;
        v[i] = (cr[c0[i]] * b0 + cr[c0[i] + 1] * b1) >> 7;
    }
}

// The first index in 0 … n − 1 whose value is at least `threshold` (> INT_MIN), or n.
inline int firstAtLeastBaseline(const std::int32_t* v, int n, int threshold) {
    for (int i = 0; i < n; ++i) {
        if (v[i] >= threshold) {
            return i;
        }
    }
    return n;
}

// The last such index, or −1.
inline int lastAtLeastBaseline(const std::int32_t* v, int n, int threshold) {
    for (int i = n - 1; i >= 0; --i) {
        if (v[i] >= threshold) {
            return i;
        }
    }
    return -1;
}

inline int firstByteAtLeastBaseline(const std::uint8_t* v, int n, int threshold) {
    for (int i = 0; i < n; ++i) {
        if (v[i] >= threshold) {
            return i;
        }
    }
    return n;
}

inline int lastByteAtLeastBaseline(const std::uint8_t* v, int n, int threshold) {
    for (int i = n - 1; i >= 0; --i) {
        if (v[i] >= threshold) {
            return i;
        }
    }
    return -1;
}

// Sets `n` bytes to 0xFF.
inline void fillWhiteBaseline(std::uint8_t* p, std::size_t n) {
    std::memset(p, 0xFF, n);
}

// YCbCr (× 256, chroma not yet centred) to RGB (× 256), BT.601, in place: y → r, cb → g,
// cr → b.
MISTVANE_KERNEL void yuvToRgbBody(std::int32_t* y, std::int32_t* cb, std::int32_t* cr, int n,
                                  bool videoRange) {
    if (videoRange) {  // luma 16…235, chroma 16…240
        for (int i = 0; i < n; ++i) {
            const int l = ((y[i] - (16 << 8)) * 298) >> 8;
            const int u = cb[i] - (128 << 8);
            const int v = cr[i] - (128 << 8);
            y[i] = l + ((v * 409) >> 8);
            cb[i] = l - ((u * 100 + v * 208) >> 8);
            cr[i] = l + ((u * 516) >> 8);
        }
    } else {  // full range (JPEG)
        for (int i = 0; i < n; ++i) {
            const int l = y[i];
            const int u = cb[i] - (128 << 8);
            const int v = cr[i] - (128 << 8);
            y[i] = l + ((v * 359) >> 8);
            cb[i] = l - ((u * 88 + v * 183) >> 8);
            cr[i] = l + ((u * 454) >> 8);
        }
    }
}

// Saturation, person over white by the mask weight, clamp, fade; packed as B, G, R, A bytes.
template <bool Saturate, bool Fade>
inline __attribute__((always_inline)) void finishBody(const std::int32_t* r, const std::int32_t* g,
                                                      const std::int32_t* b,
                                                      const std::int32_t* weight, int n,
                                                      const Params& p, std::uint32_t* out) {
    const int s = p.saturation;
    const int fadeAdd = p.fadeAdd;
    const int fadeMul = p.fadeMul;
    for (int i = 0; i < n; ++i) {
        int cr = r[i], cg = g[i], cb = b[i];
        if constexpr (Saturate) {
            // Rec. 709 luma in 1/1024: 0.2125, 0.7154, 0.0721.
            const int luma = (cr * 218 + cg * 732 + cb * 74) >> 10;
            cr = luma + (((cr - luma) * s) >> 10);
            cg = luma + (((cg - luma) * s) >> 10);
            cb = luma + (((cb - luma) * s) >> 10);
        }
        // Bounded so the products below stay in range; reachable colours are far inside.
        cr = std::min(std::max(cr, -2 * kOne), 3 * kOne);
        cg = std::min(std::max(cg, -2 * kOne), 3 * kOne);
        cb = std::min(std::max(cb, -2 * kOne), 3 * kOne);
        const int w = weight[i];
        cr = std::min(std::max(kOne - ((w * (kOne - cr)) >> kWeightBits), 0), kOne);
        cg = std::min(std::max(kOne - ((w * (kOne - cg)) >> kWeightBits), 0), kOne);
        cb = std::min(std::max(kOne - ((w * (kOne - cb)) >> kWeightBits), 0), kOne);
        if constexpr (Fade) {
            cr = (fadeAdd + fadeMul * cr) >> kWeightBits;
            cg = (fadeAdd + fadeMul * cg) >> kWeightBits;
            cb = (fadeAdd + fadeMul * cb) >> kWeightBits;
        }
        const unsigned R = static_cast<unsigned>(cr + 128) >> 8;
        const unsigned G = static_cast<unsigned>(cg + 128) >> 8;
        const unsigned B = static_cast<unsigned>(cb + 128) >> 8;
        out[i] = 0xFF000000u | (R << 16) | (G << 8) | B;
    }
}

#define MISTVANE_KERNEL_SET(set, attr)                                                           \
    namespace set {                                                                              \
    attr void mixRows(const std::uint8_t* a, const std::uint8_t* b, int w, int n,                \
                      std::int32_t* out) {                                                       \
        mixRowsBody(a, b, w, n, out);                                                            \
    }                                                                                            \
    attr void yuvToRgb(std::int32_t* y, std::int32_t* cb, std::int32_t* cr, int n, bool video) { \
        yuvToRgbBody(y, cb, cr, n, video);                                                       \
    }                                                                                            \
    attr void mixLumaRows(const std::uint8_t* a, const std::uint8_t* b, int w, int n,            \
                          std::int16_t* out) {                                                   \
        mixLumaRowsBody(a, b, w, n, out);                                                        \
    }                                                                                            \
    attr void mixChromaRows(const std::uint8_t* a, const std::uint8_t* b, int w, int n,          \
                            std::int16_t* cb, std::int16_t* cr) {                                \
        mixChromaRowsBody(a, b, w, n, cb, cr);                                                   \
    }                                                                                            \
    template <bool S, bool F>                                                                    \
    attr void finish(const std::int32_t* r, const std::int32_t* g, const std::int32_t* b,        \
                     const std::int32_t* w, int n, const Params& p, std::uint32_t* out) {        \
        finishBody<S, F>(r, g, b, w, n, p, out);                                                 \
    }                                                                                            \
    const Kernels kernels{                                                                       \
        mixRows,                                                                                 \
        maskRowWeightsBaseline,                                                                  \
        yuvToRgb,                                                                                \
        mixLumaRows,                                                                             \
        mixChromaRows,                                                                           \
        mixNv12ColumnsBaseline,                                                                  \
        firstAtLeastBaseline,                                                                    \
        lastAtLeastBaseline,                                                                     \
        firstByteAtLeastBaseline,                                                                \
        lastByteAtLeastBaseline,                                                                 \
        fillWhiteBaseline,                                                                       \
        {finish<false, false>, finish<true, false>, finish<false, true>, finish<true, true>},    \
        nullptr};                                                                                \
    }

}  // namespace mistvane::render
