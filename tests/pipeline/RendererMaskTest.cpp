#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>

#include "app/pipeline/MaskRefiner.h"
#include "app/pipeline/Renderer.h"
#include "app/pipeline/linux/XnnpackSegmenter.h"
#include "tests/pipeline/TestPictures.h"

namespace mistvane {
namespace {

// Hands out a prepared mask (or none) and counts the frames it sees.
class FakeSegmenter : public Segmenter {
  public:
    PixelBufferPtr next;
    int calls = 0;
    PixelBufferPtr segment(const PixelBuffer&) override {
        ++calls;
        return next;
    }
};

// A w × h mask of `background` with `value` in the block rows r0…r1, columns c0…c1 (inclusive).
PixelBufferPtr maskWith(int w, int h, uint8_t background, int r0 = 0, int c0 = 0, int r1 = -1,
                        int c1 = -1, uint8_t value = 255) {
    auto m = PixelBuffer::create(PixelFormat::OneComponent8, w, h);
    for (int r = 0; r < h; ++r) {
        uint8_t* row = m->data(0) + size_t(r) * m->stride(0);
        std::memset(row, background, size_t(w));
        for (int c = c0; r >= r0 && r <= r1 && c <= c1; ++c)
            row[c] = value;
    }
    return m;
}

// Bright samples only at the first `n` visited positions of row 0.
PixelBufferPtr withBrightSamples(int w, int h, int n, uint8_t value = 255) {
    auto m = maskWith(w, h, 0);
    for (int k = 0; k < n; ++k)
        m->data(0)[4 * k] = value;
    return m;
}

struct Fixture {
    std::shared_ptr<FakeSegmenter> fake = std::make_shared<FakeSegmenter>();
    // Unrefined, so an accepted mask comes back as the segmenter gave it.
    Renderer renderer{Renderer::Options{1, BufferPool::memfdAllocator(), fake, true, false}};
    PixelBufferPtr camera = PixelBuffer::create(PixelFormat::NV12, 1280, 720);

    PixelBufferPtr run(PixelBufferPtr m) {
        fake->next = std::move(m);
        return renderer.mask(*camera);
    }
};

TEST(RendererMask, AcceptsOnlyMasksWithEnoughPersonAndBackground) {
    struct Case {
        const char* what;
        std::function<PixelBufferPtr()> mask;
        bool accepted;
    };
    const Case cases[] = {
        {"empty room", [] { return maskWith(256, 144, 0); }, false},
        {"person everywhere", [] { return maskWith(256, 144, 255); }, false},
        {"uncertain everywhere", [] { return maskWith(256, 144, 128); }, false},
        // A = 36 864: more than 4 person samples, more than 23 background samples.
        {"5 person samples", [] { return withBrightSamples(256, 144, 5); }, true},
        {"4 person samples", [] { return withBrightSamples(256, 144, 4); }, false},
        {"201 is person", [] { return withBrightSamples(256, 144, 5, 201); }, true},
        {"200 is not", [] { return withBrightSamples(256, 144, 5, 200); }, false},
        // A = 19 200 < 24 000: 4 person samples suffice.
        {"small mask, 4 person samples", [] { return withBrightSamples(160, 120, 4); }, true},
        {"small mask, 3 person samples", [] { return withBrightSamples(160, 120, 3); }, false},
        {"unvisited pixels do not count",
         [] {
             auto m = maskWith(256, 144, 0, 1, 0, 1, 255);  // row 1 is never visited
             return m;
         },
         false},
        // 24 background samples needed: the rest is 30, which is neither.
        {"24 background samples",
         [] {
             auto m = maskWith(256, 144, 255);
             for (int k = 0; k < 24; ++k)
                 m->data(0)[4 * k] = 29;
             return m;
         },
         true},
        {"23 background samples",
         [] {
             auto m = maskWith(256, 144, 255);
             for (int k = 0; k < 23; ++k)
                 m->data(0)[4 * k] = 29;
             return m;
         },
         false},
        {"30 is not background",
         [] {
             auto m = maskWith(256, 144, 255);
             for (int k = 0; k < 24; ++k)
                 m->data(0)[4 * k] = 30;
             return m;
         },
         false},
        {"segmentation fails", [] { return PixelBufferPtr(); }, false},
        {"not a one-component mask",
         [] { return PixelBuffer::create(PixelFormat::BGRA, 256, 144); }, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.renderer.subject = Rect{1, 2, 3, 4};  // left over from an earlier frame
        PixelBufferPtr given = c.mask();
        PixelBufferPtr got = f.run(given);
        EXPECT_EQ(bool(got), c.accepted) << c.what;
        EXPECT_EQ(f.renderer.subject.has_value(), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(got, given) << c.what;
        }
    }
}

TEST(RendererMask, BoundingRectangleInCanvasFractions) {
    struct Case {
        const char* what;
        int cameraW, cameraH;
        int r1, c0, c1;  // bright block rows 0…r1, columns c0…c1 of a 256 × 144 mask
        Rect expected;
    };
    const Case cases[] = {
        {"camera fills the canvas", 1280, 720, 72, 64, 128, {0.25, 0, 68.0 / 256, 76.0 / 144}},
        // 640 × 480: s = 2.25, the picture covers 0.75 of the width and all of the height.
        {"4:3 camera",
         640,
         480,
         72,
         64,
         128,
         {(0.25 - 0.5) * 0.75 + 0.5, 0, 68.0 / 256 * 0.75, 76.0 / 144}},
        // The last visited row is 140; 140 + 4 is capped at 144.
        {"person reaches the bottom", 1280, 720, 143, 0, 255, {0, 0, 256.0 / 256, 1.0}},
        // Columns 254, 255 are never visited: the right edge is 252 + 4 = 256.
        {"person reaches the right edge",
         1280,
         720,
         10,
         200,
         255,
         {200.0 / 256, 0, 56.0 / 256, 12.0 / 144 * 1.0}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.camera = PixelBuffer::create(PixelFormat::NV12, c.cameraW, c.cameraH);
        auto m = maskWith(256, 144, 0, 0, c.c0, c.r1, c.c1);
        if (c.c0 == 0 && c.c1 == 255) {
            // Leave background on the right so the mask is not person everywhere.
            for (int r = 0; r < 144; ++r)
                std::memset(m->data(0) + r * m->stride(0) + 128, 0, 128);
        }
        ASSERT_TRUE(f.run(m)) << c.what;
        ASSERT_TRUE(f.renderer.subject) << c.what;
        Rect e = c.expected;
        if (c.c0 == 0 && c.c1 == 255)
            e.width = 128.0 / 256;
        EXPECT_NEAR(f.renderer.subject->x, e.x, 1e-12) << c.what;
        EXPECT_EQ(f.renderer.subject->y, 0) << c.what;
        EXPECT_NEAR(f.renderer.subject->width, e.width, 1e-12) << c.what;
        EXPECT_NEAR(f.renderer.subject->height, e.height, 1e-12) << c.what;
    }
}

// An accepted mask comes back refined along the camera picture's edges, at the refiner's
// working size, judged (and its person rectangle taken) on the segmenter's own mask; a
// picture the refiner cannot read keeps the segmenter's mask.
TEST(RendererMask, AcceptedMaskComesBackRefinedForTheCameraPicture) {
    auto fake = std::make_shared<FakeSegmenter>();
    Renderer refining{Renderer::Options{1, BufferPool::memfdAllocator(), fake}};
    Renderer plain{Renderer::Options{1, BufferPool::memfdAllocator(), fake, true, false}};
    fake->next = maskWith(256, 144, 0, 0, 0, 143, 99);
    for (auto [format, w, h] :
         {std::tuple{PixelFormat::NV12, 1280, 720}, std::tuple{PixelFormat::BGRA, 640, 480},
          std::tuple{PixelFormat::YUYV, 1280, 720}}) {
        auto camera = format == PixelFormat::YUYV ? PixelBuffer::create(format, w, h)
                                                  : testing::astronautFrame(format, w, h);
        PixelBufferPtr got = refining.mask(*camera);
        ASSERT_TRUE(got);
        ASSERT_TRUE(plain.mask(*camera));
        ASSERT_TRUE(refining.subject && plain.subject);
        EXPECT_EQ(*refining.subject, *plain.subject);
        if (format == PixelFormat::YUYV) {
            EXPECT_EQ(got, fake->next);
            continue;
        }
        PixelBufferPtr expected = MaskRefiner().refine(*camera, *fake->next);
        ASSERT_EQ(got->width(), MaskRefiner::workingSize(w, h).width);
        ASSERT_EQ(got->height(), expected->height());
        for (int y = 0; y < got->height(); ++y)
            ASSERT_EQ(std::memcmp(got->data(0) + y * got->stride(0),
                                  expected->data(0) + y * expected->stride(0), got->width()),
                      0)
                << "row " << y;
    }
    // A refused mask is refused refined or not.
    fake->next = maskWith(256, 144, 0);
    EXPECT_FALSE(refining.mask(*PixelBuffer::create(PixelFormat::NV12, 1280, 720)));
}

TEST(RendererMask, NoSegmenterFindsNoPerson) {
    Renderer renderer{Renderer::Options{1, BufferPool::memfdAllocator(), nullptr}};
    auto camera = PixelBuffer::create(PixelFormat::NV12, 1280, 720);
    EXPECT_FALSE(renderer.mask(*camera));
    EXPECT_FALSE(renderer.subject);
}

TEST(RendererMask, FindsTheAstronautAndNobodyInAnEmptyPicture) {
    std::string error;
    std::shared_ptr<Segmenter> segmenter = XnnpackSegmenter::create(
        std::string(MISTVANE_ASSET_DIR) + "/" + XnnpackSegmenter::kModelFile, 1, error);
    ASSERT_TRUE(segmenter) << error;
    Renderer renderer{Renderer::Options{1, BufferPool::memfdAllocator(), segmenter}};

    auto photo = testing::astronautFrame(PixelFormat::NV12, 1280, 720);
    ASSERT_TRUE(renderer.mask(*photo));
    ASSERT_TRUE(renderer.subject);
    const Rect& r = *renderer.subject;
    // The person stands left of centre, from the top to the bottom of the picture; the
    // helmet at the lower right counts as person too.
    EXPECT_GE(r.x, 0.0);
    EXPECT_LT(r.x, 0.3);
    EXPECT_GT(r.width, 0.4);
    EXPECT_LE(r.x + r.width, 1.0);
    EXPECT_GT(r.height, 0.9);

    auto grey = testing::uniformFrame(PixelFormat::NV12, 1280, 720, 128);
    EXPECT_FALSE(renderer.mask(*grey));
    EXPECT_FALSE(renderer.subject);
}

}  // namespace
}  // namespace mistvane
