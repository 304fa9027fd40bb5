#include "app/pipeline/linux/XnnpackSegmenter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "app/pipeline/linux/TfliteReader.h"

namespace mistvane {

namespace {

const libyuv::YuvConstants& matrixFor(ColorRange range) {
    // Webcams send BT.601; full range is the JPEG variant of it.
    return range == ColorRange::Full ? libyuv::kYuvJPEGConstants : libyuv::kYuvI601Constants;
}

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
    s->scaledYuv_ = PixelBuffer::create(PixelFormat::NV12, s->width_, s->height_);
    s->scaledBgra_ = PixelBuffer::create(PixelFormat::BGRA, s->width_, s->height_);
    if (!s->scaledYuv_ || !s->scaledBgra_) {
        error = "model input size out of range";
        return nullptr;
    }
    return s;
}

std::vector<std::string> XnnpackSegmenter::modelCandidates() {
    std::vector<std::string> places;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An installed tree next to the executable (prefix/bin/mistvane), wherever it was moved.
    if (!ec)
        places.push_back((exe.parent_path().parent_path() / "share/mistvane/models").string());
    places.push_back(MISTVANE_MODEL_BUILD_DIR);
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
        log.message(report);
    return s;
}

bool XnnpackSegmenter::fillInput(const PixelBuffer::ReadLock& lock, ColorRange range) {
    const PixelBuffer& f = lock.buffer();
    uint8_t* bgra = scaledBgra_->data(0);
    int bgraStride = int(scaledBgra_->stride(0));
    switch (f.format()) {
        case PixelFormat::NV12: {
            // Shrink first, then convert only the small picture. The box filter averages every
            // pixel: a sparser sampling aliases and makes the mask less steady.
            uint8_t* y = scaledYuv_->data(0);
            uint8_t* uv = scaledYuv_->data(1);
            int ys = int(scaledYuv_->stride(0)), uvs = int(scaledYuv_->stride(1));
            if (libyuv::NV12Scale(lock.data(0), int(lock.stride(0)), lock.data(1),
                                  int(lock.stride(1)), f.width(), f.height(), y, ys, uv, uvs,
                                  width_, height_, libyuv::kFilterBox) != 0)
                return false;
            if (libyuv::NV12ToARGBMatrix(y, ys, uv, uvs, bgra, bgraStride, &matrixFor(range),
                                         width_, height_) != 0)
                return false;
            break;
        }
        case PixelFormat::BGRA:
            if (libyuv::ARGBScale(lock.data(0), int(lock.stride(0)), f.width(), f.height(), bgra,
                                  bgraStride, width_, height_, libyuv::kFilterBox) != 0)
                return false;
            break;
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
    float* in = net_->input();
    constexpr float kScale = 1.0f / 255.0f;
    for (int r = 0; r < height_; ++r) {
        const uint8_t* p = bgra + size_t(r) * bgraStride;
        for (int c = 0; c < width_; ++c, p += 4, in += 3) {
            in[0] = p[2] * kScale;
            in[1] = p[1] * kScale;
            in[2] = p[0] * kScale;
        }
    }
    return true;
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
