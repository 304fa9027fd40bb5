#include "app/pipeline/Renderer.h"

#include "app/pipeline/ColumnMaps.h"
#include "app/pipeline/MaskAcceptance.h"
#include "app/pipeline/MaskRefiner.h"
#include "app/pipeline/RenderKernels.h"
#include "common/HostClock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace mistvane {

Affine Affine::after(const Affine& first) const {
    return {a * first.a + c * first.b,        b * first.a + d * first.b,
            a * first.c + c * first.d,        b * first.c + d * first.d,
            a * first.tx + c * first.ty + tx, b * first.tx + d * first.ty + ty};
}

namespace {

using render::ColumnMaps;
using render::FinishFn;
using render::Kernels;
using render::kOne;
using render::kWeightOne;
using render::MaskRow;
using render::Params;
using render::ShadeFn;
using render::Tap;
using Span = Renderer::Span;

bool understoodCamera(const PixelBuffer& b) {
    return b.format() == PixelFormat::NV12 || b.format() == PixelFormat::BGRA;
}

// Working rows of one render thread, kept between frames.
struct Scratch {
    std::vector<std::int32_t> cameraLine;
    std::vector<std::int16_t> mask16, luma16, cb16, cr16;
    std::vector<std::int32_t> weight, c0, c1, c2;

    template <typename T>
    static void fit(std::vector<T>& v, std::size_t n) {
        if (v.size() < n) {
            v.resize(n);
        }
    }
};

thread_local Scratch scratch;

// The per-frame constants of the pixel formula for `comp` on the camera picture `cam`.
Params paramsFor(const Composition& comp, const PixelBuffer& cam) {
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
    return p;
}

// The least mask value (× 256) whose weight is not 0. A mix of two values is never above
// the larger one, so columns where both mixed rows stay below it are white.
int weightThreshold(const Params& p) {
    int threshold = 0;
    if (p.maskOff >= 0) {
        threshold = p.maskMul > 0
                        ? static_cast<int>(((std::int64_t{p.maskOff} + 1) * 65536 + p.maskMul - 1) /
                                           p.maskMul)
                        : std::numeric_limits<int>::max();
    }
    return threshold;
}

// What every row of one frame reads.
struct FrameJob {
    const Kernels& kern;
    ColumnMaps& cols;
    Params p;
    FinishFn finishSpan;
    ShadeFn shadeSpan;
    // The camera picture.
    bool nv12;
    int camW, chromaW, bytesPerPixel;
    const std::uint8_t* camBase;
    std::size_t camStride;
    const std::uint8_t* chromaBase;
    std::size_t chromaStride;
    std::size_t camRowBytes;
    // The mask.
    const PixelBuffer& mask;
    const std::uint8_t* maskBase;
    std::size_t maskStride;
    int maskW;
    // Columns covered by the picture: colBegin … colEnd, span of them.
    int colBegin, colEnd, span;
    // The output picture.
    std::uint8_t* base;
    std::size_t stride;
    int outW, outH;
    // Per output row: the span it held before (or its whole width when that is unknown),
    // replaced by the span it holds now.
    Span* rows;
    bool known;
    int rowPixels;
};

// Whitens what the row held in `old` outside [keepBegin, keepEnd), the columns the new
// picture writes itself.
void whitenRest(const Kernels& kern, std::uint8_t* row, Span old, int keepBegin, int keepEnd) {
    auto fill = [&](int begin, int end) {
        if (begin < end) {
            kern.fillWhite(row + 4 * static_cast<std::size_t>(begin),
                           4 * static_cast<std::size_t>(end - begin));
        }
    };
    if (keepBegin >= keepEnd) {
        fill(old.begin, old.end);
        return;
    }
    fill(old.begin, std::min(old.end, keepBegin));
    fill(std::max(old.begin, keepEnd), old.end);
}

// The rectangle around every row's span; empty when all are.
PaintedArea areaOf(const std::vector<Span>& rows) {
    int left = std::numeric_limits<int>::max();
    int right = 0;
    int top = -1;
    int bottom = -1;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        if (rows[j].empty()) {
            continue;
        }
        left = std::min(left, rows[j].begin);
        right = std::max(right, rows[j].end);
        top = top < 0 ? static_cast<int>(j) : top;
        bottom = static_cast<int>(j);
    }
    if (top < 0) {
        return {};
    }
    return {left, top, right - left, bottom + 1 - top};
}

// Per mask row, the values that can give a nonzero weight: a mix of mask values is never
// above the largest of them, so a weight of the least mask value (× 256) `threshold` needs a
// value of at least threshold / 256.
void findMaskRanges(const FrameJob& job, RenderContext& context, int threshold) {
    const PixelBuffer& mask = job.mask;
    std::vector<ColumnMaps::Range>& ranges = job.cols.maskRanges;
    ranges.assign(static_cast<std::size_t>(mask.height()), {});
    if (threshold > 255 * 256) {
        return;
    }
    const int least = std::max(0, (threshold + 255) / 256);
    context.forEachRow(mask.height(), [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const std::uint8_t* row = job.maskBase + r * job.maskStride;
            ColumnMaps::Range& range = ranges[static_cast<std::size_t>(r)];
            range.begin = job.kern.firstByteAtLeast(row, job.maskW, least);
            range.end = range.begin == job.maskW
                            ? range.begin
                            : job.kern.lastByteAtLeast(row, job.maskW, least) + 1;
        }
    });
}

void fitScratch(const FrameJob& job, Scratch& sc) {
    Scratch::fit(sc.mask16, static_cast<std::size_t>(job.maskW) + 18);
    Scratch::fit(sc.cameraLine, job.camRowBytes + 4);  // a spare pixel
    // A spare value, and room for reading sixteen values from each pair's first.
    Scratch::fit(sc.luma16, static_cast<std::size_t>(job.camW) + 18);
    Scratch::fit(sc.cb16, static_cast<std::size_t>(job.chromaW) + 18);
    Scratch::fit(sc.cr16, static_cast<std::size_t>(job.chromaW) + 18);
    for (auto* v : {&sc.weight, &sc.c0, &sc.c1, &sc.c2}) {
        Scratch::fit(*v, static_cast<std::size_t>(job.outW));
    }
}

// The mask weights of the row whose mask tap is `my` into `sc.weight`; returns the first and
// the last column whose weight is not 0 (last < first when there is none).
std::pair<int, int> rowWeights(const FrameJob& job, Scratch& sc, const Tap& my) {
    const ColumnMaps& cols = job.cols;
    // Only the mask rows that take part in the mix bound the columns.
    ColumnMaps::Range reach{job.maskW, 0};
    for (auto [r, part] : {std::pair{my.i0, 256 - my.w}, std::pair{my.i1, my.w}}) {
        const ColumnMaps::Range& range = cols.maskRanges[static_cast<std::size_t>(r)];
        if (part > 0 && range.begin < range.end) {
            reach.begin = std::min(reach.begin, range.begin);
            reach.end = std::max(reach.end, range.end);
        }
    }
    if (reach.begin >= reach.end) {
        return {0, -1};
    }
    const auto [begin, end] = cols.columnsReaching(reach);
    if (begin >= end) {
        return {0, -1};
    }
    std::int32_t* weight = sc.weight.data();
    job.kern.maskRowWeights({job.maskBase + my.i0 * job.maskStride,
                             job.maskBase + my.i1 * job.maskStride, my.w, job.maskW, cols.m0.data(),
                             cols.m1.data(), cols.wm.data(), cols.maskLow.data(),
                             cols.maskControl.data(), cols.maskGroups.data(), begin, end,
                             job.p.maskMul, job.p.maskOff, sc.mask16.data(), weight});
    const int first = begin + job.kern.firstAtLeast(weight + begin, end - begin, 1);
    const int last =
        first == end ? first - 1 : begin + job.kern.lastAtLeast(weight + begin, end - begin, 1);
    return {first, last};
}

// The row `row` (taps `taps`) between the columns `first` and `last`: the camera picture over
// white by the weights in `sc.weight`; white on either side, where it held `old`. Returns the
// span that is not white now.
Span shadeRow(const FrameJob& job, Scratch& sc, std::uint8_t* row, const ColumnMaps::RowTaps& taps,
              int first, int last, Span old) {
    const ColumnMaps& cols = job.cols;
    const Kernels& kern = job.kern;
    const Params& p = job.p;
    const int bytesPerPixel = job.bytesPerPixel;
    const std::uint8_t* camBase = job.camBase;
    const std::size_t camStride = job.camStride;
    const std::uint8_t* chromaBase = job.chromaBase;
    const std::size_t chromaStride = job.chromaStride;
    const int outW = job.outW;
    std::int32_t* weight = sc.weight.data();
    const int n = last + 1 - first;
    // Camera rows mixed vertically over the columns this span reads.
    const int lo = std::min(cols.x0[first], cols.x0[last]);
    const int hi = std::max(cols.x1[first], cols.x1[last]) + bytesPerPixel;
    const Tap& y = taps.camera;
    const std::uint8_t* top = camBase + y.i0 * camStride;
    const std::uint8_t* bottom = camBase + y.i1 * camStride;
    std::int32_t* c0 = sc.c0.data() + first;
    std::int32_t* c1 = sc.c1.data() + first;
    std::int32_t* c2 = sc.c2.data() + first;
    if (job.nv12) {
        kern.mixLumaRows(top + lo, bottom + lo, y.w, hi - lo, sc.luma16.data() + lo);
        const int clo = std::min(cols.c0[first], cols.c0[last]);
        const int chi = std::max(cols.c1[first], cols.c1[last]) + 1;
        const Tap& cy = taps.chroma;
        kern.mixChromaRows(chromaBase + cy.i0 * chromaStride + 2 * clo,
                           chromaBase + cy.i1 * chromaStride + 2 * clo, cy.w, chi - clo,
                           sc.cb16.data() + clo, sc.cr16.data() + clo);
        if (job.shadeSpan) {
            // Whole cache lines (sixteen pixels from a 64-byte boundary), so that the streamed
            // stores write every line whole; the columns added weigh 0 and so come out white.
            const int from = first & ~15;
            const int to = std::min((last + 16) & ~15, outW);
            std::fill(weight + from, weight + first, 0);
            std::fill(weight + last + 1, weight + to, 0);
            std::uint32_t* pixels = reinterpret_cast<std::uint32_t*>(row);
            job.shadeSpan(
                {sc.luma16.data(), sc.cb16.data(), sc.cr16.data(), cols.x0.data() + from,
                 cols.wxPair.data() + from, cols.c0.data() + from, cols.wcPair.data() + from,
                 weight + from, to - from, cols.lumaLow.data() + from / 8,
                 cols.lumaControl.data() + from, cols.chromaLow.data() + from / 8,
                 cols.chromaControl.data() + from, cols.nv12Groups.data() + from / 8, pixels + from,
                 reinterpret_cast<std::uintptr_t>(row) % 32 == 0},
                p);
            whitenRest(kern, row, old, from, to);
            return {first, last + 1};
        }
        kern.mixNv12Columns(sc.luma16.data(), sc.cb16.data(), sc.cr16.data(),
                            cols.x0.data() + first, cols.wxPair.data() + first,
                            cols.c0.data() + first, cols.wcPair.data() + first, n, c0, c1, c2);
        kern.yuvToRgb(c0, c1, c2, n, p.videoRange);
    } else {
        kern.mixRows(top + lo, bottom + lo, y.w, hi - lo, sc.cameraLine.data() + lo);
        render::mixBgraColumns(sc.cameraLine.data(), cols.x0.data() + first, cols.wx.data() + first,
                               n, c0, c1, c2);
    }
    job.finishSpan(c0, c1, c2, weight + first, n, p, reinterpret_cast<std::uint32_t*>(row) + first);
    whitenRest(kern, row, old, first, last + 1);
    return {first, last + 1};
}

// Asks for the bytes [begin, end) of a row to be brought into the cache.
void prefetch(const std::uint8_t* row, int begin, int end) {
    for (int k = begin & ~63; k < end; k += 64) {
        __builtin_prefetch(row + k);
    }
    // A function of nothing but prefetches and reads looks to the compiler as if it did nothing,
    // and its calls would be dropped.
    __asm__ volatile("");
}

// The rows that output row `j` reads last are new to the cache (the first ones the row before
// read too): fetched while the row two before is drawn, between its columns `first` and
// `last` (the mask row whole), a camera frame waits less for memory.
void prefetchRow(const FrameJob& job, int j, int first, int last) {
    if (j >= job.outH) {
        return;
    }
    const ColumnMaps& cols = job.cols;
    const ColumnMaps::RowTaps& taps = cols.rows[static_cast<std::size_t>(j)];
    prefetch(job.maskBase + taps.mask.i1 * job.maskStride, 0, job.maskW);
    if (last < first || !taps.covered) {
        return;
    }
    const int lo = std::min(cols.x0[first], cols.x0[last]);
    const int hi = std::max(cols.x1[first], cols.x1[last]) + job.bytesPerPixel;
    prefetch(job.camBase + taps.camera.i1 * job.camStride, lo, hi);
    if (job.nv12) {
        const int clo = std::min(cols.c0[first], cols.c0[last]);
        const int chi = std::max(cols.c1[first], cols.c1[last]) + 1;
        prefetch(job.chromaBase + taps.chroma.i1 * job.chromaStride, 2 * clo, 2 * chi);
    }
}

// Output row `j`: white where the picture does not cover it, else mask weights first (camera
// work is done only where some person shows), then the camera picture over white.
void renderRow(const FrameJob& job, Scratch& sc, int j) {
    std::uint8_t* row = job.base + j * job.stride;
    Span& span = job.rows[j];
    const Span old = job.known ? span : Span{0, job.rowPixels};
    span = {};
    if (j >= job.outH || !job.cols.rows[static_cast<std::size_t>(j)].covered ||
        job.colBegin >= job.colEnd) {
        whitenRest(job.kern, row, old, 0, 0);
        return;
    }
    const ColumnMaps::RowTaps& taps = job.cols.rows[static_cast<std::size_t>(j)];
    const auto [first, last] = rowWeights(job, sc, taps.mask);
    prefetchRow(job, j + 2, first, last);
    if (last < first) {
        whitenRest(job.kern, row, old, 0, 0);
        return;
    }
    span = shadeRow(job, sc, row, taps, first, last, old);
}

bool drawable(const Composition& comp) {
    const Affine& t = comp.transform;
    const Affine& mt = comp.maskTransform;
    // Only scale-and-translate recipes exist; anything else is drawn as white.
    const bool axisAligned = t.b == 0 && t.c == 0 && t.a != 0 && t.d != 0 && mt.b == 0 &&
                             mt.c == 0 && mt.a != 0 && mt.d != 0;
    return !comp.white() && comp.mask && axisAligned && understoodCamera(*comp.camera) &&
           comp.mask->format() == PixelFormat::OneComponent8;
}

}  // namespace

Renderer::Renderer() : Renderer(Options{}) {}

Renderer::Renderer(Options options)
    : segmenter_(std::move(options.segmenter)),
      wideVectors_(options.wideVectors),
      context_(options.threads),
      pool_(std::move(options.allocator)),
      refiner_(options.refineMask ? std::make_unique<MaskRefiner>() : nullptr) {}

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

void Renderer::render(const Composition& comp, PixelBuffer& out, Content& content) {
    const Kernels& kern = render::pickKernels(wideVectors_);
    const bool known = content.rows.size() == static_cast<std::size_t>(out.height());
    content.rows.resize(static_cast<std::size_t>(out.height()));
    content.area = {};
    if (!drawable(comp)) {
        std::uint8_t* base = out.data(0);
        const std::size_t stride = out.stride(0);
        Span* rows = content.rows.data();
        context_.forEachRow(out.height(), [&](int begin, int end) {
            for (int j = begin; j < end; ++j) {
                whitenRest(kern, base + j * stride, known ? rows[j] : Span{0, out.width()}, 0, 0);
                rows[j] = {};
            }
            render::finishStores();
        });
        return;
    }
    const PixelBuffer& cam = *comp.camera;
    const PixelBuffer& mask = *comp.mask;
    const bool nv12 = cam.format() == PixelFormat::NV12;
    const int camW = cam.width();
    const int camH = cam.height();
    const int bytesPerPixel = nv12 ? 1 : 4;
    const int outW = std::min(out.width(), kCanvasWidth);
    const int outH = std::min(out.height(), kCanvasHeight);
    if (!columns_) {
        columns_ = std::make_unique<ColumnMaps>();
    }
    ColumnMaps& cols = *columns_;
    cols.fit({comp.transform, comp.maskTransform, camW, camH, mask.width(), mask.height(),
              bytesPerPixel, outW, outH});
    const Params p = paramsFor(comp, cam);
    const int span = cols.colEnd - cols.colBegin;
    const FrameJob job{kern,
                       cols,
                       p,
                       kern.finishFor(p),
                       kern.shadeNv12For(p),
                       nv12,
                       camW,
                       (camW + 1) / 2,
                       bytesPerPixel,
                       cam.data(0),
                       cam.stride(0),
                       nv12 ? cam.data(1) : nullptr,
                       nv12 ? cam.stride(1) : 0,
                       static_cast<std::size_t>(camW) * bytesPerPixel,
                       mask,
                       mask.data(0),
                       mask.stride(0),
                       mask.width(),
                       cols.colBegin,
                       cols.colEnd,
                       span,
                       out.data(0),
                       out.stride(0),
                       outW,
                       outH,
                       content.rows.data(),
                       known,
                       out.width()};
    // A mask that the adaptive refresh hands out again keeps its ranges, as long as the weight
    // threshold stays.
    const int threshold = weightThreshold(p);
    if (cols.maskRangesOf != comp.mask || cols.maskRangesThreshold != threshold) {
        findMaskRanges(job, context_, threshold);
        cols.maskRangesOf = comp.mask;
        cols.maskRangesThreshold = threshold;
    }
    context_.forEachRow(out.height(), [&](int begin, int end) {
        Scratch& sc = scratch;
        fitScratch(job, sc);
        for (int j = begin; j < end; ++j) {
            renderRow(job, sc, j);
        }
        render::finishStores();
    });
    content.area = areaOf(content.rows);
}

Renderer::Content* Renderer::contentOf(const PixelBuffer& buffer) {
    const std::optional<PixelBuffer::PoolSlot> slot = buffer.poolSlot();
    if (!slot || slot->pool != pool_.serial() || slot->index < 0 ||
        slot->index >= pool_.capacity()) {
        return nullptr;
    }
    contents_.resize(static_cast<std::size_t>(pool_.capacity()));
    return &contents_[static_cast<std::size_t>(slot->index)];
}

std::optional<Sample> Renderer::frame(const Composition& composition) {
    std::shared_ptr<PixelBuffer> buffer = pool_.acquire();
    if (!buffer) {
        return std::nullopt;
    }
    Content* content = contentOf(*buffer);
    Content unknown;
    render(composition, *buffer, content ? *content : unknown);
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
    if (const Content* content = contentOf(*sample.buffer);
        content && content->rows.size() == static_cast<std::size_t>(sample.buffer->height())) {
        sample.painted = content->area;
    }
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
    subject = acceptedSubject(lock->data(0), lock->stride(0), m->width(), m->height(),
                              camera.width(), camera.height(), kCanvasWidth, kCanvasHeight);
    if (!subject) {
        return nullptr;
    }
    // Once per new mask: a mask the adaptive refresh reuses is reused refined.
    if (refiner_) {
        if (PixelBufferPtr refined = refiner_->refine(camera, *m)) {
            return refined;
        }
    }
    return m;
}

}  // namespace mistvane
