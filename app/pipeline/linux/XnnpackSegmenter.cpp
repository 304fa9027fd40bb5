#include "app/pipeline/linux/XnnpackSegmenter.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

#include "app/pipeline/linux/TfliteReader.h"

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

}  // namespace

// The network's input is the whole frame stretched to its size, each input pixel a bilinear
// sample at its centre (half-pixel centres, edges clamped), as the model's own runtime reads
// it: two taps per axis however much smaller the input is, no box filter. Chroma planes are
// sampled on their own grid, centred between their luma pixels.
XnnpackSegmenter::Taps XnnpackSegmenter::taps(int source, int target) {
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

namespace {

uint8_t maskValue(float p) {
    if (!(p > 0.0f))
        return 0;  // also NaN
    if (p >= 1.0f)
        return 255;
    return uint8_t(std::lround(p * 255.0f));
}

std::atomic<bool> reported{false};

}  // namespace

std::unique_ptr<XnnpackSegmenter> XnnpackSegmenter::create(const std::string& modelPath,
                                                           size_t threads, std::string& error) {
    auto graph = TfliteReader::readFile(modelPath, error);
    if (!graph)
        return nullptr;
    const auto& in = graph->tensors[graph->input].shape;
    const auto& out = graph->tensors[graph->output].shape;
    if (in.size() != 4 || in[0] != 1 || in[3] != 3 || out.size() != 4 || out[0] != 1 ||
        out[3] != 1 || in[1] != out[1] || in[2] != out[2]) {
        error = "model does not map an RGB picture to a mask of its size";
        return nullptr;
    }
    std::unique_ptr<XnnpackSegmenter> s(new XnnpackSegmenter());
    s->net_ = XnnpackNetwork::create(*graph, threads, error);
    if (!s->net_)
        return nullptr;
    s->height_ = int(in[1]);
    s->width_ = int(in[2]);
    if (!PixelBuffer::create(PixelFormat::OneComponent8, s->width_, s->height_)) {
        error = "model input size out of range";
        return nullptr;
    }
    return s;
}

std::vector<std::string> XnnpackSegmenter::modelCandidates(const std::string& executable) {
    std::vector<std::string> places;
    std::error_code ec;
    std::filesystem::path exe = executable;
    if (exe.empty())
        exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty())
        places.push_back((exe.parent_path().parent_path() / "share/mistvane/models").string());
    places.push_back(MISTVANE_MODEL_INSTALL_DIR);
    for (auto& p : places)
        p += std::string("/") + kModelFile;
    return places;
}

std::unique_ptr<XnnpackSegmenter> XnnpackSegmenter::createFirst(
    const std::vector<std::string>& places, size_t threads, std::string& report) {
    std::string refused;
    for (const std::string& path : places) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec))
            continue;
        std::string error;
        if (auto s = create(path, threads, error))
            return s;
        refused += (refused.empty() ? "" : "; ") + path + ": " + error;
    }
    if (!refused.empty()) {
        report =
            "cannot use the person segmentation model (" + refused + "); no person will be shown";
        return nullptr;
    }
    std::string where;
    for (const std::string& p : places)
        where += (where.empty() ? "" : ", ") + p;
    report = std::string("person segmentation model ") + kModelFile + " not found (looked in " +
             where + "); no person will be shown";
    return nullptr;
}

std::unique_ptr<XnnpackSegmenter> XnnpackSegmenter::createInstalled(size_t threads, Log& log) {
    std::string report;
    auto s = createFirst(modelCandidates(), threads, report);
    // Said once: the pipeline asks again at every camera start.
    if (!s && !reported.exchange(true))
        log.error(report);
    return s;
}

bool XnnpackSegmenter::fillInput(const PixelBuffer::ReadLock& lock, ColorRange range) {
    const PixelBuffer& f = lock.buffer();
    float* in = net_->input();
    switch (f.format()) {
        case PixelFormat::NV12: {
            // Luma and chroma are each sampled at the input pixel's centre, on their own grids,
            // and only then turned into RGB: the same as converting the whole frame first.
            const int cw = (f.width() + 1) / 2, ch = (f.height() + 1) / 2;
            Taps yCols = taps(f.width(), width_), yRows = taps(f.height(), height_);
            Taps cCols = taps(cw, width_), cRows = taps(ch, height_);
            const Yuv m = matrixFor(range);
            const uint8_t* y = lock.data(0);
            const uint8_t* uv = lock.data(1);
            const size_t ys = lock.stride(0), uvs = lock.stride(1);
            for (int r = 0; r < height_; ++r) {
                const uint8_t* y0 = y + size_t(yRows.i0[r]) * ys;
                const uint8_t* y1 = y + size_t(yRows.i1[r]) * ys;
                const uint8_t* c0 = uv + size_t(cRows.i0[r]) * uvs;
                const uint8_t* c1 = uv + size_t(cRows.i1[r]) * uvs;
                const float fy = yRows.w[r], fc = cRows.w[r];
                for (int c = 0; c < width_; ++c, in += 3) {
                    const int a = yCols.i0[c], b = yCols.i1[c];
                    const float fx = yCols.w[c];
                    float luma = mix(mix(y0[a], y0[b], fx), mix(y1[a], y1[b], fx), fy);
                    const int ua = 2 * cCols.i0[c], ub = 2 * cCols.i1[c];
                    const float gx = cCols.w[c];
                    float u = mix(mix(c0[ua], c0[ub], gx), mix(c1[ua], c1[ub], gx), fc) - 128.0f;
                    float v =
                        mix(mix(c0[ua + 1], c0[ub + 1], gx), mix(c1[ua + 1], c1[ub + 1], gx), fc) -
                        128.0f;
                    luma = (luma - m.black) * m.luma;
                    in[0] = unit(luma + m.rv * v);
                    in[1] = unit(luma - m.gu * u - m.gv * v);
                    in[2] = unit(luma + m.bu * u);
                }
            }
            return true;
        }
        case PixelFormat::BGRA: {
            Taps cols = taps(f.width(), width_), rows = taps(f.height(), height_);
            const uint8_t* base = lock.data(0);
            const size_t stride = lock.stride(0);
            constexpr float kScale = 1.0f / 255.0f;
            for (int r = 0; r < height_; ++r) {
                const uint8_t* p0 = base + size_t(rows.i0[r]) * stride;
                const uint8_t* p1 = base + size_t(rows.i1[r]) * stride;
                const float fy = rows.w[r];
                for (int c = 0; c < width_; ++c, in += 3) {
                    const int a = 4 * cols.i0[c], b = 4 * cols.i1[c];
                    const float fx = cols.w[c];
                    for (int k = 0; k < 3; ++k)
                        in[k] = mix(mix(p0[a + 2 - k], p0[b + 2 - k], fx),
                                    mix(p1[a + 2 - k], p1[b + 2 - k], fx), fy) *
                                kScale;
                }
            }
            return true;
        }
        case PixelFormat::YUYV: {
            // Repack to NV12 at full size, then take the NV12 road.
            if (!fullYuv_ || fullYuv_->width() != f.width() || fullYuv_->height() != f.height())
                fullYuv_ = PixelBuffer::create(PixelFormat::NV12, f.width(), f.height(), f.range());
            if (!fullYuv_ ||
                libyuv::YUY2ToNV12(lock.data(0), int(lock.stride(0)), fullYuv_->data(0),
                                   int(fullYuv_->stride(0)), fullYuv_->data(1),
                                   int(fullYuv_->stride(1)), f.width(), f.height()) != 0)
                return false;
            auto repacked = fullYuv_->lockReadOnly();
            return repacked && fillInput(*repacked, f.range());
        }
        case PixelFormat::OneComponent8:
            return false;
    }
    return false;
}

PixelBufferPtr XnnpackSegmenter::segment(const PixelBuffer& frame) {
    auto lock = frame.lockReadOnly();
    if (!lock || !fillInput(*lock, frame.range()) || !net_->run())
        return nullptr;
    PixelBufferPtr mask = PixelBuffer::create(PixelFormat::OneComponent8, width_, height_);
    if (!mask)
        return nullptr;
    const float* p = net_->output();
    for (int r = 0; r < height_; ++r) {
        uint8_t* row = mask->data(0) + size_t(r) * mask->stride(0);
        for (int c = 0; c < width_; ++c)
            row[c] = maskValue(*p++);
    }
    return mask;
}

}  // namespace mistvane
