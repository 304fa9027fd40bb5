// Writes the model target's seed: a few-kilobyte model with every operator, option table,
// tensor type and buffer form the segmentation model uses, on tiny tensors. Mutating the real
// model (250 KB, almost all weights) spends each run converting weights; this one reaches the
// same reader and graph-builder code some hundred times faster.
//
//   build-fuzz/fuzz/fuzz-model-seed tests/fuzz/corpus/model/small.tflite
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/pipeline/linux/TfliteSchema.h"

namespace {

namespace tf = mistvane::tflite;
using flatbuffers::Offset;

// The defaults describe a computed float32 tensor, so intermediate results need just a shape.
// Constants name the buffer that holds their bytes.
struct Tensor {
    std::vector<std::int32_t> shape;
    std::int8_t type = tf::kFloat32;
    std::uint32_t buffer = 0;  // 0: computed
};

struct Operator {
    std::uint32_t code = 0;  // index into the operator codes
    std::vector<std::int32_t> inputs;
    std::int32_t output = 0;
    std::uint8_t optionsType = 0;
    // Field id → value of the options table, each a byte or an int32.
    std::vector<std::pair<unsigned, std::int32_t>> options;
    // Kept apart from the int32 options because the width is part of the stored field: a byte
    // option written as four bytes would not match the schema.
    std::vector<std::pair<unsigned, std::uint8_t>> byteOptions;
    std::vector<std::uint8_t> custom;
};

// Collects the graph as plain lists whose entries refer to one another by index. Entries are
// appended and never removed, so an index handed out by buffer, tensor or code stays valid until
// serialize writes the lists in the same order.
struct Model {
    // {builtin code, custom name}
    std::vector<std::pair<std::int32_t, std::string>> codes;
    std::vector<std::vector<std::uint8_t>> buffers;  // [0] is the empty buffer
    // Buffers kept after the flatbuffer (the large-model form).
    std::vector<bool> outside;
    std::vector<Tensor> tensors;
    std::vector<Operator> operators;
    std::int32_t input = 0, output = 0;

    // Appends to buffers and outside together, because serialize reads both at the same index. The
    // first call has to add the empty buffer, since index 0 marks a tensor as computed.
    std::uint32_t buffer(std::vector<std::uint8_t> bytes, bool after = false) {
        buffers.push_back(std::move(bytes));
        outside.push_back(after);
        return static_cast<std::uint32_t>(buffers.size() - 1);
    }
    std::int32_t tensor(Tensor t) {
        tensors.push_back(std::move(t));
        return static_cast<std::int32_t>(tensors.size() - 1);
    }
    // Returns the index of an equal entry if there is one, so the four CONV_2D operators share a
    // single code. Custom operators share a builtin code and are told apart by name.
    std::uint32_t code(std::int32_t builtin, std::string custom = {}) {
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (codes[i].first == builtin && codes[i].second == custom) {
                return static_cast<std::uint32_t>(i);
            }
        }
        codes.push_back({builtin, std::move(custom)});
        return static_cast<std::uint32_t>(codes.size() - 1);
    }

    // `base` is where the buffers kept outside start in the file (0 while measuring).
    std::vector<std::uint8_t> serialize(std::uint64_t base) const {
        flatbuffers::FlatBufferBuilder b;
        // Runs fill between opening and closing a table, so fill may add fields but must not
        // create strings or vectors. Fields are named by their vtable position, 4 + 2 * id: field
        // 0 sits at 4 and field 3 at 10. A scalar equal to the default passed with it is left out,
        // and a reader then supplies the schema's default.
        auto table = [&](auto fill) {
            auto start = b.StartTable();
            fill();
            return Offset<void>(b.EndTable(start));
        };
        std::vector<Offset<void>> codeTables;
        for (const auto& entry : codes) {
            // Named copies: a lambda cannot capture structured bindings before C++20's fix.
            const std::int32_t builtin = entry.first;
            const std::string& custom = entry.second;
            auto name = custom.empty() ? Offset<flatbuffers::String>() : b.CreateString(custom);
            codeTables.push_back(table([&] {
                // Old readers look at the byte, new ones at the int: both are written.
                b.AddElement<std::int8_t>(4 + 2 * tf::operator_code::kDeprecatedBuiltinCode,
                                          static_cast<std::int8_t>(builtin < 127 ? builtin : 127),
                                          0);
                if (!custom.empty()) {
                    b.AddOffset(4 + 2 * tf::operator_code::kCustomCode, name);
                }
                b.AddElement<std::int32_t>(4 + 2 * tf::operator_code::kBuiltinCode, builtin, 0);
            }));
        }
        std::vector<Offset<void>> bufferTables;
        // Running position of the next outside buffer. It advances in index order, the order in
        // which the bytes are appended at the end; the two loops must agree or the offsets point
        // at other weights.
        std::uint64_t after = base;
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            if (outside[i]) {
                bufferTables.push_back(table([&] {
                    // Present even while measuring, so both passes lay out the same bytes.
                    b.AddElement<std::uint64_t>(4 + 2 * tf::buffer::kOffset, after + 8, 0);
                    b.AddElement<std::uint64_t>(4 + 2 * tf::buffer::kSize, buffers[i].size(), 0);
                }));
                after += buffers[i].size();
                continue;
            }
            // An empty buffer still gets a table, without a data field, so that later buffers keep
            // their index.
            auto data = buffers[i].empty() ? Offset<flatbuffers::Vector<std::uint8_t>>()
                                           : b.CreateVector(buffers[i]);
            bufferTables.push_back(table([&] {
                if (!buffers[i].empty()) {
                    b.AddOffset(4 + 2 * tf::buffer::kData, data);
                }
            }));
        }
        std::vector<Offset<void>> tensorTables;
        for (const Tensor& t : tensors) {
            auto shape = b.CreateVector(t.shape);
            tensorTables.push_back(table([&] {
                b.AddOffset(4 + 2 * tf::tensor::kShape, shape);
                // A float32 type and buffer 0 equal the defaults given here and are not stored, so
                // computed float tensors consist of a shape alone.
                b.AddElement<std::int8_t>(4 + 2 * tf::tensor::kType, t.type, tf::kFloat32);
                b.AddElement<std::uint32_t>(4 + 2 * tf::tensor::kBuffer, t.buffer, 0);
            }));
        }
        std::vector<Offset<void>> operatorTables;
        for (const Operator& o : operators) {
            auto inputs = b.CreateVector(o.inputs);
            auto outputs = b.CreateVector(std::vector<std::int32_t>{o.output});
            Offset<void> options;
            // Type 0 means no options: neither the type nor the table is stored. The reader thus
            // also meets operators whose options are absent altogether.
            if (o.optionsType != 0) {
                options = table([&] {
                    for (const auto& [id, v] : o.options) {
                        b.AddElement<std::int32_t>(4 + 2 * id, v, 0);
                    }
                    for (const auto& [id, v] : o.byteOptions) {
                        b.AddElement<std::uint8_t>(4 + 2 * id, v, 0);
                    }
                });
            }
            auto custom = o.custom.empty() ? Offset<flatbuffers::Vector<std::uint8_t>>()
                                           : b.CreateVector(o.custom);
            operatorTables.push_back(table([&] {
                b.AddElement<std::uint32_t>(4 + 2 * tf::op::kOpcodeIndex, o.code, 0);
                b.AddOffset(4 + 2 * tf::op::kInputs, inputs);
                b.AddOffset(4 + 2 * tf::op::kOutputs, outputs);
                b.AddElement<std::uint8_t>(4 + 2 * tf::op::kBuiltinOptionsType, o.optionsType, 0);
                if (o.optionsType != 0) {
                    b.AddOffset(4 + 2 * tf::op::kBuiltinOptions, options);
                }
                if (!o.custom.empty()) {
                    b.AddOffset(4 + 2 * tf::op::kCustomOptions, custom);
                }
            }));
        }
        auto tensorVec = b.CreateVector(tensorTables);
        auto operatorVec = b.CreateVector(operatorTables);
        auto inputs = b.CreateVector(std::vector<std::int32_t>{input});
        auto outputs = b.CreateVector(std::vector<std::int32_t>{output});
        auto graph = table([&] {
            b.AddOffset(4 + 2 * tf::subgraph::kTensors, tensorVec);
            b.AddOffset(4 + 2 * tf::subgraph::kInputs, inputs);
            b.AddOffset(4 + 2 * tf::subgraph::kOutputs, outputs);
            b.AddOffset(4 + 2 * tf::subgraph::kOperators, operatorVec);
        });
        auto codeVec = b.CreateVector(codeTables);
        auto graphVec = b.CreateVector(std::vector<Offset<void>>{graph});
        auto bufferVec = b.CreateVector(bufferTables);
        auto model = table([&] {
            b.AddElement<std::uint32_t>(4 + 2 * tf::model::kVersion, 3, 0);
            b.AddOffset(4 + 2 * tf::model::kOperatorCodes, codeVec);
            b.AddOffset(4 + 2 * tf::model::kSubgraphs, graphVec);
            b.AddOffset(4 + 2 * tf::model::kBuffers, bufferVec);
        });
        // Finish places the file identifier in bytes 4 to 7, behind the root offset, where TFLite
        // readers look for it.
        b.Finish(model, "TFL3");
        std::vector<std::uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        if (base != 0) {
            // Pads with zeros up to where the outside buffers begin. base must be no smaller than
            // the flatbuffer, since resize would otherwise cut off its end.
            bytes.resize(base + 8, 0);
            for (std::size_t i = 0; i < buffers.size(); ++i) {
                if (outside[i]) {
                    bytes.insert(bytes.end(), buffers[i].begin(), buffers[i].end());
                }
            }
        }
        return bytes;
    }

    std::vector<std::uint8_t> bytes() const {
        // The first pass measures the flatbuffer; the second places the outside buffers after it.
        const std::size_t size = serialize(0).size();
        // Rounds up to a multiple of 16: a size of 5000 gives 5008, so outside data starts at
        // 5016. This relies on both passes having the same length, which holds because only the
        // fixed-width offset values differ. The result is not zero, so the second pass does append
        // the data.
        return serialize((size + 15) / 16 * 16);
    }
};

// Number of elements in a shape: {4, 3, 3, 3} gives 108, and an empty shape gives 1, as for a
// scalar. Dimensions must not be negative, because the cast would turn them into huge counts.
std::size_t count(const std::vector<std::int32_t>& shape) {
    std::size_t n = 1;
    for (std::int32_t d : shape) {
        n *= static_cast<std::size_t>(d);
    }
    return n;
}

// Small varied weights, as float32 or float16 bytes.
std::vector<std::uint8_t> weights(std::size_t n, bool half, std::uint32_t seed) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        // A linear congruential step; unsigned arithmetic wraps by definition, so the same seed
        // gives the same weights on every run.
        seed = seed * 1664525u + 1013904223u;
        // Uses the top byte, as the low bits of such a generator vary least. The result lies
        // between -0.5 and 127/256: a top byte of 192 gives 64/256 = 0.25.
        const float v = static_cast<float>(static_cast<int>(seed >> 24) - 128) / 256.0f;
        if (half) {
            // A float16 with 10 mantissa bits: exact for these multiples of 1/256 (and zero).
            std::uint16_t h = 0;
            // Zero is left as all zero bits, because its exponent field is 0 and the subtraction
            // below would wrap.
            if (v != 0) {
                std::uint32_t bits;
                std::memcpy(&bits, &v, 4);
                // Moves the exponent from bias 127 to bias 15. For 0.25 it is 125 - 112 = 13,
                // giving 0x3400. The nonzero values run from 1/256 to 1/2 in size, so the result
                // stays between 7 and 14, within the normal float16 range.
                const std::uint32_t exponent = ((bits >> 23) & 0xff) - 112;
                h = static_cast<std::uint16_t>(((bits >> 16) & 0x8000u) | (exponent << 10) |
                                               ((bits >> 13) & 0x3ffu));
            }
            // Low byte first, as the file format is little-endian.
            out.push_back(static_cast<std::uint8_t>(h));
            out.push_back(static_cast<std::uint8_t>(h >> 8));
        } else {
            std::uint8_t b[4];
            std::memcpy(b, &v, 4);
            out.insert(out.end(), b, b + 4);
        }
    }
    return out;
}

std::vector<std::uint8_t> ints(const std::vector<std::int32_t>& values) {
    std::vector<std::uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Builds the network by appending operators in the order they run, passing tensor indices along in
// x and s. Shapes are written out by hand as batch, height, width, channels, and have to agree
// with strides and kernels, since nothing here computes them.
Model build() {
    Model m;
    // Must come before any other buffer, so that index 0 is the empty one.
    m.buffer({});
    std::uint32_t seed = 1;
    auto computed = [&](std::vector<std::int32_t> shape) { return m.tensor({shape}); };
    // A float32 constant, or a float16 one turned into float32 by a DEQUANTIZE operator.
    auto constant = [&](std::vector<std::int32_t> shape, bool half, bool outside = false) {
        // The seed moves on with each constant, so no two start from the same one.
        const auto buffer = m.buffer(weights(count(shape), half, seed++), outside);
        if (!half) {
            return m.tensor({shape, tf::kFloat32, buffer});
        }
        const std::int32_t source = m.tensor({shape, tf::kFloat16, buffer});
        const std::int32_t converted = computed(shape);
        Operator dequantize;
        dequantize.code = m.code(tf::kDequantize);
        dequantize.inputs = {source};
        dequantize.output = converted;
        // Appended here, before the operator that uses the result, because constants are created
        // ahead of their consumer. That keeps the operator list in a runnable order.
        m.operators.push_back(dequantize);
        return converted;
    };
    auto op = [&](std::int32_t code, std::vector<std::int32_t> inputs,
                  std::vector<std::int32_t> shape, std::uint8_t optionsType = 0,
                  std::vector<std::pair<unsigned, std::int32_t>> options = {},
                  std::vector<std::pair<unsigned, std::uint8_t>> byteOptions = {},
                  std::string custom = {}, std::vector<std::uint8_t> customOptions = {}) {
        // The output tensor is created along with its operator, and its index is returned to serve
        // as input to the next one.
        const std::int32_t out = computed(shape);
        m.operators.push_back({m.code(code, std::move(custom)), std::move(inputs), out, optionsType,
                               std::move(options), std::move(byteOptions),
                               std::move(customOptions)});
        return out;
    };
    namespace conv = tf::conv2d_options;
    namespace dw = tf::depthwise_options;

    m.input = computed({1, 4, 8, 3});
    // Stem: a strided same-padded convolution from float16 weights, then hard-swish.
    const auto w1 = constant({4, 3, 3, 3}, true);
    const auto b1 = constant({4}, true);
    auto x =
        op(tf::kConv2d, {m.input, w1, b1}, {1, 2, 4, 4}, tf::kConv2dOptions,
           {{conv::kStrideW, 2}, {conv::kStrideH, 2}, {conv::kDilationW, 1}, {conv::kDilationH, 1}},
           {{conv::kPadding, tf::kPaddingSame}, {conv::kFusedActivation, tf::kActivationNone}});
    x = op(tf::kHardSwish, {x}, {1, 2, 4, 4});
    // Keeps the index of this tensor; x moves on to others below, and the residual addition comes
    // back to this one.
    const auto skip = x;
    // Depthwise with a channel multiplier of 2, weights kept after the flatbuffer; ReLU.
    const auto w2 = constant({1, 3, 3, 8}, false, true);
    const auto b2 = constant({8}, false);
    x = op(tf::kDepthwiseConv2d, {x, w2, b2}, {1, 2, 4, 8}, tf::kDepthwiseOptions,
           {{dw::kStrideW, 1},
            {dw::kStrideH, 1},
            {dw::kDepthMultiplier, 2},
            {dw::kDilationW, 1},
            {dw::kDilationH, 1}},
           {{dw::kPadding, tf::kPaddingSame}, {dw::kFusedActivation, tf::kActivationRelu6}});
    x = op(tf::kRelu, {x}, {1, 2, 4, 8});
    // Squeeze and excite: mean over height and width, a 1×1 valid convolution, logistic, scale.
    const auto axes = m.tensor({{2}, tf::kInt32, m.buffer(ints({1, 2}))});
    // Keeping the reduced dimensions leaves a four-dimensional 1 by 1 tensor, which the next
    // convolution needs. The flag is a byte field, hence the empty int32 list before it.
    auto s = op(tf::kMean, {x, axes}, {1, 1, 1, 8}, tf::kReducerOptions, {},
                {{tf::reducer_options::kKeepDims, 1}});
    const auto w3 = constant({8, 1, 1, 8}, true);
    const auto b3 = constant({8}, false);
    // Dilation and activation are left out here, so the reader has to fall back on its defaults,
    // unlike in the stem.
    s = op(tf::kConv2d, {s, w3, b3}, {1, 1, 1, 8}, tf::kConv2dOptions,
           {{conv::kStrideW, 1}, {conv::kStrideH, 1}}, {{conv::kPadding, tf::kPaddingValid}});
    s = op(tf::kLogistic, {s}, {1, 1, 1, 8});
    // The 1 by 1 factors are broadcast over the 2 by 4 positions, one factor per channel.
    x = op(tf::kMul, {x, s}, {1, 2, 4, 8});
    // Back to four channels and a residual addition with fused ReLU.
    const auto w4 = constant({4, 1, 1, 8}, true);
    const auto b4 = constant({4}, true);
    // Brings 8 channels back to 4, so that the sum with skip has equal shapes.
    x = op(tf::kConv2d, {x, w4, b4}, {1, 2, 4, 4}, tf::kConv2dOptions,
           {{conv::kStrideW, 1}, {conv::kStrideH, 1}}, {{conv::kPadding, tf::kPaddingValid}});
    x = op(tf::kAdd, {x, skip}, {1, 2, 4, 4}, tf::kAddOptions, {},
           {{tf::arithmetic_options::kFusedActivation, tf::kActivationRelu}});
    // Decoder: a half-pixel bilinear upscale and a transposed convolution, added together.
    const auto size = m.tensor({{2}, tf::kInt32, m.buffer(ints({4, 8}))});
    const auto up = op(tf::kResizeBilinear, {x, size}, {1, 4, 8, 4}, tf::kResizeBilinearOptions, {},
                       {{tf::resize_bilinear_options::kHalfPixelCenters, 1}});
    const auto w5 = constant({4, 2, 2, 4}, true);
    const auto b5 = constant({4}, false);
    // A custom operator has no options table: its type is 0 and its parameters travel as 12 raw
    // bytes, three int32 values. The output matches the shape of the bilinear branch.
    const auto deconv = op(tf::kCustom, {x, w5, b5}, {1, 4, 8, 4}, 0, {}, {},
                           std::string(tf::kTransposeConvBias), ints({1, 2, 2}));
    // This ADD carries no options, while the residual one does, so both forms of the operator are
    // in the file.
    x = op(tf::kAdd, {up, deconv}, {1, 4, 8, 4});
    const auto w6 = constant({1, 1, 1, 4}, false);
    const auto b6 = constant({1}, false);
    x = op(tf::kConv2d, {x, w6, b6}, {1, 4, 8, 1}, tf::kConv2dOptions,
           {{conv::kStrideW, 1}, {conv::kStrideH, 1}}, {{conv::kPadding, tf::kPaddingSame}});
    // One channel at the input's height and width, with the logistic keeping each value between 0
    // and 1.
    m.output = op(tf::kLogistic, {x}, {1, 4, 8, 1});
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong call returns 2 and a failed write returns 1, so a script can tell them apart.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.tflite\n", argv[0]);
        return 2;
    }
    const std::vector<std::uint8_t> bytes = build().bytes();
    std::FILE* out = std::fopen(argv[1], "wb");
    // The result of fclose counts as well, since buffered bytes may reach the disk only then and a
    // full disk would otherwise go unnoticed.
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
