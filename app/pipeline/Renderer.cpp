#include "app/pipeline/Renderer.h"

#include "common/HostClock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// a, b along x, then the two rows along y: result scaled by 256 (255 → 65280).
inline int bilerp(int a, int b, int c, int d, int wx, int wy) {
    const int top = a * (256 - wx) + b * wx;
    const int bottom = c * (256 - wx) + d * wx;
    return (top * (256 - wy) + bottom * wy) >> 8;
}

inline std::uint8_t toByte(int v) {
    return static_cast<std::uint8_t>((v + 128) >> 8);
}

// Per-frame constants of the pixel formula.
struct Params {
    std::int64_t maskMul = 0;  // mask value (×256) → weight, see maskWeight
    int maskOff = 0;
    int saturation = 1024;  // factor × 1024
    int fadeAdd = 0;        // a × white, in value × 4096 units
    int fadeMul = kWeightOne;
    bool videoRange = false;
};

inline int maskWeight(int m, const Params& p) {
    const int w = static_cast<int>((m * p.maskMul) >> 16) - p.maskOff;
    return std::clamp(w, 0, kWeightOne);
}

template <bool Saturate, bool Fade>
inline void finish(int r, int g, int b, int weight, const Params& p, std::uint8_t* out) {
    if constexpr (Saturate) {
        // Rec. 709 luma in 1/1024: 0.2125, 0.7154, 0.0721.
        const int luma = (r * 218 + g * 732 + b * 74) >> 10;
        r = luma + (((r - luma) * p.saturation) >> 10);
        g = luma + (((g - luma) * p.saturation) >> 10);
        b = luma + (((b - luma) * p.saturation) >> 10);
    }
    // Person over white, weighted by the mask.
    r = kOne - static_cast<int>((static_cast<std::int64_t>(weight) * (kOne - r)) >> kWeightBits);
    g = kOne - static_cast<int>((static_cast<std::int64_t>(weight) * (kOne - g)) >> kWeightBits);
    b = kOne - static_cast<int>((static_cast<std::int64_t>(weight) * (kOne - b)) >> kWeightBits);
    r = std::clamp(r, 0, kOne);
    g = std::clamp(g, 0, kOne);
    b = std::clamp(b, 0, kOne);
    if constexpr (Fade) {
        r = (p.fadeAdd + p.fadeMul * r) >> kWeightBits;
        g = (p.fadeAdd + p.fadeMul * g) >> kWeightBits;
        b = (p.fadeAdd + p.fadeMul * b) >> kWeightBits;
    }
    out[0] = toByte(b);
    out[1] = toByte(g);
    out[2] = toByte(r);
    out[3] = 255;
}

}  // namespace

namespace render {

// Where output column i samples the camera picture (luma or BGRA), its chroma and the mask.
struct ColumnMap {
    int x0, x1;  // byte offsets in a camera row
    int c0, c1;  // byte offsets of the Cb of a chroma pair
    int m0, m1;  // byte offsets in a mask row
    std::uint16_t wx, wc, wm;
};

}  // namespace render

namespace {

using render::ColumnMap;

struct RowTaps {
    const std::uint8_t* y0;
    const std::uint8_t* y1;
    int wy;
    const std::uint8_t* c0;
    const std::uint8_t* c1;
    int wc;
    const std::uint8_t* m0;
    const std::uint8_t* m1;
    int wm;
};

template <bool Nv12, bool Saturate, bool Fade>
void renderSpan(const RowTaps& row, const ColumnMap* cols, int begin, int end, const Params& p,
                std::uint8_t* out) {
    for (int i = begin; i < end; ++i) {
        const auto& m = cols[i];
        const int mask =
            bilerp(row.m0[m.m0], row.m0[m.m1], row.m1[m.m0], row.m1[m.m1], m.wm, row.wm);
        const int weight = maskWeight(mask, p);
        std::uint8_t* px = out + 4 * static_cast<std::ptrdiff_t>(i);
        if (weight == 0) {
            std::memset(px, 0xFF, 4);
            continue;
        }
        int r, g, b;
        if constexpr (Nv12) {
            int y = bilerp(row.y0[m.x0], row.y0[m.x1], row.y1[m.x0], row.y1[m.x1], m.wx, row.wy);
            const int cb =
                bilerp(row.c0[m.c0], row.c0[m.c1], row.c1[m.c0], row.c1[m.c1], m.wc, row.wc) -
                (128 << 8);
            const int cr = bilerp(row.c0[m.c0 + 1], row.c0[m.c1 + 1], row.c1[m.c0 + 1],
                                  row.c1[m.c1 + 1], m.wc, row.wc) -
                           (128 << 8);
            if (p.videoRange) {
                // BT.601, luma 16…235, chroma 16…240.
                y = ((y - (16 << 8)) * 298) >> 8;
                r = y + ((cr * 409) >> 8);
                g = y - ((cb * 100 + cr * 208) >> 8);
                b = y + ((cb * 516) >> 8);
            } else {
                // BT.601 full range (JPEG).
                r = y + ((cr * 359) >> 8);
                g = y - ((cb * 88 + cr * 183) >> 8);
                b = y + ((cb * 454) >> 8);
            }
        } else {
            b = bilerp(row.y0[m.x0], row.y0[m.x1], row.y1[m.x0], row.y1[m.x1], m.wx, row.wy);
            g = bilerp(row.y0[m.x0 + 1], row.y0[m.x1 + 1], row.y1[m.x0 + 1], row.y1[m.x1 + 1], m.wx,
                       row.wy);
            r = bilerp(row.y0[m.x0 + 2], row.y0[m.x1 + 2], row.y1[m.x0 + 2], row.y1[m.x1 + 2], m.wx,
                       row.wy);
        }
        finish<Saturate, Fade>(r, g, b, weight, p, px);
    }
}

using SpanFn = void (*)(const RowTaps&, const ColumnMap*, int, int, const Params&, std::uint8_t*);

template <bool Nv12>
SpanFn pickSpan(bool saturate, bool fade) {
    if (saturate) {
        return fade ? renderSpan<Nv12, true, true> : renderSpan<Nv12, true, false>;
    }
    return fade ? renderSpan<Nv12, false, true> : renderSpan<Nv12, false, false>;
}

bool understoodCamera(const PixelBuffer& b) {
    return b.format() == PixelFormat::NV12 || b.format() == PixelFormat::BGRA;
}

}  // namespace

Renderer::Renderer() : Renderer(Options{}) {}

Renderer::Renderer(Options options)
    : segmenter_(std::move(options.segmenter)),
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
    auto fillWhite = [&](int begin, int end) {
        for (int j = begin; j < end; ++j) {
            std::memset(base + j * stride, 0xFF, rowBytes);
        }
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
    columns_.resize(static_cast<std::size_t>(outW));
    int colBegin = outW;
    int colEnd = 0;
    for (int i = 0; i < outW; ++i) {
        const double X = i + 0.5;
        const double u = (X - t.tx) / t.a;
        const double mu = (X - mt.tx) / mt.a;
        const bool inside = u >= 0 && u < camW;
        if (inside) {
            colBegin = std::min(colBegin, i);
            colEnd = std::max(colEnd, i + 1);
        }
        const Tap x = tap(u, camW);
        const Tap cx = tap(u / 2, chromaW);
        const Tap mx = tap(mu, mask.width());
        columns_[i] = {x.i0 * bytesPerPixel,
                       x.i1 * bytesPerPixel,
                       cx.i0 * 2,
                       cx.i1 * 2,
                       mx.i0,
                       mx.i1,
                       static_cast<std::uint16_t>(x.w),
                       static_cast<std::uint16_t>(cx.w),
                       static_cast<std::uint16_t>(mx.w)};
    }
    // The placed picture covers a contiguous run of columns (u is monotonic in X); a
    // mirrored map runs the other way but the run is still contiguous.

    Params p;
    const double k = comp.maskContrast;
    p.maskMul = std::llround(k * kWeightOne * 65536.0 / kOne);
    p.maskOff = static_cast<int>(std::lround((0.5 * k - 0.5) * kWeightOne));
    const bool saturate = comp.saturation.has_value();
    if (saturate) {
        p.saturation =
            static_cast<int>(std::lround(std::clamp(*comp.saturation, 0.0, 16.0) * 1024));
    }
    const bool fade = comp.fade.has_value() && *comp.fade > 0;
    if (fade) {
        const int a = static_cast<int>(std::lround(std::clamp(*comp.fade, 0.0, 1.0) * kWeightOne));
        p.fadeAdd = a * kOne;
        p.fadeMul = kWeightOne - a;
    }
    p.videoRange = cam.range() == ColorRange::Video;
    const SpanFn span = nv12 ? pickSpan<true>(saturate, fade) : pickSpan<false>(saturate, fade);

    const std::uint8_t* camBase = cam.data(0);
    const std::size_t camStride = cam.stride(0);
    const std::uint8_t* chromaBase = nv12 ? cam.data(1) : camBase;
    const std::size_t chromaStride = nv12 ? cam.stride(1) : camStride;
    const std::uint8_t* maskBase = mask.data(0);
    const std::size_t maskStride = mask.stride(0);
    const ColumnMap* cols = columns_.data();

    context_.forEachRow(out.height(), [&](int begin, int end) {
        for (int j = begin; j < end; ++j) {
            std::uint8_t* row = base + j * stride;
            // Canvas y of the pixel centre (origin at the lower left) → picture y, and back to
            // a row counted from the top of the picture.
            const double Y = kCanvasHeight - (j + 0.5);
            const double v = camH - (Y - t.ty) / t.d;
            const double mv = mask.height() - (Y - mt.ty) / mt.d;
            if (j >= outH || !(v >= 0 && v < camH) || colBegin >= colEnd) {
                std::memset(row, 0xFF, rowBytes);
                continue;
            }
            const Tap y = tap(v, camH);
            const Tap cy = tap(v / 2, chromaH);
            const Tap my = tap(mv, mask.height());
            const RowTaps taps{
                camBase + y.i0 * camStride,        camBase + y.i1 * camStride,        y.w,
                chromaBase + cy.i0 * chromaStride, chromaBase + cy.i1 * chromaStride, cy.w,
                maskBase + my.i0 * maskStride,     maskBase + my.i1 * maskStride,     my.w};
            std::memset(row, 0xFF, 4 * static_cast<std::size_t>(colBegin));
            span(taps, cols, colBegin, colEnd, p, row);
            std::memset(row + 4 * static_cast<std::size_t>(colEnd), 0xFF,
                        rowBytes - 4 * static_cast<std::size_t>(colEnd));
        }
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
