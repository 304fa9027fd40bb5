#include "app/pipeline/ColumnMaps.h"

#include <algorithm>
#include <cstdlib>

#include "app/pipeline/RenderKernels.h"

namespace mistvane::render {

namespace {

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

// For each whole group of eight columns, per half of four: `base`, the lowest neighbour of the
// half, and the shuffle bytes that take each column's pair of 16-bit values out of the eight
// values from `base`, when every pair lies within them; else both bases of the group are −1.
void laneControls(const std::vector<std::int32_t>& index, std::vector<std::int32_t>& base,
                  std::vector<std::uint8_t>& shuffle) {
    for (std::size_t g = 0; 2 * g < base.size(); ++g) {
        const std::int32_t* at = index.data() + 8 * g;
        bool fits = true;
        for (int h = 0; h < 2; ++h) {
            const int low = std::min(at[4 * h], at[4 * h + 3]);  // indices run in one direction
            base[2 * g + h] = low;
            for (int k = 0; k < 4; ++k) {
                const int offset = at[4 * h + k] - low;
                fits = fits && offset >= 0 && offset <= 6;
                for (int b = 0; b < 4; ++b) {
                    shuffle[32 * g + 16 * h + 4 * k + b] =
                        static_cast<std::uint8_t>(std::clamp(2 * offset + b, 0, 15));
                }
            }
        }
        if (!fits) {
            base[2 * g] = base[2 * g + 1] = -1;
        }
    }
}

// The first of the columns [lo, hi) where `holds` is true, when it holds for every column
// after one where it does; hi when there is none.
template <typename Holds>
int firstWhere(int lo, int hi, Holds holds) {
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (holds(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

}  // namespace

void ColumnMaps::fit(const Geometry& g) {
    if (geometry == g) {
        return;
    }
    geometry = g;
    const Affine& t = g.transform;
    const Affine& mt = g.maskTransform;
    const int camW = g.cameraWidth;
    const int chromaW = (camW + 1) / 2;
    const int outW = g.outWidth;
    // Columns: canvas x of the pixel centre → picture x (same direction in both systems).
    // u is monotonic in X, so the covered columns form one run.
    resize(static_cast<std::size_t>(outW));
    colBegin = outW;
    colEnd = 0;
    for (int i = 0; i < outW; ++i) {
        const double X = i + 0.5;
        const double u = (X - t.tx) / t.a;
        const double mu = (X - mt.tx) / mt.a;
        if (u >= 0 && u < camW) {
            colBegin = std::min(colBegin, i);
            colEnd = std::max(colEnd, i + 1);
        }
        const Tap x = tap(u, camW);
        const Tap cx = tap(u / 2, chromaW);
        const Tap mx = tap(mu, g.maskWidth);
        x0[i] = x.i0 * g.bytesPerPixel;
        x1[i] = x.i1 * g.bytesPerPixel;
        wx[i] = x.w;
        c0[i] = cx.i0;
        c1[i] = cx.i1;
        wxPair[i] = (256 - x.w) | x.w << 16;
        wcPair[i] = (256 - cx.w) | cx.w << 16;
        m0[i] = mx.i0;
        m1[i] = mx.i1;
        wm[i] = mx.w;
        wmPair[i] = (256 - mx.w) | mx.w << 16;
    }
    // Rows: canvas y of the pixel centre (origin at the lower left) → picture y, and back to a
    // row counted from the top of the picture.
    rows.resize(static_cast<std::size_t>(g.outHeight));
    for (int j = 0; j < g.outHeight; ++j) {
        const double Y = Renderer::kCanvasHeight - (j + 0.5);
        const double v = g.cameraHeight - (Y - t.ty) / t.d;
        RowTaps& r = rows[static_cast<std::size_t>(j)];
        r.covered = v >= 0 && v < g.cameraHeight;
        r.camera = tap(v, g.cameraHeight);
        r.chroma = tap(v / 2, (g.cameraHeight + 1) / 2);
        r.mask = tap(g.maskHeight - (Y - mt.ty) / mt.d, g.maskHeight);
    }
    reachFrom.assign(static_cast<std::size_t>(g.maskWidth) + 1, colEnd);
    reachTo.assign(static_cast<std::size_t>(g.maskWidth) + 1, colEnd);
    mirrored = colBegin < colEnd && m0[colBegin] > m0[colEnd - 1];
    for (int k = 0; colBegin < colEnd && k <= g.maskWidth; ++k) {
        const std::size_t at = static_cast<std::size_t>(k);
        if (mirrored) {
            reachFrom[at] = firstWhere(colBegin, colEnd, [&](int c) { return m0[c] < k; });
            reachTo[at] = firstWhere(colBegin, colEnd, [&](int c) { return m1[c] < k; });
        } else {
            reachFrom[at] = firstWhere(colBegin, colEnd, [&](int c) { return m1[c] >= k; });
            reachTo[at] = firstWhere(colBegin, colEnd, [&](int c) { return m0[c] >= k; });
        }
    }
    pairControls(x0, lumaLow, lumaControl);
    pairControls(c0, chromaLow, chromaControl);
    pairControls(m0, maskLow, maskControl);
    const std::size_t groups = nv12Groups.size();
    std::vector<std::int32_t> lumaBase(2 * groups), chromaBase(2 * groups), maskBase(2 * groups);
    std::vector<std::uint8_t> lumaShuffle(32 * groups), chromaShuffle(32 * groups),
        maskShuffle(32 * groups);
    laneControls(x0, lumaBase, lumaShuffle);
    laneControls(c0, chromaBase, chromaShuffle);
    laneControls(m0, maskBase, maskShuffle);
    for (std::size_t g = 0; g < groups; ++g) {
        Nv12Group& n = nv12Groups[g];
        MaskGroup& m = maskGroups[g];
        std::copy_n(lumaShuffle.begin() + 32 * g, 32, n.lumaShuffle);
        std::copy_n(chromaShuffle.begin() + 32 * g, 32, n.chromaShuffle);
        std::copy_n(maskShuffle.begin() + 32 * g, 32, m.shuffle);
        std::copy_n(wxPair.begin() + 8 * g, 8, n.wx);
        std::copy_n(wcPair.begin() + 8 * g, 8, n.wc);
        std::copy_n(wmPair.begin() + 8 * g, 8, m.pair);
        std::copy_n(lumaBase.begin() + 2 * g, 2, n.lumaBase);
        std::copy_n(chromaBase.begin() + 2 * g, 2, n.chromaBase);
        std::copy_n(maskBase.begin() + 2 * g, 2, m.base);
    }
}

}  // namespace mistvane::render
