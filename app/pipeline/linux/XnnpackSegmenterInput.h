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

    // Where the wide road finds a plane's taps in a row: per input column the byte offset of
    // its first tap and the bit shift that brings the second tap down from the same 32-bit
    // lane (0 where an edge clamps it or its weight is 0). Where every group of eight columns
    // has each half's taps within one or two 16-byte windows of the row (`windows`), the
    // windows' offsets (four per group) and byte shuffles that gather the lanes out of them
    // (32 bytes per window and group); 0 windows: a gather.
    struct TapPlan {
        std::vector<std::int32_t> at, shift, window;
        std::vector<std::uint8_t> control;
        int windows = 0;
    };

  private:
    // Sample positions for frames of one size.
    struct Geometry {
        int width = 0, height = 0;
        Taps cols, rows;              // luma, or BGRA pixels
        Taps chromaCols, chromaRows;  // NV12 chroma
        bool lumaWhole = false;       // every luma column's weight is 0
        TapPlan luma, chroma;         // for the wide road
    };
    static TapPlan planFor(const Taps& taps, int bytesPerTap, int sourceWidth, int columns);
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
