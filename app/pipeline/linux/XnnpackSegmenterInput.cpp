#include "app/pipeline/linux/XnnpackSegmenterInput.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mistvane {

namespace {

// YUV to RGB on the 0 … 255 scale. Webcams send BT.601; full range is its JPEG variant.
struct Yuv {
    float black, luma, rv, gu, gv, bu;
};

Yuv matrixFor(ColorRange range) {
    if (range == ColorRange::Full)
        return {0.0f, 1.0f, 1.402f, 0.344136f, 0.714136f, 1.772f};
    return {16.0f, 255.0f / 219.0f, 1.596027f, 0.391762f, 0.812968f, 2.017232f};
}

float unit(float v) {
    return std::clamp(v, 0.0f, 255.0f) * (1.0f / 255.0f);
}

float mix(float a, float b, float w) {
    return a + (b - a) * w;
}

// One row of input pixels from columns [from, n) of an NV12 frame.
struct Nv12Row {
    const std::uint8_t *y0, *y1, *c0, *c1;
    float fy, fc;
};

void nv12RowPlain(const Nv12Row& row, const XnnpackSegmenterInput::Taps& cols,
                  const XnnpackSegmenterInput::Taps& chromaCols, const Yuv& m, int from, int n,
                  float* in) {
    const std::uint8_t *y0 = row.y0, *y1 = row.y1, *c0 = row.c0, *c1 = row.c1;
    for (int c = from; c < n; ++c, in += 3) {
        const int a = cols.i0[size_t(c)], b = cols.i1[size_t(c)];
        const float fx = cols.w[size_t(c)];
        float luma = mix(mix(y0[a], y0[b], fx), mix(y1[a], y1[b], fx), row.fy);
        const int ua = 2 * chromaCols.i0[size_t(c)], ub = 2 * chromaCols.i1[size_t(c)];
        const float gx = chromaCols.w[size_t(c)];
        float u = mix(mix(c0[ua], c0[ub], gx), mix(c1[ua], c1[ub], gx), row.fc) - 128.0f;
        float v =
            mix(mix(c0[ua + 1], c0[ub + 1], gx), mix(c1[ua + 1], c1[ub + 1], gx), row.fc) - 128.0f;
        luma = (luma - m.black) * m.luma;
        in[0] = unit(luma + m.rv * v);
        in[1] = unit(luma - m.gu * u - m.gv * v);
        in[2] = unit(luma + m.bu * u);
    }
}

#if defined(__x86_64__)
// A plane's tap plan as the wide road reads it.
struct Plan {
    const std::int32_t *at, *shift, *window;
    const std::uint8_t* control;
    static Plan of(const XnnpackSegmenterInput::TapPlan& p) {
        return {p.at.data(), p.shift.data(), p.window.data(), p.control.data()};
    }
};

__attribute__((target("avx2"))) inline __m256 mixWide(__m256 a, __m256 b, __m256 w) {
    return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), w));
}

// Byte `bit / 8` of each 32-bit lane, as a float.
__attribute__((target("avx2"))) inline __m256 byteAt(__m256i q, int bit) {
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(q, bit), _mm256_set1_epi32(0xff)));
}

// max(0, v) then min(255, ·): v < 0 gives 0, then 255 < v gives 255, as std::clamp.
__attribute__((target("avx2"))) inline __m256 unitWide(__m256 v) {
    return _mm256_mul_ps(
        _mm256_min_ps(_mm256_set1_ps(255.0f), _mm256_max_ps(_mm256_setzero_ps(), v)),
        _mm256_set1_ps(1.0f / 255.0f));
}

// The bytes of eight tap pairs as 32-bit lanes, as one gather of 32-bit loads at the taps'
// first bytes would give them (the bytes that count: the first tap's, and the second tap's at
// `shift`). Where the plan has windows, each half of four lanes is shuffled out of one or two
// 16-byte loads instead, which costs a fraction of a gather.
template <int Windows>
__attribute__((target("avx2"))) inline __m256i tapBytes(const std::uint8_t* row, const Plan& plan,
                                                        int c) {
    if constexpr (Windows == 0) {
        const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.at + c));
        return _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), at, 1);
    } else {
        const std::int32_t* w = plan.window + c / 2;  // four offsets per group of eight
        const std::uint8_t* control = plan.control + size_t(c / 8) * 32 * Windows;
        const __m256i a = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + w[0]))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + w[1])), 1);
        __m256i q =
            _mm256_shuffle_epi8(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(control)));
        if constexpr (Windows == 2) {
            const __m256i b = _mm256_inserti128_si256(
                _mm256_castsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + w[2]))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + w[3])), 1);
            q = _mm256_or_si256(
                q, _mm256_shuffle_epi8(
                       b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(control + 32))));
        }
        return q;
    }
}

// One luma row's values at eight columns: each tap pair mixed, or the first tap where all
// sit on pixel centres.
template <int Windows, bool Whole>
__attribute__((target("avx2"))) inline __m256 lumaOf(const std::uint8_t* y, const Plan& plan,
                                                     const XnnpackSegmenterInput::Taps& cols,
                                                     int c) {
    const __m256i q = tapBytes<Windows>(y, plan, c);
    if constexpr (Whole) {
        return byteAt(q, 0);
    } else {
        const __m256i shift = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.shift + c));
        const __m256 fx = _mm256_loadu_ps(cols.w.data() + c);
        return mixWide(byteAt(q, 0), byteAt(_mm256_srlv_epi32(q, shift), 0), fx);
    }
}

// The plain road eight pixels at a time. Each tap pair comes from one set of 32-bit lanes: the
// first tap in its low byte (luma) or bytes (chroma U, V), the second one `shift` bits higher.
// No multiply is fused with an add (the target has no FMA), and the clamp keeps std::clamp's
// order of tests, so every value equals the plain road's. Where every luma column sits on a
// pixel centre (`LumaWhole`: weight 0 throughout) the first tap is the value itself, as the
// mix would give it (a + (b − a) × 0 = a).
template <int LumaWindows, int ChromaWindows, bool LumaWhole>
__attribute__((target("avx2"))) void nv12RowWide(const Nv12Row& row,
                                                 const XnnpackSegmenterInput::Taps& cols,
                                                 const XnnpackSegmenterInput::Taps& chromaCols,
                                                 const Plan& luma, const Plan& chroma, const Yuv& m,
                                                 int n, float* in) {
    const __m256 fy = _mm256_set1_ps(row.fy), fc = _mm256_set1_ps(row.fc);
    const __m256 black = _mm256_set1_ps(m.black), scale = _mm256_set1_ps(m.luma);
    const __m256 rv = _mm256_set1_ps(m.rv), gu = _mm256_set1_ps(m.gu);
    const __m256 gv = _mm256_set1_ps(m.gv), bu = _mm256_set1_ps(m.bu);
    const __m256 centre = _mm256_set1_ps(128.0f);
    alignas(32) float r[8], g[8], b[8];
    int c = 0;
    for (; c + 8 <= n; c += 8) {
        // Mixing a row with itself gives it back exactly (t + (t − t) × f = t).
        __m256 y = lumaOf<LumaWindows, LumaWhole>(row.y0, luma, cols, c);
        if (row.y1 != row.y0)
            y = mixWide(y, lumaOf<LumaWindows, LumaWhole>(row.y1, luma, cols, c), fy);

        const __m256i cShift =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chroma.shift + c));
        const __m256 gx = _mm256_loadu_ps(chromaCols.w.data() + c);
        const __m256i p0 = tapBytes<ChromaWindows>(row.c0, chroma, c);
        const __m256i s0 = _mm256_srlv_epi32(p0, cShift);
        __m256 u = mixWide(byteAt(p0, 0), byteAt(s0, 0), gx);
        __m256 v = mixWide(byteAt(p0, 8), byteAt(s0, 8), gx);
        if (row.c1 != row.c0) {
            const __m256i p1 = tapBytes<ChromaWindows>(row.c1, chroma, c);
            const __m256i s1 = _mm256_srlv_epi32(p1, cShift);
            u = mixWide(u, mixWide(byteAt(p1, 0), byteAt(s1, 0), gx), fc);
            v = mixWide(v, mixWide(byteAt(p1, 8), byteAt(s1, 8), gx), fc);
        }
        u = _mm256_sub_ps(u, centre);
        v = _mm256_sub_ps(v, centre);
        y = _mm256_mul_ps(_mm256_sub_ps(y, black), scale);
        _mm256_store_ps(r, unitWide(_mm256_add_ps(y, _mm256_mul_ps(rv, v))));
        _mm256_store_ps(g, unitWide(_mm256_sub_ps(_mm256_sub_ps(y, _mm256_mul_ps(gu, u)),
                                                  _mm256_mul_ps(gv, v))));
        _mm256_store_ps(b, unitWide(_mm256_add_ps(y, _mm256_mul_ps(bu, u))));
        for (int k = 0; k < 8; ++k, in += 3) {
            in[0] = r[k];
            in[1] = g[k];
            in[2] = b[k];
        }
    }
    nv12RowPlain(row, cols, chromaCols, m, c, n, in);
}

using WideRow = void (*)(const Nv12Row&, const XnnpackSegmenterInput::Taps&,
                         const XnnpackSegmenterInput::Taps&, const Plan&, const Plan&, const Yuv&,
                         int, float*);

template <int L, int C>
WideRow wideRowFor(bool lumaWhole) {
    return lumaWhole ? nv12RowWide<L, C, true> : nv12RowWide<L, C, false>;
}

WideRow wideRowFor(int lumaWindows, int chromaWindows, bool lumaWhole) {
    static constexpr WideRow (*table[3][3])(bool) = {
        {wideRowFor<0, 0>, wideRowFor<0, 1>, wideRowFor<0, 2>},
        {wideRowFor<1, 0>, wideRowFor<1, 1>, wideRowFor<1, 2>},
        {wideRowFor<2, 0>, wideRowFor<2, 1>, wideRowFor<2, 2>}};
    return table[lumaWindows][chromaWindows](lumaWhole);
}

#endif

std::uint8_t maskValue(float p) {
    if (!(p > 0.0f))
        return 0;  // also NaN
    if (p >= 1.0f)
        return 255;
    return std::uint8_t(std::lround(p * 255.0f));
}

void maskRowPlain(const float* p, int from, int n, std::uint8_t* out) {
    for (int c = from; c < n; ++c)
        out[c] = maskValue(p[c]);
}

#if defined(__x86_64__)
// maskValue eight at a time. Rounding half away from zero is floor(x) + (x − floor(x) ≥ ½),
// both exact in float for 0 < x < 255, so the bytes equal lround's.
__attribute__((target("avx2"))) void maskRowWide(const float* p, int n, std::uint8_t* out) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256 scale = _mm256_set1_ps(255.0f), half = _mm256_set1_ps(0.5f);
    const __m256i full = _mm256_set1_epi32(255);
    int c = 0;
    for (; c + 8 <= n; c += 8) {
        const __m256 v = _mm256_loadu_ps(p + c);
        const __m256 x = _mm256_mul_ps(v, scale);
        const __m256 whole = _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m256 up =
            _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(x, whole), half, _CMP_GE_OQ), one);
        __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(whole, up));
        q = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(q), _mm256_castsi256_ps(full),
                                                 _mm256_cmp_ps(v, one, _CMP_GE_OQ)));
        q = _mm256_and_si256(q, _mm256_castps_si256(_mm256_cmp_ps(v, zero, _CMP_GT_OQ)));
        const __m128i words =
            _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + c), _mm_packus_epi16(words, words));
    }
    maskRowPlain(p, c, n, out);
}
#endif

bool hasWideVectors() {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

}  // namespace

void maskBytes(const float* p, int n, std::uint8_t* out, bool wideVectors) {
#if defined(__x86_64__)
    if (wideVectors && hasWideVectors()) {
        maskRowWide(p, n, out);
        return;
    }
#endif
    (void)wideVectors;
    maskRowPlain(p, 0, n, out);
}

XnnpackSegmenterInput::XnnpackSegmenterInput(int width, int height, bool wideVectors)
    : width_(width), height_(height), wide_(wideVectors && hasWideVectors()) {}

XnnpackSegmenterInput::Taps XnnpackSegmenterInput::taps(int source, int target) {
    Taps t;
    t.i0.resize(size_t(target));
    t.i1.resize(size_t(target));
    t.w.resize(size_t(target));
    for (int i = 0; i < target; ++i) {
        const double u = std::clamp((i + 0.5) * source / target - 0.5, 0.0, double(source - 1));
        const int i0 = int(u);
        t.i0[size_t(i)] = i0;
        t.i1[size_t(i)] = std::min(i0 + 1, source - 1);
        t.w[size_t(i)] = float(u - i0);
    }
    return t;
}

const XnnpackSegmenterInput::Geometry& XnnpackSegmenterInput::geometryFor(int width, int height,
                                                                          bool chroma) {
    Geometry& g = geometry_;
    const bool chromaReady = !g.chromaCols.w.empty();
    if (g.width == width && g.height == height && (!chroma || chromaReady))
        return g;
    g = Geometry{};
    g.width = width;
    g.height = height;
    g.cols = taps(width, width_);
    g.rows = taps(height, height_);
    if (chroma) {
        g.chromaCols = taps((width + 1) / 2, width_);
        g.chromaRows = taps((height + 1) / 2, height_);
        g.luma = planFor(g.cols, 1, width, width_);
        g.chroma = planFor(g.chromaCols, 2, (width + 1) / 2, width_);
        g.lumaWhole = std::all_of(g.cols.w.begin(), g.cols.w.end(), [](float w) { return w == 0; });
    }
    return g;
}

XnnpackSegmenterInput::TapPlan XnnpackSegmenterInput::planFor(const Taps& taps, int bytesPerTap,
                                                              int sourceWidth, int columns) {
    TapPlan plan;
    for (int c = 0; c < columns; ++c) {
        const size_t k = size_t(c);
        plan.at.push_back(bytesPerTap * taps.i0[k]);
        // A second tap of weight 0 adds nothing: the first stands in for it.
        const int step = taps.w[k] == 0.0f ? 0 : taps.i1[k] - taps.i0[k];
        plan.shift.push_back(8 * bytesPerTap * step);
    }
    // The bytes that count for each column: the first tap's, and the second tap's.
    auto bytesOf = [&](int c, auto&& each) {
        const size_t k = size_t(c);
        for (int b = 0; b < bytesPerTap; ++b) {
            each(b, plan.at[k] + b);
            each(plan.shift[k] / 8 + b, plan.at[k] + plan.shift[k] / 8 + b);
        }
    };
    const int rowBytes = bytesPerTap * sourceWidth, groups = columns / 8;
    int windows = rowBytes >= 16 ? 1 : 3;
    for (int c = 0; c < 8 * groups; ++c) {
        const int first = plan.at[size_t(c - c % 4)];
        bytesOf(c, [&](int, int at) {
            windows = std::max(windows, at - first < 16 ? 1 : at - first < 32 ? 2 : 3);
        });
    }
    // Each half's window A starts at its first byte (or 16 before the row's end), window B ends
    // at its last byte; a byte lies in A where it can, else in B.
    if (windows > 2)
        return plan;
    plan.windows = windows;
    plan.window.resize(size_t(groups) * 4);
    plan.control.assign(size_t(groups) * 32 * size_t(windows), 0x80);
    for (int g = 0; g < groups; ++g)
        for (int half = 0; half < 2; ++half) {
            const int c0 = 8 * g + 4 * half;
            int lo = rowBytes, hi = 0;
            for (int c = c0; c < c0 + 4; ++c)
                bytesOf(c, [&](int, int at) {
                    lo = std::min(lo, at);
                    hi = std::max(hi, at + 1);
                });
            const int a = std::min(lo, rowBytes - 16), b = std::max(hi - 16, 0);
            plan.window[size_t(4 * g + half)] = a;
            plan.window[size_t(4 * g + 2 + half)] = b;
            for (int c = c0; c < c0 + 4; ++c)
                bytesOf(c, [&](int lane, int at) {
                    const size_t to = size_t(g) * 32 * size_t(windows) + size_t(16 * half) +
                                      size_t(4 * (c - c0) + lane);
                    if (at - a < 16)
                        plan.control[to] = std::uint8_t(at - a);
                    else
                        plan.control[to + 32] = std::uint8_t(at - b);
                });
        }
    return plan;
}

bool XnnpackSegmenterInput::fill(const PixelBuffer::ReadLock& frame, ColorRange range,
                                 float* input) {
    switch (frame.buffer().format()) {
        case PixelFormat::NV12:
            fillNv12(frame, range, input);
            return true;
        case PixelFormat::BGRA:
            fillBgra(frame, input);
            return true;
        case PixelFormat::YUYV:
        case PixelFormat::OneComponent8:
            return false;
    }
    return false;
}

void XnnpackSegmenterInput::fillNv12(const PixelBuffer::ReadLock& frame, ColorRange range,
                                     float* in) {
    const PixelBuffer& f = frame.buffer();
    const Geometry& g = geometryFor(f.width(), f.height(), true);
    const Yuv m = matrixFor(range);
    const std::uint8_t* y = frame.data(0);
    const std::uint8_t* uv = frame.data(1);
    const size_t ys = frame.stride(0), uvs = frame.stride(1);
    const int lastRow = f.height() - 1, lastChromaRow = (f.height() + 1) / 2 - 1;
    // A second row of weight 0 adds (b − a) × 0 = 0: the first row stands in for it, the
    // same numbers without reading memory that does not count (every luma row of a 1280 × 720
    // frame, whose input pixels sit on pixel centres).
    auto rowAt = [&](int r) {
        const size_t k = size_t(r);
        const float fy = g.rows.w[k], fc = g.chromaRows.w[k];
        const int y1 = fy == 0.0f ? g.rows.i0[k] : g.rows.i1[k];
        const int c1 = fc == 0.0f ? g.chromaRows.i0[k] : g.chromaRows.i1[k];
        return Nv12Row{y + size_t(g.rows.i0[k]) * ys,
                       y + size_t(y1) * ys,
                       uv + size_t(g.chromaRows.i0[k]) * uvs,
                       uv + size_t(c1) * uvs,
                       fy,
                       fc};
    };
#if defined(__x86_64__)
    const Plan luma = Plan::of(g.luma), chroma = Plan::of(g.chroma);
    const WideRow wideRow = wideRowFor(g.luma.windows, g.chroma.windows, g.lumaWhole);
#endif
    for (int r = 0; r < height_; ++r, in += 3 * size_t(width_)) {
        const Nv12Row row = rowAt(r);
#if defined(__x86_64__)
        // A 32-bit gather reads up to three bytes past its tap: past the plane's end on its
        // last row, which takes the plain road. Windows stay within their row.
        if (wide_ && (g.luma.windows || g.rows.i1[size_t(r)] < lastRow) &&
            (g.chroma.windows || g.chromaRows.i1[size_t(r)] < lastChromaRow)) {
            wideRow(row, g.cols, g.chromaCols, luma, chroma, m, width_, in);
            continue;
        }
#endif
        nv12RowPlain(row, g.cols, g.chromaCols, m, 0, width_, in);
    }
}

void XnnpackSegmenterInput::fillBgra(const PixelBuffer::ReadLock& frame, float* in) {
    const PixelBuffer& f = frame.buffer();
    const Geometry& g = geometryFor(f.width(), f.height(), false);
    const std::uint8_t* base = frame.data(0);
    const size_t stride = frame.stride(0);
    constexpr float kScale = 1.0f / 255.0f;
    for (int r = 0; r < height_; ++r) {
        const std::uint8_t* p0 = base + size_t(g.rows.i0[size_t(r)]) * stride;
        const std::uint8_t* p1 = base + size_t(g.rows.i1[size_t(r)]) * stride;
        const float fy = g.rows.w[size_t(r)];
        for (int c = 0; c < width_; ++c, in += 3) {
            const int a = 4 * g.cols.i0[size_t(c)], b = 4 * g.cols.i1[size_t(c)];
            const float fx = g.cols.w[size_t(c)];
            for (int k = 0; k < 3; ++k)
                in[k] = mix(mix(p0[a + 2 - k], p0[b + 2 - k], fx),
                            mix(p1[a + 2 - k], p1[b + 2 - k], fx), fy) *
                        kScale;
        }
    }
}

}  // namespace mistvane
