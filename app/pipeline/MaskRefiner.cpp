#include "app/pipeline/MaskRefiner.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/pipeline/MaskRefinerRows.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace mistvane {

namespace refine {

namespace {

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

#if defined(__x86_64__)
// The same operations eight at a time (no FMA, so every result is the baseline's).
__attribute__((target("avx2"))) void mixRowAvx2Body(const RowInputs& in, int n, float* q) {
    mixRowBody(in, n, q);
}
#endif

}  // namespace

void mixRowBaseline(const RowInputs& in, int n, float* q) {
    mixRowBody(in, n, q);
}

MixRow mixRowAvx2() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return mixRowAvx2Body;
#endif
    return nullptr;
}

MixRow mixRow() {
    static const MixRow best = mixRowAvx2() ? mixRowAvx2() : mixRowBaseline;
    return best;
}

}  // namespace refine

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

// Rec. 601 luma of one BGRA pixel, times 256.
inline std::int32_t luma256(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<std::int32_t>(29 * (v & 0xff) + 150 * ((v >> 8) & 0xff) +
                                     77 * ((v >> 16) & 0xff));
}

// One camera row added onto the sums of n working columns that start at camera column x0 and
// cover K camera columns each (BGRA as luma × 256).
template <int K, bool Bgra>
void addBlocks(const std::uint8_t* __restrict row, int x0, int n, std::int32_t* __restrict acc) {
    for (int i = 0; i < n; ++i) {
        std::int32_t s = 0;
        for (int t = 0; t < K; ++t) {
            const int x = x0 + K * i + t;
            s += Bgra ? luma256(row + 4 * x) : row[x];
        }
        acc[i] += s;
    }
}

#if defined(__x86_64__)
// Sixteen working pixels of 2 × 2 luma blocks (rows `a` and `b`, 32 bytes each) as their sums:
// each byte pair of a row added as 16-bit lanes, the two rows added, widened to 32 bits.
inline void addPairBlocks16(const std::uint8_t* a, const std::uint8_t* b, std::int32_t* acc) {
    const __m128i low = _mm_set1_epi16(0xff), zero = _mm_setzero_si128();
    for (int half = 0; half < 2; ++half) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * half));
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * half));
        const __m128i sum =
            _mm_add_epi16(_mm_add_epi16(_mm_and_si128(p, low), _mm_srli_epi16(p, 8)),
                          _mm_add_epi16(_mm_and_si128(q, low), _mm_srli_epi16(q, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + 8 * half), _mm_unpacklo_epi16(sum, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + 8 * half + 4),
                         _mm_unpackhi_epi16(sum, zero));
    }
}
#endif

// Mask values from which a pixel belongs to a part (a quarter: what still shows after the
// contrast step).
constexpr std::uint8_t kPartLevel = 64;

}  // namespace

MaskRefiner::Size MaskRefiner::workingSize(int w, int h) {
    const int k = std::max(1, (w + kMaxWidth - 1) / kMaxWidth);
    return {std::max(1, w / k), std::max(1, h / k)};
}

// Which camera pixels each working pixel covers: whole blocks of k × k where the sizes divide
// (1280 halved, 1920 thirded, 640 as it is), else the camera columns (rows) whose left (top)
// edge falls in it. The guide itself is made where it is read (pieces of kTile pixels):
// only around the mask's outline.
void MaskRefiner::prepareGuide(const PixelBuffer& camera, Size size) {
    camera_ = &camera;
    cameraBase_ = camera.data(0);
    cameraStride_ = camera.stride(0);
    const int W = camera.width(), H = camera.height(), ww = size.width, wh = size.height;
    size_ = size;
    guide_.resize(static_cast<std::size_t>(ww) * kGuideRows);
    colFrom_.resize(static_cast<std::size_t>(ww) + 1);
    rowFrom_.resize(static_cast<std::size_t>(wh) + 1);
    // The first camera column (row) of working column (row) i: the least x with x·ww / W ≥ i.
    for (int i = 0; i <= ww; ++i)
        colFrom_[static_cast<std::size_t>(i)] =
            static_cast<int>((std::int64_t{i} * W + ww - 1) / ww);
    for (int j = 0; j <= wh; ++j)
        rowFrom_[static_cast<std::size_t>(j)] =
            static_cast<int>((std::int64_t{j} * H + wh - 1) / wh);
    colShare_.resize(static_cast<std::size_t>(ww));
    for (int i = 0; i < ww; ++i)
        colShare_[static_cast<std::size_t>(i)] =
            1.0f / static_cast<float>(std::max(1, colFrom_[static_cast<std::size_t>(i) + 1] -
                                                      colFrom_[static_cast<std::size_t>(i)]));
    const int k = W / ww;
    blockSize_ = k * ww == W && k * wh == H && k <= 3 ? k : 0;
    tiles_ = (ww + kTile - 1) / kTile;
    tileRow_.assign(static_cast<std::size_t>(tiles_) * kGuideRows, -1);
}

void MaskRefiner::makeTile(int y, int tile, float* into) {
    const PixelBuffer& camera = *camera_;
    const bool bgra = camera.format() == PixelFormat::BGRA;
    const int ww = size_.width;
    const int i0 = tile * kTile, n = std::min(ww, i0 + kTile) - i0;
    std::int32_t acc[kTile] = {};
    const int r0 = rowFrom_[static_cast<std::size_t>(y)];
    const int r1 = std::max(r0 + 1, rowFrom_[static_cast<std::size_t>(y) + 1]);
    const int x0 = colFrom_[static_cast<std::size_t>(i0)];
#if defined(__x86_64__)
    // A whole piece of 2 × 2 luma blocks (the working size of 1280 × 720) sixteen at a time.
    const bool pairs = blockSize_ == 2 && !bgra && n == kTile;
    if (pairs) {
        const std::uint8_t* a = cameraBase_ + static_cast<std::size_t>(r0) * cameraStride_ + x0;
        addPairBlocks16(a, a + cameraStride_, acc);
    }
    for (int r = pairs ? r1 : r0; r < r1; ++r) {
#else
    for (int r = r0; r < r1; ++r) {
#endif
        const std::uint8_t* row = cameraBase_ + static_cast<std::size_t>(r) * cameraStride_;
        switch (blockSize_ * 2 + (bgra ? 1 : 0)) {
            case 2:
                addBlocks<1, false>(row, x0, n, acc);
                break;
            case 3:
                addBlocks<1, true>(row, x0, n, acc);
                break;
            case 4:
                addBlocks<2, false>(row, x0, n, acc);
                break;
            case 5:
                addBlocks<2, true>(row, x0, n, acc);
                break;
            case 6:
                addBlocks<3, false>(row, x0, n, acc);
                break;
            case 7:
                addBlocks<3, true>(row, x0, n, acc);
                break;
            default:
                for (int i = 0; i < n; ++i)
                    for (int x = colFrom_[static_cast<std::size_t>(i0 + i)];
                         x < std::max(colFrom_[static_cast<std::size_t>(i0 + i)] + 1,
                                      colFrom_[static_cast<std::size_t>(i0 + i) + 1]);
                         ++x)
                        acc[i] += bgra ? luma256(row + 4 * x) : row[x];
        }
    }
    // The outline usually goes on below, a little to one side: fetch the camera pixels of
    // this piece and its neighbours three rows on, to have them there when asked.
    if (y + 3 < size_.height) {
        const int c0 = colFrom_[static_cast<std::size_t>(std::max(0, i0 - kTile))];
        const int c1 = colFrom_[static_cast<std::size_t>(std::min(ww, i0 + n + kTile))];
        const int pixel = bgra ? 4 : 1;
        for (int r = rowFrom_[static_cast<std::size_t>(y) + 3];
             r < rowFrom_[static_cast<std::size_t>(y) + 4]; ++r) {
            const std::uint8_t* row = cameraBase_ + static_cast<std::size_t>(r) * cameraStride_ +
                                      static_cast<std::size_t>(c0) * pixel;
            for (int b = 0; b < (c1 - c0) * pixel; b += 64)
                __builtin_prefetch(row + b);
        }
    }
    float* __restrict out = into + i0;
    const float* __restrict share = colShare_.data() + i0;
    const float unit = (bgra ? 1.0f / 256 : 1.0f) / static_cast<float>(r1 - r0);
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<float>(acc[i]) * unit * share[i];
}

// The camera picture's luma at the working size, each working pixel the mean of the camera
// pixels it covers: row y, made at least over columns x0 … x1 − 1.
const float* MaskRefiner::guideRow(int y, int x0, int x1) {
    const std::size_t slot = static_cast<std::size_t>(y % kGuideRows);
    int* made = tileRow_.data() + slot * static_cast<std::size_t>(tiles_);
    float* row = guide_.data() + slot * static_cast<std::size_t>(size_.width);
    for (int t = x0 / kTile; t <= (x1 - 1) / kTile; ++t)
        if (made[t] != y) {
            made[t] = y;
            makeTile(y, t, row);
        }
    return row;
}

// The camera pixels each mask column (row) covers: from c·n / cells up to (c + 1)·n / cells,
// at least one and within the picture.
void MaskRefiner::prepareCells(int mw, int mh) {
    auto bounds = [](int cells, int n, std::vector<int>& into) {
        into.resize(2 * static_cast<std::size_t>(cells));
        int next = 0;  // c·n / cells
        for (int c = 0; c < cells; ++c) {
            const int from = std::min(next, n - 1);
            next = (c + 1) * n / cells;
            into[2 * static_cast<std::size_t>(c)] = from;
            into[2 * static_cast<std::size_t>(c) + 1] = std::min(std::max(from + 1, next), n);
        }
    };
    bounds(mw, camera_->width(), cellCols_);
    bounds(mh, camera_->height(), cellRows_);
}

// The camera picture's mean luma over mask pixel (a, b), made once per call where asked.
float MaskRefiner::cellLuma(int a, int b, int mw) {
    const std::size_t i = static_cast<std::size_t>(b) * mw + a;
    if (cellLuma_[i] >= 0.0f)
        return cellLuma_[i];
    const bool bgra = camera_->format() == PixelFormat::BGRA;
    const int* col = cellCols_.data() + 2 * static_cast<std::size_t>(a);
    const int* row = cellRows_.data() + 2 * static_cast<std::size_t>(b);
    // Every step-th pixel each way, as sparse as the working size.
    const int step = std::max(1, camera_->width() / size_.width);
    std::int32_t sum = 0, count = 0;
    for (int y = row[0]; y < row[1]; y += step) {
        const std::uint8_t* line = cameraBase_ + static_cast<std::size_t>(y) * cameraStride_;
        for (int x = col[0]; x < col[1]; x += step, ++count)
            sum += bgra ? luma256(line + 4 * x) : line[x];
    }
    cellsMade_.push_back(i);
    return cellLuma_[i] =
               static_cast<float>(sum) / (bgra ? 256.0f : 1.0f) / static_cast<float>(count);
}

bool MaskRefiner::fadeShards(const PixelBuffer& mask) {
    const int mw = mask.width(), mh = mask.height();
    const std::uint8_t* m = mask.data(0);
    const std::size_t ms = mask.stride(0);
    auto person = [&](int x, int y) {
        return m[static_cast<std::size_t>(y) * ms + x] >= kPartLevel;
    };

    // Runs of person pixels, joined into parts where they touch (sides or corners).
    runs_.clear();
    rowRuns_.assign(static_cast<std::size_t>(mh) + 1, 0);
    auto root = [&](int r) {
        while (runs_[static_cast<std::size_t>(r)].parent != r) {
            Run& run = runs_[static_cast<std::size_t>(r)];
            run.parent = runs_[static_cast<std::size_t>(run.parent)].parent;
            r = run.parent;
        }
        return r;
    };
    for (int y = 0; y < mh; ++y) {
        rowRuns_[static_cast<std::size_t>(y)] = static_cast<int>(runs_.size());
        const std::uint8_t* row = m + static_cast<std::size_t>(y) * ms;
        for (int x = 0; x < mw;) {
            if (row[x] < kPartLevel) {
                // Eight at a time through background: no byte of 64 or more.
                std::uint64_t eight;
                while (x + 8 <= mw && (std::memcpy(&eight, row + x, 8), true) &&
                       (eight & 0xc0c0c0c0c0c0c0c0u) == 0)
                    x += 8;
                if (x < mw && row[x] < kPartLevel)
                    ++x;
                continue;
            }
            const int x0 = x;
            // And through person: every byte 64 or more.
            std::uint64_t eight;
            while (x + 8 <= mw && (std::memcpy(&eight, row + x, 8), true) &&
                   ((eight | (eight << 1)) & 0x8080808080808080u) == 0x8080808080808080u)
                x += 8;
            while (x < mw && row[x] >= kPartLevel)
                ++x;
            const int self = static_cast<int>(runs_.size());
            runs_.push_back({y, x0, x, self});
        }
        if (y == 0)
            continue;
        // Join with the touching runs of the row above.
        int a = rowRuns_[static_cast<std::size_t>(y) - 1];
        const int aEnd = rowRuns_[static_cast<std::size_t>(y)];
        for (int r = aEnd; r < static_cast<int>(runs_.size()); ++r) {
            const Run& run = runs_[static_cast<std::size_t>(r)];
            while (a < aEnd && runs_[static_cast<std::size_t>(a)].x1 < run.x0)
                ++a;
            for (int u = a; u < aEnd && runs_[static_cast<std::size_t>(u)].x0 <= run.x1; ++u) {
                const int ru = root(u), rr = root(r);
                if (ru != rr)
                    runs_[static_cast<std::size_t>(std::max(ru, rr))].parent = std::min(ru, rr);
            }
        }
    }
    rowRuns_[static_cast<std::size_t>(mh)] = static_cast<int>(runs_.size());
    if (runs_.empty())
        return false;

    // The parts: area and bounding box.
    parts_.clear();
    partOf_.assign(runs_.size(), -1);
    for (std::size_t r = 0; r < runs_.size(); ++r) {
        const int top = root(static_cast<int>(r));
        int& p = partOf_[static_cast<std::size_t>(top)];
        if (p < 0) {
            p = static_cast<int>(parts_.size());
            parts_.push_back({0, mw, mh, -1, -1});
        }
        partOf_[r] = p;
        const Run& run = runs_[r];
        Part& part = parts_[static_cast<std::size_t>(p)];
        part.area += run.x1 - run.x0;
        part.x0 = std::min(part.x0, run.x0);
        part.x1 = std::max(part.x1, run.x1 - 1);
        part.y0 = std::min(part.y0, run.y);
        part.y1 = std::max(part.y1, run.y);
    }
    if (parts_.size() < 2)
        return false;
    std::size_t largest = 0;
    for (std::size_t p = 1; p < parts_.size(); ++p)
        if (parts_[p].area > parts_[largest].area)
            largest = p;
    const float area = static_cast<float>(mw) * static_cast<float>(mh);
    auto judged = [&](std::size_t p) {
        return p != largest && static_cast<float>(parts_[p].area) < kKeptShare * area;
    };
    bool any = false;
    for (std::size_t p = 0; p < parts_.size(); ++p)
        any = any || judged(p);
    if (!any)
        return false;

    // How much of each judged part's outline (its sides towards background inside the picture)
    // lies on a step of brightness, within one mask pixel.
    cellLuma_.resize(static_cast<std::size_t>(mw) * mh, -1.0f);
    prepareCells(mw, mh);
    auto lumaAt = [&](int x, int y) { return cellLuma(x, y, mw); };
    auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < mw && y < mh; };
    auto side = [&](Part& part, int px, int py, int dx, int dy) {
        const int qx = px + dx, qy = py + dy;
        if (!inside(qx, qy))
            return;
        float step = std::abs(lumaAt(px, py) - lumaAt(qx, qy));
        if (inside(px - dx, py - dy))
            step = std::max(step, std::abs(lumaAt(px - dx, py - dy) - lumaAt(qx, qy)));
        if (inside(qx + dx, qy + dy))
            step = std::max(step, std::abs(lumaAt(px, py) - lumaAt(qx + dx, qy + dy)));
        ++part.pairs;
        part.supported += step >= kEdgeStep ? 1 : 0;
    };
    for (std::size_t r = 0; r < runs_.size(); ++r) {
        const auto p = static_cast<std::size_t>(partOf_[r]);
        if (!judged(p))
            continue;
        const Run& run = runs_[r];
        Part& part = parts_[p];
        side(part, run.x0, run.y, -1, 0);
        side(part, run.x1 - 1, run.y, 1, 0);
        for (int x = run.x0; x < run.x1; ++x) {
            if (run.y > 0 && !person(x, run.y - 1))
                side(part, x, run.y, 0, -1);
            if (run.y + 1 < mh && !person(x, run.y + 1))
                side(part, x, run.y, 0, 1);
        }
    }
    for (std::size_t i : cellsMade_)
        cellLuma_[i] = -1.0f;
    cellsMade_.clear();
    any = false;
    for (std::size_t p = 0; p < parts_.size(); ++p) {
        Part& part = parts_[p];
        if (!judged(p) || part.pairs == 0)
            continue;
        const float support = static_cast<float>(part.supported) / static_cast<float>(part.pairs);
        const float bySupport =
            std::clamp((support - kGoneSupport) / (kKeptSupport - kGoneSupport), 0.0f, 1.0f);
        const float bySize = std::clamp(
            (static_cast<float>(part.area) / area - kJudgedShare) / (kKeptShare - kJudgedShare),
            0.0f, 1.0f);
        part.keep = std::max(bySupport, bySize);
        any = any || part.keep < 1.0f;
    }
    if (!any)
        return false;
    faded_.resize(static_cast<std::size_t>(mw) * mh);
    for (int y = 0; y < mh; ++y)
        std::memcpy(faded_.data() + static_cast<std::size_t>(y) * mw,
                    m + static_cast<std::size_t>(y) * ms, static_cast<std::size_t>(mw));
    for (const Part& part : parts_)
        if (part.keep < 1.0f)
            fadeAround(mask, part);
    return true;
}

// Each pixel of a part keeps its share; the soft fringe around the parts (values between
// nothing and a quarter) takes the share of the nearest part within kReach, the larger share
// where two are as near. Worked out in the part's box grown by twice that, so that every part
// near a pixel that changes is seen.
void MaskRefiner::fadeAround(const PixelBuffer& mask, const Part& part) {
    constexpr int kReach = 3;
    const int mw = mask.width(), mh = mask.height();
    const std::uint8_t* m = mask.data(0);
    const std::size_t ms = mask.stride(0);
    const int bx0 = std::max(0, part.x0 - 2 * kReach), by0 = std::max(0, part.y0 - 2 * kReach);
    const int bx1 = std::min(mw - 1, part.x1 + 2 * kReach);
    const int by1 = std::min(mh - 1, part.y1 + 2 * kReach);
    const int bw = bx1 - bx0 + 1, bh = by1 - by0 + 1;
    keep_.assign(static_cast<std::size_t>(bw) * bh, -1.0f);
    for (int r = rowRuns_[static_cast<std::size_t>(by0)];
         r < rowRuns_[static_cast<std::size_t>(by1) + 1]; ++r) {
        const Run& run = runs_[static_cast<std::size_t>(r)];
        const float k = parts_[static_cast<std::size_t>(partOf_[static_cast<std::size_t>(r)])].keep;
        for (int x = std::max(run.x0, bx0); x < std::min(run.x1, bx1 + 1); ++x)
            keep_[static_cast<std::size_t>(run.y - by0) * bw + (x - bx0)] = k;
    }
    for (int pass = 0; pass < kReach; ++pass) {
        nextKeep_ = keep_;
        for (int y = 0; y < bh; ++y)
            for (int x = 0; x < bw; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * bw + x;
                if (keep_[i] >= 0.0f || m[static_cast<std::size_t>(y + by0) * ms + x + bx0] == 0)
                    continue;
                float best = -1.0f;
                for (int dy = std::max(-1, -y); dy <= std::min(1, bh - 1 - y); ++dy)
                    for (int dx = std::max(-1, -x); dx <= std::min(1, bw - 1 - x); ++dx)
                        best = std::max(best, keep_[i + static_cast<std::size_t>(dy * bw + dx)]);
                nextKeep_[i] = best;
            }
        std::swap(keep_, nextKeep_);
    }
    for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x) {
            const float k = keep_[static_cast<std::size_t>(y) * bw + x];
            if (k >= 0.0f && k < 1.0f)
                faded_[static_cast<std::size_t>(y + by0) * mw + x + bx0] =
                    static_cast<std::uint8_t>(
                        static_cast<float>(m[static_cast<std::size_t>(y + by0) * ms + x + bx0]) *
                            k +
                        0.5f);
        }
}

PixelBufferPtr MaskRefiner::refine(const PixelBuffer& camera, const PixelBuffer& mask) {
    if ((camera.format() != PixelFormat::NV12 && camera.format() != PixelFormat::BGRA) ||
        mask.format() != PixelFormat::OneComponent8)
        return nullptr;
    const Size size = workingSize(camera.width(), camera.height());
    PixelBufferPtr out = outputBuffer(size);
    if (!out)
        return nullptr;
    prepareGuide(camera, size);
    const int mw = mask.width(), mh = mask.height(), ww = size.width, wh = size.height;
    const bool faded = fadeShards(mask);
    const std::uint8_t* maskData = faded ? faded_.data() : mask.data(0);
    const std::size_t maskStride = faded ? static_cast<std::size_t>(mw) : mask.stride(0);

    // Per working column: the mask columns around it and their plain weights; per mask column
    // the first working column that has it on its left.
    col0_.resize(static_cast<std::size_t>(ww));
    col1_.resize(col0_.size());
    wx0_.resize(col0_.size());
    wx1_.resize(col0_.size());
    cellStart_.assign(static_cast<std::size_t>(mw) + 1, ww);
    for (int x = ww - 1; x >= 0; --x) {
        const Tap t = tap(x, mw, ww);
        col0_[static_cast<std::size_t>(x)] = t.i0;
        col1_[static_cast<std::size_t>(x)] = t.i1;
        wx0_[static_cast<std::size_t>(x)] = 1.0f - t.w;
        wx1_[static_cast<std::size_t>(x)] = t.w;
        cellStart_[static_cast<std::size_t>(t.i0)] = x;
    }
    for (int a = mw - 1; a >= 0; --a)  // mask columns no working column starts at
        cellStart_[static_cast<std::size_t>(a)] = std::min(
            cellStart_[static_cast<std::size_t>(a)], cellStart_[static_cast<std::size_t>(a) + 1]);
    for (auto& v : spread_)
        v.resize(col0_.size());
    row_.resize(col0_.size());
    cellDiff_.resize(static_cast<std::size_t>(mw) + 8);
    std::fill(cellDiff_.begin() + mw, cellDiff_.end(), 0);
    across_.resize(static_cast<std::size_t>(mw));
    for (int a = 0; a < mw; ++a) {
        const Tap t = tap(a, ww, mw);
        across_[static_cast<std::size_t>(a)] = {t.i0, t.i1, t.w};
    }
    down_.resize(static_cast<std::size_t>(mh));
    for (int b = 0; b < mh; ++b) {
        const Tap t = tap(b, wh, mh);
        down_[static_cast<std::size_t>(b)] = {t.i0, t.i1, t.w};
    }
    atMask_.resize(static_cast<std::size_t>(mw) * kMaskRows);
    atMade_.assign(atMask_.size(), -1);

    // Where all four mask values around a pixel are equal, every mix of them is that value, so
    // only the pixels of the other cells are mixed, and between them the row is that value.
    // The stretches to mix, and the two mask rows spread over their columns, are made once per
    // pair of mask rows; short gaps between stretches are mixed too, to keep them long.
    constexpr int kShortGap = 8;
    int pairOf = -1;
    const refine::MixRow mix = refine::mixRow();
    for (int y = 0; y < wh; ++y) {
        const Tap ty = tap(y, mh, wh);
        if (pairOf != ty.i0) {
            pairOf = ty.i0;
            const std::uint8_t* __restrict m0 =
                maskData + static_cast<std::size_t>(ty.i0) * maskStride;
            const std::uint8_t* __restrict m1 =
                maskData + static_cast<std::size_t>(ty.i1) * maskStride;
            std::uint8_t* __restrict diff = cellDiff_.data();
            for (int a = 0; a + 1 < mw; ++a)
                diff[a] = static_cast<std::uint8_t>((m0[a] ^ m0[a + 1]) | (m0[a] ^ m1[a]) |
                                                    (m0[a] ^ m1[a + 1]));
            diff[mw - 1] = static_cast<std::uint8_t>(m0[mw - 1] ^ m1[mw - 1]);
            spans_.clear();
            for (int a = 0; a < mw; ++a) {
                std::uint64_t eight;
                std::memcpy(&eight, diff + a, 8);
                if (eight == 0) {
                    a += 7;
                    continue;
                }
                if (diff[a] == 0)
                    continue;
                // A cell with no working column of its own still ends the flat stretch.
                const int x0 = cellStart_[static_cast<std::size_t>(a)];
                const int x1 = cellStart_[static_cast<std::size_t>(a) + 1];
                if (!spans_.empty() && x0 - spans_.back().x1 < kShortGap) {
                    spans_.back().x1 = std::max(spans_.back().x1, x1);
                    spans_.back().a1 = a;
                } else {
                    spans_.push_back({x0, x1, a, a});
                }
            }
            // The spans' mask neighbours: their brightness and values over the columns.
            const int* __restrict c0 = col0_.data();
            const int* __restrict c1 = col1_.data();
            float* __restrict tl = spread_[0].data();
            float* __restrict tr = spread_[1].data();
            float* __restrict bl = spread_[2].data();
            float* __restrict br = spread_[3].data();
            float* __restrict tml = spread_[4].data();
            float* __restrict tmr = spread_[5].data();
            float* __restrict bml = spread_[6].data();
            float* __restrict bmr = spread_[7].data();
            for (const Span& span : spans_) {
                if (span.x0 == span.x1)
                    continue;
                const int aTo = std::min(span.a1 + 1, mw - 1);
                const float* l0 = maskLuma(ty.i0, span.a0, aTo, mw);
                const float* l1 = maskLuma(ty.i1, span.a0, aTo, mw);
                for (int x = span.x0; x < span.x1; ++x) {
                    tl[x] = l0[c0[x]];
                    tr[x] = l0[c1[x]];
                    bl[x] = l1[c0[x]];
                    br[x] = l1[c1[x]];
                    tml[x] = m0[c0[x]];
                    tmr[x] = m0[c1[x]];
                    bml[x] = m1[c0[x]];
                    bmr[x] = m1[c1[x]];
                }
            }
        }
        std::uint8_t* o = out->data(0) + static_cast<std::size_t>(y) * out->stride(0);
        const std::uint8_t* m0 = maskData + static_cast<std::size_t>(ty.i0) * maskStride;
        int flatFrom = 0;
        for (const Span& span : spans_) {
            if (span.x0 > flatFrom)
                std::memset(o + flatFrom, m0[col0_[static_cast<std::size_t>(flatFrom)]],
                            static_cast<std::size_t>(span.x0 - flatFrom));
            flatFrom = span.x1;
            const int n = span.x1 - span.x0;
            if (n == 0)
                continue;
            const refine::RowInputs row{guideRow(y, span.x0, span.x1),
                                        spread_[0].data(),
                                        spread_[1].data(),
                                        spread_[2].data(),
                                        spread_[3].data(),
                                        spread_[4].data(),
                                        spread_[5].data(),
                                        spread_[6].data(),
                                        spread_[7].data(),
                                        wx0_.data(),
                                        wx1_.data(),
                                        1.0f - ty.w,
                                        ty.w};
            float* __restrict mixed = row_.data();
            mix(row.from(span.x0), n, mixed);
            // Each value is a mix of mask values, so 0 … 255 (rounding aside) and never NaN:
            // the weights add up to more than nothing.
            std::uint8_t* __restrict to = o + span.x0;
            for (int x = 0; x < n; ++x)
                to[x] = static_cast<std::uint8_t>(static_cast<int>(mixed[x] + 0.5f));
        }
        if (ww > flatFrom)
            std::memset(o + flatFrom, m0[col0_[static_cast<std::size_t>(flatFrom)]],
                        static_cast<std::size_t>(ww - flatFrom));
    }
    return out;
}

// A buffer for the refined mask: one of the last few made that nobody else holds any more (so
// no reader can see it change), else a new one.
PixelBufferPtr MaskRefiner::outputBuffer(Size size) {
    for (PixelBufferPtr& b : made_)
        if (b && b.use_count() == 1 && b->width() == size.width && b->height() == size.height)
            return b;
    PixelBufferPtr b = PixelBuffer::create(PixelFormat::OneComponent8, size.width, size.height);
    if (b) {
        std::rotate(std::begin(made_), std::end(made_) - 1, std::end(made_));
        made_[0] = b;
    }
    return b;
}

// The guide at the centres of mask row b's pixels a0 … a1 (bilinear), made where missing;
// returns the row (indexed by mask column).
const float* MaskRefiner::maskLuma(int b, int a0, int a1, int mw) {
    float* at = atMask_.data() + static_cast<std::size_t>(b % kMaskRows) * mw;
    int* made = atMade_.data() + static_cast<std::size_t>(b % kMaskRows) * mw;
    const Column& ty = down_[static_cast<std::size_t>(b)];
    const int from = across_[static_cast<std::size_t>(a0)].i0;
    const int to = across_[static_cast<std::size_t>(a1)].i1 + 1;
    const float* g0 = guideRow(ty.i0, from, to);
    const float* g1 = guideRow(ty.i1, from, to);
    for (int a = a0; a <= a1; ++a) {
        if (made[a] == b)
            continue;
        made[a] = b;
        const Column& tx = across_[static_cast<std::size_t>(a)];
        const float top = g0[tx.i0] + (g0[tx.i1] - g0[tx.i0]) * tx.w;
        const float bottom = g1[tx.i0] + (g1[tx.i1] - g1[tx.i0]) * tx.w;
        at[a] = top + (bottom - top) * ty.w;
    }
    return at;
}

}  // namespace mistvane
