#include "app/pipeline/RenderKernelBodies.h"

#ifdef MISTVANE_HAS_AVX2_SET

#include <immintrin.h>

namespace mistvane::render {

namespace {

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

// The pairs of a group of eight columns whose halves of four each lie within the eight values
// from their own base: one load per half and one in-lane byte shuffle, far cheaper on some
// processors than the cross-lane permutes of `pairsBy`. A base of −1 asks for `pairsBy`.
__attribute__((target("avx2"))) inline __m256i lanePairs(const std::int16_t* line,
                                                         const std::int32_t* base,
                                                         const std::uint8_t* shuffle, int low,
                                                         const std::int32_t* control,
                                                         const std::int32_t* index) {
    if (base[0] < 0) {
        return pairsBy(line, low, control, index);
    }
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + base[0]));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + base[1]));
    return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffle)));
}

// The two mask rows mixed into `line` over the mask values [lo, hi] (as 16-bit values less
// 32768, so that a pair of them and a pair of weights multiply in one step), then eight
// columns at a time along the row; columns before the first whole group and after the last one
// step by step.
__attribute__((target("avx2"))) void maskRowWeightsAvx2(const MaskRow& row) {
    // A local copy: the stores below cannot change it, so it stays in registers.
    const MaskRow m = row;
    if (m.begin >= m.end) {
        return;
    }
    const int lo = std::min(m.i0[m.begin], m.i0[m.end - 1]);
    const int hi = std::max(m.i1[m.begin], m.i1[m.end - 1]);
    const int n = hi + 1 - lo;
    std::int16_t* line = m.line;
    const __m256i wa = _mm256_set1_epi16(static_cast<std::int16_t>(256 - m.w));
    const __m256i wb = _mm256_set1_epi16(static_cast<std::int16_t>(m.w));
    const __m256i centre = _mm256_set1_epi16(static_cast<std::int16_t>(0x8000));
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m256i a =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.top + lo + k)));
        const __m256i b = _mm256_cvtepu8_epi16(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.bottom + lo + k)));
        // At most 255 × 256: exact in 16 unsigned bits, then moved down by 32768.
        const __m256i mixed =
            _mm256_add_epi16(_mm256_mullo_epi16(a, wa), _mm256_mullo_epi16(b, wb));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + lo + k),
                            _mm256_xor_si256(mixed, centre));
    }
    for (; k < n; ++k) {
        line[lo + k] =
            static_cast<std::int16_t>(m.top[lo + k] * (256 - m.w) + m.bottom[lo + k] * m.w - 32768);
    }
    line[hi + 1] = line[hi];  // the second neighbour of a last column, whose weight is 0
    auto single = [&](int c) {
        const int a = line[m.i0[c]] + 32768;
        const int b = line[m.i1[c]] + 32768;
        m.out[c] = maskWeight((a * (256 - m.wx[c]) + b * m.wx[c]) >> 8, m.mul, m.off);
    };
    int c = m.begin;
    for (; c < m.end && c % 8 != 0; ++c) {
        single(c);
    }
    // The pairs' sums less 32768 × 256, given back before the shift.
    const __m256i back = _mm256_set1_epi32(32768 * 256);
    const __m256i mul = _mm256_set1_epi32(m.mul);
    const __m256i off = _mm256_set1_epi32(m.off);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(kWeightOne);
    for (; c + 8 <= m.end; c += 8) {
        const MaskGroup& g = m.groups[c / 8];
        const __m256i pairs =
            lanePairs(line, g.base, g.shuffle, m.low[c / 8], m.control + c, m.i0 + c);
        const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(g.pair));
        const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, w), back), 8);
        // v and mul are 0 … 65535, so (v × mul) >> 16 is the high half of their product.
        const __m256i weight = _mm256_sub_epi32(_mm256_mulhi_epu16(v, mul), off);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(m.out + c),
                            _mm256_min_epi32(_mm256_max_epi32(weight, zero), one));
    }
    for (; c < m.end; ++c) {
        single(c);
    }
}

// Bits of the 32 bytes at `v` that are at least `threshold`.
__attribute__((target("avx2"))) inline unsigned byteBits(const std::uint8_t* v, __m256i threshold) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
    return static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(x, threshold), x)));
}

__attribute__((target("avx2"))) int firstByteAtLeastAvx2(const std::uint8_t* v, int n,
                                                         int threshold) {
    const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        if (const unsigned bits = byteBits(v + i, t)) {
            return i + __builtin_ctz(bits);
        }
    }
    return i + firstByteAtLeastBaseline(v + i, n - i, threshold);
}

__attribute__((target("avx2"))) int lastByteAtLeastAvx2(const std::uint8_t* v, int n,
                                                        int threshold) {
    const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
    int i = n;
    for (; i >= 32; i -= 32) {
        if (const unsigned bits = byteBits(v + i - 32, t)) {
            return i - 32 + 31 - __builtin_clz(bits);
        }
    }
    return lastByteAtLeastBaseline(v, i, threshold);
}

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

#define MISTVANE_AVX2 __attribute__((target("avx2"))) inline

// Constants of the 16-bit steps, made once before a loop and hidden from the compiler, which
// would otherwise build each one anew where it is used (three instructions) rather than keep
// it, in a register or in memory read as an operand.
struct Constants16 {
    __m256i one;      // kOne in 16-bit lanes
    __m256i oneLane;  // kOne in 32-bit lanes
    __m256i rounded;  // kOne + 128 in 16-bit lanes
    __m256i half;     // 128 in 16-bit lanes
    __m256i weightOne;

    MISTVANE_AVX2 static __m256i opaque(__m256i v) {
        __asm__("" : "+x"(v));
        return v;
    }
    MISTVANE_AVX2 static Constants16 make() {
        return {opaque(_mm256_set1_epi16(static_cast<std::int16_t>(kOne))),
                opaque(_mm256_set1_epi32(kOne)),
                opaque(_mm256_set1_epi16(static_cast<std::int16_t>(kOne + 128))),
                opaque(_mm256_set1_epi16(128)), opaque(_mm256_set1_epi32(kWeightOne))};
    }
};

MISTVANE_AVX2 __m256i mulBy(__m256i a, int k) {
    return _mm256_mullo_epi32(a, _mm256_set1_epi32(k));
}
// a × k for lanes a of −32768 … 32767 and k of 0 … 32767: a pair multiply whose upper halves
// meet 0, far cheaper than a 32-bit multiply on some processors.
MISTVANE_AVX2 __m256i mulShort(__m256i a, int k) {
    return _mm256_madd_epi16(a, _mm256_set1_epi32(k));
}
// a × k for lanes a of 0 … 65535: (a − 32768) × k + 32768 × k.
MISTVANE_AVX2 __m256i mulWord(__m256i a, int k) {
    return _mm256_add_epi32(mulShort(_mm256_sub_epi32(a, _mm256_set1_epi32(32768)), k),
                            _mm256_set1_epi32(32768 * k));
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
// `overWhite` for colours that are not below 0. Above 1 a colour gives white as 1 does (its
// share of white is then not above 0), so it is held to 1 first; the gap to white then fits
// a pair multiply with the weight (0 … 4096), whose upper half is 0.
MISTVANE_AVX2 __m256i overWhiteFromZero(__m256i c, __m256i w) {
    const __m256i gap = _mm256_sub_epi32(_mm256_set1_epi32(kOne - 32768),
                                         _mm256_min_epi32(c, _mm256_set1_epi32(kOne)));
    const __m256i product = _mm256_add_epi32(_mm256_madd_epi16(gap, w), _mm256_slli_epi32(w, 15));
    return _mm256_sub_epi32(_mm256_set1_epi32(kOne), _mm256_srai_epi32(product, kWeightBits));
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
    return _mm256_srli_epi32(_mm256_add_epi32(add, mulWord(c, p.fadeMul)), kWeightBits + 8);
}

// Bytes of 32-bit lanes, each held to 0 … 255 by the packs' saturation, as B, G, R, A = 255.
MISTVANE_AVX2 __m256i packPixels(__m256i r, __m256i g, __m256i b) {
    // Per 128-bit lane of four pixels: b g as 16 bits, r and alpha, then the sixteen bytes
    // b0…b3 g0…g3 r0…r3 a0…a3 put in pixel order.
    const __m256i bg = _mm256_packs_epi32(b, g);
    const __m256i ra = _mm256_packs_epi32(r, _mm256_set1_epi32(255));
    const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0,
                                           4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm256_shuffle_epi8(_mm256_packus_epi16(bg, ra), order);
}

// Bytes B, G, R, A of 16-bit lanes ordered as the packs of `halves` leave them: per 128-bit
// lane r0…r3 g0…g3 in `rg`, b0…b3 a0…a3 in `ba`, each held to 0 … 255 by the pack.
MISTVANE_AVX2 __m256i packHalves(__m256i rg, __m256i ba) {
    const __m256i order = _mm256_setr_epi8(8, 4, 0, 12, 9, 5, 1, 13, 10, 6, 2, 14, 11, 7, 3, 15, 8,
                                           4, 0, 12, 9, 5, 1, 13, 10, 6, 2, 14, 11, 7, 3, 15);
    return _mm256_shuffle_epi8(_mm256_packus_epi16(rg, ba), order);
}

// One 16-bit register of `overWhiteBytes`: (1 − share) × 256 rounded to a byte as
// (kOne + 128 − share) >> 8, `rounded` being kOne + 128 less 1 where the weight is 4096.
// There the high half of gap × 65535 is the gap less 1 (0 for a gap of 0, where the byte is
// 255 either way), so the 1 taken from `rounded` makes it the whole gap.
MISTVANE_AVX2 __m256i overWhite16(__m256i c, __m256i w16, __m256i rounded, __m256i one) {
    const __m256i gap = _mm256_sub_epi16(one, c);
    return _mm256_srli_epi16(_mm256_sub_epi16(rounded, _mm256_mulhi_epu16(gap, w16)), 8);
}

// `overWhite`, `toByte` and `packPixels` for colours that are not below 0, in 16-bit lanes:
// sixteen products a step where the 32-bit lanes take eight. A colour above 1 is held to 1
// (see `overWhiteFromZero`), so every value and gap fits 16 bits, and the gap's share
// w × gap / 4096 is the high half of gap × 16w (the weight 4096, whose 16w the pack holds to
// 65535, see `overWhite16`). Alpha goes along as a colour of 1, which stays 1.
MISTVANE_AVX2 __m256i overWhiteBytes(__m256i r, __m256i g, __m256i b, __m256i w,
                                     const Constants16& k) {
    const __m256i rg = _mm256_min_epu16(_mm256_packus_epi32(r, g), k.one);
    const __m256i ba = _mm256_min_epu16(_mm256_packus_epi32(b, k.oneLane), k.one);
    // 16w, 4096 held to 65535 by the pack, for both halves of each lane.
    const __m256i w4 = _mm256_slli_epi32(w, 4);
    const __m256i w16 = _mm256_packus_epi32(w4, w4);
    const __m256i full = _mm256_cmpeq_epi16(w16, _mm256_set1_epi16(-1));
    const __m256i rounded = _mm256_add_epi16(k.rounded, full);
    return packHalves(overWhite16(rg, w16, rounded, k.one), overWhite16(ba, w16, rounded, k.one));
}

// Colours at full weight rounded to bytes and packed, held to 0 … 255 as holding them to 0 … 1
// first would: the packs hold them to 0 … 65535, the saturating addition keeps the rounding
// from wrapping there, and the last pack holds them to a byte.
MISTVANE_AVX2 __m256i fullWeightBytes(__m256i r, __m256i g, __m256i b, const Constants16& k) {
    const __m256i rg = _mm256_srli_epi16(_mm256_adds_epu16(_mm256_packus_epi32(r, g), k.half), 8);
    const __m256i ba =
        _mm256_srli_epi16(_mm256_adds_epu16(_mm256_packus_epi32(b, k.oneLane), k.half), 8);
    return packHalves(rg, ba);
}

// Eight pixels of `finishBody`, from RGB (× 256) to packed B, G, R, A.
template <bool Saturate, bool Fade>
MISTVANE_AVX2 __m256i finish8(__m256i r, __m256i g, __m256i b, __m256i w, const Params& p,
                              const Constants16& k) {
    if constexpr (Saturate) {
        const __m256i luma = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_add_epi32(mulBy(r, 218), mulBy(g, 732)), mulBy(b, 74)), 10);
        r = saturated(r, luma, p.saturation);
        g = saturated(g, luma, p.saturation);
        b = saturated(b, luma, p.saturation);
    }
    const __m256i full = _mm256_cmpeq_epi32(w, k.weightOne);
    if (_mm256_movemask_epi8(full) == -1) {
        // At full weight the mix over white leaves the colour as it is.
        if constexpr (!Fade) {
            return fullWeightBytes(r, g, b, k);
        }
        r = clamp8(r, 0, kOne);
        g = clamp8(g, 0, kOne);
        b = clamp8(b, 0, kOne);
    } else if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(r, _mm256_or_si256(g, b)))) ==
               0) {
        if constexpr (!Fade) {
            return overWhiteBytes(r, g, b, w, k);
        }
        r = overWhiteFromZero(r, w);
        g = overWhiteFromZero(g, w);
        b = overWhiteFromZero(b, w);
    } else {
        r = overWhite(r, w);
        g = overWhite(g, w);
        b = overWhite(b, w);
    }
    if constexpr (Fade) {
        return packPixels(fadedByte(r, p), fadedByte(g, p), fadedByte(b, p));
    }
    return packPixels(toByte(r), toByte(g), toByte(b));
}

// The eight pixels of group `group` of an NV12 span, whose weights are `w`.
template <bool Saturate, bool Fade, bool VideoRange>
MISTVANE_AVX2 __m256i shade8(const Nv12Span& s, const Params& p, int group, __m256i w,
                             const Constants16& k) {
    const int i = 8 * group;
    const Nv12Group& gr = s.groups[group];
    const __m256i xw = _mm256_load_si256(reinterpret_cast<const __m256i*>(gr.wx));
    const __m256i cw = _mm256_load_si256(reinterpret_cast<const __m256i*>(gr.wc));
    const __m256i lp = lanePairs(s.luma, gr.lumaBase, gr.lumaShuffle, s.lumaLow[group],
                                 s.lumaControl + i, s.x0 + i);
    const __m256i up = lanePairs(s.cb, gr.chromaBase, gr.chromaShuffle, s.chromaLow[group],
                                 s.chromaControl + i, s.c0 + i);
    const __m256i vp = lanePairs(s.cr, gr.chromaBase, gr.chromaShuffle, s.chromaLow[group],
                                 s.chromaControl + i, s.c0 + i);
    // Luma 0 … 65280; the centred chroma −32768 … 32512, so products with it are pair
    // multiplies.
    const __m256i y = _mm256_srai_epi32(_mm256_madd_epi16(lp, xw), 7);
    const __m256i u = minus(_mm256_srai_epi32(_mm256_madd_epi16(up, cw), 7), 128 << 8);
    const __m256i v = minus(_mm256_srai_epi32(_mm256_madd_epi16(vp, cw), 7), 128 << 8);
    __m256i r, g, b;
    if constexpr (VideoRange) {
        // (y − 16 × 256) × 298 = (y − 32768) × 298 + (32768 − 16 × 256) × 298
        const __m256i l =
            _mm256_srai_epi32(_mm256_add_epi32(mulShort(minus(y, 32768), 298),
                                               _mm256_set1_epi32((32768 - (16 << 8)) * 298)),
                              8);
        r = _mm256_add_epi32(l, _mm256_srai_epi32(mulShort(v, 409), 8));
        g = _mm256_sub_epi32(
            l, _mm256_srai_epi32(_mm256_add_epi32(mulShort(u, 100), mulShort(v, 208)), 8));
        b = _mm256_add_epi32(l, _mm256_srai_epi32(mulShort(u, 516), 8));
    } else {
        r = _mm256_add_epi32(y, _mm256_srai_epi32(mulShort(v, 359), 8));
        g = _mm256_sub_epi32(
            y, _mm256_srai_epi32(_mm256_add_epi32(mulShort(u, 88), mulShort(v, 183)), 8));
        b = _mm256_add_epi32(y, _mm256_srai_epi32(mulShort(u, 454), 8));
    }
    return finish8<Saturate, Fade>(r, g, b, w, p, k);
}

// `mixNv12ColumnsBaseline`, `yuvToRgbBody` and `finishBody` on eight pixels at a time, kept in
// registers; eight that weigh nothing are white.
template <bool Saturate, bool Fade, bool VideoRange>
__attribute__((target("avx2"))) void shadeNv12Avx2(const Nv12Span& span, const Params& params) {
    // Local copies: the stores below cannot change them, so they stay in registers.
    const Nv12Span s = span;
    const Params p = params;
    const __m256i white = _mm256_set1_epi32(-1);
    const Constants16 k = Constants16::make();
    const int groups = s.n / 8;
    for (int group = 0; group < groups; ++group) {
        const int i = 8 * group;
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.weight + i));
        __m256i pixels = white;  // where the person weighs nothing
        if (!_mm256_testz_si256(w, w)) {
            pixels = shade8<Saturate, Fade, VideoRange>(s, p, group, w, k);
        }
        if (s.stream) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(s.out + i), pixels);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.out + i), pixels);
        }
    }
    // The last few pixels, step by step.
    std::int32_t r[8], g[8], b[8];
    const int i = 8 * groups;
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

MISTVANE_KERNEL_SET(avx2, __attribute__((target("avx2"))))

}  // namespace

// The generated AVX2 set with the hand-written kernels in place of their portable forms.
const Kernels& avx2Kernels() {
    static const Kernels set = [] {
        Kernels k = avx2::kernels;
        k.maskRowWeights = maskRowWeightsAvx2;
        k.firstByteAtLeast = firstByteAtLeastAvx2;
        k.lastByteAtLeast = lastByteAtLeastAvx2;
        k.mixLumaRows = mixLumaRowsAvx2;
        k.mixChromaRows = mixChromaRowsAvx2;
        k.firstAtLeast = firstAtLeastAvx2;
        k.lastAtLeast = lastAtLeastAvx2;
        k.fillWhite = fillWhiteAvx2;
        k.shadeNv12 = shadeNv12Avx2Set;
        return k;
    }();
    return set;
}

}  // namespace mistvane::render

#endif
