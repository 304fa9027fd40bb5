#include "app/pipeline/MaskRefiner.h"

#include "app/pipeline/MaskRefinerRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

namespace mistvane {
namespace {

// A camera picture of `format` whose luma is `left` up to column `edge` (exclusive) and
// `right` from there on.
PixelBufferPtr edgePicture(PixelFormat format, int w, int h, int edge, uint8_t left,
                           uint8_t right) {
    auto b = PixelBuffer::create(format, w, h, ColorRange::Full);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = b->data(0) + y * b->stride(0);
        for (int x = 0; x < w; ++x) {
            const uint8_t v = x < edge ? left : right;
            if (format == PixelFormat::BGRA) {
                row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = v;
                row[4 * x + 3] = 255;
            } else {
                row[x] = v;
            }
        }
    }
    if (format == PixelFormat::NV12)
        std::fill(b->data(1), b->data(1) + b->stride(1) * b->planeRows(1), uint8_t{128});
    return b;
}

// Person (255) in mask columns below `split`, background (0) from there on.
PixelBufferPtr splitMask(int w, int h, int split) {
    auto m = PixelBuffer::create(PixelFormat::OneComponent8, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m->data(0)[y * m->stride(0) + x] = x < split ? 255 : 0;
    return m;
}

// The plain bilinear scale of `mask` to w × h (half-pixel centres, clamped edges).
double plainAt(const PixelBuffer& mask, int w, int h, int x, int y) {
    auto coord = [](int i, int from, int to, int& i0, int& i1) {
        double s = std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
        i0 = int(s);
        i1 = std::min(i0 + 1, from - 1);
        return s - i0;
    };
    int x0, x1, y0, y1;
    const double fx = coord(x, mask.width(), w, x0, x1);
    const double fy = coord(y, mask.height(), h, y0, y1);
    auto m = [&](int xx, int yy) { return double(mask.data(0)[yy * mask.stride(0) + xx]); };
    return (1 - fy) * ((1 - fx) * m(x0, y0) + fx * m(x1, y0)) +
           fy * ((1 - fx) * m(x0, y1) + fx * m(x1, y1));
}

// Where a row of mask values falls through one half, in picture pixels (centres at i + 0.5),
// interpolated between the two pixels around it.
template <typename Value>
double halfCrossing(int n, Value value) {
    for (int x = 0; x + 1 < n; ++x) {
        const double a = value(x), b = value(x + 1);
        if (a >= 127.5 && b < 127.5)
            return x + 0.5 + (a - 127.5) / (a - b);
    }
    return -1;
}

// A hard edge of the picture lies between the centres of two mask pixels, away from the
// midpoint where the plain scale puts the person's outline: the refined outline moves onto
// the picture's edge, on either side of the midpoint, for a brighter or darker person, in
// both formats and through the reduced working size.
TEST(MaskRefinerTest, OutlineFollowsAHardEdgeOfThePicture) {
    const struct {
        PixelFormat format;
        int w, h;
        int edge;  // first column of the right-hand side, in camera pixels
        uint8_t left, right;
    } cases[] = {
        {PixelFormat::NV12, 640, 360, 313, 200, 50},   // mask pixels 20 wide, midpoint 320
        {PixelFormat::NV12, 640, 360, 327, 200, 50},   //
        {PixelFormat::NV12, 640, 360, 314, 40, 180},   // darker person
        {PixelFormat::BGRA, 640, 360, 326, 210, 90},   //
        {PixelFormat::NV12, 1280, 720, 628, 190, 60},  // working size 640 × 360, midpoint 640
        {PixelFormat::BGRA, 1280, 720, 652, 60, 190},  //
    };
    constexpr int kMaskW = 32, kMaskH = 18, kSplit = 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " edge " << c.edge);
        MaskRefiner refiner;
        auto mask = splitMask(kMaskW, kMaskH, kSplit);
        auto refined =
            refiner.refine(*edgePicture(c.format, c.w, c.h, c.edge, c.left, c.right), *mask);
        ASSERT_TRUE(refined);
        const auto size = MaskRefiner::workingSize(c.w, c.h);
        ASSERT_EQ(refined->width(), size.width);
        ASSERT_EQ(refined->height(), size.height);
        const double scale = double(c.w) / size.width;  // camera pixels per refined pixel
        const double midpoint = double(c.w) / 2;
        for (int y : {0, size.height / 2, size.height - 1}) {
            const uint8_t* row = refined->data(0) + y * refined->stride(0);
            const double refinedAt =
                halfCrossing(size.width, [&](int x) { return double(row[x]); }) * scale;
            const double plainAt_ =
                halfCrossing(size.width,
                             [&](int x) { return plainAt(*mask, size.width, size.height, x, y); }) *
                scale;
            EXPECT_NEAR(refinedAt, c.edge, 1.5) << "row " << y;
            EXPECT_NEAR(plainAt_, midpoint, 1.0);
            EXPECT_GT(std::fabs(plainAt_ - c.edge), 5.0);
        }
    }
}

// Where the picture has no edges there is nothing to follow: the refined mask is the plain
// bilinear scale, on a mask with soft and hard-edged parts, whatever the brightness. (A small
// part apart from the person would fade: see below.)
TEST(MaskRefinerTest, FlatPictureRefinesToThePlainScale) {
    auto mask = PixelBuffer::create(PixelFormat::OneComponent8, 256, 144);
    for (int y = 0; y < 144; ++y)
        for (int x = 0; x < 256; ++x) {
            const double d = std::hypot((x - 128) / 50.0, (y - 60) / 40.0);
            int v = int(std::clamp((1.2 - d) * 400, 0.0, 255.0));
            if (x > 150 && x < 190 && y > 90 && y < 130)
                v = 255;  // a hard-edged block joined to it
            mask->data(0)[y * mask->stride(0) + x] = uint8_t(v);
        }
    for (auto [format, w, h, level] : {std::tuple{PixelFormat::NV12, 1280, 720, 16},
                                       std::tuple{PixelFormat::NV12, 640, 480, 128},
                                       std::tuple{PixelFormat::BGRA, 1920, 1080, 235}}) {
        MaskRefiner refiner;
        auto refined = refiner.refine(*edgePicture(format, w, h, 0, 0, uint8_t(level)), *mask);
        ASSERT_TRUE(refined);
        const int rw = refined->width(), rh = refined->height();
        int worst = 0;
        for (int y = 0; y < rh; ++y)
            for (int x = 0; x < rw; ++x)
                worst = std::max(
                    worst, int(std::lround(std::fabs(refined->data(0)[y * refined->stride(0) + x] -
                                                     plainAt(*mask, rw, rh, x, y)))));
        EXPECT_LE(worst, 1) << w << "x" << h;
    }
}

// A small part of the mask apart from the person fades when the picture does not bear its
// outline out (flat there, or a step that runs elsewhere), with its soft fringe; it stays when
// the picture has an edge along it (a hand held apart), and so does a large part whatever the
// picture. The person's own refined mask is untouched either way.
TEST(MaskRefinerTest, UnsupportedShardsFadeOut) {
    constexpr int kW = 64, kH = 36;  // mask; the camera picture is 4 times as large
    struct Box {
        int x0, y0, x1, y1;  // mask pixels, inclusive
    };
    const struct {
        const char* name;
        Box part;    // beside the person (columns 0 … 23, all rows)
        bool soft;   // a fringe of 100, 50, 20 around it
        Box bright;  // where the picture is brighter (camera pixels / 4), or empty
        bool stays;
    } cases[] = {
        {"flat picture", {44, 10, 47, 13}, false, {0, 0, -1, -1}, false},
        {"soft shard", {45, 11, 46, 12}, true, {0, 0, -1, -1}, false},
        {"edge elsewhere", {44, 10, 47, 13}, false, {52, 0, 63, 35}, false},
        {"shard on a corner", {60, 0, 63, 3}, false, {0, 0, -1, -1}, false},
        {"held-out hand", {44, 10, 47, 13}, false, {44, 10, 47, 13}, true},
        {"hand, soft outline", {44, 10, 47, 13}, true, {43, 9, 48, 14}, true},
        {"large part", {40, 10, 51, 20}, false, {0, 0, -1, -1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The person: columns 0 … 23, its edge on a step of the picture.
        auto picture = [&] {
            auto b = PixelBuffer::create(PixelFormat::NV12, 4 * kW, 4 * kH, ColorRange::Full);
            for (int y = 0; y < 4 * kH; ++y)
                for (int x = 0; x < 4 * kW; ++x) {
                    const int mx = x / 4, my = y / 4;
                    const bool bright = mx >= c.bright.x0 && mx <= c.bright.x1 &&
                                        my >= c.bright.y0 && my <= c.bright.y1;
                    b->data(0)[y * b->stride(0) + x] = uint8_t(bright ? 190 : x < 96 ? 60 : 110);
                }
            std::fill(b->data(1), b->data(1) + b->stride(1) * b->planeRows(1), uint8_t{128});
            return b;
        }();
        auto person = splitMask(kW, kH, 24);
        auto withPart = splitMask(kW, kH, 24);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const int d =
                    std::max({c.part.x0 - x, x - c.part.x1, c.part.y0 - y, y - c.part.y1});
                uint8_t& v = withPart->data(0)[y * withPart->stride(0) + x];
                if (d <= 0)
                    v = 255;
                else if (c.soft && d <= 3)
                    v = uint8_t(d == 1 ? 100 : d == 2 ? 50 : 20);
            }
        MaskRefiner refiner;
        auto alone = refiner.refine(*picture, *person);
        auto refined = refiner.refine(*picture, *withPart);
        ASSERT_TRUE(alone && refined);
        // The part's inner pixels (one mask pixel in from its edge) show whether it stays.
        int personDiff = 0, partDiff = 0, partLeast = 255;
        for (int y = 0; y < refined->height(); ++y)
            for (int x = 0; x < refined->width(); ++x) {
                const int a = alone->data(0)[y * alone->stride(0) + x];
                const int r = refined->data(0)[y * refined->stride(0) + x];
                const int mx = x / 4, my = y / 4;
                const bool inside =
                    mx > c.part.x0 && mx < c.part.x1 && my > c.part.y0 && my < c.part.y1;
                if (x < 4 * 28)
                    personDiff = std::max(personDiff, std::abs(a - r));
                else
                    partDiff = std::max(partDiff, std::abs(a - r));
                if (inside)
                    partLeast = std::min(partLeast, r);
            }
        EXPECT_EQ(personDiff, 0);
        if (c.stays) {
            EXPECT_GE(partLeast, 128);
        } else {
            EXPECT_EQ(partDiff, 0);
        }
    }
}

TEST(MaskRefinerTest, WorkingSizeKeepsThePictureShapeWithinTheLimit) {
    const struct {
        int w, h, rw, rh;
    } cases[] = {{1280, 720, 640, 360}, {1920, 1080, 640, 360}, {640, 480, 640, 480},
                 {320, 240, 320, 240},  {1366, 768, 455, 256},  {3840, 2160, 640, 360},
                 {1, 1, 1, 1}};
    for (const auto& c : cases) {
        const auto s = MaskRefiner::workingSize(c.w, c.h);
        EXPECT_EQ(s.width, c.rw) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.rh) << c.w << "x" << c.h;
    }
}

TEST(MaskRefinerTest, RefusesWhatItCannotRead) {
    MaskRefiner refiner;
    auto mask = splitMask(32, 18, 16);
    EXPECT_FALSE(refiner.refine(*PixelBuffer::create(PixelFormat::YUYV, 64, 36), *mask));
    EXPECT_FALSE(refiner.refine(*edgePicture(PixelFormat::NV12, 64, 36, 10, 0, 255),
                                *PixelBuffer::create(PixelFormat::BGRA, 32, 18)));
}

// The AVX2 build of the row mix gives the baseline's bytes, on random inputs of every length
// up to a few vectors (so the tails are covered) and the extremes of brightness.
TEST(MaskRefinerTest, Avx2RowMixMatchesTheBaseline) {
    const refine::MixRow avx2 = refine::mixRowAvx2();
    if (!avx2)
        GTEST_SKIP() << "this processor has no AVX2";
    std::mt19937 random(15);
    std::uniform_real_distribution<float> level(0.0f, 255.0f), share(0.0f, 1.0f);
    constexpr int kMax = 67;
    std::vector<float> v[11];
    for (auto& a : v)
        a.resize(kMax);
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 9; ++i)
            for (float& f : v[i])
                f = round % 4 == 0 ? (random() % 2 ? 255.0f : 0.0f) : level(random);
        for (int x = 0; x < kMax; ++x) {
            v[9][x] = share(random);
            v[10][x] = 1.0f - v[9][x];
        }
        const float fy = share(random);
        const refine::RowInputs in{v[0].data(),  v[1].data(), v[2].data(), v[3].data(), v[4].data(),
                                   v[5].data(),  v[6].data(), v[7].data(), v[8].data(), v[9].data(),
                                   v[10].data(), fy,          1.0f - fy};
        const int n = 1 + round % kMax;
        std::vector<float> a(kMax, -1.0f), b(kMax, -1.0f);
        refine::mixRowBaseline(in, n, a.data());
        avx2(in, n, b.data());
        ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * kMax), 0) << "length " << n;
    }
}

// A textured picture: a gradient with noise, a bright person whose edge runs near the mask's
// soft outline, a bright block under one shard of the mask, under half of another and under
// none of the third.
PixelBufferPtr texturedPicture(PixelFormat format, int w, int h) {
    auto b = PixelBuffer::create(format, w, h, ColorRange::Full);
    std::mt19937 random(uint32_t(w * 7 + h));
    for (int y = 0; y < h; ++y) {
        uint8_t* row = b->data(0) + size_t(y) * b->stride(0);
        for (int x = 0; x < w; ++x) {
            const double u = (x + 0.5) / w, v = (y + 0.5) / h;
            int level = 40 + int(100 * u) + int(random() % 17) - 8;
            if (std::hypot((u - 0.52) / 0.2, (v - 0.45) / 0.28) < 1.0)
                level = 190 + int(random() % 9);
            if (u > 0.08 && u < 0.12 && v > 0.14 && v < 0.2)
                level = 230;
            if (x * 256 >= 60 * w && x * 256 < 65 * w && y * 144 >= 100 * h && y * 144 < 110 * h)
                level = 220;  // under half of a shard: its outline half borne out
            const auto l = uint8_t(std::clamp(level, 0, 255));
            if (format == PixelFormat::BGRA) {
                row[4 * x] = uint8_t(l / 2);
                row[4 * x + 1] = l;
                row[4 * x + 2] = uint8_t(l - l / 8);
                row[4 * x + 3] = 255;
            } else {
                row[x] = l;
            }
        }
    }
    if (format == PixelFormat::NV12)
        std::fill(b->data(1), b->data(1) + b->stride(1) * b->planeRows(1), uint8_t{128});
    return b;
}

// The refined bytes themselves, pinned by a digest, on every way the refiner takes to its guide
// (2 × 2 and 3 × 3 blocks, whole pixels, uneven blocks; NV12 and BGRA) with a mask whose
// outline is soft in places and hard in others and whose shards fade, stay, or fade in part:
// work that makes the refinement cheaper must give exactly these bytes.
TEST(MaskRefinerTest, RefinedBytesStayTheSame) {
    auto mask = PixelBuffer::create(PixelFormat::OneComponent8, 256, 144);
    for (int y = 0; y < 144; ++y)
        for (int x = 0; x < 256; ++x) {
            const double d = std::hypot((x - 133) / 50.0, (y - 65) / 40.0);
            int v = int(std::clamp((1.15 - d) * 600, 0.0, 255.0));
            if (x > 150 && x < 190 && y > 90 && y < 130)
                v = 255;  // a hard-edged block joined to the person
            if (x >= 22 && x <= 29 && y >= 21 && y <= 28)
                v = 255;  // a shard the picture bears out
            if (x >= 215 && x <= 221 && y >= 15 && y <= 20)
                v = 240;  // a shard on flat picture
            if (x >= 60 && x <= 69 && y >= 100 && y <= 109)
                v = 255;  // a shard half borne out, faded in part
            mask->data(0)[y * mask->stride(0) + x] = uint8_t(v);
        }
    const struct {
        PixelFormat format;
        int w, h;
        uint64_t digest;
    } cases[] = {
        {PixelFormat::NV12, 1280, 720, 8873161533194198183u},
        {PixelFormat::NV12, 1920, 1080, 2896054869311054625u},
        {PixelFormat::NV12, 640, 360, 15766749605939982481u},
        {PixelFormat::NV12, 1366, 768, 164884102620501523u},
        {PixelFormat::BGRA, 1280, 720, 15106501729504699432u},
        {PixelFormat::BGRA, 1920, 1080, 16742587521539219564u},
        {PixelFormat::NV12, 1281, 721, 15153238364981619307u},
    };
    MaskRefiner refiner;
    for (const auto& c : cases) {
        auto refined = refiner.refine(*texturedPicture(c.format, c.w, c.h), *mask);
        ASSERT_TRUE(refined);
        uint64_t digest = 14695981039346656037u;  // FNV-1a
        for (int y = 0; y < refined->height(); ++y)
            for (int x = 0; x < refined->width(); ++x)
                digest = (digest ^ refined->data(0)[size_t(y) * refined->stride(0) + size_t(x)]) *
                         1099511628211u;
        EXPECT_EQ(digest, c.digest)
            << c.w << "x" << c.h << (c.format == PixelFormat::BGRA ? " BGRA" : " NV12");
        // The shard on flat picture faded, the borne-out one stayed (so both roads ran).
        const auto at = [&](double u, double v) {
            return refined->data(0)[size_t(v * refined->height()) * refined->stride(0) +
                                    size_t(u * refined->width())];
        };
        EXPECT_LT(at(218.5 / 256, 17.5 / 144), 128);
        EXPECT_GE(at(25.5 / 256, 24.5 / 144), 128);
        EXPECT_GT(at(65.0 / 256, 105.0 / 144), 0);
        EXPECT_LT(at(65.0 / 256, 105.0 / 144), 255);
    }
}

}  // namespace
}  // namespace mistvane
