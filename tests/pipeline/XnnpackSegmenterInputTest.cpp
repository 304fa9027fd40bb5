#include "app/pipeline/linux/XnnpackSegmenterInput.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace mistvane {
namespace {

// Plane memory whose last readable byte sits just before an unreadable page, so that a read
// past the plane's end faults instead of passing unseen.
class GuardedPlane {
  public:
    explicit GuardedPlane(size_t bytes) : bytes_(bytes) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        length_ = (bytes + page - 1) / page * page + page;
        base_ = static_cast<uint8_t*>(
            mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) {
            base_ = nullptr;
            return;
        }
        mprotect(base_ + length_ - page, page, PROT_NONE);
        data_ = base_ + length_ - page - bytes;
    }
    ~GuardedPlane() {
        if (base_)
            munmap(base_, length_);
    }
    GuardedPlane(const GuardedPlane&) = delete;
    GuardedPlane& operator=(const GuardedPlane&) = delete;
    uint8_t* data() const { return data_; }
    size_t bytes() const { return bytes_; }

  private:
    size_t bytes_, length_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

// Exactly as many bytes as each plane needs (no padding after the last row), random content.
struct TightNv12 {
    TightNv12(int w, int h, size_t extraStride, ColorRange range, std::mt19937& rng)
        : luma(size_t(w + extraStride) * size_t(h - 1) + size_t(w)),
          chroma(size_t(2 * ((w + 1) / 2) + extraStride) * size_t((h + 1) / 2 - 1) +
                 size_t(2 * ((w + 1) / 2))) {
        for (GuardedPlane* p : {&luma, &chroma})
            for (size_t i = 0; i < p->bytes(); ++i)
                p->data()[i] = uint8_t(rng());
        frame = PixelBuffer::wrap(
            PixelFormat::NV12, w, h, range,
            {{luma.data(), size_t(w) + extraStride, luma.bytes()},
             {chroma.data(), size_t(2 * ((w + 1) / 2)) + extraStride, chroma.bytes()}});
    }
    GuardedPlane luma, chroma;
    PixelBufferPtr frame;
};

std::vector<float> filled(XnnpackSegmenterInput& input, const PixelBuffer& frame, int w, int h) {
    std::vector<float> out(size_t(w) * size_t(h) * 3, -1.0f);
    auto lock = frame.lockReadOnly();
    EXPECT_TRUE(lock && input.fill(*lock, frame.range(), out.data()));
    return out;
}

// The stretch and colour conversion written out once more the straightforward way: both rows
// and both columns of every tap always read, luma and chroma bilinear on their own grids, then
// BT.601 (video or full range) to RGB in [0, 1].
std::vector<float> straightforward(const PixelBuffer& f, int w, int h) {
    const bool full = f.range() == ColorRange::Full;
    const float black = full ? 0.0f : 16.0f, luma = full ? 1.0f : 255.0f / 219.0f;
    const float rv = full ? 1.402f : 1.596027f, gu = full ? 0.344136f : 0.391762f;
    const float gv = full ? 0.714136f : 0.812968f, bu = full ? 1.772f : 2.017232f;
    auto mix = [](float a, float b, float t) { return a + (b - a) * t; };
    auto unit = [](float v) { return std::clamp(v, 0.0f, 255.0f) * (1.0f / 255.0f); };
    const auto yc = XnnpackSegmenterInput::taps(f.width(), w);
    const auto yr = XnnpackSegmenterInput::taps(f.height(), h);
    const auto cc = XnnpackSegmenterInput::taps((f.width() + 1) / 2, w);
    const auto cr = XnnpackSegmenterInput::taps((f.height() + 1) / 2, h);
    auto at = [&](int plane, int row, int col) {
        return float(f.data(plane)[size_t(row) * f.stride(plane) + size_t(col)]);
    };
    std::vector<float> out;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const size_t R = size_t(r), C = size_t(c);
            float y =
                mix(mix(at(0, yr.i0[R], yc.i0[C]), at(0, yr.i0[R], yc.i1[C]), yc.w[C]),
                    mix(at(0, yr.i1[R], yc.i0[C]), at(0, yr.i1[R], yc.i1[C]), yc.w[C]), yr.w[R]);
            float uv[2];
            for (int k = 0; k < 2; ++k)
                uv[k] = mix(mix(at(1, cr.i0[R], 2 * cc.i0[C] + k),
                                at(1, cr.i0[R], 2 * cc.i1[C] + k), cc.w[C]),
                            mix(at(1, cr.i1[R], 2 * cc.i0[C] + k),
                                at(1, cr.i1[R], 2 * cc.i1[C] + k), cc.w[C]),
                            cr.w[R]) -
                        128.0f;
            y = (y - black) * luma;
            out.push_back(unit(y + rv * uv[1]));
            out.push_back(unit(y - gu * uv[0] - gv * uv[1]));
            out.push_back(unit(y + bu * uv[0]));
        }
    return out;
}

// Both roads give the straightforward numbers bit for bit, for camera sizes (those whose input
// pixels sit on pixel centres, whose second rows are never read, among them) and awkward ones
// (odd sizes, sizes smaller than the input, one pixel), both ranges, rows packed tight against
// unreadable memory, and frames of several sizes through one converter. The sizes take the wide
// road's every way to its taps: one or two 16-byte windows per half group of luma and of
// chroma (1280, 1920, 640, 1281 wide), and gathers (3840, and rows narrower than a window).
TEST(XnnpackSegmenterInput, WideRoadGivesThePlainRoadsNumbersExactly) {
    std::mt19937 rng(7);
    const int inputW = 256, inputH = 144;
    XnnpackSegmenterInput wide(inputW, inputH, true), plain(inputW, inputH, false);
    const struct {
        int w, h;
        size_t extraStride;
    } sizes[] = {{1280, 720, 0}, {1920, 1080, 0}, {640, 480, 64}, {333, 199, 0},
                 {257, 145, 3},  {100, 60, 0},    {1, 1, 0},      {2, 2, 0},
                 {1281, 721, 0}, {3840, 2160, 0}, {1280, 720, 0}};
    for (const auto& s : sizes)
        for (ColorRange range : {ColorRange::Video, ColorRange::Full}) {
            TightNv12 nv12(s.w, s.h, s.extraStride, range, rng);
            ASSERT_TRUE(nv12.frame) << s.w << "x" << s.h;
            const auto expected = straightforward(*nv12.frame, inputW, inputH);
            const auto a = filled(wide, *nv12.frame, inputW, inputH);
            const auto b = filled(plain, *nv12.frame, inputW, inputH);
            const char* name = range == ColorRange::Full ? " full" : " video";
            EXPECT_EQ(std::memcmp(a.data(), expected.data(), a.size() * sizeof(float)), 0)
                << s.w << "x" << s.h << name << " wide";
            EXPECT_EQ(std::memcmp(b.data(), expected.data(), b.size() * sizeof(float)), 0)
                << s.w << "x" << s.h << name << " plain";
        }
}

// The stretch itself on a known picture: a frame of the input's own size is read pixel for
// pixel, and a flat grey frame of any size gives that grey.
TEST(XnnpackSegmenterInput, SamplesAtPixelCentres) {
    XnnpackSegmenterInput input(8, 4);
    auto same = PixelBuffer::create(PixelFormat::BGRA, 8, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t* p = same->data(0) + size_t(y) * same->stride(0) + size_t(x) * 4;
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(10 * x + y), p[3] = 255;
        }
    const auto rgb = filled(input, *same, 8, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            const float* v = &rgb[size_t(y * 8 + x) * 3];
            EXPECT_FLOAT_EQ(v[0], float(10 * x + y) / 255.0f);
            EXPECT_FLOAT_EQ(v[1], float(y) / 255.0f);
            EXPECT_FLOAT_EQ(v[2], float(x) / 255.0f);
        }
    auto grey = PixelBuffer::create(PixelFormat::NV12, 1280, 720, ColorRange::Full);
    std::memset(grey->data(0), 100, grey->stride(0) * 720);
    std::memset(grey->data(1), 128, grey->stride(1) * 360);
    for (float v : filled(input, *grey, 8, 4))
        EXPECT_FLOAT_EQ(v, 100.0f / 255.0f);
}

// Mask bytes: round(255 · p), halves up, clamped, NaN as background; both roads alike, also
// right at each rounding step.
TEST(XnnpackSegmenterInput, MaskBytesRoundAndClampAlikeOnBothRoads) {
    std::vector<float> p = {-1.0f,
                            -0.0f,
                            0.0f,
                            1e-30f,
                            0.5f / 255.0f,
                            1.0f,
                            2.0f,
                            1e30f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            0.5f,
                            0.25f};
    for (int k = 0; k <= 255; ++k)
        for (float d : {-1e-6f, 0.0f, 1e-6f})
            p.push_back((float(k) + 0.5f) / 255.0f + d);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> any(-0.1f, 1.1f);
    for (int i = 0; i < 1000; ++i)
        p.push_back(any(rng));
    std::vector<uint8_t> wide(p.size()), plain(p.size());
    maskBytes(p.data(), int(p.size()), wide.data(), true);
    maskBytes(p.data(), int(p.size()), plain.data(), false);
    for (size_t i = 0; i < p.size(); ++i) {
        const float v = p[i];
        const int expected = !(v > 0) ? 0 : v >= 1 ? 255 : int(std::lround(v * 255.0f));
        EXPECT_EQ(int(plain[i]), expected) << v;
        EXPECT_EQ(int(wide[i]), expected) << v;
    }
}

}  // namespace
}  // namespace mistvane
