#include "app/pipeline/Renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

namespace mistvane {
namespace {

using Rgb = std::array<int, 3>;
constexpr Rgb kWhite{255, 255, 255};

// A BGRA camera picture whose colour is given per pixel (column, row from the top).
std::shared_ptr<PixelBuffer> bgraPicture(int w, int h, const std::function<Rgb(int, int)>& f) {
    auto b = PixelBuffer::create(PixelFormat::BGRA, w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgb c = f(x, y);
            std::uint8_t* p = b->data(0) + y * b->stride(0) + 4 * x;
            p[0] = static_cast<std::uint8_t>(c[2]);
            p[1] = static_cast<std::uint8_t>(c[1]);
            p[2] = static_cast<std::uint8_t>(c[0]);
            p[3] = 255;
        }
    }
    return b;
}

std::shared_ptr<PixelBuffer> solid(int w, int h, Rgb c) {
    return bgraPicture(w, h, [c](int, int) { return c; });
}

std::shared_ptr<PixelBuffer> maskPicture(int w, int h, const std::function<int(int, int)>& f) {
    auto b = PixelBuffer::create(PixelFormat::OneComponent8, w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            b->data(0)[y * b->stride(0) + x] = static_cast<std::uint8_t>(f(x, y));
        }
    }
    return b;
}

std::shared_ptr<PixelBuffer> fullMask(int w = 256, int h = 144) {
    return maskPicture(w, h, [](int, int) { return 255; });
}

// NV12 in memory of exactly the size the planes need (so a read past the end is caught),
// with padded strides.
struct Nv12 {
    std::vector<std::uint8_t> luma, chroma;
    std::shared_ptr<PixelBuffer> buffer;
};
std::unique_ptr<Nv12> nv12Picture(int w, int h, int y, int cb, int cr, ColorRange range,
                                  std::size_t pad = 0) {
    auto n = std::make_unique<Nv12>();
    const std::size_t ls = w + pad;
    const std::size_t cw = 2 * ((w + 1) / 2);
    const std::size_t cs = cw + pad;
    const int ch = (h + 1) / 2;
    n->luma.assign(ls * (h - 1) + w, static_cast<std::uint8_t>(y));
    n->chroma.assign(cs * (ch - 1) + cw, 0);
    for (std::size_t i = 0; i < n->chroma.size(); ++i) {
        n->chroma[i] = static_cast<std::uint8_t>(i % cs % 2 == 0 ? cb : cr);
    }
    n->buffer = PixelBuffer::wrap(
        PixelFormat::NV12, w, h, range,
        {{n->luma.data(), ls, n->luma.size()}, {n->chroma.data(), cs, n->chroma.size()}});
    return n;
}

Rgb pixel(const Sample& s, int x, int y) {
    const std::uint8_t* p = s.buffer->data(0) + y * s.buffer->stride(0) + 4 * x;
    EXPECT_EQ(p[3], 255);
    return {p[2], p[1], p[0]};
}

bool allWhite(const Sample& s) {
    for (int y = 0; y < 1080; ++y) {
        const std::uint8_t* row = s.buffer->data(0) + y * s.buffer->stride(0);
        for (int x = 0; x < 1920 * 4; ++x) {
            if (row[x] != 0xFF) {
                return false;
            }
        }
    }
    return true;
}

void expectNear(Rgb actual, Rgb expected, int tolerance, const std::string& what) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " channel " << i;
    }
}

Layout placed(double size, double x, double y, bool mirror = false) {
    Layout l;
    l.size = size;
    l.x = x;
    l.y = y;
    l.mirror = mirror;
    return l;
}

Renderer::Options twoThreads() {
    Renderer::Options o;
    o.threads = 2;
    return o;
}

TEST(Renderer, FitScaleAndPlacementWithRowZeroAtTheTop) {
    struct Case {
        int w, h;
        double size, x, y;
        int left, top, right, bottom;  // first and one-past-last covered column and row
    };
    const Case cases[] = {
        {1280, 720, 1, 0.5, 0.5, 0, 0, 1920, 1080},          // fit 1.5 fills the canvas
        {640, 480, 1, 0.5, 0.5, 240, 0, 1680, 1080},         // fit 2.25, 240-pixel bars
        {1280, 720, 0.5, 0.5, 0, 480, 0, 1440, 270},         // centre on the top edge
        {1280, 720, 0.5, 0.5, 1, 480, 810, 1440, 1080},      // centre on the bottom edge
        {1280, 720, 0.5, 0.5, 0.725, 480, 513, 1440, 1053},  // centre 783 below the top
        {1280, 720, 0.5, 0.25, 0.5, 0, 270, 960, 810},
    };
    Renderer renderer(twoThreads());
    const Rgb grey{100, 110, 120};
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " y " +
                                 std::to_string(c.y) + " x " + std::to_string(c.x);
        auto s = renderer.frame(
            renderer.compose(solid(c.w, c.h, grey), fullMask(), placed(c.size, c.x, c.y)));
        ASSERT_TRUE(s) << what;
        const int midX = (c.left + c.right) / 2;
        const int midY = (c.top + c.bottom) / 2;
        expectNear(pixel(*s, c.left, midY), grey, 1, what + " left");
        expectNear(pixel(*s, c.right - 1, midY), grey, 1, what + " right");
        expectNear(pixel(*s, midX, c.top), grey, 1, what + " top");
        expectNear(pixel(*s, midX, c.bottom - 1), grey, 1, what + " bottom");
        if (c.left > 0) {
            EXPECT_EQ(pixel(*s, c.left - 1, midY), kWhite) << what;
        }
        if (c.right < 1920) {
            EXPECT_EQ(pixel(*s, c.right, midY), kWhite) << what;
        }
        if (c.top > 0) {
            EXPECT_EQ(pixel(*s, midX, c.top - 1), kWhite) << what;
        }
        if (c.bottom < 1080) {
            EXPECT_EQ(pixel(*s, midX, c.bottom), kWhite) << what;
        }
    }
}

// Camera: top half red, bottom half blue, and the left quarter green. The person mask covers
// the left half of the picture only, in a mask of another (odd) size.
TEST(Renderer, OrientationMirroringAndMaskRegistration) {
    const Rgb red{220, 0, 0}, blue{0, 0, 220}, green{0, 200, 0};
    auto camera = bgraPicture(1280, 720, [&](int x, int y) {
        if (x < 320) {
            return green;
        }
        return y < 360 ? red : blue;
    });
    Renderer renderer(twoThreads());
    for (auto [mw, mh] : {std::pair{256, 144}, std::pair{7, 5}, std::pair{1280, 720}}) {
        // Person where the mask column is left of the middle: columns 0 … mw/2 − 1.
        auto mask = maskPicture(mw, mh, [w = mw](int x, int) { return 2 * x + 1 < w ? 255 : 0; });
        for (bool mirror : {false, true}) {
            // size 0.5 at x 0.3, y 0.5: the picture covers columns 96 … 1056, rows 270 … 810.
            auto s = renderer.frame(renderer.compose(camera, mask, placed(0.5, 0.3, 0.5, mirror)));
            ASSERT_TRUE(s);
            const std::string what =
                std::to_string(mw) + "x" + std::to_string(mh) + (mirror ? " mirrored" : "");
            // The camera's left quarter (green) lies at the picture's outer side.
            const int outer = mirror ? 1056 - 60 : 96 + 60;
            const int inner = mirror ? 1056 - 300 : 96 + 300;  // left half, right of green
            const int away = mirror ? 1056 - 750 : 96 + 750;   // right half: no person
            // mask sizes that do not divide evenly blur the edge; sample away from it
            expectNear(pixel(*s, outer, 540), green, 2, what);
            expectNear(pixel(*s, inner, 300), red, 2, what + " top");
            expectNear(pixel(*s, inner, 780), blue, 2, what + " bottom");
            EXPECT_EQ(pixel(*s, away, 300), kWhite) << what;
            EXPECT_EQ(pixel(*s, away, 780), kWhite) << what;
            EXPECT_EQ(pixel(*s, 95, 540), kWhite) << what;
            EXPECT_EQ(pixel(*s, 1056, 540), kWhite) << what;
        }
    }
}

TEST(Renderer, SaturationAndFade) {
    const Rgb person{200, 50, 100};
    // Rec. 709 luma of the person colour: 85.48.
    struct Case {
        int saturation, transparency;
        Rgb expected;
    };
    const Case cases[] = {
        {100, 0, {200, 50, 100}},   {0, 0, {85, 85, 85}},
        {200, 0, {255, 14, 114}},    // doubled distance from luma, red clamped
        {100, 50, {228, 153, 178}},  // 0.5 + 0.5 v
        {0, 50, {170, 170, 170}},   {100, 99, {254, 253, 253}},
    };
    Renderer renderer(twoThreads());
    auto camera = solid(1280, 720, person);
    // The right half of the mask is background, so white shows there whatever the settings.
    auto mask = maskPicture(256, 144, [](int x, int) { return x < 128 ? 255 : 0; });
    for (const auto& c : cases) {
        Layout l = placed(1, 0.5, 0.5);
        l.saturationPercent = c.saturation;
        l.transparencyPercent = c.transparency;
        const std::string what = "saturation " + std::to_string(c.saturation) + " fade " +
                                 std::to_string(c.transparency);
        auto s = renderer.frame(renderer.compose(camera, mask, l));
        ASSERT_TRUE(s) << what;
        expectNear(pixel(*s, 400, 500), c.expected, 1, what);
        EXPECT_EQ(pixel(*s, 1700, 500), kWhite) << what;
    }
}

// Every mask value takes its place on the contrast curve: black shows over white by
// (m − 0.5) × 1.14 + 0.5, held to 0 … 1, also for the faint values just above the point where
// the weight leaves 0 (at m ≈ 15.7 of 255), with either kernel set and camera format.
TEST(Renderer, MaskContrastSteepensEveryMaskValue) {
    // Mask column k holds k; each covers 7.5 output columns of a picture that fills the canvas.
    auto ramp = maskPicture(256, 144, [](int x, int) { return x; });
    auto bgra = solid(1280, 720, {0, 0, 0});
    auto nv12 = nv12Picture(1280, 720, 0, 128, 128, ColorRange::Full);
    for (bool wide : {true, false}) {
        Renderer::Options options = twoThreads();
        options.wideVectors = wide;
        Renderer renderer(options);
        for (std::shared_ptr<const PixelBuffer> camera : {bgra, nv12->buffer}) {
            for (bool mirror : {false, true}) {
                auto s =
                    renderer.frame(renderer.compose(camera, ramp, placed(1, 0.5, 0.5, mirror)));
                ASSERT_TRUE(s);
                for (int k = 0; k < 256; ++k) {
                    const double weight = std::clamp((k / 255.0 - 0.5) * 1.14 + 0.5, 0.0, 1.0);
                    const int grey = static_cast<int>(std::lround(255 * (1 - weight)));
                    const int x = static_cast<int>((k + 0.5) * 7.5);
                    const std::string what = std::string(wide ? "wide" : "baseline") +
                                             (camera == bgra ? " BGRA" : " NV12") +
                                             (mirror ? " mirrored" : "") + " mask value " +
                                             std::to_string(k);
                    expectNear(pixel(*s, mirror ? 1919 - x : x, 300), {grey, grey, grey}, 2, what);
                }
            }
        }
    }
}

TEST(Renderer, RecipeHoldsOnlyTheFiltersThatApply) {
    Renderer renderer(twoThreads());
    auto camera = solid(640, 480, {1, 2, 3});
    Layout l = placed(1, 0.25, 0.75, true);
    Composition c = renderer.compose(camera, fullMask(), l);
    ASSERT_FALSE(c.white());
    EXPECT_FALSE(c.saturation);
    EXPECT_FALSE(c.fade);
    EXPECT_EQ(c.maskContrast, 1.14);
    // The picture's centre goes to x of the width and y of the height from the top (y up).
    const Point centre = c.transform.apply({320, 240});
    EXPECT_DOUBLE_EQ(centre.x, 480);
    EXPECT_DOUBLE_EQ(centre.y, 270);
    // Mirrored: the picture's left edge lands right of the centre. The mask, stretched, too.
    EXPECT_GT(c.transform.apply({0, 240}).x, 480);
    EXPECT_DOUBLE_EQ(c.maskTransform.apply({128, 72}).x, 480);
    EXPECT_DOUBLE_EQ(c.maskTransform.apply({0, 0}).x, c.transform.apply({0, 0}).x);

    l.saturationPercent = 150;
    l.transparencyPercent = 1;
    c = renderer.compose(camera, fullMask(), l);
    EXPECT_EQ(c.saturation, 1.5);
    EXPECT_EQ(c.fade, 0.01);
}

TEST(Renderer, WhiteCanvasWithoutMaskOrAtFullTransparency) {
    Renderer renderer(twoThreads());
    auto camera = solid(1280, 720, {10, 20, 30});
    Layout full = placed(1, 0.5, 0.5);
    full.transparencyPercent = 100;
    Layout over = full;
    over.transparencyPercent = 250;  // reads as 100
    struct Case {
        std::shared_ptr<const PixelBuffer> mask;
        Layout layout;
        const char* what;
    };
    const Case cases[] = {
        {nullptr, placed(1, 0.5, 0.5), "no mask"},
        {fullMask(), full, "transparency 100"},
        {fullMask(), over, "transparency above 100"},
        {camera, placed(1, 0.5, 0.5), "mask of a picture format"},
    };
    for (const auto& c : cases) {
        Composition comp = renderer.compose(camera, c.mask, c.layout);
        EXPECT_TRUE(comp.white()) << c.what;
        auto s = renderer.frame(comp);
        ASSERT_TRUE(s) << c.what;
        EXPECT_TRUE(allWhite(*s)) << c.what;
    }
}

TEST(Renderer, Nv12RangesAndChromaOrder) {
    struct Case {
        int y, cb, cr;
        ColorRange range;
        Rgb expected;
    };
    const Case cases[] = {
        {0, 128, 128, ColorRange::Full, {0, 0, 0}},
        {200, 128, 128, ColorRange::Full, {200, 200, 200}},
        {16, 128, 128, ColorRange::Video, {0, 0, 0}},
        {235, 128, 128, ColorRange::Video, {255, 255, 255}},
        {126, 128, 128, ColorRange::Video, {128, 128, 128}},
        {128, 128, 255, ColorRange::Full, {255, 37, 128}},  // Cr: red up, green down
        {128, 255, 128, ColorRange::Full, {128, 84, 255}},  // Cb: blue up
    };
    Renderer renderer(twoThreads());
    for (const auto& c : cases) {
        auto camera = nv12Picture(1280, 720, c.y, c.cb, c.cr, c.range, 64);
        auto s = renderer.frame(renderer.compose(camera->buffer, fullMask(), placed(1, 0.5, 0.5)));
        ASSERT_TRUE(s);
        expectNear(pixel(*s, 960, 540), c.expected, 2,
                   "Y " + std::to_string(c.y) + " Cb " + std::to_string(c.cb) + " Cr " +
                       std::to_string(c.cr));
    }
}

// Odd and extreme picture and mask sizes, padded strides: the picture shows uniformly and no
// read leaves a buffer (the NV12 planes are exactly as large as they must be).
TEST(Renderer, OddAndExtremeSizesStayInsideTheirBuffers) {
    struct Case {
        int w, h, mw, mh;
        std::size_t pad;
    };
    const Case cases[] = {
        {2, 2, 1, 1, 0},         {5, 3, 1, 1, 3},        {1281, 719, 7, 5, 1},
        {3, 4097, 256, 144, 0},  {4096, 4096, 1, 1, 32}, {1279, 721, 1000, 1, 5},
        {1280, 720, 5, 1500, 0},  // a mask taller than the placed picture
    };
    Renderer renderer(twoThreads());
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " mask " +
                                 std::to_string(c.mw) + "x" + std::to_string(c.mh);
        auto camera = nv12Picture(c.w, c.h, 90, 128, 128, ColorRange::Full, c.pad);
        ASSERT_TRUE(camera->buffer) << what;
        for (bool mirror : {false, true}) {
            auto s = renderer.frame(renderer.compose(camera->buffer, fullMask(c.mw, c.mh),
                                                     placed(2, 0.5, 0.5, mirror)));
            ASSERT_TRUE(s) << what;
            expectNear(pixel(*s, 960, 540), {90, 90, 90}, 1, what);
            expectNear(pixel(*s, 959, 539), {90, 90, 90}, 1, what);
        }
        // A small picture placed partly off the canvas (when it is at least a pixel wide).
        const double fit = std::min(1080.0 / c.h, 1920.0 / c.w);
        if (c.w * fit * 0.12 < 2 || c.h * fit * 0.12 < 2) {
            continue;
        }
        auto s = renderer.frame(
            renderer.compose(camera->buffer, fullMask(c.mw, c.mh), placed(0.12, 0, 1)));
        ASSERT_TRUE(s) << what;
        expectNear(pixel(*s, 0, 1079), {90, 90, 90}, 1, what);
        EXPECT_EQ(pixel(*s, 1919, 0), kWhite) << what;
    }
}

// The vector kernels and the baseline ones give the same bytes for every kind of recipe.
TEST(Renderer, BaselineAndWideKernelsAgree) {
    Renderer::Options baselineOptions = twoThreads();
    baselineOptions.wideVectors = false;
    Renderer wide(twoThreads());
    Renderer baseline(baselineOptions);
    auto textured = bgraPicture(641, 359, [](int x, int y) {
        return Rgb{(x * 7) & 255, (y * 5) & 255, (x + y) & 255};
    });
    // Textured planes, so that a wrong neighbour anywhere changes the picture.
    auto texture = [](Nv12& n, int w, int h, std::size_t pad) {
        const std::size_t ls = w + pad;
        const std::size_t cs = 2 * ((w + 1) / 2) + pad;
        for (int i = 0; i < h; ++i) {
            for (int x = 0; x < w; ++x) {
                n.luma[i * ls + x] = static_cast<std::uint8_t>((x ^ i) & 255);
            }
        }
        for (int i = 0; i < (h + 1) / 2; ++i) {
            for (int x = 0; x < 2 * ((w + 1) / 2); ++x) {
                n.chroma[i * cs + x] = static_cast<std::uint8_t>((x * 37 + i * 11) & 255);
            }
        }
    };
    auto nv12 = nv12Picture(1280, 720, 150, 90, 200, ColorRange::Video, 16);
    texture(*nv12, 1280, 720, 16);
    auto fullRange = nv12Picture(1279, 721, 150, 90, 200, ColorRange::Full, 3);
    texture(*fullRange, 1279, 721, 3);
    auto soft = maskPicture(256, 144, [](int x, int y) { return (x * 3 + y * 2) % 256; });
    auto tall = maskPicture(3, 2000, [](int x, int y) { return (x * 100 + y) % 256; });
    struct Case {
        std::shared_ptr<const PixelBuffer> camera, mask;
        double size, x, y;
        bool mirror;
        int saturation, transparency;
    };
    const Case cases[] = {
        {nv12->buffer, soft, 0.55, 0.5, 0.725, false, 100, 0},
        {nv12->buffer, soft, 1, 0.4, 0.5, true, 50, 40},
        {nv12->buffer, tall, 2, 0.5, 0.5, false, 200, 0},
        {fullRange->buffer, soft, 0.8, 0.5, 0.5, false, 150, 0},
        {fullRange->buffer, soft, 0.3, 0.3, 0.6, true, 0, 30},  // columns far apart
        {textured, soft, 1.3, 0.6, 0.4, true, 0, 70},
        {textured, tall, 0.3, 0.1, 0.9, false, 100, 10},
    };
    for (const auto& c : cases) {
        Layout l = placed(c.size, c.x, c.y, c.mirror);
        l.saturationPercent = c.saturation;
        l.transparencyPercent = c.transparency;
        auto a = wide.frame(wide.compose(c.camera, c.mask, l));
        auto b = baseline.frame(baseline.compose(c.camera, c.mask, l));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(std::memcmp(a->buffer->data(0), b->buffer->data(0), 1920 * 4 * 1080), 0)
            << "size " << c.size << " saturation " << c.saturation;
        EXPECT_FALSE(allWhite(*a));
    }
}

// The renderer keeps what it found in a mask (the values of each row that can weigh anything)
// while the same mask comes again: another mask, or the same one with another contrast, or the
// same one at another place, is drawn as a fresh renderer draws it.
TEST(Renderer, KeptMaskRangesFollowTheMaskItsContrastAndPlace) {
    const auto camera = solid(640, 360, {0, 0, 0});
    const auto left = maskPicture(256, 144, [](int x, int) { return x < 100 ? 255 : 0; });
    const auto right = maskPicture(256, 144, [](int x, int) { return x > 150 ? 255 : 0; });
    Layout layout;
    layout.size = 0.55;
    Layout moved = layout;
    moved.x = 0.4;
    auto fresh = [&](const Composition& c) {
        Renderer r(twoThreads());
        auto s = r.frame(c);
        EXPECT_TRUE(s);
        return s;
    };
    auto same = [](const Sample& a, const Sample& b) {
        for (int y = 0; y < 1080; ++y)
            if (std::memcmp(a.buffer->data(0) + y * a.buffer->stride(0),
                            b.buffer->data(0) + y * b.buffer->stride(0), 4 * 1920) != 0)
                return false;
        return true;
    };
    Renderer renderer(twoThreads());
    Composition softer = renderer.compose(camera, right, layout);
    softer.maskContrast = 0.5;
    const Composition steps[] = {
        renderer.compose(camera, left, layout), renderer.compose(camera, left, layout),
        renderer.compose(camera, right, layout), softer, renderer.compose(camera, right, moved)};
    for (const Composition& c : steps) {
        auto got = renderer.frame(c);
        ASSERT_TRUE(got);
        auto expected = fresh(c);
        ASSERT_TRUE(expected);
        EXPECT_TRUE(same(*got, *expected)) << &c - steps;
    }
}

// Pool buffers come back holding older pictures, and each frame whitens only what its buffer
// held before: every picture still equals a fresh renderer's, and its painted area leaves out
// no pixel that is not white. The pictures change place, size, mirror and look, and a white
// one comes between; held samples keep the pool cycling through all of its buffers.
TEST(Renderer, ReusedBuffersEqualFreshPicturesAndPaintedAreaHoldsAllButWhite) {
    auto nv12 = nv12Picture(1280, 720, 150, 90, 200, ColorRange::Video, 16);
    for (int i = 0; i < 720; ++i) {
        for (int x = 0; x < 1280; ++x) {
            nv12->luma[i * 1296 + x] = static_cast<std::uint8_t>((x ^ i) & 255);
        }
    }
    auto textured = bgraPicture(641, 359, [](int x, int y) {
        return Rgb{(x * 7) & 255, (y * 5) & 255, (x + y) & 255};
    });
    // A head and shoulders with soft edges, and a person reaching every edge of the mask.
    auto person = maskPicture(256, 144, [](int x, int y) {
        const double head = std::hypot((x - 128) / 30.0, (y - 50) / 38.0);
        const double body = y > 85 ? std::fabs(x - 128) / (60.0 + (y - 85)) : 2;
        return static_cast<int>(std::clamp((1.1 - std::min(head, body)) * 5 * 255, 0.0, 255.0));
    });
    auto edges = maskPicture(256, 144, [](int x, int y) { return (x + y) % 3 ? 255 : 0; });
    struct Step {
        std::shared_ptr<const PixelBuffer> camera, mask;
        double size, x, y;
        bool mirror;
        int saturation = 100, transparency = 0;
    };
    const Step steps[] = {
        {nv12->buffer, person, 0.55, 0.5, 0.725, false},
        {nv12->buffer, person, 0.55, 0.3, 0.6, false},     // moved
        {nv12->buffer, person, 1.4, 0.5, 0.5, false},      // larger than the canvas
        {nv12->buffer, person, 0.55, 0.3, 0.6, true},      // mirrored
        {nv12->buffer, nullptr, 0.55, 0.5, 0.725, false},  // white
        {nv12->buffer, person, 0.2, 0.9, 0.1, false, 0, 40},
        {nv12->buffer, edges, 0.7, 0.5, 0.5, false},
        {textured, person, 0.8, 0.4, 0.5, true, 150, 0},
        {nv12->buffer, person, 0.55, 0.5, 0.725, false},
        {nv12->buffer, person, 1, 0.5, 0.5, false, 100, 100},  // fully faded: white
        {nv12->buffer, person, 0.3, 0.5, 0.9, false},
    };
    for (bool wide : {true, false}) {
        Renderer::Options options = twoThreads();
        options.wideVectors = wide;
        Renderer renderer(options);
        std::deque<Sample> held;
        for (const Step& step : steps) {
            const std::string what =
                std::string(wide ? "wide" : "baseline") + " step " + std::to_string(&step - steps);
            Layout l = placed(step.size, step.x, step.y, step.mirror);
            l.saturationPercent = step.saturation;
            l.transparencyPercent = step.transparency;
            const Composition c = renderer.compose(step.camera, step.mask, l);
            auto got = renderer.frame(c);
            Renderer fresh(options);
            auto expected = fresh.frame(c);
            ASSERT_TRUE(got && expected) << what;
            bool same = true;
            for (int y = 0; y < 1080 && same; ++y) {
                same = std::memcmp(got->buffer->data(0) + y * got->buffer->stride(0),
                                   expected->buffer->data(0) + y * expected->buffer->stride(0),
                                   4 * 1920) == 0;
            }
            EXPECT_TRUE(same) << what;
            ASSERT_TRUE(got->painted) << what;
            const PaintedArea a = *got->painted;
            EXPECT_TRUE(a.empty() ||
                        (a.x >= 0 && a.y >= 0 && a.x + a.width <= 1920 && a.y + a.height <= 1080))
                << what;
            bool outsideWhite = true;
            for (int y = 0; y < 1080; ++y) {
                const auto* row = reinterpret_cast<const std::uint32_t*>(
                    got->buffer->data(0) + y * got->buffer->stride(0));
                for (int x = 0; x < 1920; ++x) {
                    const bool inside = !a.empty() && x >= a.x && x < a.x + a.width && y >= a.y &&
                                        y < a.y + a.height;
                    outsideWhite = outsideWhite && (inside || row[x] == 0xFFFFFFFFu);
                }
            }
            EXPECT_TRUE(outsideWhite) << what;
            EXPECT_EQ(a.empty(), allWhite(*got)) << what;
            // A re-sent picture keeps its area.
            auto again = renderer.timedFrame(got->buffer);
            ASSERT_TRUE(again) << what;
            EXPECT_EQ(again->painted, got->painted) << what;
            held.push_back(*got);
            if (held.size() > 2) {
                held.pop_front();
            }
        }
    }
}

TEST(Renderer, ForeignBufferHasNoPaintedArea) {
    Renderer renderer(twoThreads());
    ASSERT_TRUE(renderer.frame(Composition{}));
    auto foreign = PixelBuffer::create(PixelFormat::BGRA, 1920, 1080);
    auto s = renderer.timedFrame(foreign);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->painted);
}

TEST(Renderer, FifthOutputBufferRefusedUntilOneIsReleased) {
    Renderer renderer(twoThreads());
    const Composition white = renderer.compose(nullptr, nullptr, Layout{});
    std::vector<Sample> held;
    for (int i = 0; i < 4; ++i) {
        auto s = renderer.frame(white);
        ASSERT_TRUE(s) << i;
        held.push_back(*s);
    }
    EXPECT_FALSE(renderer.frame(white));
    // A re-stamped copy still holds its buffer.
    auto again = renderer.timedFrame(held[1].buffer);
    ASSERT_TRUE(again);
    held.erase(held.begin() + 1);
    EXPECT_FALSE(renderer.frame(white));
    again.reset();
    auto s = renderer.frame(white);
    ASSERT_TRUE(s);
    EXPECT_TRUE(allWhite(*s));
}

TEST(Renderer, RefusedOutputMemoryGivesNoSample) {
    Renderer::Options o = twoThreads();
    o.allocator = [](std::size_t) { return std::unique_ptr<SharedMemory>(); };
    Renderer renderer(o);
    EXPECT_FALSE(renderer.frame(renderer.compose(solid(64, 36, {1, 2, 3}), fullMask(), Layout{})));
    EXPECT_FALSE(renderer.frame(Composition{}));
}

TEST(Renderer, RestampedSamplesShareThePixelsWithRisingTimes) {
    Renderer renderer(twoThreads());
    auto first = renderer.frame(
        renderer.compose(solid(1280, 720, {9, 8, 7}), fullMask(), placed(1, 0.5, 0.5)));
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto a = renderer.timedFrame(first->buffer);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto b = renderer.timedFrame(first->buffer);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->buffer, first->buffer);
    EXPECT_EQ(b->buffer, first->buffer);
    EXPECT_LT(first->presentationTime(), a->presentationTime());
    EXPECT_LT(a->presentationNanoseconds, b->presentationNanoseconds);
    for (const Sample* s : {&*first, &*a, &*b}) {
        EXPECT_EQ(s->durationValue, 1);
        EXPECT_EQ(s->durationTimescale, 30);
        EXPECT_EQ(s->description, first->description);  // one description per renderer
    }
    EXPECT_EQ(first->description->width, 1920);
    EXPECT_EQ(first->description->format, PixelFormat::BGRA);
    // A buffer of another size does not fit the description.
    EXPECT_FALSE(renderer.timedFrame(PixelBuffer::create(PixelFormat::BGRA, 640, 480)));
    EXPECT_FALSE(renderer.timedFrame(nullptr));
}

}  // namespace
}  // namespace mistvane
