#include "app/pipeline/linux/XnnpackSegmenter.h"

#include <gtest/gtest.h>

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/pipeline/PngImage.h"
#include "tests/pipeline/TestPictures.h"

namespace mistvane {
namespace {

const std::string kModel = std::string(MISTVANE_ASSET_DIR) + "/" + XnnpackSegmenter::kModelFile;

// Mean mask value over a block of the 256 × 144 mask.
double mean(const PixelBuffer& m, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            sum += m.data(0)[y * m.stride(0) + x];
    return sum / ((x1 - x0) * (y1 - y0));
}

class XnnpackSegmenterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        segmenter = XnnpackSegmenter::create(kModel, 1, error);
        ASSERT_TRUE(segmenter) << error;
    }
    std::unique_ptr<XnnpackSegmenter> segmenter;
};

TEST_F(XnnpackSegmenterTest, MarksThePersonInACameraFrame) {
    auto frame = testing::astronautFrame(PixelFormat::NV12, 1280, 720);
    ASSERT_TRUE(frame);
    auto mask = segmenter->segment(*frame);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->format(), PixelFormat::OneComponent8);
    EXPECT_EQ(mask->width(), 256);
    EXPECT_EQ(mask->height(), 144);
    EXPECT_GT(mean(*mask, 100, 20, 130, 45), 230) << "face";
    EXPECT_GT(mean(*mask, 60, 90, 120, 140), 230) << "suit";
    EXPECT_LT(mean(*mask, 0, 0, 20, 12), 25) << "top left";
    EXPECT_LT(mean(*mask, 236, 0, 256, 12), 25) << "top right";
}

TEST_F(XnnpackSegmenterTest, BgraAndNv12GiveTheSameMask) {
    auto nv12 = segmenter->segment(*testing::astronautFrame(PixelFormat::NV12, 640, 480));
    auto bgra = segmenter->segment(*testing::astronautFrame(PixelFormat::BGRA, 640, 480));
    ASSERT_TRUE(nv12 && bgra);
    // The two roads differ only in chroma detail: confident areas agree.
    int apart = 0;
    for (int y = 0; y < 144; ++y)
        for (int x = 0; x < 256; ++x)
            apart += std::abs(int(nv12->data(0)[y * nv12->stride(0) + x]) -
                              int(bgra->data(0)[y * bgra->stride(0) + x])) > 100;
    EXPECT_LT(apart, 256 * 144 * 3 / 100);
}

// An 8-bit binary PGM (P5) as written by the reference tool; null if it is not one.
PixelBufferPtr readPgm(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    if (!(file >> magic >> w >> h >> maxval) || magic != "P5" || maxval != 255)
        return nullptr;
    file.get();
    auto b = PixelBuffer::create(PixelFormat::OneComponent8, w, h);
    for (int y = 0; b && y < h; ++y)
        if (!file.read(reinterpret_cast<char*>(b->data(0) + y * b->stride(0)), w))
            return nullptr;
    return b;
}

// The photo as a camera frame of `format` (and range, for NV12), pixel for pixel.
PixelBufferPtr photoFrame(const PngImage& png, PixelFormat format, ColorRange range) {
    auto bgra = PixelBuffer::create(PixelFormat::BGRA, png.width, png.height);
    libyuv::ABGRToARGB(png.pixels.data(), png.width * 4, bgra->data(0), int(bgra->stride(0)),
                       png.width, png.height);
    if (format == PixelFormat::BGRA)
        return bgra;
    auto nv12 = PixelBuffer::create(PixelFormat::NV12, png.width, png.height, range);
    if (range == ColorRange::Video) {
        libyuv::ARGBToNV12(bgra->data(0), int(bgra->stride(0)), nv12->data(0), int(nv12->stride(0)),
                           nv12->data(1), int(nv12->stride(1)), png.width, png.height);
        return nv12;
    }
    const int cw = (png.width + 1) / 2, ch = (png.height + 1) / 2;
    std::vector<uint8_t> u(size_t(cw) * ch), v(u.size());
    libyuv::ARGBToJ420(bgra->data(0), int(bgra->stride(0)), nv12->data(0), int(nv12->stride(0)),
                       u.data(), cw, v.data(), cw, png.width, png.height);
    libyuv::MergeUVPlane(u.data(), cw, v.data(), cw, nv12->data(1), int(nv12->stride(1)), cw, ch);
    return nv12;
}

// Intersection over union of the person areas (value above half) of two masks of one size.
double iou(const PixelBuffer& a, const PixelBuffer& b) {
    long both = 0, either = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const bool pa = a.data(0)[y * a.stride(0) + x] > 127;
            const bool pb = b.data(0)[y * b.stride(0) + x] > 127;
            both += pa && pb;
            either += pa || pb;
        }
    return either ? double(both) / double(either) : 1.0;
}

// Our masks against the masks of the model authors' own runtime for the same photos (see
// agreement/README.md), at the model's resolution, for every frame format we take. A box
// filter in place of their bilinear stretch falls below the limit on the photos that are
// not 16:9.
TEST_F(XnnpackSegmenterTest, AgreesWithTheModelAuthorsRuntime) {
    const std::string dir = MISTVANE_AGREEMENT_DIR;
    const std::string photos[] = {"astronaut",   "astronaut-3x4", "astronaut-4x3", "astronaut-7x3",
                                  "camera-16x9", "camera-1x1",    "camera-9x16"};
    const struct {
        const char* name;
        PixelFormat format;
        ColorRange range;
    } formats[] = {{"BGRA", PixelFormat::BGRA, ColorRange::Full},
                   {"NV12 video", PixelFormat::NV12, ColorRange::Video},
                   {"NV12 full", PixelFormat::NV12, ColorRange::Full}};
    for (const std::string& name : photos) {
        // The astronaut itself is the fetched sample photo, not a file of the set.
        const std::string photo = name == "astronaut"
                                      ? std::string(MISTVANE_ASSET_DIR) + "/astronaut.png"
                                      : dir + "/" + name + ".png";
        std::string error;
        auto png = PngImage::read(photo, error);
        ASSERT_TRUE(png) << error;
        auto reference = readPgm(dir + "/" + name + ".reference.pgm");
        ASSERT_TRUE(reference) << name;
        ASSERT_EQ(reference->width(), segmenter->maskWidth());
        ASSERT_EQ(reference->height(), segmenter->maskHeight());
        for (const auto& f : formats) {
            auto mask = segmenter->segment(*photoFrame(*png, f.format, f.range));
            ASSERT_TRUE(mask);
            const double agreement = iou(*mask, *reference);
            std::printf("%-14s %4dx%-4d %-10s IoU %.4f\n", name.c_str(), png->width, png->height,
                        f.name, agreement);
            EXPECT_GE(agreement, 0.99) << name << " as " << f.name;
        }
    }
}

TEST_F(XnnpackSegmenterTest, RefusesFramesItCannotRead) {
    auto mask = PixelBuffer::create(PixelFormat::OneComponent8, 256, 144);
    EXPECT_FALSE(segmenter->segment(*mask));
}

TEST(XnnpackSegmenterSetup, FindsTheModelOfTheBuildAndExplainsFailures) {
    // The build tree has an install's layout, so build/app/mistvane finds the build's copy.
    const std::string bin = MISTVANE_BINARY_DIR;
    auto places = XnnpackSegmenter::modelCandidates(bin + "/app/mistvane");
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(std::filesystem::weakly_canonical(places.front()),
              std::filesystem::path(bin) / "share/mistvane/models" / XnnpackSegmenter::kModelFile);
    EXPECT_TRUE(std::filesystem::is_regular_file(places.front()));
    std::string report;
    EXPECT_TRUE(XnnpackSegmenter::createFirst({"/nonexistent/a.tflite", kModel}, 1, report));
    EXPECT_FALSE(
        XnnpackSegmenter::createFirst({"/nonexistent/a.tflite", "/nowhere/b.tflite"}, 1, report));
    EXPECT_NE(report.find("not found"), std::string::npos);
    EXPECT_NE(report.find("/nonexistent/a.tflite, /nowhere/b.tflite"), std::string::npos);
    // A file that is no model is passed over, and named with the reason when nothing else works.
    const std::string photo = std::string(MISTVANE_ASSET_DIR) + "/astronaut.png";
    EXPECT_TRUE(XnnpackSegmenter::createFirst({photo, kModel}, 1, report));
    EXPECT_FALSE(XnnpackSegmenter::createFirst({photo}, 1, report));
    EXPECT_NE(report.find(photo + ": not a TensorFlow Lite model"), std::string::npos);

    std::string error;
    EXPECT_FALSE(XnnpackSegmenter::create("/nonexistent/model.tflite", 1, error));
    EXPECT_NE(error.find("/nonexistent/model.tflite"), std::string::npos);
    EXPECT_FALSE(
        XnnpackSegmenter::create(std::string(MISTVANE_ASSET_DIR) + "/astronaut.png", 1, error));
    EXPECT_EQ(error, "not a TensorFlow Lite model");
}

}  // namespace
}  // namespace mistvane
