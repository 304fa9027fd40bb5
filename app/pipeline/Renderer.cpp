#include "app/pipeline/Renderer.h"

#include "common/HostClock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mistvane {

Affine Affine::after(const Affine& first) const {
    return {a * first.a + c * first.b,        b * first.a + d * first.b,
            a * first.c + c * first.d,        b * first.c + d * first.d,
            a * first.tx + c * first.ty + tx, b * first.tx + d * first.ty + ty};
}

namespace {

// Fixed point: picture values carry 8 fractional bits (255 → 65280), weights 12 bits.
constexpr int kOne = 255 << 8;
constexpr int kWeightBits = 12;
constexpr int kWeightOne = 1 << kWeightBits;

// One bilinear tap along an axis of `n` samples at continuous position `pos` (pixel centres
// at k + 0.5): the two neighbours, clamped to the edge, and the weight of the second in 1/256.
struct Tap {
    int i0 = 0;
    int i1 = 0;
    int w = 0;
};

Tap tap(double pos, int n) {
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

// Kernel bodies are inlined into one set of functions per instruction set (below), chosen
// at run time: AVX2 where the processor has it, the x86-64 baseline otherwise.
#if defined(__x86_64__) && defined(__GNUC__)
#define MISTVANE_HAS_AVX2_SET 1
#endif
#define MISTVANE_KERNEL inline __attribute__((always_inline))

// Vertical step of the bilinear filter: `n` values of two rows mixed by `w` / 256, giving
// values × 256.
MISTVANE_KERNEL void mixRowsBody(const std::uint8_t* a, const std::uint8_t* b, int w, int n,
                                 std::int32_t* out) {
    const int wa = 256 - w;
    for (int k = 0; k < n; ++k) {
        out[k] = a[k] * wa + b[k] * w;
    }
}

// Vertical step on mask values already mixed horizontally (× 256), then the contrast step to
// blend weights (× 4096), held to 0 … 1.
MISTVANE_KERNEL void mixWeightsBody(const std::int32_t* __restrict a,
                                    const std::int32_t* __restrict b, int w, int n, int mul,
                                    int off, std::int32_t* __restrict out) {
    const int wa = 256 - w;
    for (int k = 0; k < n; ++k) {
        const int v = (a[k] * wa + b[k] * w) >> 8;
        out[k] = std::min(std::max(((v * mul) >> 16) - off, 0), kWeightOne);
    }
}

// Horizontal step on a byte row: values × 256.
MISTVANE_KERNEL void mixColumns8Body(const std::uint8_t* __restrict line,
                                     const std::int32_t* __restrict i0,
                                     const std::int32_t* __restrict i1,
                                     const std::int32_t* __restrict w, int n,
                                     std::int32_t* __restrict out) {
    for (int i = 0; i < n; ++i) {
        out[i] = line[i0[i]] * (256 - w[i]) + line[i1[i]] * w[i];
    }
}

// Where output columns sample a byte row: both neighbours, the second one's weight, and the
// two weights packed as (256 − w) | w << 16.
struct ByteTaps {
    const std::int32_t* i0;
    const std::int32_t* i1;
    const std::int32_t* w;
    const std::int32_t* pair;
};

void mixColumns8Baseline(const std::uint8_t* line, int, const ByteTaps& taps, int n,
                         std::int32_t* out) {
    mixColumns8Body(line, taps.i0, taps.i1, taps.w, n, out);
}

// Horizontal step: out[i] = line[i0[i] + k] and line[i1[i] + k] mixed by w[i] / 256.
MISTVANE_KERNEL void mixColumnsBody(const std::int32_t* __restrict line,
                                    const std::int32_t* __restrict i0,
                                    const std::int32_t* __restrict i1,
                                    const std::int32_t* __restrict w, int k, int n,
                                    std::int32_t* __restrict out) {
    for (int i = 0; i < n; ++i) {
        out[i] = (line[i0[i] + k] * (256 - w[i]) + line[i1[i] + k] * w[i]) >> 8;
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
void mixNv12ColumnsBaseline(const std::int16_t* __restrict luma, const std::int16_t* __restrict cb,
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

#if defined(__x86_64__) && defined(__GNUC__)
// The eight pairs (line[index[k]], line[index[k] + 1]) as 32-bit words, for indices that run
// in one direction (as the columns' do). Within a reach of 14 values they come from two
// loads of sixteen and two permutes, which is cheaper than a gather; the line must then have
// 17 readable values after the lowest index.
__attribute__((target("avx2"))) inline __m256i pairsAt(const std::int16_t* line,
                                                       const std::int32_t* index) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index));
    const int first = index[0];
    const int last = index[7];
    if (std::abs(last - first) > 14) {
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(line), at, 2);
    }
    const int low = std::min(first, last);
    const __m256i offset = _mm256_sub_epi32(at, _mm256_set1_epi32(low));
    // Even offsets are whole words of the first load, odd ones of the load one value later.
    const __m256i word = _mm256_srli_epi32(offset, 1);
    const __m256i odd = _mm256_slli_epi32(offset, 31);
    const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + low));
    const __m256i shifted = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + low + 1));
    return _mm256_castps_si256(_mm256_blendv_ps(
        _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(even, word)),
        _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(shifted, word)), _mm256_castsi256_ps(odd)));
}

// The byte row of `width` values widened to 16 bits, its last value repeated after it (the
// second neighbour of the last column), so that each column's pair is one 32-bit word.
__attribute__((target("avx2"))) void mixColumns8Avx2(const std::uint8_t* line, int width,
                                                     const ByteTaps& taps, int n,
                                                     std::int32_t* out) {
    constexpr int kMostValues = 4096;
    if (width > kMostValues) {
        mixColumns8Body(line, taps.i0, taps.i1, taps.w, n, out);
        return;
    }
    std::int16_t wide[kMostValues + 17];
    for (int k = 0; k < width; ++k) {
        wide[k] = line[k];
    }
    for (int k = width; k < width + 17; ++k) {
        wide[k] = line[width - 1];
    }
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps.pair + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_madd_epi16(pairsAt(wide, taps.i0 + i), w));
    }
    mixColumns8Body(line, taps.i0 + i, taps.i1 + i, taps.w + i, n - i, out + i);
}

// `mixLumaRowsBody` in 16-bit lanes: a × (256 − w) + b × w stays below 65536.
__attribute__((target("avx2"))) inline __m256i mixBytes16(const std::uint8_t* a,
                                                          const std::uint8_t* b, __m256i wa,
                                                          __m256i wb) {
    const __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(x, wa), _mm256_mullo_epi16(y, wb)),
                             1);
}

__attribute__((target("avx2"))) void mixLumaRowsAvx2(const std::uint8_t* a, const std::uint8_t* b,
                                                     int w, int n, std::int16_t* out) {
    const __m256i wa = _mm256_set1_epi16(static_cast<std::int16_t>(256 - w));
    const __m256i wb = _mm256_set1_epi16(static_cast<std::int16_t>(w));
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), mixBytes16(a + k, b + k, wa, wb));
    }
    mixLumaRowsBody(a + k, b + k, w, n - k, out + k);
}

// Sixteen Cb Cr pairs at a time, mixed as 16-bit values and then parted into Cb and Cr.
__attribute__((target("avx2"))) void mixChromaRowsAvx2(const std::uint8_t* a, const std::uint8_t* b,
                                                       int w, int n, std::int16_t* cb,
                                                       std::int16_t* cr) {
    const __m256i wa = _mm256_set1_epi16(static_cast<std::int16_t>(256 - w));
    const __m256i wb = _mm256_set1_epi16(static_cast<std::int16_t>(w));
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m256i first = mixBytes16(a + 2 * k, b + 2 * k, wa, wb);
        const __m256i second = mixBytes16(a + 2 * k + 16, b + 2 * k + 16, wa, wb);
        // The packs work per 128-bit lane; the permute puts the four quarters in order.
        const __m256i blue =
            _mm256_packus_epi32(_mm256_and_si256(first, low), _mm256_and_si256(second, low));
        const __m256i red =
            _mm256_packus_epi32(_mm256_srli_epi32(first, 16), _mm256_srli_epi32(second, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + k),
                            _mm256_permute4x64_epi64(blue, 0xD8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + k),
                            _mm256_permute4x64_epi64(red, 0xD8));
    }
    mixChromaRowsBody(a + 2 * k, b + 2 * k, w, n - k, cb + k, cr + k);
}

// The same pairs from a precomputed `control` (see `pairControls`): the permute index of each
// pair's word, its top bit set where the pair starts at an odd offset from `low`. A negative
// `low` asks for a gather at `index`.
__attribute__((target("avx2"))) inline __m256i pairsBy(const std::int16_t* line, int low,
                                                       const std::int32_t* control,
                                                       const std::int32_t* index) {
    if (low < 0) {
        const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index));
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(line), at, 2);
    }
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(control));
    const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + low));
    const __m256i shifted = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + low + 1));
    return _mm256_castps_si256(_mm256_blendv_ps(
        _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(even, c)),
        _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(shifted, c)), _mm256_castsi256_ps(c)));
}

#endif

// The first index in 0 … n − 1 whose value is at least `threshold` (> INT_MIN), or n.
int firstAtLeastBaseline(const std::int32_t* v, int n, int threshold) {
    for (int i = 0; i < n; ++i) {
        if (v[i] >= threshold) {
            return i;
        }
    }
    return n;
}

// The last such index, or −1.
int lastAtLeastBaseline(const std::int32_t* v, int n, int threshold) {
    for (int i = n - 1; i >= 0; --i) {
        if (v[i] >= threshold) {
            return i;
        }
    }
    return -1;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) inline int atLeastBits(const std::int32_t* v, __m256i below) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
    return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(x, below)));
}

__attribute__((target("avx2"))) int firstAtLeastAvx2(const std::int32_t* v, int n, int threshold) {
    const __m256i below = _mm256_set1_epi32(threshold - 1);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        if (const int bits = atLeastBits(v + i, below)) {
            return i + __builtin_ctz(static_cast<unsigned>(bits));
        }
    }
    return i + firstAtLeastBaseline(v + i, n - i, threshold);
}

__attribute__((target("avx2"))) int lastAtLeastAvx2(const std::int32_t* v, int n, int threshold) {
    const __m256i below = _mm256_set1_epi32(threshold - 1);
    int i = n;
    for (; i >= 8; i -= 8) {
        if (const int bits = atLeastBits(v + i - 8, below)) {
            return i - 8 + 31 - __builtin_clz(static_cast<unsigned>(bits));
        }
    }
    return lastAtLeastBaseline(v, i, threshold);
}
#endif

// Sets `n` bytes to 0xFF.
void fillWhiteBaseline(std::uint8_t* p, std::size_t n) {
    std::memset(p, 0xFF, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with streaming stores: output rows are read by another process later, not by this
// thread, so they need not pass through the cache. Needs `finishStores` before others read.
__attribute__((target("avx2"))) void fillWhiteAvx2(std::uint8_t* p, std::size_t n) {
    const std::size_t head = std::min(n, (32 - reinterpret_cast<std::uintptr_t>(p) % 32) % 32);
    std::memset(p, 0xFF, head);
    p += head;
    n -= head;
    const __m256i white = _mm256_set1_epi32(-1);
    for (; n >= 32; n -= 32, p += 32) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p), white);
    }
    std::memset(p, 0xFF, n);
}
#endif

// Orders streaming stores before whatever follows (the end of a share of rows).
inline void finishStores() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

// The same for BGRA: second neighbours at +4.
void mixBgraColumns(const std::int32_t* __restrict line, const std::int32_t* __restrict x0,
                    const std::int32_t* __restrict wx, int n, std::int32_t* __restrict r,
                    std::int32_t* __restrict g, std::int32_t* __restrict b) {
    for (int i = 0; i < n; ++i) {
        const std::int32_t* p = line + x0[i];
        const int a = wx[i];
        b[i] = (p[0] * (256 - a) + p[4] * a) >> 8;
        g[i] = (p[1] * (256 - a) + p[5] * a) >> 8;
        r[i] = (p[2] * (256 - a) + p[6] * a) >> 8;
    }
}

// Mask values (× 256) to blend weights (× 4096) after the contrast step, held to 0 … 1.
MISTVANE_KERNEL void maskWeightsBody(std::int32_t* values, int n, int mul, int off) {
    for (int i = 0; i < n; ++i) {
        values[i] = std::min(std::max(((values[i] * mul) >> 16) - off, 0), kWeightOne);
    }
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
    std::uint32_t* out;
    // `out` is 32-byte aligned: whole groups of eight pixels bypass the cache.
    bool stream;
};
using ShadeFn = void (*)(const Nv12Span&, const Params&);

#if defined(__x86_64__) && defined(__GNUC__)
#define MISTVANE_AVX2 __attribute__((target("avx2"))) inline

MISTVANE_AVX2 __m256i mulBy(__m256i a, int k) {
    return _mm256_mullo_epi32(a, _mm256_set1_epi32(k));
}
MISTVANE_AVX2 __m256i minus(__m256i a, int k) {
    return _mm256_sub_epi32(a, _mm256_set1_epi32(k));
}
MISTVANE_AVX2 __m256i clamp8(__m256i c, int lo, int hi) {
    return _mm256_min_epi32(_mm256_max_epi32(c, _mm256_set1_epi32(lo)), _mm256_set1_epi32(hi));
}
// luma + (c − luma) × s / 1024
MISTVANE_AVX2 __m256i saturated(__m256i c, __m256i luma, int s) {
    return _mm256_add_epi32(luma, _mm256_srai_epi32(mulBy(_mm256_sub_epi32(c, luma), s), 10));
}
// White mixed with `c` by the weight `w` (× 4096), held to 0 … 1.
MISTVANE_AVX2 __m256i overWhite(__m256i c, __m256i w) {
    const __m256i gap = _mm256_sub_epi32(_mm256_set1_epi32(kOne), clamp8(c, -2 * kOne, 3 * kOne));
    const __m256i share = _mm256_srai_epi32(_mm256_mullo_epi32(w, gap), kWeightBits);
    return clamp8(_mm256_sub_epi32(_mm256_set1_epi32(kOne), share), 0, kOne);
}
// A value × 256 rounded to a byte.
MISTVANE_AVX2 __m256i toByte(__m256i c) {
    return _mm256_srli_epi32(_mm256_add_epi32(c, _mm256_set1_epi32(128)), 8);
}
// The fade and the rounding to a byte in one shift: for x ≥ 0,
// ((x >> 12) + 128) >> 8 = (x + (128 << 12)) >> 20.
MISTVANE_AVX2 __m256i fadedByte(__m256i c, const Params& p) {
    const __m256i add = _mm256_set1_epi32(p.fadeAdd + (128 << kWeightBits));
    return _mm256_srli_epi32(_mm256_add_epi32(add, mulBy(c, p.fadeMul)), kWeightBits + 8);
}

// Eight pixels of `finishBody`, from RGB (× 256) to packed B, G, R, A.
template <bool Saturate, bool Fade>
MISTVANE_AVX2 __m256i finish8(__m256i r, __m256i g, __m256i b, __m256i w, const Params& p) {
    if constexpr (Saturate) {
        const __m256i luma = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_add_epi32(mulBy(r, 218), mulBy(g, 732)), mulBy(b, 74)), 10);
        r = saturated(r, luma, p.saturation);
        g = saturated(g, luma, p.saturation);
        b = saturated(b, luma, p.saturation);
    }
    const __m256i full = _mm256_cmpeq_epi32(w, _mm256_set1_epi32(kWeightOne));
    if (_mm256_movemask_epi8(full) == -1) {
        // At full weight the mix over white leaves the colour as it is.
        r = clamp8(r, 0, kOne);
        g = clamp8(g, 0, kOne);
        b = clamp8(b, 0, kOne);
    } else {
        r = overWhite(r, w);
        g = overWhite(g, w);
        b = overWhite(b, w);
    }
    if constexpr (Fade) {
        r = fadedByte(r, p);
        g = fadedByte(g, p);
        b = fadedByte(b, p);
    } else {
        r = toByte(r);
        g = toByte(g);
        b = toByte(b);
    }
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_set1_epi32(static_cast<int>(0xFF000000u)), _mm256_slli_epi32(r, 16)),
        _mm256_or_si256(_mm256_slli_epi32(g, 8), b));
}
#endif

using FinishFn = void (*)(const std::int32_t*, const std::int32_t*, const std::int32_t*,
                          const std::int32_t*, int, const Params&, std::uint32_t*);

#ifdef MISTVANE_HAS_AVX2_SET
// `mixNv12ColumnsBaseline`, `yuvToRgbBody` and `finishBody` on eight pixels at a time, kept in
// registers.
template <bool Saturate, bool Fade, bool VideoRange>
__attribute__((target("avx2"))) void shadeNv12Avx2(const Nv12Span& span, const Params& params) {
    // Local copies: the stores below cannot change them, so they stay in registers.
    const Nv12Span s = span;
    const Params p = params;
    int i = 0;
    for (; i + 8 <= s.n; i += 8) {
        const __m256i xw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.wx + i));
        const __m256i cw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.wc + i));
        const int group = i / 8;
        const __m256i lp = pairsBy(s.luma, s.lumaLow[group], s.lumaControl + i, s.x0 + i);
        const __m256i up = pairsBy(s.cb, s.chromaLow[group], s.chromaControl + i, s.c0 + i);
        const __m256i vp = pairsBy(s.cr, s.chromaLow[group], s.chromaControl + i, s.c0 + i);
        const __m256i y = _mm256_srai_epi32(_mm256_madd_epi16(lp, xw), 7);
        const __m256i u = minus(_mm256_srai_epi32(_mm256_madd_epi16(up, cw), 7), 128 << 8);
        const __m256i v = minus(_mm256_srai_epi32(_mm256_madd_epi16(vp, cw), 7), 128 << 8);
        __m256i r, g, b;
        if constexpr (VideoRange) {
            const __m256i l = _mm256_srai_epi32(mulBy(minus(y, 16 << 8), 298), 8);
            r = _mm256_add_epi32(l, _mm256_srai_epi32(mulBy(v, 409), 8));
            g = _mm256_sub_epi32(
                l, _mm256_srai_epi32(_mm256_add_epi32(mulBy(u, 100), mulBy(v, 208)), 8));
            b = _mm256_add_epi32(l, _mm256_srai_epi32(mulBy(u, 516), 8));
        } else {
            r = _mm256_add_epi32(y, _mm256_srai_epi32(mulBy(v, 359), 8));
            g = _mm256_sub_epi32(
                y, _mm256_srai_epi32(_mm256_add_epi32(mulBy(u, 88), mulBy(v, 183)), 8));
            b = _mm256_add_epi32(y, _mm256_srai_epi32(mulBy(u, 454), 8));
        }
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.weight + i));
        const __m256i pixels = finish8<Saturate, Fade>(r, g, b, w, p);
        if (s.stream) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(s.out + i), pixels);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.out + i), pixels);
        }
    }
    // The last few pixels, step by step.
    std::int32_t r[8], g[8], b[8];
    const int rest = s.n - i;
    mixNv12ColumnsBaseline(s.luma, s.cb, s.cr, s.x0 + i, s.wx + i, s.c0 + i, s.wc + i, rest, r, g,
                           b);
    yuvToRgbBody(r, g, b, rest, VideoRange);
    finishBody<Saturate, Fade>(r, g, b, s.weight + i, rest, p, s.out + i);
}

const ShadeFn shadeNv12Avx2Set[8] = {
    shadeNv12Avx2<false, false, false>, shadeNv12Avx2<true, false, false>,
    shadeNv12Avx2<false, true, false>,  shadeNv12Avx2<true, true, false>,
    shadeNv12Avx2<false, false, true>,  shadeNv12Avx2<true, false, true>,
    shadeNv12Avx2<false, true, true>,   shadeNv12Avx2<true, true, true>};
#endif

struct Kernels {
    void (*mixRows)(const std::uint8_t*, const std::uint8_t*, int, int, std::int32_t*);
    void (*mixWeights)(const std::int32_t*, const std::int32_t*, int, int, int, int, std::int32_t*);
    void (*mixColumns8)(const std::uint8_t*, int, const ByteTaps&, int, std::int32_t*);
    void (*mixColumns)(const std::int32_t*, const std::int32_t*, const std::int32_t*,
                       const std::int32_t*, int, int, std::int32_t*);
    void (*maskWeights)(std::int32_t*, int, int, int);
    void (*yuvToRgb)(std::int32_t*, std::int32_t*, std::int32_t*, int, bool);
    void (*mixLumaRows)(const std::uint8_t*, const std::uint8_t*, int, int, std::int16_t*);
    void (*mixChromaRows)(const std::uint8_t*, const std::uint8_t*, int, int, std::int16_t*,
                          std::int16_t*);
    void (*mixNv12Columns)(const std::int16_t*, const std::int16_t*, const std::int16_t*,
                           const std::int32_t*, const std::int32_t*, const std::int32_t*,
                           const std::int32_t*, int, std::int32_t*, std::int32_t*, std::int32_t*);
    int (*firstAtLeast)(const std::int32_t*, int, int);
    int (*lastAtLeast)(const std::int32_t*, int, int);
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

#define MISTVANE_KERNEL_SET(set, attr)                                                             \
    namespace set {                                                                                \
    attr void mixRows(const std::uint8_t* a, const std::uint8_t* b, int w, int n,                  \
                      std::int32_t* out) {                                                         \
        mixRowsBody(a, b, w, n, out);                                                              \
    }                                                                                              \
    attr void mixWeights(const std::int32_t* a, const std::int32_t* b, int w, int n, int mul,      \
                         int off, std::int32_t* out) {                                             \
        mixWeightsBody(a, b, w, n, mul, off, out);                                                 \
    }                                                                                              \
    attr void mixColumns(const std::int32_t* line, const std::int32_t* i0, const std::int32_t* i1, \
                         const std::int32_t* w, int k, int n, std::int32_t* out) {                 \
        mixColumnsBody(line, i0, i1, w, k, n, out);                                                \
    }                                                                                              \
    attr void maskWeights(std::int32_t* v, int n, int mul, int off) {                              \
        maskWeightsBody(v, n, mul, off);                                                           \
    }                                                                                              \
    attr void yuvToRgb(std::int32_t* y, std::int32_t* cb, std::int32_t* cr, int n, bool video) {   \
        yuvToRgbBody(y, cb, cr, n, video);                                                         \
    }                                                                                              \
    attr void mixLumaRows(const std::uint8_t* a, const std::uint8_t* b, int w, int n,              \
                          std::int16_t* out) {                                                     \
        mixLumaRowsBody(a, b, w, n, out);                                                          \
    }                                                                                              \
    attr void mixChromaRows(const std::uint8_t* a, const std::uint8_t* b, int w, int n,            \
                            std::int16_t* cb, std::int16_t* cr) {                                  \
        mixChromaRowsBody(a, b, w, n, cb, cr);                                                     \
    }                                                                                              \
    template <bool S, bool F>                                                                      \
    attr void finish(const std::int32_t* r, const std::int32_t* g, const std::int32_t* b,          \
                     const std::int32_t* w, int n, const Params& p, std::uint32_t* out) {          \
        finishBody<S, F>(r, g, b, w, n, p, out);                                                   \
    }                                                                                              \
    const Kernels kernels{                                                                         \
        mixRows,                                                                                   \
        mixWeights,                                                                                \
        mixColumns8Baseline,                                                                       \
        mixColumns,                                                                                \
        maskWeights,                                                                               \
        yuvToRgb,                                                                                  \
        mixLumaRows,                                                                               \
        mixChromaRows,                                                                             \
        mixNv12ColumnsBaseline,                                                                    \
        firstAtLeastBaseline,                                                                      \
        lastAtLeastBaseline,                                                                       \
        fillWhiteBaseline,                                                                         \
        {finish<false, false>, finish<true, false>, finish<false, true>, finish<true, true>},      \
        nullptr};                                                                                  \
    }

MISTVANE_KERNEL_SET(baseline, )
#ifdef MISTVANE_HAS_AVX2_SET
MISTVANE_KERNEL_SET(avx2, __attribute__((target("avx2"))))

// The generated AVX2 set with the hand-written kernels in place of their portable forms.
const Kernels avx2Kernels = [] {
    Kernels k = avx2::kernels;
    k.mixColumns8 = mixColumns8Avx2;
    k.mixLumaRows = mixLumaRowsAvx2;
    k.mixChromaRows = mixChromaRowsAvx2;
    k.firstAtLeast = firstAtLeastAvx2;
    k.lastAtLeast = lastAtLeastAvx2;
    k.fillWhite = fillWhiteAvx2;
    k.shadeNv12 = shadeNv12Avx2Set;
    return k;
}();
#endif
#undef MISTVANE_KERNEL_SET

const Kernels& pickKernels(bool wideVectors) {
#ifdef MISTVANE_HAS_AVX2_SET
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    if (wideVectors && hasAvx2) {
        return avx2Kernels;
    }
#else
    (void)wideVectors;
#endif
    return baseline::kernels;
}

bool understoodCamera(const PixelBuffer& b) {
    return b.format() == PixelFormat::NV12 || b.format() == PixelFormat::BGRA;
}

// Working rows of one render thread, kept between frames.
struct Scratch {
    std::vector<std::int32_t> maskLine, cameraLine;
    std::vector<std::int16_t> luma16, cb16, cr16;
    std::vector<std::int32_t> weight, c0, c1, c2;

    template <typename T>
    static void fit(std::vector<T>& v, std::size_t n) {
        if (v.size() < n) {
            v.resize(n);
        }
    }
};

thread_local Scratch scratch;

// For each whole group of eight columns, `low` and `control` for `pairsBy`: the pairs of a
// group whose neighbours lie within 14 values come from two loads at `low`; else `low` is −1.
void pairControls(const std::vector<std::int32_t>& index, std::vector<std::int32_t>& low,
                  std::vector<std::int32_t>& control) {
    for (std::size_t g = 0; g < low.size(); ++g) {
        const std::int32_t* at = index.data() + 8 * g;
        const int first = at[0];
        const int last = at[7];  // indices run in one direction
        low[g] = std::abs(last - first) > 14 ? -1 : std::min(first, last);
        for (int k = 0; k < 8; ++k) {
            const int offset = low[g] < 0 ? 0 : at[k] - low[g];
            control[8 * g + k] =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(offset >> 1) |
                                          static_cast<std::uint32_t>(offset & 1) << 31);
        }
    }
}

}  // namespace

namespace render {

// Where each output column samples the camera picture (luma or BGRA bytes), its chroma (an
// index into the Cb and Cr lines) and the mask: both neighbours and the second one's weight.
struct ColumnMaps {
    std::vector<std::int32_t> x0, x1, wx, c0, c1, m0, m1, wm;
    // The weights of both neighbours as 16-bit halves: (256 − w) | w << 16.
    std::vector<std::int32_t> wxPair, wcPair, wmPair;
    // For groups of eight columns from column 0: where their camera pairs are in the mixed
    // lines (see `pairControls`).
    std::vector<std::int32_t> lumaLow, lumaControl, chromaLow, chromaControl;
    // Every mask row resampled to the covered columns, when the mask has fewer rows than the
    // picture covers on the canvas (the usual case): each row is then resampled once.
    std::vector<std::int32_t> maskRows;
    // Per resampled mask row, the columns (from the first covered one) between the first and
    // the last value that can give a nonzero weight: outside them a row's weights are 0.
    struct Range {
        int begin = 0;
        int end = 0;
    };
    std::vector<Range> maskRanges;

    // What the maps were made for: they are made again only when it changes.
    struct Geometry {
        Affine transform, maskTransform;
        int cameraWidth = 0, cameraHeight = 0, maskWidth = 0, bytesPerPixel = 0;
        int outWidth = 0, outHeight = 0;
        bool operator==(const Geometry&) const = default;
    };
    std::optional<Geometry> geometry;
    // The covered columns [colBegin, colEnd) and the number of covered rows.
    int colBegin = 0;
    int colEnd = 0;
    int coveredRows = 0;

    void resize(std::size_t n) {
        for (auto* v : {&x0, &x1, &wx, &c0, &c1, &m0, &m1, &wm, &wxPair, &wcPair, &wmPair,
                        &lumaControl, &chromaControl}) {
            v->resize(n);
        }
        lumaLow.resize(n / 8);
        chromaLow.resize(n / 8);
    }
};

}  // namespace render

using render::ColumnMaps;

Renderer::Renderer() : Renderer(Options{}) {}

Renderer::Renderer(Options options)
    : segmenter_(std::move(options.segmenter)),
      wideVectors_(options.wideVectors),
      context_(options.threads),
      pool_(std::move(options.allocator)) {}

Renderer::~Renderer() = default;

Composition Renderer::compose(std::shared_ptr<const PixelBuffer> camera,
                              std::shared_ptr<const PixelBuffer> mask, const Layout& layout) const {
    Composition white;
    const double transparency = layout.transparency();
    if (!mask || !camera || transparency >= 100) {
        return white;
    }
    if (!understoodCamera(*camera) || mask->format() != PixelFormat::OneComponent8) {
        return white;
    }
    const double w = camera->width();
    const double h = camera->height();
    const double fit = std::min(kCanvasHeight / h, kCanvasWidth / w);
    const double scale = layout.size * fit;
    if (!(scale > 0) || !std::isfinite(scale) || !std::isfinite(layout.x) ||
        !std::isfinite(layout.y)) {
        return white;
    }
    const double sx = layout.mirror ? -scale : scale;
    Composition c;
    // Centre to the origin, scale (mirrored about the vertical centre line), then to x of
    // the width from the left and y of the height from the top.
    const Affine toOrigin{1, 0, 0, 1, -w / 2, -h / 2};
    const Affine scaled{sx, 0, 0, scale, 0, 0};
    const Affine placed{1, 0, 0, 1, kCanvasWidth * layout.x, kCanvasHeight * (1 - layout.y)};
    c.transform = placed.after(scaled.after(toOrigin));
    const Affine stretch{w / mask->width(), 0, 0, h / mask->height(), 0, 0};
    c.maskTransform = c.transform.after(stretch);
    c.maskContrast = kMaskContrast;
    const double saturation = layout.saturation();
    if (saturation != 100) {
        c.saturation = saturation / 100;
    }
    if (transparency > 0) {
        c.fade = transparency / 100;
    }
    c.camera = std::move(camera);
    c.mask = std::move(mask);
    return c;
}

void Renderer::render(const Composition& comp, PixelBuffer& out) {
    std::uint8_t* base = out.data(0);
    const std::size_t stride = out.stride(0);
    const int outW = std::min(out.width(), kCanvasWidth);
    const int outH = std::min(out.height(), kCanvasHeight);
    const std::size_t rowBytes = 4 * static_cast<std::size_t>(out.width());
    const Kernels& kern = pickKernels(wideVectors_);
    auto fillWhite = [&](int begin, int end) {
        for (int j = begin; j < end; ++j) {
            kern.fillWhite(base + j * stride, rowBytes);
        }
        finishStores();
    };
    const Affine& t = comp.transform;
    const Affine& mt = comp.maskTransform;
    // Only scale-and-translate recipes exist; anything else is drawn as white.
    const bool axisAligned = t.b == 0 && t.c == 0 && t.a != 0 && t.d != 0 && mt.b == 0 &&
                             mt.c == 0 && mt.a != 0 && mt.d != 0;
    if (comp.white() || !comp.mask || !axisAligned || !understoodCamera(*comp.camera) ||
        comp.mask->format() != PixelFormat::OneComponent8) {
        context_.forEachRow(out.height(), fillWhite);
        return;
    }
    const PixelBuffer& cam = *comp.camera;
    const PixelBuffer& mask = *comp.mask;
    const bool nv12 = cam.format() == PixelFormat::NV12;
    const int camW = cam.width();
    const int camH = cam.height();
    const int chromaW = (camW + 1) / 2;
    const int chromaH = (camH + 1) / 2;
    const int bytesPerPixel = nv12 ? 1 : 4;

    // Columns: canvas x of the pixel centre → picture x (same direction in both systems).
    // u is monotonic in X, so the covered columns form one run.
    if (!columns_) {
        columns_ = std::make_unique<ColumnMaps>();
    }
    ColumnMaps& cols = *columns_;
    const ColumnMaps::Geometry geometry{t, mt, camW, camH, mask.width(), bytesPerPixel, outW, outH};
    if (cols.geometry != geometry) {
        cols.geometry = geometry;
        cols.resize(static_cast<std::size_t>(outW));
        cols.colBegin = outW;
        cols.colEnd = 0;
        for (int i = 0; i < outW; ++i) {
            const double X = i + 0.5;
            const double u = (X - t.tx) / t.a;
            const double mu = (X - mt.tx) / mt.a;
            if (u >= 0 && u < camW) {
                cols.colBegin = std::min(cols.colBegin, i);
                cols.colEnd = std::max(cols.colEnd, i + 1);
            }
            const Tap x = tap(u, camW);
            const Tap cx = tap(u / 2, chromaW);
            const Tap mx = tap(mu, mask.width());
            cols.x0[i] = x.i0 * bytesPerPixel;
            cols.x1[i] = x.i1 * bytesPerPixel;
            cols.wx[i] = x.w;
            cols.c0[i] = cx.i0;
            cols.c1[i] = cx.i1;
            cols.wxPair[i] = (256 - x.w) | x.w << 16;
            cols.wcPair[i] = (256 - cx.w) | cx.w << 16;
            cols.m0[i] = mx.i0;
            cols.m1[i] = mx.i1;
            cols.wm[i] = mx.w;
            cols.wmPair[i] = (256 - mx.w) | mx.w << 16;
        }
        pairControls(cols.x0, cols.lumaLow, cols.lumaControl);
        pairControls(cols.c0, cols.chromaLow, cols.chromaControl);
        cols.coveredRows = 0;
        for (int j = 0; j < outH; ++j) {
            const double v = camH - (kCanvasHeight - (j + 0.5) - t.ty) / t.d;
            cols.coveredRows += v >= 0 && v < camH ? 1 : 0;
        }
    }
    const int colBegin = cols.colBegin;
    const int colEnd = cols.colEnd;

    Params p;
    const double k = std::clamp(comp.maskContrast, 0.0, 8.0);
    p.maskMul = static_cast<int>(std::lround(k * kWeightOne * 65536.0 / kOne));
    p.maskOff = static_cast<int>(std::lround((0.5 * k - 0.5) * kWeightOne));
    p.saturate = comp.saturation.has_value();
    if (p.saturate) {
        p.saturation = static_cast<int>(std::lround(std::clamp(*comp.saturation, 0.0, 2.0) * 1024));
    }
    p.fade = comp.fade.has_value() && *comp.fade > 0;
    if (p.fade) {
        const int a = static_cast<int>(std::lround(std::clamp(*comp.fade, 0.0, 1.0) * kWeightOne));
        p.fadeAdd = a * kOne;
        p.fadeMul = kWeightOne - a;
    }
    p.videoRange = cam.range() == ColorRange::Video;
    const FinishFn finishSpan = kern.finishFor(p);
    const ShadeFn shadeSpan = kern.shadeNv12For(p);

    const std::uint8_t* camBase = cam.data(0);
    const std::size_t camStride = cam.stride(0);
    const std::uint8_t* chromaBase = nv12 ? cam.data(1) : nullptr;
    const std::size_t chromaStride = nv12 ? cam.stride(1) : 0;
    const std::uint8_t* maskBase = mask.data(0);
    const std::size_t maskStride = mask.stride(0);
    const int maskW = mask.width();
    const std::size_t camRowBytes = static_cast<std::size_t>(camW) * bytesPerPixel;

    // The least mask value (× 256) whose weight is not 0. A mix of two values is never above
    // the larger one, so columns where both mixed rows stay below it are white.
    int threshold = 0;
    if (p.maskOff >= 0) {
        threshold = p.maskMul > 0
                        ? static_cast<int>(((std::int64_t{p.maskOff} + 1) * 65536 + p.maskMul - 1) /
                                           p.maskMul)
                        : std::numeric_limits<int>::max();
    }

    const int span = colEnd - colBegin;
    const bool maskRowsReady = span > 0 && mask.height() <= cols.coveredRows;
    if (maskRowsReady) {
        cols.maskRows.resize(static_cast<std::size_t>(mask.height()) * span);
        cols.maskRanges.resize(static_cast<std::size_t>(mask.height()));
        const ByteTaps maskTaps{cols.m0.data() + colBegin, cols.m1.data() + colBegin,
                                cols.wm.data() + colBegin, cols.wmPair.data() + colBegin};
        context_.forEachRow(mask.height(), [&](int begin, int end) {
            for (int r = begin; r < end; ++r) {
                std::int32_t* resampled = cols.maskRows.data() + static_cast<std::size_t>(r) * span;
                kern.mixColumns8(maskBase + r * maskStride, maskW, maskTaps, span, resampled);
                ColumnMaps::Range& range = cols.maskRanges[static_cast<std::size_t>(r)];
                range.begin = kern.firstAtLeast(resampled, span, threshold);
                range.end = range.begin == span ? range.begin
                                                : kern.lastAtLeast(resampled, span, threshold) + 1;
            }
        });
    }

    context_.forEachRow(out.height(), [&](int begin, int end) {
        Scratch& sc = scratch;
        Scratch::fit(sc.maskLine, maskW);
        Scratch::fit(sc.cameraLine, camRowBytes + 4);  // a spare pixel
        // A spare value, and room for reading sixteen values from each pair's first.
        Scratch::fit(sc.luma16, static_cast<std::size_t>(camW) + 18);
        Scratch::fit(sc.cb16, static_cast<std::size_t>(chromaW) + 18);
        Scratch::fit(sc.cr16, static_cast<std::size_t>(chromaW) + 18);
        for (auto* v : {&sc.weight, &sc.c0, &sc.c1, &sc.c2}) {
            Scratch::fit(*v, static_cast<std::size_t>(outW));
        }
        for (int j = begin; j < end; ++j) {
            std::uint8_t* row = base + j * stride;
            // Canvas y of the pixel centre (origin at the lower left) → picture y, and back to
            // a row counted from the top of the picture.
            const double Y = kCanvasHeight - (j + 0.5);
            const double v = camH - (Y - t.ty) / t.d;
            if (j >= outH || !(v >= 0 && v < camH) || colBegin >= colEnd) {
                kern.fillWhite(row, rowBytes);
                continue;
            }
            // Mask weights first: camera work is done only where some person shows.
            const Tap my = tap(mask.height() - (Y - mt.ty) / mt.d, mask.height());
            std::int32_t* weight = sc.weight.data();
            // Weights are made for the columns [weightBegin, weightEnd) and are 0 elsewhere.
            int weightBegin = colBegin;
            int weightEnd = colEnd;
            if (maskRowsReady) {
                // Only the rows that take part in the mix bound the columns.
                ColumnMaps::Range bounds{span, 0};
                for (auto [r, part] : {std::pair{my.i0, 256 - my.w}, std::pair{my.i1, my.w}}) {
                    const ColumnMaps::Range& range = cols.maskRanges[static_cast<std::size_t>(r)];
                    if (part > 0 && range.begin < range.end) {
                        bounds.begin = std::min(bounds.begin, range.begin);
                        bounds.end = std::max(bounds.end, range.end);
                    }
                }
                weightBegin = colBegin + bounds.begin;
                weightEnd = std::max(weightBegin, colBegin + bounds.end);
                const std::int32_t* rows = cols.maskRows.data() + bounds.begin;
                kern.mixWeights(rows + static_cast<std::size_t>(my.i0) * span,
                                rows + static_cast<std::size_t>(my.i1) * span, my.w,
                                weightEnd - weightBegin, p.maskMul, p.maskOff,
                                weight + weightBegin);
            } else {
                kern.mixRows(maskBase + my.i0 * maskStride, maskBase + my.i1 * maskStride, my.w,
                             maskW, sc.maskLine.data());
                kern.mixColumns(sc.maskLine.data(), cols.m0.data() + colBegin,
                                cols.m1.data() + colBegin, cols.wm.data() + colBegin, 0, span,
                                weight + colBegin);
                kern.maskWeights(weight + colBegin, span, p.maskMul, p.maskOff);
            }
            const int first =
                weightBegin + kern.firstAtLeast(weight + weightBegin, weightEnd - weightBegin, 1);
            const int last = first == weightEnd
                                 ? first - 1
                                 : weightBegin + kern.lastAtLeast(weight + weightBegin,
                                                                  weightEnd - weightBegin, 1);
            if (last < first) {
                kern.fillWhite(row, rowBytes);
                continue;
            }
            const int n = last + 1 - first;
            // Camera rows mixed vertically over the columns this span reads.
            const int lo = std::min(cols.x0[first], cols.x0[last]);
            const int hi = std::max(cols.x1[first], cols.x1[last]) + bytesPerPixel;
            const Tap y = tap(v, camH);
            const std::uint8_t* top = camBase + y.i0 * camStride;
            const std::uint8_t* bottom = camBase + y.i1 * camStride;
            std::int32_t* c0 = sc.c0.data() + first;
            std::int32_t* c1 = sc.c1.data() + first;
            std::int32_t* c2 = sc.c2.data() + first;
            if (nv12) {
                kern.mixLumaRows(top + lo, bottom + lo, y.w, hi - lo, sc.luma16.data() + lo);
                const int clo = std::min(cols.c0[first], cols.c0[last]);
                const int chi = std::max(cols.c1[first], cols.c1[last]) + 1;
                const Tap cy = tap(v / 2, chromaH);
                kern.mixChromaRows(chromaBase + cy.i0 * chromaStride + 2 * clo,
                                   chromaBase + cy.i1 * chromaStride + 2 * clo, cy.w, chi - clo,
                                   sc.cb16.data() + clo, sc.cr16.data() + clo);
                if (shadeSpan) {
                    // Whole groups of eight from a 32-byte boundary, so that every store fills
                    // whole cache lines; the columns added weigh 0 and so come out white.
                    const int from = first & ~7;
                    const int to = std::min((last + 8) & ~7, outW);
                    std::fill(weight + from, weight + first, 0);
                    std::fill(weight + last + 1, weight + to, 0);
                    std::uint32_t* pixels = reinterpret_cast<std::uint32_t*>(row);
                    shadeSpan(
                        {sc.luma16.data(), sc.cb16.data(), sc.cr16.data(), cols.x0.data() + from,
                         cols.wxPair.data() + from, cols.c0.data() + from,
                         cols.wcPair.data() + from, weight + from, to - from,
                         cols.lumaLow.data() + from / 8, cols.lumaControl.data() + from,
                         cols.chromaLow.data() + from / 8, cols.chromaControl.data() + from,
                         pixels + from, reinterpret_cast<std::uintptr_t>(row) % 32 == 0},
                        p);
                    kern.fillWhite(row, 4 * static_cast<std::size_t>(from));
                    kern.fillWhite(row + 4 * static_cast<std::size_t>(to),
                                   rowBytes - 4 * static_cast<std::size_t>(to));
                    continue;
                }
                kern.mixNv12Columns(sc.luma16.data(), sc.cb16.data(), sc.cr16.data(),
                                    cols.x0.data() + first, cols.wxPair.data() + first,
                                    cols.c0.data() + first, cols.wcPair.data() + first, n, c0, c1,
                                    c2);
                kern.yuvToRgb(c0, c1, c2, n, p.videoRange);
            } else {
                kern.mixRows(top + lo, bottom + lo, y.w, hi - lo, sc.cameraLine.data() + lo);
                mixBgraColumns(sc.cameraLine.data(), cols.x0.data() + first, cols.wx.data() + first,
                               n, c0, c1, c2);
            }
            finishSpan(c0, c1, c2, weight + first, n, p,
                       reinterpret_cast<std::uint32_t*>(row) + first);
            kern.fillWhite(row, 4 * static_cast<std::size_t>(first));
            kern.fillWhite(row + 4 * static_cast<std::size_t>(last + 1),
                           rowBytes - 4 * static_cast<std::size_t>(last + 1));
        }
        finishStores();
    });
}

std::optional<Sample> Renderer::frame(const Composition& composition) {
    std::shared_ptr<PixelBuffer> buffer = pool_.acquire();
    if (!buffer) {
        return std::nullopt;
    }
    render(composition, *buffer);
    return timedFrame(std::move(buffer));
}

std::optional<Sample> Renderer::timedFrame(std::shared_ptr<PixelBuffer> buffer) {
    if (!buffer) {
        return std::nullopt;
    }
    if (!description_) {
        description_ = std::make_shared<const FormatDescription>(FormatDescription::of(*buffer));
    } else if (!description_->describes(*buffer)) {
        return std::nullopt;
    }
    Sample sample;
    sample.buffer = std::move(buffer);
    sample.description = description_;
    sample.presentationNanoseconds = HostClock::nanoseconds();
    return sample;
}

PixelBufferPtr Renderer::mask(const PixelBuffer& camera) {
    subject.reset();
    if (!segmenter_) {
        return nullptr;
    }
    PixelBufferPtr m = segmenter_->segment(camera);
    if (!m || m->format() != PixelFormat::OneComponent8) {
        return nullptr;
    }
    auto lock = m->lockReadOnly();
    if (!lock || !lock->data(0)) {
        return nullptr;
    }
    // One pixel in sixteen: every fourth row and column from the top left.
    const int w = m->width(), h = m->height();
    const uint8_t* base = lock->data(0);
    const size_t stride = lock->stride(0);
    long bright = 0, dark = 0;
    int minC = w, maxC = -1, maxR = -1;
    for (int k = 0; k < h; k += 4) {
        const uint8_t* row = base + size_t(k) * stride;
        for (int c = 0; c < w; c += 4) {
            const uint8_t v = row[c];
            if (v > 200) {
                ++bright;
                minC = std::min(minC, c);
                maxC = std::max(maxC, c);
                maxR = k;
            } else if (v <= 29) {
                ++dark;
            }
        }
    }
    const long area = long(w) * h;
    const bool enoughPerson = area < 24000 ? bright > 3 : bright > area / 8000;
    const bool enoughBackground = dark > area / 1600;
    if (!enoughPerson || !enoughBackground) {
        return nullptr;
    }
    const double W = camera.width(), H = camera.height();
    const double s = std::min(kCanvasWidth / W, kCanvasHeight / H);
    const double fw = s * W / kCanvasWidth, fh = s * H / kCanvasHeight;
    subject =
        Rect{(double(minC) / w - 0.5) * fw + 0.5, 0, double(std::min(maxC + 4, w) - minC) / w * fw,
             (double(std::min(maxR + 4, h)) / h - 0.5) * fh + 0.5};
    return m;
}

}  // namespace mistvane
