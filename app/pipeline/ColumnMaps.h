#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/pipeline/Renderer.h"

namespace mistvane::render {

// Where each output column samples the camera picture (luma or BGRA bytes), its chroma (an
// index into the Cb and Cr lines) and the mask: both neighbours and the second one's weight.
struct ColumnMaps {
    std::vector<std::int32_t> x0, x1, wx, c0, c1, m0, m1, wm;
    // The weights of both neighbours as 16-bit halves: (256 − w) | w << 16.
    std::vector<std::int32_t> wxPair, wcPair, wmPair;
    // For groups of eight columns from column 0: where their camera pairs are in the mixed
    // lines (see `pairControls`).
    std::vector<std::int32_t> lumaLow, lumaControl, chromaLow, chromaControl;
    // Every mask row resampled to the covered columns, when the mask has fewer rows than the
    // picture covers on the canvas (the usual case): each row is then resampled once.
    std::vector<std::int32_t> maskRows;
    // Per resampled mask row, the columns (from the first covered one) between the first and
    // the last value that can give a nonzero weight: outside them a row's weights are 0.
    struct Range {
        int begin = 0;
        int end = 0;
    };
    std::vector<Range> maskRanges;
    // The mask and weight threshold `maskRows` were made for; null when they are not made.
    // Held, so that no other mask can take its place in memory.
    std::shared_ptr<const PixelBuffer> maskRowsOf;
    int maskRowsThreshold = 0;

    // What the maps were made for: they are made again only when it changes.
    struct Geometry {
        Affine transform, maskTransform;
        int cameraWidth = 0, cameraHeight = 0, maskWidth = 0, bytesPerPixel = 0;
        int outWidth = 0, outHeight = 0;
        bool operator==(const Geometry&) const = default;
    };
    std::optional<Geometry> geometry;
    // The covered columns [colBegin, colEnd) and the number of covered rows.
    int colBegin = 0;
    int colEnd = 0;
    int coveredRows = 0;

    // Makes the maps for `g` unless they were made for it already.
    void fit(const Geometry& g);

    void resize(std::size_t n) {
        for (auto* v : {&x0, &x1, &wx, &c0, &c1, &m0, &m1, &wm, &wxPair, &wcPair, &wmPair,
                        &lumaControl, &chromaControl}) {
            v->resize(n);
        }
        lumaLow.resize(n / 8);
        chromaLow.resize(n / 8);
    }
};

}  // namespace mistvane::render
