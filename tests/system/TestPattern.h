#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

// The moving test picture the test writer draws and the test reader recognises: a grey canvas
// with a dark vertical bar that moves 16 pixels per frame, the frame's counter and its
// presentation time written into the first pixels (blue channel), red = a marker no white
// picture has.
namespace mistvane::testpattern {

inline constexpr int kWidth = 1920;
inline constexpr int kHeight = 1080;
inline constexpr std::uint8_t kMarker = 0x10;
inline constexpr std::uint8_t kCanvas = 0x80;
inline constexpr std::uint8_t kBar = 0x20;
inline constexpr int kBarWidth = 64;

inline int barLeft(std::uint64_t counter) {
    return static_cast<int>((counter * 16) % (kWidth - kBarWidth));
}

// Draws frame `counter` stamped `ptsNs` into a BGRA picture.
inline void draw(std::uint8_t* bgra, std::size_t stride, std::uint64_t counter,
                 std::int64_t ptsNs) {
    const int left = barLeft(counter);
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = bgra + static_cast<std::size_t>(y) * stride;
        std::memset(row, kCanvas, static_cast<std::size_t>(kWidth) * 4);
        std::memset(row + static_cast<std::size_t>(left) * 4, kBar, kBarWidth * 4);
    }
    for (int x = 0; x < kWidth; ++x) {
        bgra[x * 4 + 3] = 255;
    }
    for (int i = 0; i < 16; ++i) {
        const std::uint64_t v = i < 8 ? counter : static_cast<std::uint64_t>(ptsNs);
        bgra[i * 4 + 0] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
        bgra[i * 4 + 2] = kMarker;
    }
}

// Rewrites only the presentation time of a drawn frame (stamped once the picture is done).
inline void stamp(std::uint8_t* bgra, std::int64_t ptsNs) {
    for (int i = 8; i < 16; ++i) {
        bgra[i * 4 + 0] =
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
inline Seen read(const std::uint8_t* bgra, std::size_t stride) {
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
    for (int i = 0; i < 16; ++i) {
        if (bgra[i * 4 + 2] != kMarker) {
            return s;
        }
        const std::uint64_t b = bgra[i * 4];
        if (i < 8) {
            s.counter |= b << (8 * i);
        } else {
            s.ptsNs = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.ptsNs) |
                                                (b << (8 * (i - 8))));
        }
    }
    const int left = barLeft(s.counter);
    const std::uint8_t* mid = bgra + static_cast<std::size_t>(kHeight / 2) * stride;
    const int inside = left + kBarWidth / 2;
    const int outside = (left + kWidth / 2) % kWidth;
    s.pattern = mid[inside * 4] == kBar && mid[inside * 4 + 1] == kBar &&
                mid[outside * 4] == kCanvas && mid[outside * 4 + 2] == kCanvas;
    return s;
}

}  // namespace mistvane::testpattern
