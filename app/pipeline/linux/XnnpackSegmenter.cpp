/*
 * Finds a segmentation model on disk, builds a network from it and turns camera frames into 8-bit
 * masks of the model's size. createInstalled() tries the candidate paths through createFirst(),
 * which hands each existing file to create(). For each frame, segment() fills the network's input,
 * runs it and converts the float output row by row. The network's buffers and the repacking buffer
 * are reused between frames, so calls on one object must not overlap.
 */
#include "app/pipeline/linux/XnnpackSegmenter.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

#include "app/pipeline/linux/TfliteReader.h"

namespace mistvane {

namespace {

// Shared by all segmenters in the process. It is set just when a search has failed, so a success
// does not use up the one report.
std::atomic<bool> reported{false};

}  // namespace

std::unique_ptr<XnnpackSegmenter> XnnpackSegmenter::create(const std::string& modelPath,
                                                           size_t threads, std::string& error) {
    auto graph = TfliteReader::readFile(modelPath, error);
    if (!graph)
        return nullptr;
    const auto& in = graph->tensors[graph->input].shape;
    const auto& out = graph->tensors[graph->output].shape;
    // Accepts shapes such as 1 x 256 x 256 x 3 in and 1 x 256 x 256 x 1 out. The rank is tested
    // before the elements are read, and segment() relies on the equal sizes when it steps through
    // the output.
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
    s->input_ = std::make_unique<XnnpackSegmenterInput>(s->width_, s->height_);
    // A trial buffer, dropped at once: a mask size that PixelBuffer refuses is found here and not
    // at the first frame.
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
    // Goes up two levels from the program: /opt/app/bin/tool gives /opt/app/share/mistvane/models.
    // If the link cannot be read, just the install directory remains.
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
        // The error_code form does not throw, so a path that cannot be examined counts as absent.
        if (!std::filesystem::is_regular_file(path, ec))
            continue;
        std::string error;
        if (auto s = create(path, threads, error))
            return s;
        // An unusable file does not end the search. Its reason is kept in case no later path
        // works, and then the report names the refusals and not a missing model.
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
    // Other formats go straight to the input filler; packed YUYV must first be split into planes.
    if (f.format() != PixelFormat::YUYV)
        return input_->fill(lock, range, net_->input());
    // Repack to NV12 at full size, then take the NV12 road.
    if (!fullYuv_ || fullYuv_->width() != f.width() || fullYuv_->height() != f.height())
        fullYuv_ = PixelBuffer::create(PixelFormat::NV12, f.width(), f.height(), f.range());
    if (!fullYuv_ || libyuv::YUY2ToNV12(lock.data(0), int(lock.stride(0)), fullYuv_->data(0),
                                        int(fullYuv_->stride(0)), fullYuv_->data(1),
                                        int(fullYuv_->stride(1)), f.width(), f.height()) != 0)
        return false;
    // The lock has to live until fill() has read the planes, so it is held in a local.
    auto repacked = fullYuv_->lockReadOnly();
    return repacked && input_->fill(*repacked, f.range(), net_->input());
}

PixelBufferPtr XnnpackSegmenter::segment(const PixelBuffer& frame) {
    // The frame stays locked while its pixels are read. No lock, a failed fill and a failed run
    // all give a null mask.
    auto lock = frame.lockReadOnly();
    if (!lock || !fillInput(*lock, frame.range()) || !net_->run())
        return nullptr;
    PixelBufferPtr mask = PixelBuffer::create(PixelFormat::OneComponent8, width_, height_);
    if (!mask)
        return nullptr;
    const float* p = net_->output();
    // The floats are packed while mask rows may be padded: at width 256 and stride 320, row 2
    // reads from float 512 and writes from byte 640.
    for (int r = 0; r < height_; ++r, p += width_)
        maskBytes(p, width_, mask->data(0) + size_t(r) * mask->stride(0));
    return mask;
}

}  // namespace mistvane
