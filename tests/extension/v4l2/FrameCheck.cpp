// Reads raw 1920x1080 frames captured from the Mistvane camera and says what they show:
//   v4l2-framecheck FILE yuyv|i420
// prints "frames=N white=W pattern=P torn=T other=O positions=D": white frames (the keep-alive
// picture), frames of the test writer's pattern (grey canvas, dark red bar 64 pixels wide at a
// multiple of 16), torn frames (rows of two different frames: the reader copied a buffer the
// writer was refilling), anything else, and how many different bar positions the pattern
// frames show (the bar moves).
//   v4l2-framecheck - yuyv|i420 --each [N]
// reads frames from standard input as a reader hands them on and prints one line per frame as
// it arrives, "frame INDEX white|pattern|torn|other MONOTONIC_SECONDS", then the totals; with
// N it stops after N frames of another picture (composed ones: neither white nor the pattern).
#include "tests/system/TestPattern.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

namespace tp = mistvane::testpattern;
constexpr int kW = tp::kWidth;
constexpr int kH = tp::kHeight;

// BT.601 video-range luma of a grey level.
int lumaOf(int grey) {
    return 16 + (219 * grey + 127) / 255;
}
bool near(int value, int target, int tolerance = 4) {
    return std::abs(value - target) <= tolerance;
}

struct Frame {
    const std::uint8_t* data;
    bool yuyv;
    int luma(int x, int y) const {
        const std::size_t row = static_cast<std::size_t>(y) * kW;
        return yuyv ? data[(row + static_cast<std::size_t>(x)) * 2]
                    : data[row + static_cast<std::size_t>(x)];
    }
    // Cb and Cr of the pixel pair / block at (x, y).
    std::pair<int, int> chroma(int x, int y) const {
        if (yuyv) {
            const std::uint8_t* p =
                &data[(static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x & ~1)) * 2];
            return {p[1], p[3]};
        }
        const std::size_t plane = std::size_t{kW} * kH;
        const std::size_t c =
            static_cast<std::size_t>(y / 2) * (kW / 2) + static_cast<std::size_t>(x / 2);
        return {data[plane + c], data[plane + plane / 4 + c]};
    }
};

// Row y is white (the keep-alive picture's): luma 235 throughout; `neutral` tells whether its
// chroma is too. White luma under the pattern's chroma is a frame copied while the next was
// written (I420 keeps the planes apart, and the bar has colour), so torn, not another picture.
bool whiteRow(const Frame& f, int y, bool& neutral) {
    neutral = true;
    for (int x = 4; x < kW; x += 61) {
        const auto [cb, cr] = f.chroma(x, y);
        if (!near(f.luma(x, y), 235, 3)) {
            return false;
        }
        neutral = neutral && near(cb, 128, 3) && near(cr, 128, 3);
    }
    return true;
}

// The bar's left edge in row y when it shows canvas and one 64-pixel dark bar, else -1.
int rowBar(const Frame& f, int y) {
    const int canvas = lumaOf(tp::kCanvas);
    const int bar = tp::kBarLuma;  // dark red: not a grey level
    int left = -1, right = -1;
    for (int x = 0; x < kW; ++x) {
        const int l = f.luma(x, y);
        if (near(l, bar, 6)) {
            if (left < 0) {
                left = x;
            }
            right = x;
        } else if (!near(l, canvas, 6)) {
            return -1;
        }
    }
    return left >= 0 && right - left + 1 == tp::kBarWidth && left % 16 == 0 ? left : -1;
}

// What the sampled rows show: kWhite for a white row, else the bar position; empty when
// some row is neither.
constexpr int kWhite = -2;
constexpr int kOtherChroma = -3;
std::set<int> rowKinds(const Frame& f) {
    std::set<int> kinds;
    for (int y = 8; y < kH; y += 149) {
        bool neutral = true;
        const int kind = whiteRow(f, y, neutral) ? kWhite : rowBar(f, y);
        if (kind == -1) {
            return {};
        }
        kinds.insert(kind);
        if (!neutral) {
            kinds.insert(kOtherChroma);
        }
    }
    return kinds;
}

enum class Kind { white, pattern, torn, other };
const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::white:
            return "white";
        case Kind::pattern:
            return "pattern";
        case Kind::torn:
            return "torn";
        case Kind::other:
            return "other";
    }
    return "?";
}

// What one frame shows; `position` is the bar's place for a pattern frame.
Kind classify(const Frame& frame, int& position) {
    const auto kinds = rowKinds(frame);
    if (kinds.empty()) {
        return Kind::other;
    }
    if (kinds.size() > 1) {
        return Kind::torn;
    }
    position = *kinds.begin();
    return position == kWhite ? Kind::white : Kind::pattern;
}

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const bool each = argc >= 4 && std::strcmp(argv[3], "--each") == 0;
    if ((argc != 3 && !(each && argc <= 5)) ||
        (std::strcmp(argv[2], "yuyv") != 0 && std::strcmp(argv[2], "i420") != 0)) {
        std::fprintf(stderr, "usage: %s FILE yuyv|i420\n       %s - yuyv|i420 --each [N]\n",
                     argv[0], argv[0]);
        return 2;
    }
    const bool yuyv = std::strcmp(argv[2], "yuyv") == 0;
    const long stopAfter = each && argc == 5 ? std::atol(argv[4]) : 0;
    const std::size_t frameSize = yuyv ? std::size_t{kW} * kH * 2 : std::size_t{kW} * kH * 3 / 2;
    std::FILE* file = std::strcmp(argv[1], "-") == 0 ? stdin : std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    if (each) {
        setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    std::vector<std::uint8_t> data(frameSize);
    int frames = 0, white = 0, pattern = 0, torn = 0, other = 0;
    std::set<int> positions;
    while (std::fread(data.data(), 1, frameSize, file) == frameSize) {
        int position = 0;
        const Kind kind = classify(Frame{data.data(), yuyv}, position);
        if (each) {
            std::printf("frame %d %s %.6f\n", frames, nameOf(kind), monotonicSeconds());
        }
        ++frames;
        switch (kind) {
            case Kind::white:
                ++white;
                break;
            case Kind::pattern:
                ++pattern;
                positions.insert(position);
                break;
            case Kind::torn:
                ++torn;
                break;
            case Kind::other:
                ++other;
                break;
        }
        if (stopAfter > 0 && other >= stopAfter) {
            break;
        }
    }
    if (file != stdin) {
        std::fclose(file);
    }
    std::printf("frames=%d white=%d pattern=%d torn=%d other=%d positions=%zu\n", frames, white,
                pattern, torn, other, positions.size());
    return 0;
}
