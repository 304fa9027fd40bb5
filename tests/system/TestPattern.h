#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

// The moving test picture the test writer draws and the test reader recognises: a grey canvas
// with a dark red vertical bar (colour, so that mixed-up chroma planes show) that moves 16
// pixels per frame, the frame's counter and its
// presentation time written into the first pixels (blue channel), red = a marker no white
// picture has. The canvas may be limited to a painted area (even edges), plain white outside
// it, as the app's pictures are: the bar then moves inside it and the stamp is at its top left.
namespace mistvane::testpattern {

inline constexpr int kWidth = 1920;
inline constexpr int kHeight = 1080;
inline constexpr std::uint8_t kMarker = 0x10;
inline constexpr std::uint8_t kCanvas = 0x80;
inline constexpr std::uint8_t kBar = 0x20;  // its blue and green
inline constexpr std::uint8_t kBarRed = 0xc0;
inline constexpr int kBarWidth = 64;

// Where the canvas is: the whole picture, or a painted area of it (at least 80 × 2 pixels).
struct Canvas {
    int x = 0;
    int y = 0;
    int width = kWidth;
    int height = kHeight;
    std::size_t at(std::size_t stride) const {
        return static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
    }
};

inline int barLeft(std::uint64_t counter, const Canvas& c = {}) {
    return c.x + static_cast<int>((counter * 16) % static_cast<std::uint64_t>(c.width - kBarWidth));
}

// Draws frame `counter` stamped `ptsNs` into a BGRA picture.
inline void draw(std::uint8_t* bgra, std::size_t stride, std::uint64_t counter, std::int64_t ptsNs,
                 const Canvas& c = {}) {
    const int left = barLeft(counter, c);
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = bgra + static_cast<std::size_t>(y) * stride;
        if (y < c.y || y >= c.y + c.height) {
            std::memset(row, 255, static_cast<std::size_t>(kWidth) * 4);
            continue;
        }
        std::memset(row, 255, static_cast<std::size_t>(c.x) * 4);
        std::memset(row + static_cast<std::size_t>(c.x) * 4, kCanvas,
                    static_cast<std::size_t>(c.width) * 4);
        std::memset(row + static_cast<std::size_t>(c.x + c.width) * 4, 255,
                    static_cast<std::size_t>(kWidth - c.x - c.width) * 4);
        std::uint8_t* bar = row + static_cast<std::size_t>(left) * 4;
        std::memset(bar, kBar, kBarWidth * 4);
        for (int x = 0; x < kBarWidth; ++x) {
            bar[x * 4 + 2] = kBarRed;
        }
    }
    std::uint8_t* first = bgra + c.at(stride);
    for (int x = 0; x < c.width; ++x) {
        first[x * 4 + 3] = 255;
    }
    for (int i = 0; i < 16; ++i) {
        const std::uint64_t v = i < 8 ? counter : static_cast<std::uint64_t>(ptsNs);
        first[i * 4 + 0] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
        first[i * 4 + 2] = kMarker;
    }
}

// Rewrites only the presentation time of a drawn frame (stamped once the picture is done).
inline void stamp(std::uint8_t* bgra, std::int64_t ptsNs, std::size_t stride = 0,
                  const Canvas& c = {}) {
    std::uint8_t* first = bgra + c.at(stride);
    for (int i = 8; i < 16; ++i) {
        first[i * 4 + 0] =
            static_cast<std::uint8_t>(static_cast<std::uint64_t>(ptsNs) >> (8 * (i - 8)));
    }
}

struct Seen {
    bool white = false;
    bool pattern = false;
    std::uint64_t counter = 0;
    std::int64_t ptsNs = 0;
};

// What a BGRx/BGRA picture shows: all white, a well-formed pattern frame, or neither.
inline Seen read(const std::uint8_t* bgra, std::size_t stride, const Canvas& c = {}) {
    Seen s;
    bool white = true;
    for (int y = 0; y < kHeight && white; y += 97) {
        const std::uint8_t* row = bgra + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < kWidth; x += 31) {
            if (row[x * 4] != 255 || row[x * 4 + 1] != 255 || row[x * 4 + 2] != 255) {
                white = false;
                break;
            }
        }
    }
    s.white = white;
    if (white) {
        return s;
    }
    const std::uint8_t* first = bgra + c.at(stride);
    for (int i = 0; i < 16; ++i) {
        if (first[i * 4 + 2] != kMarker) {
            return s;
        }
        const std::uint64_t b = first[i * 4];
        if (i < 8) {
            s.counter |= b << (8 * i);
        } else {
            s.ptsNs = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.ptsNs) |
                                                (b << (8 * (i - 8))));
        }
    }
    const int left = barLeft(s.counter, c);
    const std::uint8_t* mid = bgra + static_cast<std::size_t>(c.y + c.height / 2) * stride;
    const int inside = left + kBarWidth / 2;
    const int outside = c.x + (left - c.x + c.width / 2) % c.width;
    s.pattern = mid[inside * 4] == kBar && mid[inside * 4 + 1] == kBar &&
                mid[inside * 4 + 2] == kBarRed && mid[outside * 4] == kCanvas &&
                mid[outside * 4 + 2] == kCanvas;
    return s;
}

// Luma and chroma codes of the pattern's greys after BT.601 video-range conversion.
inline constexpr int kWhiteLuma = 235;
inline constexpr int kCanvasLuma = 126;
inline constexpr int kBarLuma = 85;
inline constexpr int kBarCb = 104;
inline constexpr int kBarCr = 198;
inline constexpr int kNeutralChroma = 128;

// A YUV picture as plane accessors: luma(x, y), and the chroma pair covering that pixel.
struct YuvView {
    const std::uint8_t* y = nullptr;
    std::size_t yStride = 0;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    std::size_t chromaStride = 0;
    int chromaStep = 1;    // bytes between horizontally adjacent chroma samples
    int chromaRowDiv = 2;  // 2: one chroma row per two luma rows (4:2:0), 1: per row (4:2:2)
    int lumaStep = 1;      // bytes between adjacent luma samples (2 in YUY2)
    int luma(int x, int row) const {
        return y[row * yStride + static_cast<std::size_t>(x) * lumaStep];
    }
    int cb(int x, int row) const {
        return u[(row / chromaRowDiv) * chromaStride +
                 static_cast<std::size_t>(x / 2) * chromaStep];
    }
    int cr(int x, int row) const {
        return v[(row / chromaRowDiv) * chromaStride +
                 static_cast<std::size_t>(x / 2) * chromaStep];
    }
};

inline bool near(int value, int expected) {
    return value >= expected - 3 && value <= expected + 3;
}

// What a YUV picture shows: all white, or the pattern's bar on its canvas at the middle row
// (the stamped pixels do not survive chroma subsampling, so the counter is the bar's place:
// its left edge / 16, modulo the bar's travel).
inline Seen readYuv(const YuvView& p, const Canvas& c = {}) {
    Seen s;
    bool white = true;
    for (int row = 0; row < kHeight && white; row += 97) {
        for (int x = 0; x < kWidth; x += 31) {
            if (!near(p.luma(x, row), kWhiteLuma) || !near(p.cb(x, row), kNeutralChroma) ||
                !near(p.cr(x, row), kNeutralChroma)) {
                white = false;
                break;
            }
        }
    }
    s.white = white;
    if (white) {
        return s;
    }
    const int mid = c.y + c.height / 2;
    int left = -1;
    int barPixels = 0;
    for (int x = c.x; x < c.x + c.width; ++x) {
        const int l = p.luma(x, mid);
        const bool inBar = near(l, kBarLuma);
        if (inBar) {
            if (left < 0) {
                left = x;
            }
            ++barPixels;
        } else if (!near(l, kCanvasLuma)) {
            return s;
        }
        // The bar's edges fall on even pixels, so every chroma sample is all bar or all canvas.
        if (!near(p.cb(x, mid), inBar ? kBarCb : kNeutralChroma) ||
            !near(p.cr(x, mid), inBar ? kBarCr : kNeutralChroma)) {
            return s;
        }
    }
    if (left < 0 || (left - c.x) % 16 != 0 || barPixels != kBarWidth ||
        !near(p.luma(left + kBarWidth - 1, mid), kBarLuma)) {
        return s;
    }
    s.pattern = true;
    s.counter = static_cast<std::uint64_t>((left - c.x) / 16);
    return s;
}

}  // namespace mistvane::testpattern
