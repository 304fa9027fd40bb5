#pragma once

#include <cstdint>
#include <vector>

#include "common/PixelBuffer.h"

namespace mistvane {

// Scales a person mask up to its camera picture along the picture's own edges: a joint
// bilateral upsampling guided by the picture's luma. Each pixel mixes the four mask values
// around it, as a plain bilinear scale does, but each weighted also by how close the
// picture's brightness there is to the brightness at that mask value's own place; so the
// person's outline moves onto the edges of the picture, and where the picture is flat the
// result is the plain scale. It works at a reduced size of the picture (the width brought to
// at most kMaxWidth by a whole divisor); the compositor stretches that like any mask.
//
// Before that, small parts of the mask apart from the person (connected pixels of at least a
// quarter) whose outline the picture does not bear out (no brightness step along most of it:
// a shard of background the model took for person) fade out; the largest part, and any part
// of kKeptShare of the mask or more, stay whatever the picture.
//
// Keeps its working buffers between calls: one queue at a time.
class MaskRefiner {
  public:
    static constexpr int kMaxWidth = 640;
    // Brightness difference (8-bit luma) at which a mask value's weight has fallen to half.
    static constexpr float kRangeHalf = 14.0f;
    // A part's outline is borne out where the mean brightness of the mask pixels on its two
    // sides (or one pixel further out on either side) differs by at least this much.
    static constexpr float kEdgeStep = 12.0f;
    // Share of a part's outline borne out below which it is gone, and from which it stays
    // whole (in between it fades in proportion).
    static constexpr float kGoneSupport = 0.45f, kKeptSupport = 0.65f;
    // Share of the mask's area from which a part stays whatever its outline, and below which
    // its outline alone decides (in between, the larger of the two).
    static constexpr float kJudgedShare = 0.01f, kKeptShare = 0.03f;

    struct Size {
        int width = 0;
        int height = 0;
    };
    // The size of the refined mask for a camera picture of w × h.
    static Size workingSize(int w, int h);

    // The refined mask (OneComponent8, workingSize of the camera picture). Absent for a camera
    // picture other than NV12 or BGRA, or a mask that is not OneComponent8.
    PixelBufferPtr refine(const PixelBuffer& camera, const PixelBuffer& mask);

  private:
    static constexpr int kTile = 16;  // working pixels of the guide made at a time
    // Guide rows and mask rows of brightness kept at a time (the rows around the one being
    // mixed), so that the working set stays in the cache.
    static constexpr int kGuideRows = 16, kMaskRows = 4;

    PixelBufferPtr outputBuffer(Size size);
    void prepareGuide(const PixelBuffer& camera, Size size);
    void makeTile(int y, int tile, float* into);
    const float* guideRow(int y, int x0, int x1);
    const float* maskLuma(int b, int a0, int a1, int mw);
    // Fades the unsupported parts into faded_; false (and faded_ untouched) when none fades.
    bool fadeShards(const PixelBuffer& mask);
    void prepareCells(int mw, int mh);
    float cellLuma(int a, int b, int mw);
    struct Part;
    void fadeAround(const PixelBuffer& mask, const Part& part);

    // A run of person pixels in one mask row, a node of the parts' union-find.
    struct Run {
        int y, x0, x1;
        int parent;
    };
    struct Part {
        int area = 0;
        int x0, y0, x1, y1;  // bounding box, inclusive
        int pairs = 0, supported = 0;
        float keep = 1.0f;
    };
    // Working columns x0 … x1 − 1 to mix, over the cells of mask columns a0 … a1.
    struct Span {
        int x0, x1, a0, a1;
    };
    struct Column {
        int i0, i1;
        float w;
    };

    PixelBufferPtr made_[3];  // the last refined masks handed out

    // The guide: the camera picture's luma at the working size, made piece by piece.
    const PixelBuffer* camera_ = nullptr;
    const std::uint8_t* cameraBase_ = nullptr;
    std::size_t cameraStride_ = 0;
    Size size_;
    int blockSize_ = 0;  // k of whole k × k blocks, else 0
    std::vector<int> colFrom_, rowFrom_;
    std::vector<float> colShare_;  // 1 / the camera columns of each working column
    std::vector<float> guide_;     // kGuideRows rows, row y in y % kGuideRows
    int tiles_ = 0;                // pieces per row
    std::vector<int> tileRow_;     // per piece: the row it was made for, or -1

    std::vector<float> atMask_;           // the guide at each mask value's place: kMaskRows rows
    std::vector<int> atMade_;             // per value: the mask row it was made for, or -1
    std::vector<Column> across_;          // per mask column: where its centre falls on the guide
    std::vector<Column> down_;            // per mask row: the same
    std::vector<float> cellLuma_;         // the picture's mean luma over each mask pixel, or -1
    std::vector<std::size_t> cellsMade_;  // where it is not -1
    // Per mask column (row): its first camera column (row) and the end.
    std::vector<int> cellCols_, cellRows_;
    std::vector<int> col0_, col1_;        // per working column, the mask columns either side
    std::vector<float> wx0_, wx1_;        // and their plain weights
    std::vector<int> cellStart_;          // per mask column, the first working column right of it
    std::vector<std::uint8_t> cellDiff_;  // per cell of the current mask rows: not flat
    std::vector<Span> spans_;
    // The current pair of mask rows over the spans' columns: brightness left and right above,
    // below, then the mask values in the same order.
    std::vector<float> spread_[8];
    std::vector<float> row_;
    std::vector<Run> runs_;
    std::vector<int> rowRuns_;  // first run of each mask row, and the end
    std::vector<int> partOf_;   // per run root: its part
    std::vector<Part> parts_;
    std::vector<std::uint8_t> faded_;
    std::vector<float> keep_, nextKeep_;
};

}  // namespace mistvane
