#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/pipeline/Segmenter.h"
#include "app/pipeline/linux/XnnpackNetwork.h"
#include "app/pipeline/linux/XnnpackSegmenterInput.h"
#include "common/Log.h"

namespace mistvane {

// The selfie-segmentation network run with XNNPACK. A frame (NV12, BGRA or YUYV, any size) is
// stretched to the network's input without letterboxing, by bilinear samples at the input
// pixels' centres, and turned into RGB in [0, 1] (XnnpackSegmenterInput); the
// network's probability of person becomes the mask, × 255 and rounded, at the network's own
// size (256 × 144 for the landscape model). Used from one queue at a time: it reuses its
// working buffers between frames.
class XnnpackSegmenter : public Segmenter {
  public:
    static constexpr const char* kModelFile = "selfie_segmentation_landscape.tflite";

    // Absent with a reason when the model cannot be read or compiled.
    static std::unique_ptr<XnnpackSegmenter> create(const std::string& modelPath, size_t threads,
                                                    std::string& error);

    // The installed model: looked up beside the executable, then in the install prefix. When none
    // is found (or it cannot be used) this logs so once per process, with the places it
    // looked, and returns null; the pipeline then finds no person.
    static std::unique_ptr<XnnpackSegmenter> createInstalled(size_t threads, Log& log);
    // Where createInstalled looks, in order: <folder above the executable's>/share/mistvane
    // (an install wherever it was moved, or the build tree, which has the same layout), then
    // the install prefix. `executable` empty: the running program.
    static std::vector<std::string> modelCandidates(const std::string& executable = {});
    // The first model file of `places` that can be used; null with the reason in `report`
    // (the files that could not be used, or every place looked in).
    static std::unique_ptr<XnnpackSegmenter> createFirst(const std::vector<std::string>& places,
                                                         size_t threads, std::string& report);

    PixelBufferPtr segment(const PixelBuffer& frame) override;

    int maskWidth() const { return width_; }
    int maskHeight() const { return height_; }

  private:
    XnnpackSegmenter() = default;
    bool fillInput(const PixelBuffer::ReadLock& frame, ColorRange range);

    std::unique_ptr<XnnpackNetwork> net_;
    std::unique_ptr<XnnpackSegmenterInput> input_;
    int width_ = 0, height_ = 0;
    PixelBufferPtr fullYuv_;  // YUYV frames repacked at full size
};

}  // namespace mistvane
