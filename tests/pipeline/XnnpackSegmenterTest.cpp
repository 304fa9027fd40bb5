#include "app/pipeline/linux/XnnpackSegmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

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

TEST_F(XnnpackSegmenterTest, RefusesFramesItCannotRead) {
    auto mask = PixelBuffer::create(PixelFormat::OneComponent8, 256, 144);
    EXPECT_FALSE(segmenter->segment(*mask));
}

TEST(XnnpackSegmenterSetup, FindsTheModelOfTheBuildAndExplainsFailures) {
    auto places = XnnpackSegmenter::modelCandidates();
    EXPECT_NE(std::find(places.begin(), places.end(), kModel), places.end());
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
