#include "extension/v4l2/YuvRows.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define MISTVANE_YUV_ROWS_AVX2 1
#endif

namespace mistvane::v4l2 {

namespace {

#ifdef MISTVANE_YUV_ROWS_AVX2
// libyuv's arithmetic, pixel by pixel, for areas narrower than one vector block.
inline std::uint8_t lumaOf(const std::uint8_t* p) {
    return static_cast<std::uint8_t>((25 * p[0] + 129 * p[1] + 66 * p[2] + 0x1080) >> 8);
}

inline int roundedAverage(int a, int b) {
    return (a + b + 1) >> 1;
}

// Cb and Cr of the cell whose left pixels are `top` and `bottom` (the same row for YUYV).
inline void chromaOf(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t& u,
                     std::uint8_t& v) {
    int c[3];
    for (int k = 0; k < 3; ++k) {
        c[k] = roundedAverage(roundedAverage(top[k], bottom[k]),
                              roundedAverage(top[4 + k], bottom[4 + k]));
    }
    u = static_cast<std::uint8_t>(((112 * c[0] - 74 * c[1] - 38 * c[2]) >> 8) + 128);
    v = static_cast<std::uint8_t>(((112 * c[2] - 94 * c[1] - 18 * c[0]) >> 8) + 128);
}

// One row pair (YUYV: one row, `s1` == `s0`) and where its results go.
struct Rows {
    const std::uint8_t* s0;
    const std::uint8_t* s1;
    const std::uint8_t* ahead;  // a row read a few rows later, fetched early
    std::uint8_t* y0;
    std::uint8_t* y1;
    std::uint8_t* u;
    std::uint8_t* v;
};

// Pixels `from` … `to` − 1 of a row pair (YUYV: a row), pixel by pixel.
void plainRows(LoopbackFormat format, const Rows& r, int from, int to) {
    for (int x = from; x < to; x += 2) {
        const std::uint8_t* a = r.s0 + x * 4;
        const std::uint8_t* b = r.s1 + x * 4;
        std::uint8_t u;
        std::uint8_t v;
        chromaOf(a, b, u, v);
        if (format == LoopbackFormat::YUYV) {
            std::uint8_t* o = r.y0 + x * 2;
            o[0] = lumaOf(a);
            o[1] = u;
            o[2] = lumaOf(a + 4);
            o[3] = v;
            continue;
        }
        r.y0[x] = lumaOf(a);
        r.y0[x + 1] = lumaOf(a + 4);
        r.y1[x] = lumaOf(b);
        r.y1[x + 1] = lumaOf(b + 4);
        if (format == LoopbackFormat::NV12) {
            r.u[x] = u;
            r.u[x + 1] = v;
        } else {
            r.u[x / 2] = u;
            r.v[x / 2] = v;
        }
    }
}

#define MISTVANE_AVX2 __attribute__((target("avx2")))

constexpr int kBlock = 32;  // pixels per vector step
constexpr int kLine = 64;   // bytes per cache line

// 32 pixels' luma, as libyuv's ARGBToYRow_AVX2: the bytes shifted to signed so that
// multiply-add takes the unsigned weights (129 does not fit a signed byte), the shift undone
// by the constant (16 × 256 + 128 for rounding + 128 × (25 + 129 + 66)).
MISTVANE_AVX2 inline __m256i luma32(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
    const __m256i weights = _mm256_set1_epi32(0x00428119);  // B 25, G 129, R 66, A 0
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i offset = _mm256_set1_epi16(0x7e80);
    a0 = _mm256_maddubs_epi16(weights, _mm256_sub_epi8(a0, bias));
    a1 = _mm256_maddubs_epi16(weights, _mm256_sub_epi8(a1, bias));
    a2 = _mm256_maddubs_epi16(weights, _mm256_sub_epi8(a2, bias));
    a3 = _mm256_maddubs_epi16(weights, _mm256_sub_epi8(a3, bias));
    const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(a0, a1), offset), 8);
    const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(a2, a3), offset), 8);
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi),
                                       _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 16 cells' Cb (low half) and Cr (high half) from 32 pixels already averaged with the row
// below: neighbours averaged, then weighted and shifted as libyuv's ARGBToUVRow_AVX2 does.
MISTVANE_AVX2 inline __m256i chroma16(__m256i v0, __m256i v1, __m256i v2, __m256i v3) {
    const __m256i toU = _mm256_set1_epi32(0x00DAB670);  // B 112, G -74, R -38
    const __m256i toV = _mm256_set1_epi32(0x0070A2EE);  // B -18, G -94, R 112
    const __m256 f0 = _mm256_castsi256_ps(v0);
    const __m256 f1 = _mm256_castsi256_ps(v1);
    const __m256 f2 = _mm256_castsi256_ps(v2);
    const __m256 f3 = _mm256_castsi256_ps(v3);
    const __m256i c01 = _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0x88)),
                                        _mm256_castps_si256(_mm256_shuffle_ps(f0, f1, 0xdd)));
    const __m256i c23 = _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(f2, f3, 0x88)),
                                        _mm256_castps_si256(_mm256_shuffle_ps(f2, f3, 0xdd)));
    const __m256i u = _mm256_srai_epi16(
        _mm256_hadd_epi16(_mm256_maddubs_epi16(c01, toU), _mm256_maddubs_epi16(c23, toU)), 8);
    const __m256i v = _mm256_srai_epi16(
        _mm256_hadd_epi16(_mm256_maddubs_epi16(c01, toV), _mm256_maddubs_epi16(c23, toV)), 8);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(u, v), 0xd8);
    const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0,
                                           1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    return _mm256_add_epi8(_mm256_shuffle_epi8(packed, order),
                           _mm256_set1_epi8(static_cast<char>(0x80)));
}

template <bool kStream>
MISTVANE_AVX2 inline void store32(std::uint8_t* to, __m256i v) {
    if constexpr (kStream) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to), v);
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v);
    }
}

template <bool kStream>
MISTVANE_AVX2 inline void store16(std::uint8_t* to, __m128i v) {
    if constexpr (kStream) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(to), v);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    }
}

// The output of 32 pixels of a row pair: I420 and NV12 the two luma rows and the chroma (I420:
// Cb in the low half, Cr in the high; NV12: the pairs woven), YUYV the packed row in two.
struct Converted {
    __m256i y0;
    __m256i y1;
    __m256i chroma;
};

// Pixels x … x + 31 of a row pair (YUYV: a row). Always inlined: called, its result went
// through memory and the rows took a tenth longer.
template <LoopbackFormat kFormat>
MISTVANE_AVX2 __attribute__((always_inline)) inline Converted convert32(const Rows& r, int x) {
    const auto* a = reinterpret_cast<const __m256i*>(r.s0 + x * 4);
    _mm_prefetch(reinterpret_cast<const char*>(r.ahead + x * 4), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r.ahead + x * 4 + 64), _MM_HINT_T0);
    const __m256i a0 = _mm256_loadu_si256(a);
    const __m256i a1 = _mm256_loadu_si256(a + 1);
    const __m256i a2 = _mm256_loadu_si256(a + 2);
    const __m256i a3 = _mm256_loadu_si256(a + 3);
    const __m256i ya = luma32(a0, a1, a2, a3);
    if constexpr (kFormat == LoopbackFormat::YUYV) {
        // libyuv averages a row with itself here (a stride of 0): the row's own pixels.
        const __m256i uv = chroma16(a0, a1, a2, a3);
        const __m128i u = _mm256_castsi256_si128(uv);
        const __m128i v = _mm256_extracti128_si256(uv, 1);
        const __m256i pairs = _mm256_set_m128i(_mm_unpackhi_epi8(u, v), _mm_unpacklo_epi8(u, v));
        const __m256i lo = _mm256_unpacklo_epi8(ya, pairs);  // pixels 0-7 | 16-23
        const __m256i hi = _mm256_unpackhi_epi8(ya, pairs);  // pixels 8-15 | 24-31
        return {_mm256_permute2x128_si256(lo, hi, 0x20), _mm256_permute2x128_si256(lo, hi, 0x31),
                _mm256_setzero_si256()};
    }
    const auto* b = reinterpret_cast<const __m256i*>(r.s1 + x * 4);
    _mm_prefetch(reinterpret_cast<const char*>(r.ahead + (r.s1 - r.s0) + x * 4), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r.ahead + (r.s1 - r.s0) + x * 4 + 64), _MM_HINT_T0);
    const __m256i b0 = _mm256_loadu_si256(b);
    const __m256i b1 = _mm256_loadu_si256(b + 1);
    const __m256i b2 = _mm256_loadu_si256(b + 2);
    const __m256i b3 = _mm256_loadu_si256(b + 3);
    __m256i uv = chroma16(_mm256_avg_epu8(a0, b0), _mm256_avg_epu8(a1, b1), _mm256_avg_epu8(a2, b2),
                          _mm256_avg_epu8(a3, b3));
    if constexpr (kFormat == LoopbackFormat::NV12) {
        const __m128i u = _mm256_castsi256_si128(uv);
        const __m128i v = _mm256_extracti128_si256(uv, 1);
        uv = _mm256_set_m128i(_mm_unpackhi_epi8(u, v), _mm_unpacklo_epi8(u, v));
    }
    return {ya, luma32(b0, b1, b2, b3), uv};
}

// Pixels x … x + 31 of a row pair (YUYV: a row); the luma rows (YUYV: the packed row) and the
// chroma rows each streamed or not.
template <LoopbackFormat kFormat, bool kStreamLuma, bool kStreamChroma>
MISTVANE_AVX2 inline void block(const Rows& r, int x) {
    const Converted c = convert32<kFormat>(r, x);
    if constexpr (kFormat == LoopbackFormat::YUYV) {
        store32<kStreamLuma>(r.y0 + x * 2, c.y0);
        store32<kStreamLuma>(r.y0 + x * 2 + 32, c.y1);
        return;
    }
    store32<kStreamLuma>(r.y0 + x, c.y0);
    store32<kStreamLuma>(r.y1 + x, c.y1);
    if constexpr (kFormat == LoopbackFormat::NV12) {
        store32<kStreamChroma>(r.u + x, c.chroma);
    } else {
        store16<kStreamChroma>(r.u + x / 2, _mm256_castsi256_si128(c.chroma));
        store16<kStreamChroma>(r.v + x / 2, _mm256_extracti128_si256(c.chroma, 1));
    }
}

// Pixels `from` … `to` − 1 (fewer than a block) of the block at `at`, plainly: the block is
// converted aside and only those pixels' bytes are copied out.
template <LoopbackFormat kFormat>
MISTVANE_AVX2 void partBlock(const Rows& r, int at, int from, int to) {
    const Converted c = convert32<kFormat>(r, at);
    alignas(32) std::uint8_t aside[96];  // y0, y1 (YUYV: the packed row), chroma
    _mm256_store_si256(reinterpret_cast<__m256i*>(aside), c.y0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(aside + 32), c.y1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(aside + 64), c.chroma);
    const std::size_t skip = std::size_t(from - at);
    const std::size_t n = std::size_t(to - from);
    if constexpr (kFormat == LoopbackFormat::YUYV) {
        std::memcpy(r.y0 + from * 2, aside + skip * 2, n * 2);
        return;
    }
    std::memcpy(r.y0 + from, aside + skip, n);
    std::memcpy(r.y1 + from, aside + 32 + skip, n);
    if constexpr (kFormat == LoopbackFormat::NV12) {
        std::memcpy(r.u + from, aside + 64 + skip, n);
    } else {
        std::memcpy(r.u + from / 2, aside + 64 + skip / 2, n / 2);
        std::memcpy(r.v + from / 2, aside + 80 + skip / 2, n / 2);
    }
}

// Pixels `from` … `to` − 1 of a row pair `width` wide, with plain stores, in blocks; the last
// block of a span overlaps the one before it (the same pixels give the same bytes). A span
// narrower than a block takes the block ending at `to` where that starts at `floor` or later
// (pixels from `floor` on were written plainly already), else is cut out of a block around it;
// a row narrower than a block goes pixel by pixel. Nothing before `floor` or from `to` on is
// written.
template <LoopbackFormat kFormat>
MISTVANE_AVX2 void plainSpan(const Rows& r, int from, int to, int floor, int width) {
    if (to <= from) {
        return;
    }
    if (to - from < kBlock) {
        if (to - floor >= kBlock) {
            block<kFormat, false, false>(r, to - kBlock);
        } else if (width >= kBlock) {
            partBlock<kFormat>(r, std::min(from, width - kBlock), from, to);
        } else {
            plainRows(kFormat, r, from, to);
        }
        return;
    }
    int x = from;
    for (; x + kBlock <= to; x += kBlock) {
        block<kFormat, false, false>(r, x);
    }
    if (x < to) {
        block<kFormat, false, false>(r, to - kBlock);
    }
}

// Pixels of a row pair whose outputs in some planes fill whole cache lines: from `first` (-1:
// none) to `end`.
struct Lines {
    int first = -1;
    int end = -1;
    bool holds(int x) const { return first >= 0 && x >= first && x + kBlock <= end; }
};

inline int skewOf(const std::uint8_t* p) {
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(p) % kLine);
}

// The whole lines of planes at `p` (and `q`, the next row or the other chroma plane, at the
// same skew) holding `bytesPerPixel` / `pixelsPerByte` bytes per pixel, within `width`.
inline Lines linesOf(const std::uint8_t* p, const std::uint8_t* q, int bytesPerPixel,
                     int pixelsPerByte, int width) {
    const int skew = skewOf(p);
    if (skew % bytesPerPixel != 0 || skewOf(q) != skew) {
        return {};
    }
    const int linePixels = kLine / bytesPerPixel * pixelsPerByte;
    const int first = (kLine - skew) % kLine / bytesPerPixel * pixelsPerByte;
    if (first % 2 != 0 || first + linePixels > width) {
        return {};
    }
    return {first, first + (width - first) / linePixels * linePixels};
}

// A row pair. Streamed, the whole lines of each plane are written with streaming stores and
// the rest plainly: a line written in part plainly and in part streamed costs a round trip to
// memory (the streamed part must reach memory before the plain store reads the line back).
template <LoopbackFormat kFormat>
MISTVANE_AVX2 bool convertRows(const Rows& r, int width, bool stream) {
    Lines luma;
    Lines chroma;
    if (stream) {
        if constexpr (kFormat == LoopbackFormat::YUYV) {
            luma = linesOf(r.y0, r.y0, 2, 1, width);
            chroma = luma;
        } else {
            luma = linesOf(r.y0, r.y1, 1, 1, width);
            chroma = kFormat == LoopbackFormat::NV12 ? linesOf(r.u, r.u, 1, 1, width)
                                                     : linesOf(r.u, r.v, 1, 2, width);
        }
    }
    // Blocks on one grid from the first streamed pixel; a plane off that grid is not streamed.
    const int grid = luma.first >= 0 && (chroma.first < 0 || luma.first <= chroma.first)
                         ? luma.first
                         : chroma.first;
    if (grid < 0) {
        plainSpan<kFormat>(r, 0, width, 0, width);
        return false;
    }
    if ((luma.first - grid) % kBlock != 0) {
        luma = {};
    }
    if ((chroma.first - grid) % kBlock != 0) {
        chroma = {};
    }
    plainSpan<kFormat>(r, 0, grid, 0, width);
    int x = grid;
    for (; x + kBlock <= width; x += kBlock) {
        const bool l = luma.holds(x);
        const bool c = chroma.holds(x);
        if (l && c) {
            block<kFormat, true, true>(r, x);
        } else if (l) {
            block<kFormat, true, false>(r, x);
        } else if (c) {
            block<kFormat, false, true>(r, x);
        } else {
            block<kFormat, false, false>(r, x);
        }
    }
    // The rest is narrower than a block; the pixels after every plane's streamed lines were
    // written plainly.
    plainSpan<kFormat>(r, x, width, std::max(luma.end, chroma.end), width);
    return true;
}

MISTVANE_AVX2 inline void fetch(const std::uint8_t* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
}

template <LoopbackFormat kFormat>
MISTVANE_AVX2 void convertAvx2(const std::uint8_t* bgra, std::size_t stride, int width, int height,
                               const YuvPlanes& out, bool stream) {
    // One row per step for YUYV, a pair for the others; rows this far ahead are fetched early.
    constexpr int kStep = kFormat == LoopbackFormat::YUYV ? 1 : 2;
    constexpr int kAhead = 4;
    bool streamed = false;
    for (int y = 0; y < height; y += kStep) {
        Rows r{};
        r.s0 = bgra + std::size_t(y) * stride;
        r.s1 = kStep == 2 ? r.s0 + stride : r.s0;
        r.ahead = y + kAhead + kStep <= height ? r.s0 + kAhead * stride : r.s0;
        r.y0 = out.y + std::size_t(y) * out.yStride;
        if constexpr (kFormat != LoopbackFormat::YUYV) {
            r.y1 = r.y0 + out.yStride;
            r.u = out.u + std::size_t(y / 2) * out.uvStride;
        }
        if constexpr (kFormat == LoopbackFormat::I420) {
            r.v = out.v + std::size_t(y / 2) * out.uvStride;
        }
        if (y + kAhead + kStep <= height) {
            // The first and last output lines of each plane's rows ahead, written plainly (not
            // whole lines): fetched early, their stores do not wait for memory.
            const std::size_t down = kAhead * out.yStride;
            const std::size_t last = (kStep == 1 ? 2 : 1) * std::size_t(width) - 1;
            fetch(r.y0 + down);
            fetch(r.y0 + down + last);
            if constexpr (kFormat != LoopbackFormat::YUYV) {
                fetch(r.y1 + down);
                fetch(r.y1 + down + last);
                const std::size_t chromaDown = kAhead / 2 * out.uvStride;
                const std::size_t chromaLast =
                    (kFormat == LoopbackFormat::NV12 ? std::size_t(width)
                                                     : std::size_t(width) / 2) -
                    1;
                fetch(r.u + chromaDown);
                fetch(r.u + chromaDown + chromaLast);
                if constexpr (kFormat == LoopbackFormat::I420) {
                    fetch(r.v + chromaDown);
                    fetch(r.v + chromaDown + chromaLast);
                }
            }
        }
        streamed = convertRows<kFormat>(r, width, stream) || streamed;
    }
    if (streamed) {
        _mm_sfence();  // the reader is told of the buffer after this
    }
}
#endif

bool convertWithLibyuv(LoopbackFormat format, const std::uint8_t* bgra, std::size_t stride,
                       int width, int height, const YuvPlanes& out) {
    // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
    const int from = static_cast<int>(stride);
    const int ys = static_cast<int>(out.yStride);
    const int uvs = static_cast<int>(out.uvStride);
    switch (format) {
        case LoopbackFormat::YUYV:
            return libyuv::ARGBToYUY2(bgra, from, out.y, ys, width, height) == 0;
        case LoopbackFormat::NV12:
            return libyuv::ARGBToNV12(bgra, from, out.y, ys, out.u, uvs, width, height) == 0;
        case LoopbackFormat::I420:
            return libyuv::ARGBToI420(bgra, from, out.y, ys, out.u, uvs, out.v, uvs, width,
                                      height) == 0;
    }
    return false;
}

}  // namespace

bool hasOwnYuvRows() {
#ifdef MISTVANE_YUV_ROWS_AVX2
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

bool convertBgra(LoopbackFormat format, const std::uint8_t* bgra, std::size_t stride, int width,
                 int height, const YuvPlanes& out, Stores stores) {
    if (bgra == nullptr || out.y == nullptr || width < 0 || height < 0 || width % 2 != 0 ||
        height % 2 != 0 || stride < std::size_t(width) * 4 ||
        (format != LoopbackFormat::YUYV && out.u == nullptr) ||
        (format == LoopbackFormat::I420 && out.v == nullptr)) {
        return false;
    }
    if (width == 0 || height == 0) {
        return true;
    }
#ifdef MISTVANE_YUV_ROWS_AVX2
    if (hasOwnYuvRows()) {
        const bool stream = stores == Stores::Streamed;
        switch (format) {
            case LoopbackFormat::YUYV:
                convertAvx2<LoopbackFormat::YUYV>(bgra, stride, width, height, out, stream);
                return true;
            case LoopbackFormat::NV12:
                convertAvx2<LoopbackFormat::NV12>(bgra, stride, width, height, out, stream);
                return true;
            case LoopbackFormat::I420:
                convertAvx2<LoopbackFormat::I420>(bgra, stride, width, height, out, stream);
                return true;
        }
    }
#endif
    (void)stores;
    return convertWithLibyuv(format, bgra, stride, width, height, out);
}

}  // namespace mistvane::v4l2
