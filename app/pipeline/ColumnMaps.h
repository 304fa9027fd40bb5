#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/pipeline/RenderKernels.h"
#include "app/pipeline/Renderer.h"

namespace mistvane::render {

// Where each output column samples the camera picture (luma or BGRA bytes), its chroma (an
// index into the Cb and Cr lines) and the mask: both neighbours and the second one's weight;
// and the same for each output row.
struct ColumnMaps {
    std::vector<std::int32_t> x0, x1, wx, c0, c1, m0, m1, wm;
    // The weights of both neighbours as 16-bit halves: (256 − w) | w << 16.
    std::vector<std::int32_t> wxPair, wcPair, wmPair;
    // For groups of eight columns from column 0: where their camera and mask pairs are in the
    // mixed lines (see `pairControls`).
    std::vector<std::int32_t> lumaLow, lumaControl, chromaLow, chromaControl, maskLow, maskControl;
    // The same pairs by halves of four columns, each within eight values of its own base (see
    // `laneControls`), with the group's weights, one record per group.
    std::vector<Nv12Group> nv12Groups;
    std::vector<MaskGroup> maskGroups;
    // Per mask row, the values [begin, end) between the first and the last one that can give a
    // nonzero weight: rows mixed from rows that have none weigh nothing anywhere, and columns
    // whose neighbours lie outside them weigh nothing.
    struct Range {
        int begin = 0;
        int end = 0;
    };
    std::vector<Range> maskRanges;
    // Per output row: whether the placed picture covers it, and its taps of the camera
    // picture's rows (luma or BGRA), chroma rows and mask rows.
    struct RowTaps {
        bool covered = false;
        Tap camera, chroma, mask;
    };
    std::vector<RowTaps> rows;
    // The mask and weight threshold `maskRanges` were found for; null when they are not.
    // Held, so that no other mask can take its place in memory.
    std::shared_ptr<const PixelBuffer> maskRangesOf;
    int maskRangesThreshold = 0;

    // What the maps were made for: they are made again only when it changes.
    struct Geometry {
        Affine transform, maskTransform;
        int cameraWidth = 0, cameraHeight = 0, maskWidth = 0, maskHeight = 0, bytesPerPixel = 0;
        int outWidth = 0, outHeight = 0;
        bool operator==(const Geometry&) const = default;
    };
    std::optional<Geometry> geometry;
    // The covered columns [colBegin, colEnd).
    int colBegin = 0;
    int colEnd = 0;
    // The mask neighbours run one way along the row, the other way when mirrored. Per mask value
    // k, the first covered column whose neighbours reach k or beyond (in that direction), and
    // the first whose neighbours lie beyond k.
    bool mirrored = false;
    std::vector<int> reachFrom, reachTo;

    // Makes the maps for `g` unless they were made for it already.
    void fit(const Geometry& g);

    // The covered columns whose mask neighbours reach into the mask values [reach.begin,
    // reach.end) (0 ≤ begin < end ≤ mask width), where there are covered columns.
    Range columnsReaching(Range reach) const {
        const int begin = reachFrom[static_cast<std::size_t>(mirrored ? reach.end : reach.begin)];
        return {
            begin,
            std::max(begin, reachTo[static_cast<std::size_t>(mirrored ? reach.begin : reach.end)])};
    }

    void resize(std::size_t n) {
        for (auto* v : {&x0, &x1, &wx, &c0, &c1, &m0, &m1, &wm, &wxPair, &wcPair, &wmPair,
                        &lumaControl, &chromaControl, &maskControl}) {
            v->resize(n);
        }
        for (auto* v : {&lumaLow, &chromaLow, &maskLow}) {
            v->resize(n / 8);
        }
        nv12Groups.resize(n / 8);
        maskGroups.resize(n / 8);
    }
};

}  // namespace mistvane::render
