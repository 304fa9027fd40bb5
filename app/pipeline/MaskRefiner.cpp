#include "app/pipeline/MaskRefiner.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace mistvane {

namespace {

// Sampling position of target pixel i's centre on a grid of `source` pixels, as the plain
// scale takes it (half-pixel centres, clamped at the edges).
struct Tap {
    int i0, i1;
    float w;
};

Tap tap(int i, int source, int target) {
    const double s =
        std::clamp((i + 0.5) * source / target - 0.5, 0.0, static_cast<double>(source - 1));
    const int i0 = static_cast<int>(s);
    return {i0, std::min(i0 + 1, source - 1), static_cast<float>(s - i0)};
}

// Rec. 601 luma of one BGRA pixel, 8-bit.
int luma(const std::uint8_t* p) {
    return (29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8;
}

}  // namespace

MaskRefiner::Size MaskRefiner::workingSize(int w, int h) {
    const int k = std::max(1, (w + kMaxWidth - 1) / kMaxWidth);
    return {std::max(1, w / k), std::max(1, h / k)};
}

// The camera picture's luma, each working pixel the mean of the camera pixels it covers.
void MaskRefiner::takeGuide(const PixelBuffer& camera, Size size) {
    const int W = camera.width(), H = camera.height(), ww = size.width;
    const bool bgra = camera.format() == PixelFormat::BGRA;
    const std::uint8_t* base = camera.data(0);
    const std::size_t stride = camera.stride(0);
    guide_.resize(static_cast<std::size_t>(ww) * size.height);
    sums_.resize(static_cast<std::size_t>(ww));
    std::vector<int> colOf(static_cast<std::size_t>(W)), counts(sums_.size(), 0);
    for (int x = 0; x < W; ++x) {
        const int i = std::min(ww - 1, static_cast<int>(std::int64_t{x} * ww / W));
        colOf[static_cast<std::size_t>(x)] = i;
        ++counts[static_cast<std::size_t>(i)];
    }
    // Whole blocks of k × k (1280 × 720 halved, 1920 × 1080 thirded, 640 × 480 as it is).
    const int k = W / ww;
    const bool blocks = !bgra && k * ww == W && k * size.height == H && k <= 3;
    int* __restrict sums = sums_.data();
    for (int j = 0; j < size.height; ++j) {
        const int y0 = static_cast<int>(std::int64_t{j} * H / size.height);
        const int y1 = static_cast<int>(std::int64_t{j + 1} * H / size.height);
        std::fill(sums_.begin(), sums_.end(), 0);
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* __restrict row = base + static_cast<std::size_t>(y) * stride;
            if (blocks && k == 1) {
                for (int i = 0; i < ww; ++i)
                    sums[i] += row[i];
            } else if (blocks && k == 2) {
                for (int i = 0; i < ww; ++i)
                    sums[i] += row[2 * i] + row[2 * i + 1];
            } else if (blocks) {
                for (int i = 0; i < ww; ++i)
                    sums[i] += row[3 * i] + row[3 * i + 1] + row[3 * i + 2];
            } else if (bgra) {
                for (int x = 0; x < W; ++x)
                    sums[colOf[static_cast<std::size_t>(x)]] += luma(row + 4 * x);
            } else {
                for (int x = 0; x < W; ++x)
                    sums[colOf[static_cast<std::size_t>(x)]] += row[x];
            }
        }
        float* __restrict out = guide_.data() + static_cast<std::size_t>(j) * ww;
        const float rows = static_cast<float>(std::max(1, y1 - y0));
        if (blocks) {
            const float share = 1.0f / (rows * static_cast<float>(k));
            for (int i = 0; i < ww; ++i)
                out[i] = static_cast<float>(sums[i]) * share;
        } else {
            for (int i = 0; i < ww; ++i)
                out[i] = static_cast<float>(sums[i]) /
                         (rows * static_cast<float>(counts[static_cast<std::size_t>(i)]));
        }
    }
}

namespace {

// One working row's inputs: the pixel's brightness, the brightness and the mask value of its
// four mask neighbours (spread over the columns) and their plain weights.
struct RowInputs {
    const float* g;
    const float *tl, *tr, *bl, *br;
    const float *tml, *tmr, *bml, *bmr;
    const float *wx0, *wx1;
    float fy0, fy1;
};

// Each pixel's four mask neighbours, weighted by their plain share and by how alike their
// brightness is to the pixel's own. Written for the compiler to vectorise.
inline __attribute__((always_inline)) void mixRowBody(const RowInputs& in, int n,
                                                      float* __restrict q) {
    // Range weight (1 − d² · c)² above a small floor: 1 for equal brightness, ½ at
    // d = kRangeHalf, and never 0, so a pixel unlike all four neighbours still gets their
    // plain mix.
    constexpr float c = (1.0f - 0.70710678f) / (MaskRefiner::kRangeHalf * MaskRefiner::kRangeHalf);
    constexpr float kFloor = 1.0f / 4096;
    const float* __restrict g = in.g;
    const float* __restrict tl = in.tl;
    const float* __restrict tr = in.tr;
    const float* __restrict bl = in.bl;
    const float* __restrict br = in.br;
    const float* __restrict tml = in.tml;
    const float* __restrict tmr = in.tmr;
    const float* __restrict bml = in.bml;
    const float* __restrict bmr = in.bmr;
    const float* __restrict wx0 = in.wx0;
    const float* __restrict wx1 = in.wx1;
    const float fy0 = in.fy0, fy1 = in.fy1;
    for (int x = 0; x < n; ++x) {
        const float v = g[x];
        const float d00 = v - tl[x], d01 = v - tr[x], d10 = v - bl[x], d11 = v - br[x];
        float r00 = 1.0f - d00 * d00 * c, r01 = 1.0f - d01 * d01 * c;
        float r10 = 1.0f - d10 * d10 * c, r11 = 1.0f - d11 * d11 * c;
        r00 = r00 > 0.0f ? r00 : 0.0f;
        r01 = r01 > 0.0f ? r01 : 0.0f;
        r10 = r10 > 0.0f ? r10 : 0.0f;
        r11 = r11 > 0.0f ? r11 : 0.0f;
        const float w00 = fy0 * wx0[x] * (r00 * r00 + kFloor);
        const float w01 = fy0 * wx1[x] * (r01 * r01 + kFloor);
        const float w10 = fy1 * wx0[x] * (r10 * r10 + kFloor);
        const float w11 = fy1 * wx1[x] * (r11 * r11 + kFloor);
        q[x] =
            (w00 * tml[x] + w01 * tmr[x] + w10 * bml[x] + w11 * bmr[x]) / (w00 + w01 + w10 + w11);
    }
}

void mixRowBaseline(const RowInputs& in, int n, float* q) {
    mixRowBody(in, n, q);
}

#if defined(__x86_64__)
// The same operations eight at a time (no FMA, so every result is the baseline's).
__attribute__((target("avx2"))) void mixRowAvx2(const RowInputs& in, int n, float* q) {
    mixRowBody(in, n, q);
}
#endif

using MixRow = void (*)(const RowInputs&, int, float*);

MixRow pickMixRow() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return mixRowAvx2;
#endif
    return mixRowBaseline;
}

}  // namespace

PixelBufferPtr MaskRefiner::refine(const PixelBuffer& camera, const PixelBuffer& mask) {
    if ((camera.format() != PixelFormat::NV12 && camera.format() != PixelFormat::BGRA) ||
        mask.format() != PixelFormat::OneComponent8)
        return nullptr;
    const Size size = workingSize(camera.width(), camera.height());
    auto out = PixelBuffer::create(PixelFormat::OneComponent8, size.width, size.height);
    if (!out)
        return nullptr;
    takeGuide(camera, size);
    const int mw = mask.width(), mh = mask.height(), ww = size.width, wh = size.height;

    // The brightness at each mask value's place: the guide at that mask pixel's centre.
    atMask_.resize(static_cast<std::size_t>(mw) * mh);
    std::vector<Tap> across(static_cast<std::size_t>(mw));
    for (int a = 0; a < mw; ++a)
        across[static_cast<std::size_t>(a)] = tap(a, ww, mw);
    for (int b = 0; b < mh; ++b) {
        const Tap ty = tap(b, wh, mh);
        const float* g0 = guide_.data() + static_cast<std::size_t>(ty.i0) * ww;
        const float* g1 = guide_.data() + static_cast<std::size_t>(ty.i1) * ww;
        for (int a = 0; a < mw; ++a) {
            const Tap& tx = across[static_cast<std::size_t>(a)];
            const float top = g0[tx.i0] + (g0[tx.i1] - g0[tx.i0]) * tx.w;
            const float bottom = g1[tx.i0] + (g1[tx.i1] - g1[tx.i0]) * tx.w;
            atMask_[static_cast<std::size_t>(b) * mw + a] = top + (bottom - top) * ty.w;
        }
    }
    // Per working column: the mask columns around it and their plain weights.
    std::vector<int> col0(static_cast<std::size_t>(ww)), col1(col0.size());
    wx0_.resize(col0.size());
    wx1_.resize(col0.size());
    for (int x = 0; x < ww; ++x) {
        const Tap t = tap(x, mw, ww);
        col0[static_cast<std::size_t>(x)] = t.i0;
        col1[static_cast<std::size_t>(x)] = t.i1;
        wx0_[static_cast<std::size_t>(x)] = 1.0f - t.w;
        wx1_[static_cast<std::size_t>(x)] = t.w;
    }
    // A mask row spread over the working columns: for each column, the brightness and mask
    // value of the mask pixels to its left and right. Two rows are kept, the pair in use.
    for (Spread& r : spread_) {
        r.row = -1;
        for (auto* v : {&r.left, &r.right, &r.maskLeft, &r.maskRight})
            v->resize(col0.size());
    }
    auto spread = [&](int b, int slot) {
        Spread& r = spread_[slot];
        if (r.row == b)
            return;
        r.row = b;
        const float* __restrict l = atMask_.data() + static_cast<std::size_t>(b) * mw;
        const std::uint8_t* __restrict m =
            mask.data(0) + static_cast<std::size_t>(b) * mask.stride(0);
        const int* __restrict c0 = col0.data();
        const int* __restrict c1 = col1.data();
        float* __restrict left = r.left.data();
        float* __restrict right = r.right.data();
        float* __restrict maskLeft = r.maskLeft.data();
        float* __restrict maskRight = r.maskRight.data();
        for (int x = 0; x < ww; ++x) {
            left[x] = l[c0[x]];
            right[x] = l[c1[x]];
            maskLeft[x] = m[c0[x]];
            maskRight[x] = m[c1[x]];
        }
    };

    static const MixRow mix = pickMixRow();
    std::vector<float>& q = row_;
    q.resize(col0.size());
    for (int y = 0; y < wh; ++y) {
        const Tap ty = tap(y, mh, wh);
        if (spread_[1].row == ty.i0)
            std::swap(spread_[0], spread_[1]);
        spread(ty.i0, 0);
        spread(ty.i1, 1);
        const Spread& top = spread_[0];
        const Spread& bottom = spread_[1];
        mix({guide_.data() + static_cast<std::size_t>(y) * ww, top.left.data(), top.right.data(),
             bottom.left.data(), bottom.right.data(), top.maskLeft.data(), top.maskRight.data(),
             bottom.maskLeft.data(), bottom.maskRight.data(), wx0_.data(), wx1_.data(), 1.0f - ty.w,
             ty.w},
            ww, q.data());
        std::uint8_t* __restrict o = out->data(0) + static_cast<std::size_t>(y) * out->stride(0);
        const float* __restrict mixed = q.data();
        // Each value is a mix of mask values, so 0 … 255 (rounding aside) and never NaN: the
        // weights add up to more than nothing.
        for (int x = 0; x < ww; ++x)
            o[x] = static_cast<std::uint8_t>(static_cast<int>(mixed[x] + 0.5f));
    }
    return out;
}

}  // namespace mistvane
