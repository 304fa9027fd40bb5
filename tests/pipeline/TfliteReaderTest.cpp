/*
 * Checks TfliteReader with the real segmentation model, with tiny models made on the spot and with
 * cut or damaged bytes. Tiny describes a valid model of one operator; a test changes a field,
 * calls build() and hands the bytes to the reader. A refusal has to come back as a null graph,
 * with a reason in error where the test looks for one.
 */
#include "app/pipeline/linux/TfliteReader.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace mistvane {
namespace {

const std::string kModel =
    std::string(MISTVANE_ASSET_DIR) + "/selfie_segmentation_landscape.tflite";

// A file that cannot be opened gives an empty vector, so the tests that use the model check its
// size first.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A one-operator model built field by field, so each test can break one thing.
struct Tiny {
    int8_t deprecatedCode = 14;  // LOGISTIC
    // Zero equals the default given to AddElement, so the builder leaves the field out until a
    // test sets it. The same happens to deprecatedCode when a test sets that to 0.
    int32_t code = 0;
    std::string custom;
    uint32_t version = 3;
    std::vector<int32_t> inShape = {1, 2, 2, 1};
    std::vector<int32_t> outShape = {1, 2, 2, 1};
    // Indices into the tensor list, where 0 is the input and 1 the output.
    std::vector<int32_t> opInputs = {0};
    const char* identifier = "TFL3";

    // Works from the leaves up to the model, because a FlatBuffers builder cannot begin a string,
    // vector or table while another table is open. Whatever a table points to has to be finished
    // before table() is called for it.
    std::vector<uint8_t> build() const {
        using flatbuffers::Offset;
        flatbuffers::FlatBufferBuilder b;
        auto table = [&](auto fill) {
            auto start = b.StartTable();
            fill();
            return Offset<void>(b.EndTable(start));
        };
        auto customName = custom.empty() ? Offset<flatbuffers::String>() : b.CreateString(custom);
        auto opcode = table([&] {
            // The first argument is a field's place in the vtable: field n sits at 4 + 2n, so 4 is
            // the first field, 6 the second and 10 the fourth.
            b.AddElement<int8_t>(4, deprecatedCode, 0);
            if (!custom.empty())
                b.AddOffset(6, customName);
            b.AddElement<int32_t>(10, code, 0);
        });
        auto tensor = [&](const std::vector<int32_t>& shape) {
            auto s = b.CreateVector(shape);
            // Only the shape is written. Type and buffer keep their defaults, float32 and buffer
            // 0, and that buffer is the empty one made below, so neither tensor is a constant.
            return table([&] { b.AddOffset(4, s); });
        };
        auto t0 = tensor(inShape), t1 = tensor(outShape);
        auto tensors = b.CreateVector(std::vector<Offset<void>>{t0, t1});
        auto opIn = b.CreateVector(opInputs);
        auto opOut = b.CreateVector(std::vector<int32_t>{1});
        // The operator code index, at 4, is left out and so reads as 0, the only entry in codes.
        auto op = table([&] {
            b.AddOffset(6, opIn);
            b.AddOffset(8, opOut);
        });
        auto ops = b.CreateVector(std::vector<Offset<void>>{op});
        auto gin = b.CreateVector(std::vector<int32_t>{0});
        auto gout = b.CreateVector(std::vector<int32_t>{1});
        auto graph = table([&] {
            b.AddOffset(4, tensors);
            b.AddOffset(6, gin);
            b.AddOffset(8, gout);
            b.AddOffset(10, ops);
        });
        auto empty = table([] {});
        auto buffers = b.CreateVector(std::vector<Offset<void>>{empty});
        auto codes = b.CreateVector(std::vector<Offset<void>>{opcode});
        auto graphs = b.CreateVector(std::vector<Offset<void>>{graph});
        auto model = table([&] {
            b.AddElement<uint32_t>(4, version, 0);
            b.AddOffset(6, codes);
            b.AddOffset(8, graphs);
            b.AddOffset(12, buffers);
        });
        // Stores the four identifier characters at bytes 4 to 7, right after the root offset.
        b.Finish(model, identifier);
        return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
    }
};

TEST(TfliteReader, ReadsTheSegmentationModel) {
    std::string error;
    auto graph = TfliteReader::readFile(kModel, error);
    ASSERT_TRUE(graph) << error;
    // 246 operators in the file, of which the float16 dequantizations become constants.
    EXPECT_EQ(graph->operations.size(), 136u);
    EXPECT_EQ(graph->tensors[graph->input].shape, (std::vector<size_t>{1, 144, 256, 3}));
    EXPECT_EQ(graph->tensors[graph->output].shape, (std::vector<size_t>{1, 144, 256, 1}));
    EXPECT_EQ(graph->operations.back().op, GraphOp::Logistic);
    size_t transposed = 0, resizes = 0;
    for (const auto& op : graph->operations) {
        if (op.op == GraphOp::TransposeConv2d) {
            ++transposed;
            EXPECT_EQ(op.strideH, 2u);
            // The terms are unsigned, so a sum of zero means that each of them is zero.
            EXPECT_EQ(op.padTop + op.padBottom + op.adjustH, 0u);
        }
        if (op.op == GraphOp::ResizeBilinear) {
            ++resizes;
            EXPECT_TRUE(op.halfPixelCenters);
        }
        for (uint32_t in : op.inputs) {
            const auto& t = graph->tensors[in];
            if (t.constant) {
                // A constant has to hold exactly as many values as its shape calls for.
                EXPECT_EQ(t.constant->size(), t.elements());
            }
        }
    }
    EXPECT_EQ(transposed, 1u);
    EXPECT_EQ(resizes, 3u);
}

TEST(TfliteReader, ReadsOperatorCodesFromEitherField) {
    std::string error;
    Tiny old;  // code only in the old byte field
    EXPECT_TRUE(TfliteReader::read(old.build(), error)) << error;
    Tiny modern;  // code only in the int field
    modern.deprecatedCode = 0;
    modern.code = 117;  // HARD_SWISH
    auto graph = TfliteReader::read(modern.build(), error);
    ASSERT_TRUE(graph) << error;
    EXPECT_EQ(graph->operations[0].op, GraphOp::HardSwish);
}

TEST(TfliteReader, RefusesModelsItCannotRun) {
    struct Case {
        const char* what;
        Tiny model;
    };
    std::vector<Case> cases;
    // Each case starts from a fresh valid Tiny, so its refusal can be laid to that one change.
    auto add = [&](const char* what, auto change) {
        Tiny t;
        change(t);
        cases.push_back({what, t});
    };
    add("unknown operator", [](Tiny& t) { t.deprecatedCode = 0, t.code = 99; });
    // 32 is the code for a custom operator, which is then known by its name alone.
    add("unknown custom operator", [](Tiny& t) { t.deprecatedCode = 32, t.custom = "Foo"; });
    add("wrong version", [](Tiny& t) { t.version = 2; });
    add("wrong identifier", [](Tiny& t) { t.identifier = "XXXX"; });
    // LOGISTIC works value by value, so a 1 × 2 × 2 × 1 input cannot give a 1 × 2 × 3 × 1 output.
    add("output shape disagrees", [](Tiny& t) { t.outShape = {1, 2, 3, 1}; });
    add("zero dimension", [](Tiny& t) { t.inShape = {1, 0, 2, 1}; });
    add("operand out of range", [](Tiny& t) { t.opInputs = {7}; });
    add("operator reads its own output", [](Tiny& t) { t.opInputs = {1}; });
    add("operand missing", [](Tiny& t) { t.opInputs = {}; });
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(TfliteReader::read(c.model.build(), error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(TfliteReader, RefusesTruncatedAndForeignFiles) {
    std::vector<uint8_t> model = fileBytes(kModel);
    ASSERT_GT(model.size(), 100000u);
    std::string error;
    // Lengths 0 and 4 end before the identifier, 8 ends right after it, and the last lacks a
    // single byte of the file.
    for (size_t length : {size_t(0), size_t(4), size_t(8), size_t(64), size_t(4096),
                          model.size() / 2, model.size() - 100, model.size() - 1}) {
        std::span<const uint8_t> prefix(model.data(), length);
        EXPECT_FALSE(TfliteReader::read(prefix, error)) << "prefix of " << length;
    }
    std::vector<uint8_t> png = fileBytes(std::string(MISTVANE_ASSET_DIR) + "/astronaut.png");
    EXPECT_FALSE(TfliteReader::read(png, error));
    EXPECT_EQ(error, "not a TensorFlow Lite model");
    EXPECT_FALSE(TfliteReader::readFile("/nonexistent/model.tflite", error));
}

// Damaged copies are refused or read, never read outside the file (the sanitizer build makes
// any such read fatal).
TEST(TfliteReader, SurvivesDamagedCopies) {
    std::vector<uint8_t> model = fileBytes(kModel);
    ASSERT_GT(model.size(), 4096u);
    // The fixed seed repeats the same damage on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(7);
    // Both ends are included, so offset 4096 can come up; that is why the model has to be larger
    // than 4096 bytes.
    std::uniform_int_distribution<size_t> header(0, 4096);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> copy = model;
        for (int k = 0; k < 4; ++k)
            copy[header(random)] = uint8_t(random());
        std::string error;
        auto graph = TfliteReader::read(copy, error);
        // Damage may land on bytes that do not matter, so a graph is as good an outcome as a
        // refusal, but a refusal has to give its reason.
        EXPECT_TRUE(graph || !error.empty());
    }
}

}  // namespace
}  // namespace mistvane
