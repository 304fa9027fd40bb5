#include "app/pipeline/linux/XnnpackNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "app/pipeline/PngImage.h"
#include "app/pipeline/linux/DecoderTail.h"
#include "app/pipeline/linux/MaskHead.h"
#include "app/pipeline/linux/ModelGraphRewrite.h"
#include "app/pipeline/linux/NetworkStem.h"
#include "app/pipeline/linux/TfliteReader.h"
#include "tests/pipeline/ReferenceNetwork.h"

namespace mistvane {
namespace {

const std::string kAssets = MISTVANE_ASSET_DIR;

// The photo stretched to the model's input as the model's own runtime does it (a bilinear
// sample at each input pixel's centre, edges clamped), RGB in [0, 1].
std::vector<float> astronautInput(size_t h, size_t w) {
    std::string error;
    auto png = PngImage::read(kAssets + "/astronaut.png", error);
    EXPECT_TRUE(png) << error;
    std::vector<float> input(h * w * 3);
    if (!png)
        return input;
    auto at = [](size_t i, size_t n, size_t source, size_t& i0, size_t& i1) {
        double s =
            std::clamp((i + 0.5) * double(source) / double(n) - 0.5, 0.0, double(source - 1));
        i0 = size_t(s);
        i1 = std::min(i0 + 1, source - 1);
        return s - double(i0);
    };
    auto px = [&](size_t x, size_t y, size_t c) {
        return double(png->pixels[(y * size_t(png->width) + x) * 4 + c]);
    };
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            size_t x0, x1, y0, y1;
            const double fx = at(x, w, size_t(png->width), x0, x1);
            const double fy = at(y, h, size_t(png->height), y0, y1);
            for (size_t c = 0; c < 3; ++c) {
                const double top = px(x0, y0, c) * (1 - fx) + px(x1, y0, c) * fx;
                const double bottom = px(x0, y1, c) * (1 - fx) + px(x1, y1, c) * fx;
                input[(y * w + x) * 3 + c] = float((top * (1 - fy) + bottom * fy) / 255.0);
            }
        }
    return input;
}

float largestDifference(const float* a, const std::vector<float>& b) {
    float worst = 0;
    for (size_t i = 0; i < b.size(); ++i)
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

class XnnpackNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        auto g = TfliteReader::readFile(kAssets + "/selfie_segmentation_landscape.tflite", error);
        ASSERT_TRUE(g) << error;
        graph = std::move(*g);
        input = astronautInput(144, 256);
        reference = testing::evaluateReference(graph, input);
    }
    ModelGraph graph;
    std::vector<float> input, reference;
};

TEST_F(XnnpackNetworkTest, AgreesWithThePlainReferenceOnAPhoto) {
    // The reference itself sees a person: a spread of confident values both ways.
    auto [lo, hi] = std::minmax_element(reference.begin(), reference.end());
    EXPECT_LT(*lo, 0.05f);
    EXPECT_GT(*hi, 0.95f);
    using F = XnnpackNetwork::Formulation;
    for (F formulation : {F::Faster, F::AsRead})
        for (size_t threads : {1, 2}) {
            std::string error;
            auto net = XnnpackNetwork::create(graph, threads, error, formulation);
            ASSERT_TRUE(net) << error;
            std::copy(input.begin(), input.end(), net->input());
            ASSERT_TRUE(net->run());
            const std::string what = std::to_string(threads) + " threads, " +
                                     (formulation == F::Faster ? "faster" : "as read");
            EXPECT_LT(largestDifference(net->output(), reference), 1e-3f) << what;
            // A second run on the same buffers gives the same answer.
            ASSERT_TRUE(net->run());
            EXPECT_LT(largestDifference(net->output(), reference), 1e-3f) << what;
        }
}

// The rewrite computes the same network (up to float rounding) in other operations: every
// resize now reads a convolution at the smaller size, and no per-channel scale is multiplied
// one pixel at a time.
TEST_F(XnnpackNetworkTest, RewriteForSpeedKeepsTheAnswer) {
    const ModelGraph fast = rewriteForSpeed(graph);
    size_t resizes = 0, spread = 0;
    for (const auto& op : fast.operations) {
        if (op.op == GraphOp::ResizeBilinear) {
            ++resizes;
            EXPECT_EQ(fast.tensors[op.inputs[0]].shape[3], fast.tensors[op.output].shape[3]);
            EXPECT_TRUE(std::any_of(fast.operations.begin(), fast.operations.end(), [&](auto& p) {
                return p.op == GraphOp::Conv2d && p.output == op.inputs[0];
            }));
        }
        if (op.op == GraphOp::Mul) {
            const auto& a = fast.tensors[op.inputs[0]].shape;
            const auto& b = fast.tensors[op.inputs[1]].shape;
            EXPECT_FALSE(a[2] > 1 && b[2] == 1 && b[1] == 1);
            spread += a[1] == 1 && b[1] == 1;
        }
    }
    EXPECT_EQ(resizes, 3u);
    EXPECT_GE(spread, 10u);
    EXPECT_LT(largestDifference(testing::evaluateReference(fast, input).data(), reference), 1e-4f);
}

// A tensor plus zeros, then the network's kind of head: a transposed convolution to one channel
// whose kernel is its stride, and a sigmoid.
ModelGraph headGraph(size_t h, size_t w, size_t channels, size_t kh, size_t kw) {
    auto constant = [](size_t n, auto value) {
        auto v = std::make_shared<std::vector<float>>(n);
        for (size_t i = 0; i < n; ++i)
            (*v)[i] = value(i);
        return std::shared_ptr<const std::vector<float>>(std::move(v));
    };
    ModelGraph g;
    g.tensors = {
        {{1, h, w, channels}, nullptr},
        {{1, 1, 1, channels}, constant(channels, [](size_t) { return 0.0f; })},
        {{1, h, w, channels}, nullptr},
        {{1, kh, kw, channels},
         constant(kh * kw * channels, [](size_t i) { return float(int(i * 7 % 11) - 5) / 10; })},
        {{1}, constant(1, [](size_t) { return -0.25f; })},
        {{1, h * kh, w * kw, 1}, nullptr},
        {{1, h * kh, w * kw, 1}, nullptr},
    };
    GraphOperation add, deconv, logistic;
    add.op = GraphOp::Add, add.inputs = {0, 1}, add.output = 2;
    deconv.op = GraphOp::TransposeConv2d, deconv.inputs = {2, 3, 4}, deconv.output = 5;
    deconv.strideH = uint32_t(kh), deconv.strideW = uint32_t(kw), deconv.samePadding = true;
    logistic.op = GraphOp::Logistic, logistic.inputs = {5}, logistic.output = 6;
    g.operations = {add, deconv, logistic};
    g.input = 0, g.output = 6;
    return g;
}

// The head in our code (the shape the model has, with columns left over after the groups of
// eight; and shapes only the plain loops take) gives what XNNPACK and the reference give,
// saturated sums included.
TEST(XnnpackNetworkHead, AgreesWithTheReference) {
    struct Case {
        size_t h, w, channels, kh, kw;
        float scale;
    };
    for (const Case& c :
         {Case{3, 19, 16, 2, 2, 1}, Case{2, 8, 16, 2, 2, 40}, Case{2, 5, 8, 2, 2, 1},
          Case{2, 9, 16, 3, 1, 1}, Case{1, 3, 16, 1, 2, 40}}) {
        const ModelGraph g = headGraph(c.h, c.w, c.channels, c.kh, c.kw);
        std::vector<float> input(c.h * c.w * c.channels);
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = c.scale * float(int(i * 13 % 17) - 8) / 8;
        const std::vector<float> reference = testing::evaluateReference(g, input);
        using F = XnnpackNetwork::Formulation;
        for (F formulation : {F::Faster, F::AsRead}) {
            std::string error;
            auto net = XnnpackNetwork::create(g, 1, error, formulation);
            ASSERT_TRUE(net) << error;
            std::copy(input.begin(), input.end(), net->input());
            ASSERT_TRUE(net->run());
            EXPECT_LT(largestDifference(net->output(), reference), 1e-5f)
                << c.h << "x" << c.w << "x" << c.channels << " kernel " << c.kh << "x" << c.kw
                << (formulation == F::Faster ? "" : " as read");
        }
    }
}

// The input's three channels become four where only convolutions read it, the fourth weighed
// zero; an input that something else reads stays as it is.
TEST_F(XnnpackNetworkTest, PadsTheInputChannelsOnlyForConvolutions) {
    ModelGraph padded = graph;
    ASSERT_TRUE(padInputChannels(padded));
    EXPECT_EQ(padded.tensors[padded.input].shape, (std::vector<size_t>{1, 144, 256, 4}));
    const GraphOperation& first = padded.operations[0];
    const GraphTensor& before = graph.tensors[graph.operations[0].inputs[1]];
    const GraphTensor& after = padded.tensors[first.inputs[1]];
    ASSERT_EQ(after.shape, (std::vector<size_t>{16, 3, 3, 4}));
    for (size_t k = 0; k < before.elements() / 3; ++k)
        for (size_t c = 0; c < 4; ++c)
            ASSERT_EQ((*after.constant)[k * 4 + c], c < 3 ? (*before.constant)[k * 3 + c] : 0.0f);

    ModelGraph added = headGraph(2, 8, 3, 2, 2);
    const ModelGraph unchanged = added;
    EXPECT_FALSE(padInputChannels(added));
    EXPECT_EQ(added.tensors[added.input].shape, unchanged.tensors[unchanged.input].shape);
    EXPECT_EQ(added.tensors.size(), unchanged.tensors.size());
}

// Our code takes the network's first and last full-size blocks only as they are: a block that
// differs in any of these ways is left to XNNPACK, and the network still gives the reference's
// answer.
TEST_F(XnnpackNetworkTest, OurBlocksOnlyAsTheyAre) {
    // The stem is looked for where the tail was found, before the operations it replaces.
    auto blocks = [](const ModelGraph& g, bool& stem, bool& tail) {
        const auto head = MaskHead::find(g);
        const auto last = head ? DecoderTail::find(g, *head) : std::nullopt;
        tail = last.has_value();
        stem = last && NetworkStem::find(
                           g, g.operations.size() - MaskHead::kOperations - last->operations());
    };
    bool stem = false, tail = false;
    blocks(rewriteForSpeed(graph), stem, tail);
    EXPECT_TRUE(stem && tail);
    // The first or last operation of a kind is within the block.
    auto first = [](ModelGraph& g, GraphOp kind) -> GraphOperation& {
        return *std::find_if(g.operations.begin(), g.operations.end(),
                             [&](auto& op) { return op.op == kind; });
    };
    auto last = [](ModelGraph& g, GraphOp kind) -> GraphOperation& {
        return *std::find_if(g.operations.rbegin(), g.operations.rend(),
                             [&](auto& op) { return op.op == kind; });
    };
    struct Change {
        const char* what;
        bool inStem;
        std::function<void(ModelGraph&)> apply;
    };
    const std::vector<Change> changes = {
        {"corners aligned", false,
         [&](ModelGraph& g) {
             GraphOperation& resize = last(g, GraphOp::ResizeBilinear);
             resize.alignCorners = true, resize.halfPixelCenters = false;
         }},
        {"hard swish for relu", false,
         [&](ModelGraph& g) { last(g, GraphOp::Relu).op = GraphOp::HardSwish; }},
        {"fused relu6", false,
         [&](ModelGraph& g) { last(g, GraphOp::Add).activation = GraphActivation::Relu6; }},
        {"dilated", false, [&](ModelGraph& g) { last(g, GraphOp::DepthwiseConv2d).dilationW = 2; }},
        {"relu for hard swish", true,
         [&](ModelGraph& g) { first(g, GraphOp::HardSwish).op = GraphOp::Relu; }},
        {"first convolution with relu6", true,
         [&](ModelGraph& g) { first(g, GraphOp::Conv2d).activation = GraphActivation::Relu6; }},
        {"stem dilated", true,
         [&](ModelGraph& g) { first(g, GraphOp::DepthwiseConv2d).dilationH = 2; }},
    };
    for (const Change& c : changes) {
        ModelGraph g = graph;
        c.apply(g);
        blocks(rewriteForSpeed(g), stem, tail);
        EXPECT_FALSE(c.inStem ? stem : tail) << c.what;
        EXPECT_TRUE(c.inStem ? tail : true) << c.what;
        std::string error;
        auto net = XnnpackNetwork::create(g, 1, error);
        ASSERT_TRUE(net) << error;
        std::copy(input.begin(), input.end(), net->input());
        ASSERT_TRUE(net->run());
        EXPECT_LT(largestDifference(net->output(), testing::evaluateReference(g, input)), 1e-3f)
            << c.what;
    }
}

// The comparison is sharp enough to catch a wrong resize convention.
TEST_F(XnnpackNetworkTest, ReferenceSeesAWrongResizeConvention) {
    ModelGraph wrong = graph;
    for (auto& op : wrong.operations)
        if (op.op == GraphOp::ResizeBilinear)
            op.halfPixelCenters = false;
    std::vector<float> other = testing::evaluateReference(wrong, input);
    EXPECT_GT(largestDifference(other.data(), reference), 1e-2f);
}

// The model fuzz target's seed is worth fuzzing only while it reads and builds: every kind of
// operator and option the segmentation model has, and the same answers from both evaluators.
TEST(XnnpackNetworkSeed, TheSmallFuzzSeedReadsBuildsAndAgrees) {
    std::string error;
    auto graph = TfliteReader::readFile(MISTVANE_FUZZ_MODEL_SEED, error);
    ASSERT_TRUE(graph) << error;
    std::vector<bool> kinds(size_t(GraphOp::ResizeBilinear) + 1, false);
    for (const auto& op : graph->operations)
        kinds[size_t(op.op)] = true;
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), false), 0);
    auto net = XnnpackNetwork::create(*graph, 1, error);
    ASSERT_TRUE(net) << error;
    const size_t n = graph->tensors[graph->input].elements();
    std::vector<float> input(n);
    for (size_t i = 0; i < n; ++i)
        input[i] = float(i % 7) / 7.0f;
    std::copy(input.begin(), input.end(), net->input());
    ASSERT_TRUE(net->run());
    EXPECT_LT(largestDifference(net->output(), testing::evaluateReference(*graph, input)), 1e-4f);
}

}  // namespace
}  // namespace mistvane
