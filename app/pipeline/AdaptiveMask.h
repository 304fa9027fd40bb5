#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/PixelBuffer.h"

namespace mistvane {

// Reuses the last person mask while the picture stays still and the mask is young, so that
// segmentation runs only when the person moves or every 0.15 s. Each frame's coarse luma grid
// is compared with the grid of the frame the cached mask was made from.
class AdaptiveMask {
  public:
    static constexpr int kGridRows = 108;
    static constexpr int kGridColumns = 192;
    static constexpr int kGridSize = kGridRows * kGridColumns;
    static constexpr int kChangedLevel = 22;
    static constexpr int kMaxChanged = 124;
    static constexpr int kMaxChangedInRow = 11;
    static constexpr int kMaxDifference = 124416;
    static constexpr double kMaxAge = 0.15;

    using Infer = std::function<PixelBufferPtr()>;

    AdaptiveMask();

    // The mask for `buffer` at presentation time `t` (seconds, possibly not finite): the cached
    // one, or a new one from `infer`. Absent when `infer` finds none.
    PixelBufferPtr resolve(const PixelBuffer& buffer, double t, const Infer& infer);
    // Forgets the cached mask; the next resolve makes a new one.
    void reset();

    // The last resolve asked for a new mask.
    bool refreshed() const { return refreshed_; }

    // For tests: the grids (to see them swap) and the state the reuse rule reads.
    const uint8_t* reference() const { return reference_.data(); }
    const uint8_t* sample() const { return sample_.data(); }
    const PixelBufferPtr& cached() const { return cached_; }
    double stamp() const { return stamp_; }
    double previous() const { return previous_; }

    // A four-character code for a buffer's pixel format and range ('420v', '420f', 'BGRA',
    // 'L008', 'yuvs'), so that a change of either counts as a new format.
    static uint32_t formatCode(const PixelBuffer& buffer);

  private:
    static constexpr int kAhead = 2;  // grid rows between a row's prefetch and its reading

    std::vector<uint8_t> reference_;
    std::vector<uint8_t> sample_;
    // Pixel column of each grid column, for frames `columnsWidth_` wide.
    std::vector<int> columns_;
    int columnsWidth_ = 0;
    PixelBufferPtr cached_;
    double stamp_;
    double previous_;
    int width_ = 0;
    int height_ = 0;
    uint32_t format_ = 0;
    bool refreshed_ = false;
};

}  // namespace mistvane
