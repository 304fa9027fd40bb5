#pragma once

#include <cstdint>
#include <vector>

#include "common/PixelBuffer.h"

namespace mistvane {

// The network's input made from one camera frame: the whole frame stretched to the input's size
// without letterboxing, each input pixel a bilinear sample at its centre (half-pixel centres,
// edges clamped, two taps per axis however much smaller the input is, as the model's own
// runtime reads it), turned into RGB in [0, 1] and written as interleaved floats. NV12 luma and
// chroma are each sampled on their own grid and only then turned into RGB.
//
// The sample positions are worked out once per frame size. With `wideVectors` (and a processor
// that has AVX2) NV12 frames take eight input pixels at a time; the numbers are the same as the
// plain road's, bit for bit: the same operations in the same order, none fused.
class XnnpackSegmenterInput {
  public:
    XnnpackSegmenterInput(int width, int height, bool wideVectors = true);

    // NV12 and BGRA frames; false for any other format.
    bool fill(const PixelBuffer::ReadLock& frame, ColorRange range, float* input);

    // Source pixel pairs and the second one's weight, per input column (or row).
    struct Taps {
        std::vector<int> i0, i1;
        std::vector<float> w;
    };
    static Taps taps(int source, int target);

  private:
    // Sample positions for frames of one size.
    struct Geometry {
        int width = 0, height = 0;
        Taps cols, rows;              // luma, or BGRA pixels
        Taps chromaCols, chromaRows;  // NV12 chroma
        // For the wide road: byte offsets of the first taps in a row, and the bit shift that
        // brings the second tap down from the same 32-bit load (0 where an edge clamps it).
        std::vector<std::int32_t> lumaAt, lumaShift, chromaAt, chromaShift;
    };
    const Geometry& geometryFor(int width, int height, bool chroma);
    void fillNv12(const PixelBuffer::ReadLock& frame, ColorRange range, float* input);
    void fillBgra(const PixelBuffer::ReadLock& frame, float* input);

    int width_, height_;
    bool wide_;
    Geometry geometry_;
};

// The network's probabilities of person as mask bytes, round(255 · p) with halves rounded up,
// 0 for p ≤ 0 (and NaN), 255 for p ≥ 1. The wide road gives the same bytes.
void maskBytes(const float* p, int n, std::uint8_t* out, bool wideVectors = true);

}  // namespace mistvane
