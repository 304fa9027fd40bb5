/*
 * Turns the bytes of a TensorFlow Lite model into a ModelGraph, or gives back nullopt with a
 * reason. readFile loads a file and hands it to read, which runs one Parser over the bytes. The
 * parser collects operator codes and buffers first, then tensors, then the graph's input and
 * output, and last the operators, because each stage indexes what the earlier ones stored.
 * Operators are checked in stored order against the tensors already computed, and a float16
 * dequantize is folded into a constant instead of becoming an operation. The resulting constants
 * are copies, so the model bytes can go once read returns.
 */
#include "app/pipeline/linux/TfliteReader.h"

#include "app/pipeline/linux/Flat.h"
#include "app/pipeline/linux/TfliteSchema.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string_view>

namespace mistvane {

namespace {

using namespace tflite;

constexpr std::size_t kMaxCount = 1u << 16;               // tensors, operators, buffers, codes
constexpr std::size_t kMaxDimension = 1u << 16;           // one tensor dimension
// Every dimension is held to 1..65536 and every running product to 2^24 before the next factor
// comes in, so a product stays within 2^40 and cannot wrap a 64-bit size_t.
constexpr std::size_t kMaxElements = 1u << 24;            // one tensor
// Counted in floats of 4 bytes, 2^26 elements come to 256 MiB.
constexpr std::size_t kMaxActivationElements = 1u << 26;  // all computed tensors together

// A tensor as the model stores it, kept beside its GraphTensor because the graph has no place for
// float16 or int32 data. The data span points into the model bytes and owns nothing.
struct RawTensor {
    std::vector<std::size_t> shape;
    std::int8_t type = kFloat32;
    std::span<const std::uint8_t> data;  // empty when computed
    // An empty shape is a scalar and gives 1. The product cannot overflow, since readTensors has
    // already bounded it.
    std::size_t elements() const {
        std::size_t n = 1;
        for (std::size_t d : shape) {
            n *= d;
        }
        return n;
    }
};

// Widens an IEEE half to a float by moving its fields: the sign goes from bit 15 to bit 31 and the
// 10 mantissa bits to the top of the 23. For example 0xC000 has exponent 16 and mantissa 0, so it
// becomes exponent 128 with the sign set, which is -2.0.
float halfToFloat(std::uint16_t h) {
    std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        // Infinity and NaN: the exponent becomes all ones in the wider format too, and the
        // mantissa is kept so that a NaN stays a NaN.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        // 112 is the difference between the two exponent biases, 127 - 15. 0x3C00 has exponent 15,
        // which becomes 127, giving 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        // Keeps the sign, so negative zero stays negative zero.
        bits = sign;
    } else {
        // Subnormal half: value = mantissa * 2^-24.
        float v = std::ldexp(static_cast<float>(mantissa), -24);
        // A half subnormal is a normal float, so it cannot be made by shifting fields; the value
        // is computed and the sign applied afterwards.
        return sign ? -v : v;
    }
    return std::bit_cast<float>(bits);
}

// Parses one model and is then spent: run moves the finished graph out. Methods that return bool
// have already recorded the reason when they return false, so callers just pass the failure on.
class Parser {
  public:
    Parser(std::span<const std::uint8_t> bytes, std::string& error) : f_(bytes), error_(error) {}

    std::optional<ModelGraph> run() {
        // The first four bytes hold the root table's offset and the next four the format
        // identifier. The length test comes first so that both reads stay inside the bytes.
        if (f_.size() < 8 || std::memcmp(f_.bytes(4, 4).data(), "TFL3", 4) != 0) {
            return refuse("not a TensorFlow Lite model");
        }
        Flat::Table model = f_.table(f_.at<std::uint32_t>(0));
        if (!f_.ok()) {
            return refuse("damaged model header");
        }
        if (f_.scalar<std::uint32_t>(model, model::kVersion, 0) != 3) {
            return refuse("unsupported model version");
        }

        // These two come before the graph because tensors refer to buffers by index and operators
        // refer to codes by index.
        if (!readCodes(model) || !readBuffers(model)) {
            return std::nullopt;
        }

        Flat::Vec subgraphs = f_.vec(model, model::kSubgraphs, 4);
        if (!f_.ok() || subgraphs.count == 0) {
            return refuse("model has no graph");
        }
        // Just the first subgraph is read; further ones are ignored.
        Flat::Table graph = f_.tableIn(subgraphs, 0);
        if (!f_.ok()) {
            return refuse("damaged graph");
        }
        // The order matters: readTensors sizes produced_, readEnds marks the graph input as
        // produced, and readOperators needs both to judge its operands.
        if (!readTensors(graph) || !readEnds(graph) || !readOperators(graph)) {
            return std::nullopt;
        }
        // A constant here means that a dequantize filled the output. That leaves no operation to
        // compute it, so it is refused like an output that no operator writes.
        if (!produced_[out_.output] || out_.tensors[out_.output].constant) {
            return refuse("graph output is never computed");
        }
        return std::move(out_);
    }

  private:
    // Keeps the first reason given, so a later, more general message cannot replace the one
    // closest to the cause. This relies on the error string being empty when parsing starts.
    std::nullopt_t refuse(std::string why) {
        if (error_.empty()) {
            error_ = std::move(why);
        }
        return std::nullopt;
    }
    bool fail(std::string why) {
        refuse(std::move(why));
        return false;
    }

    bool readCodes(const Flat::Table& model) {
        Flat::Vec v = f_.vec(model, model::kOperatorCodes, 4);
        if (!f_.ok() || v.count > kMaxCount) {
            return fail("damaged operator codes");
        }
        for (std::size_t i = 0; i < v.count; ++i) {
            Flat::Table t = f_.tableIn(v, i);
            // The code may sit in an old 8-bit field, a newer 32-bit field or both, and the larger
            // one wins. Old 3 with no new field gives 3; old 127 with new 150 gives 150.
            std::int32_t old = f_.scalar<std::int8_t>(t, operator_code::kDeprecatedBuiltinCode, 0);
            std::int32_t code =
                std::max(old, f_.scalar<std::int32_t>(t, operator_code::kBuiltinCode, 0));
            std::string custom = f_.string(t, operator_code::kCustomCode);
            if (!f_.ok()) {
                return fail("damaged operator codes");
            }
            codes_.push_back({code, std::move(custom)});
        }
        return true;
    }

    // Stores one span per buffer, an empty one included, so that positions in buffers_ match the
    // indices the tensors use. The spans borrow the model bytes.
    bool readBuffers(const Flat::Table& model) {
        Flat::Vec v = f_.vec(model, model::kBuffers, 4);
        if (!f_.ok() || v.count > kMaxCount) {
            return fail("damaged buffers");
        }
        for (std::size_t i = 0; i < v.count; ++i) {
            Flat::Table t = f_.tableIn(v, i);
            Flat::Vec data = f_.vec(t, buffer::kData, 1);
            std::span<const std::uint8_t> bytes;
            if (data.count > 0) {
                bytes = f_.bytes(data.start, data.count);
            } else {
                // Large models keep buffers after the flatbuffer, addressed from the file start.
                std::uint64_t offset = f_.scalar<std::uint64_t>(t, buffer::kOffset, 0);
                std::uint64_t size = f_.scalar<std::uint64_t>(t, buffer::kSize, 0);
                // Offsets 0 and 1 count as not set, which leaves the buffer empty. An empty buffer
                // is how a computed tensor is recognised later.
                if (offset > 1 && size > 0) {
                    // Subtracting instead of adding offset and size keeps huge 64-bit values from
                    // wrapping. With a file of 100 bytes, offset 90 and size 20, the test is 20 >
                    // 10 and the buffer is refused.
                    if (offset > f_.size() || size > f_.size() - offset) {
                        return fail("buffer lies outside the file");
                    }
                    bytes =
                        f_.bytes(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
                }
            }
            if (!f_.ok()) {
                return fail("damaged buffers");
            }
            buffers_.push_back(bytes);
        }
        return true;
    }

    // Fills raw_ and out_.tensors in step, so one index names the same tensor in both. Whether a
    // tensor has data decides its role: with data it is a constant, without it is the graph input
    // or something an operator must compute.
    bool readTensors(const Flat::Table& graph) {
        Flat::Vec v = f_.vec(graph, subgraph::kTensors, 4);
        if (!f_.ok() || v.count == 0 || v.count > kMaxCount) {
            return fail("damaged tensors");
        }
        for (std::size_t i = 0; i < v.count; ++i) {
            Flat::Table t = f_.tableIn(v, i);
            Flat::Vec shape = f_.vec(t, tensor::kShape, 4);
            RawTensor raw;
            raw.type = f_.scalar<std::int8_t>(t, tensor::kType, kFloat32);
            std::uint32_t buffer = f_.scalar<std::uint32_t>(t, tensor::kBuffer, 0);
            if (!f_.ok() || shape.count > 4) {
                return fail("damaged tensor");
            }
            std::size_t elements = 1;
            for (std::size_t d = 0; d < shape.count; ++d) {
                std::int32_t dim = f_.at<std::int32_t>(shape.start + 4 * d);
                // Refusing zero and negative sizes here lets later code divide by a dimension or
                // subtract 1 from it without checking again.
                if (dim < 1 || static_cast<std::size_t>(dim) > kMaxDimension) {
                    return fail("bad tensor shape");
                }
                raw.shape.push_back(static_cast<std::size_t>(dim));
                elements *= static_cast<std::size_t>(dim);
                if (elements > kMaxElements) {
                    return fail("tensor too large");
                }
            }
            if (!f_.ok()) {
                return fail("damaged tensor");
            }
            if (buffer >= buffers_.size()) {
                return fail("tensor names a missing buffer");
            }
            raw.data = buffers_[buffer];
            std::size_t width = raw.type == kFloat16 ? 2 : 4;
            if (raw.type != kFloat32 && raw.type != kFloat16 && raw.type != kInt32) {
                return fail("unsupported tensor type");
            }
            // The exact match is what allows the later copies to take their length from the shape.
            // A float16 tensor of shape {3, 4} must have 24 bytes.
            if (!raw.data.empty() && raw.data.size() != elements * width) {
                return fail("tensor data does not match its shape");
            }
            // Operators therefore write float32 tensors and nothing else, and the graph input is
            // float32 as well.
            if (raw.data.empty() && raw.type != kFloat32) {
                return fail("computed tensor not float");
            }

            GraphTensor g;
            g.shape = raw.shape;
            // Float32 data is usable at once. Float16 constants have to pass through a dequantize
            // operator first, and int32 constants are read with intConstant; both stay in raw_
            // without a graph constant.
            if (!raw.data.empty() && raw.type == kFloat32) {
                auto values = std::make_shared<std::vector<float>>(elements);
                // Copied bytewise because the model bytes need not be aligned for float.
                std::memcpy(values->data(), raw.data.data(), elements * 4);
                g.constant = std::move(values);
            }
            if (raw.data.empty()) {
                // Each tensor may be within its own limit while the sum is not, so the total is
                // kept across the whole graph. Dequantize outputs count too, as they have no
                // stored data.
                activations_ += elements;
                if (activations_ > kMaxActivationElements) {
                    return fail("graph too large");
                }
            }
            raw_.push_back(std::move(raw));
            out_.tensors.push_back(std::move(g));
        }
        produced_.assign(raw_.size(), false);
        return true;
    }

    bool readEnds(const Flat::Table& graph) {
        Flat::Vec in = f_.vec(graph, subgraph::kInputs, 4);
        Flat::Vec outs = f_.vec(graph, subgraph::kOutputs, 4);
        if (!f_.ok() || in.count != 1 || outs.count != 1) {
            return fail("graph must have one input and one output");
        }
        std::int32_t i = f_.at<std::int32_t>(in.start);
        std::int32_t o = f_.at<std::int32_t>(outs.start);
        if (!f_.ok() || i < 0 || o < 0 || static_cast<std::size_t>(i) >= raw_.size() ||
            static_cast<std::size_t>(o) >= raw_.size() || i == o) {
            return fail("bad graph input or output");
        }
        // Neither end may carry stored data, and the input must have four dimensions. The output's
        // rank is left open; it is checked against the operator that writes it.
        if (!raw_[i].data.empty() || raw_[i].shape.size() != 4 || !raw_[o].data.empty()) {
            return fail("bad graph input or output");
        }
        out_.input = static_cast<std::uint32_t>(i);
        out_.output = static_cast<std::uint32_t>(o);
        // The input counts as computed before any operator runs, which also stops an operator from
        // writing to it.
        produced_[i] = true;
        return true;
    }

    // A float operand: the graph input, a tensor computed earlier, or a float constant.
    bool operand(std::int32_t index) {
        // TensorFlow Lite marks an omitted optional input with -1. It is refused here, so a
        // convolution without a bias does not load.
        if (index < 0 || static_cast<std::size_t>(index) >= raw_.size()) {
            return false;
        }
        return produced_[index] || out_.tensors[index].constant != nullptr;
    }
    bool constant(std::uint32_t index) const { return out_.tensors[index].constant != nullptr; }
    const std::vector<std::size_t>& shapeOf(std::uint32_t index) const { return raw_[index].shape; }

    // Gives the values of a stored int32 tensor, such as mean axes or a resize size. A computed
    // tensor gives nullopt, because these values must be known while the graph is being built.
    std::optional<std::vector<std::int32_t>> intConstant(std::int32_t index) {
        if (index < 0 || static_cast<std::size_t>(index) >= raw_.size()) {
            return std::nullopt;
        }
        const RawTensor& t = raw_[index];
        if (t.type != kInt32 || t.data.empty()) {
            return std::nullopt;
        }
        std::vector<std::int32_t> v(t.elements());
        std::memcpy(v.data(), t.data.data(), v.size() * 4);
        return v;
    }

    // Walks the operators in stored order, which must already be an order they can run in: an
    // operand has to be the graph input, a constant or the output of an earlier operator. Nothing
    // is sorted here.
    bool readOperators(const Flat::Table& graph) {
        Flat::Vec v = f_.vec(graph, subgraph::kOperators, 4);
        if (!f_.ok() || v.count == 0 || v.count > kMaxCount) {
            return fail("damaged operators");
        }
        for (std::size_t i = 0; i < v.count; ++i) {
            Flat::Table t = f_.tableIn(v, i);
            std::uint32_t codeIndex = f_.scalar<std::uint32_t>(t, op::kOpcodeIndex, 0);
            Flat::Vec ins = f_.vec(t, op::kInputs, 4);
            Flat::Vec outs = f_.vec(t, op::kOutputs, 4);
            std::uint8_t optionsType = f_.scalar<std::uint8_t>(t, op::kBuiltinOptionsType, 0);
            std::size_t optionsPos = f_.ref(t, op::kBuiltinOptions);
            Flat::Vec custom = f_.vec(t, op::kCustomOptions, 1);
            if (!f_.ok() || codeIndex >= codes_.size() || ins.count > 8 || outs.count != 1) {
                return fail("damaged operator");
            }
            std::vector<std::int32_t> inputs;
            for (std::size_t k = 0; k < ins.count; ++k) {
                inputs.push_back(f_.at<std::int32_t>(ins.start + 4 * k));
            }
            std::int32_t output = f_.at<std::int32_t>(outs.start);
            Flat::Table options;
            // Position 0 means the operator has no options table. The table then stays as
            // constructed, and addOperator looks at options.valid before reading fields from it.
            if (optionsPos != 0) {
                options = f_.table(optionsPos);
            }
            if (!f_.ok()) {
                return fail("damaged operator");
            }
            // Each tensor is written at most once, and a stored constant or the graph input cannot
            // be overwritten.
            if (output < 0 || static_cast<std::size_t>(output) >= raw_.size() ||
                produced_[output] || !raw_[output].data.empty()) {
                return fail("operator writes an invalid tensor");
            }

            Op op{codes_[codeIndex].first,
                  codes_[codeIndex].second,
                  inputs,
                  static_cast<std::uint32_t>(output),
                  optionsType,
                  options};
            if (op.code == kCustom && op.custom == kTransposeConvBias) {
                op.customOptions = f_.bytes(custom.start, custom.count);
                if (!f_.ok()) {
                    return fail("damaged operator");
                }
            }
            // The output is marked as produced after this call, not before, so an operator that
            // names its own output as an operand finds it not yet computed and is refused.
            if (!addOperator(op)) {
                return false;
            }
            produced_[output] = true;
        }
        return true;
    }

    // One operator as handed to addOperator. The output index has been checked by then, but the
    // inputs are raw values from the model and may be negative or out of range.
    struct Op {
        std::int32_t code;
        std::string custom;
        std::vector<std::int32_t> inputs;
        std::uint32_t output;
        std::uint8_t optionsType;
        Flat::Table options;
        std::span<const std::uint8_t> customOptions{};
    };

    // Translates a fused activation code. An unknown code returns false and leaves out untouched,
    // so the caller has to check the result.
    bool activation(std::int8_t code, GraphActivation& out) {
        switch (code) {
            case kActivationNone:
                out = GraphActivation::None;
                return true;
            case kActivationRelu:
                out = GraphActivation::Relu;
                return true;
            case kActivationReluN1To1:
                out = GraphActivation::ReluN1To1;
                return true;
            case kActivationRelu6:
                out = GraphActivation::Relu6;
                return true;
            default:
                return false;
        }
    }

    // Output size of a convolution along one axis. With same padding it is the input divided by
    // the stride, rounded up: 5 with stride 2 gives 3. Without padding the dilated kernel must
    // fit: input 5, kernel 3, stride 2 gives (5 - 3) / 2 + 1 = 2, and with dilation 2 the kernel
    // spans 5 and gives 1.
    static std::optional<std::size_t> convExtent(std::size_t in, std::size_t kernel,
                                                 std::uint32_t stride, std::uint32_t dilation,
                                                 bool same) {
        if (same) {
            return (in + stride - 1) / stride;
        }
        std::size_t effective = (kernel - 1) * dilation + 1;
        // The sizes are unsigned, so the subtraction below would wrap to a huge extent if the
        // kernel were larger than the input.
        if (in < effective) {
            return std::nullopt;
        }
        return (in - effective) / stride + 1;
    }

    // Checks one operator and appends it to the graph. Each case fills in g and works out the
    // shape its output must have; the code after the switch then compares that with the declared
    // shape. Dequantize returns early because it adds no operation.
    bool addOperator(const Op& op) {
        GraphOperation g;
        g.output = op.output;
        std::vector<std::size_t> expected;
        const auto& in = op.inputs;
        // Requires exactly this many operands, each a float that is available by now. Operators
        // with an int32 operand cannot use it, since operand rejects those.
        auto need = [&](std::size_t count) {
            if (in.size() != count) {
                return false;
            }
            for (std::int32_t x : in) {
                if (!operand(x)) {
                    return false;
                }
            }
            return true;
        };

        switch (op.code) {
            case kDequantize: {
                if (in.size() != 1 || in[0] < 0 || static_cast<std::size_t>(in[0]) >= raw_.size()) {
                    return fail("bad dequantize");
                }
                const RawTensor& src = raw_[in[0]];
                // The source is tested through raw_ because a float16 constant has no graph
                // constant. Equal shapes make the converted values fit the output tensor exactly.
                if (src.type != kFloat16 || src.data.empty() || src.shape != shapeOf(op.output)) {
                    return fail("dequantize needs a float16 constant");
                }
                auto values = std::make_shared<std::vector<float>>(src.elements());
                for (std::size_t k = 0; k < values->size(); ++k) {
                    std::uint16_t h;
                    std::memcpy(&h, src.data.data() + 2 * k, 2);
                    (*values)[k] = halfToFloat(h);
                }
                // From here on the output passes as a float constant, which is what lets
                // convolutions accept weights that the model stores as float16.
                out_.tensors[op.output].constant = std::move(values);
                return true;
            }
            case kConv2d:
            case kDepthwiseConv2d: {
                bool depthwise = op.code == kDepthwiseConv2d;
                if (!need(3)) {
                    return fail("convolution operands missing");
                }
                if (op.optionsType != (depthwise ? kDepthwiseOptions : kConv2dOptions) ||
                    !op.options.valid) {
                    return fail("convolution options missing");
                }
                const Flat::Table& o = op.options;
                // Padding and strides have the same fields in both option tables.
                std::uint8_t padding = f_.scalar<std::uint8_t>(o, conv2d_options::kPadding, 0);
                std::int32_t sw = f_.scalar<std::int32_t>(o, conv2d_options::kStrideW, 0),
                             sh = f_.scalar<std::int32_t>(o, conv2d_options::kStrideH, 0);
                std::int8_t act =
                    f_.scalar<std::int8_t>(o,
                                           depthwise ? depthwise_options::kFusedActivation
                                                     : conv2d_options::kFusedActivation,
                                           0);
                // A missing dilation means 1, while a missing stride reads as 0 and is refused
                // below, where it would otherwise be a divisor in convExtent.
                std::int32_t dw = f_.scalar<std::int32_t>(
                    o, depthwise ? depthwise_options::kDilationW : conv2d_options::kDilationW, 1);
                std::int32_t dh = f_.scalar<std::int32_t>(
                    o, depthwise ? depthwise_options::kDilationH : conv2d_options::kDilationH, 1);
                if (!f_.ok() || padding > kPaddingValid || sw < 1 || sh < 1 || sw > 16 || sh > 16 ||
                    dw < 1 || dh < 1 || dw > 16 || dh > 16 || !activation(act, g.activation)) {
                    return fail("bad convolution options");
                }
                const auto& x = shapeOf(in[0]);
                const auto& w = shapeOf(in[1]);
                const auto& b = shapeOf(in[2]);
                if (x.size() != 4 || w.size() != 4 || b.size() != 1 || !constant(in[1]) ||
                    !constant(in[2])) {
                    return fail("bad convolution shapes");
                }
                // Activations are {batch, height, width, channels}. Ordinary weights are {out
                // channels, height, width, in channels}; depthwise weights are {1, height, width,
                // out channels}.
                std::size_t outChannels = depthwise ? w[3] : w[0];
                if (depthwise) {
                    if (w[0] != 1 || w[3] % x[3] != 0) {
                        return fail("bad convolution shapes");
                    }
                    // Output channels made from each input channel: weights with 32 channels over
                    // an input of 16 give 2. The remainder test above guarantees a whole number.
                    g.depthMultiplier = static_cast<std::uint32_t>(w[3] / x[3]);
                } else if (w[3] != x[3]) {
                    return fail("bad convolution shapes");
                }
                if (b[0] != outChannels) {
                    return fail("bad convolution shapes");
                }
                g.op = depthwise ? GraphOp::DepthwiseConv2d : GraphOp::Conv2d;
                g.samePadding = padding == kPaddingSame;
                g.strideW = static_cast<std::uint32_t>(sw),
                g.strideH = static_cast<std::uint32_t>(sh);
                g.dilationW = static_cast<std::uint32_t>(dw),
                g.dilationH = static_cast<std::uint32_t>(dh);
                auto oh = convExtent(x[1], w[1], g.strideH, g.dilationH, g.samePadding);
                auto ow = convExtent(x[2], w[2], g.strideW, g.dilationW, g.samePadding);
                if (!oh || !ow) {
                    return fail("convolution kernel larger than its input");
                }
                expected = {x[0], *oh, *ow, outChannels};
                break;
            }
            case kCustom: {
                if (op.custom != kTransposeConvBias) {
                    return fail("unsupported operator " +
                                (op.custom.empty() ? std::string("(unnamed custom)") : op.custom));
                }
                if (!need(3)) {
                    return fail("transposed convolution operands missing");
                }
                if (op.customOptions.size() != 12) {
                    return fail("bad transposed convolution options");
                }
                // The 12 option bytes are three 32-bit integers, copied out because the span has
                // no alignment to rely on.
                std::int32_t p[3];
                std::memcpy(p, op.customOptions.data(), 12);
                // {padding (1 same, 2 valid), stride_w, stride_h}
                if ((p[0] != 1 && p[0] != 2) || p[1] < 1 || p[2] < 1 || p[1] > 16 || p[2] > 16) {
                    return fail("bad transposed convolution options");
                }
                const auto& x = shapeOf(in[0]);
                const auto& w = shapeOf(in[1]);
                const auto& b = shapeOf(in[2]);
                if (x.size() != 4 || w.size() != 4 || b.size() != 1 || w[3] != x[3] ||
                    b[0] != w[0] || !constant(in[1]) || !constant(in[2])) {
                    return fail("bad transposed convolution shapes");
                }
                g.op = GraphOp::TransposeConv2d;
                g.strideW = static_cast<std::uint32_t>(p[1]),
                g.strideH = static_cast<std::uint32_t>(p[2]);
                g.samePadding = p[0] == 1;
                std::size_t dims[2];
                // Axis 0 is height and axis 1 width. The full extent is (n - 1) * s + k, and same
                // padding wants n * s. With n 4, s 2, k 3, full is 9 and the output 8, so one row
                // is cut, 0 at the top and 1 at the bottom. With k 1, full is 7, so nothing is cut
                // and adjust is 1.
                for (int axis = 0; axis < 2; ++axis) {
                    std::size_t n = x[1 + axis], k = w[1 + axis];
                    std::size_t s = axis == 0 ? g.strideH : g.strideW;
                    std::size_t full = (n - 1) * s + k;
                    std::size_t o = g.samePadding ? n * s : full;
                    std::size_t pad = full > o ? full - o : 0;
                    std::uint32_t adjust = static_cast<std::uint32_t>(o > full ? o - full : 0);
                    (axis == 0 ? g.padTop : g.padLeft) = static_cast<std::uint32_t>(pad / 2);
                    (axis == 0 ? g.padBottom : g.padRight) =
                        static_cast<std::uint32_t>(pad - pad / 2);
                    (axis == 0 ? g.adjustH : g.adjustW) = adjust;
                    dims[axis] = o;
                }
                if (g.adjustH >= g.strideH || g.adjustW >= g.strideW) {
                    return fail("bad transposed convolution shapes");
                }
                expected = {x[0], dims[0], dims[1], w[0]};
                break;
            }
            case kAdd:
            case kMul: {
                if (!need(2)) {
                    return fail("operands missing");
                }
                std::uint8_t want = op.code == kAdd ? kAddOptions : kMulOptions;
                std::int8_t act = 0;
                // Options may be missing here; the activation code then stays 0. If they are
                // present, they must be of the type that belongs to this operator.
                if (op.options.valid) {
                    if (op.optionsType != want) {
                        return fail("bad operator options");
                    }
                    act =
                        f_.scalar<std::int8_t>(op.options, arithmetic_options::kFusedActivation, 0);
                }
                if (!f_.ok() || !activation(act, g.activation)) {
                    return fail("bad activation");
                }
                g.op = op.code == kAdd ? GraphOp::Add : GraphOp::Mul;
                const auto& a = shapeOf(in[0]);
                const auto& b = shapeOf(in[1]);
                std::size_t rank = std::max(a.size(), b.size());
                expected.assign(rank, 1);
                for (std::size_t d = 0; d < rank; ++d) {
                    // Shapes are lined up from their last dimension, and missing leading ones
                    // count as 1. For {1, 8, 8, 16} and {16}, d = 3 compares 16 with 16 and the
                    // rest compare with 1, giving {1, 8, 8, 16}. Adding before comparing keeps the
                    // unsigned index from going below zero.
                    std::size_t da = d + a.size() >= rank ? a[d + a.size() - rank] : 1;
                    std::size_t db = d + b.size() >= rank ? b[d + b.size() - rank] : 1;
                    if (da != db && da != 1 && db != 1) {
                        return fail("shapes do not broadcast");
                    }
                    expected[d] = std::max(da, db);
                }
                break;
            }
            case kRelu:
            case kHardSwish:
            case kLogistic:
                if (!need(1)) {
                    return fail("operand missing");
                }
                g.op = op.code == kRelu        ? GraphOp::Relu
                       : op.code == kHardSwish ? GraphOp::HardSwish
                                               : GraphOp::Logistic;
                expected = shapeOf(in[0]);
                break;
            case kMean: {
                if (in.size() != 2 || !operand(in[0])) {
                    return fail("mean operands missing");
                }
                auto axes = intConstant(in[1]);
                bool keep = op.options.valid && op.optionsType == kReducerOptions &&
                            f_.scalar<std::uint8_t>(op.options, reducer_options::kKeepDims, 0) != 0;
                const auto& x = shapeOf(in[0]);
                if (!axes || axes->size() != 2 || !keep || x.size() != 4 || !f_.ok()) {
                    return fail(
                        "only a mean over height and width keeping dimensions is supported");
                }
                // Sorted so that the axes may come in either order. {2, 1} is accepted, but {-3,
                // -2}, the same axes counted from the end, is not.
                std::array<std::int32_t, 2> sorted{(*axes)[0], (*axes)[1]};
                std::sort(sorted.begin(), sorted.end());
                if (sorted[0] != 1 || sorted[1] != 2) {
                    return fail(
                        "only a mean over height and width keeping dimensions is supported");
                }
                g.op = GraphOp::GlobalMean;
                // The axes are settled by the operation itself, so the int32 tensor is left out of
                // the inputs. Setting inputs here also keeps the code after the switch from adding
                // it.
                g.inputs = {static_cast<std::uint32_t>(in[0])};
                expected = {x[0], 1, 1, x[3]};
                break;
            }
            case kResizeBilinear: {
                if (in.size() != 2 || !operand(in[0])) {
                    return fail("resize operands missing");
                }
                auto size = intConstant(in[1]);
                const auto& x = shapeOf(in[0]);
                // The size is {height, width}. Signs are tested before the casts, as a negative
                // value would turn into a huge unsigned one.
                if (!size || size->size() != 2 || x.size() != 4 || (*size)[0] < 1 ||
                    (*size)[1] < 1 || static_cast<std::size_t>((*size)[0]) > kMaxDimension ||
                    static_cast<std::size_t>((*size)[1]) > kMaxDimension) {
                    return fail("bad resize");
                }
                if (op.options.valid) {
                    if (op.optionsType != kResizeBilinearOptions) {
                        return fail("bad resize options");
                    }
                    g.alignCorners =
                        f_.scalar<std::uint8_t>(op.options, resize_bilinear_options::kAlignCorners,
                                                0) != 0;
                    g.halfPixelCenters =
                        f_.scalar<std::uint8_t>(op.options,
                                                resize_bilinear_options::kHalfPixelCenters, 0) != 0;
                }
                // The two flags describe different ways of mapping output pixels to input pixels,
                // so a model that sets both is refused.
                if (!f_.ok() || (g.alignCorners && g.halfPixelCenters)) {
                    return fail("bad resize options");
                }
                g.op = GraphOp::ResizeBilinear;
                g.inputs = {static_cast<std::uint32_t>(in[0])};
                expected = {x[0], static_cast<std::size_t>((*size)[0]),
                            static_cast<std::size_t>((*size)[1]), x[3]};
                break;
            }
            default:
                return fail("unsupported operator " + std::to_string(op.code));
        }
        // Cases that leave inputs empty take all operands in their stored order. The casts lose
        // nothing because need has refused negative indices.
        if (g.inputs.empty()) {
            for (std::int32_t x : in) {
                g.inputs.push_back(static_cast<std::uint32_t>(x));
            }
        }
        // Compares rank and every dimension, not the element count: a result of {1, 8, 8, 16} does
        // not match a declared {1, 64, 16}. Users of the graph can thus take tensor shapes as
        // agreeing with the operations.
        if (expected != shapeOf(op.output)) {
            return fail("operator output has the wrong shape");
        }
        for (std::uint32_t x : g.inputs) {
            if (x == op.output) {
                return fail("operator reads its own output");
            }
        }
        out_.operations.push_back(std::move(g));
        return true;
    }

    Flat f_;
    // Belongs to the caller of read and must outlive the parser.
    std::string& error_;
    std::vector<std::pair<std::int32_t, std::string>> codes_;
    std::vector<std::span<const std::uint8_t>> buffers_;
    std::vector<RawTensor> raw_;
    // Per tensor, whether it is the graph input or has been written by an operator handled so far.
    // Stored constants stay false here and are recognised by their data.
    std::vector<bool> produced_;
    std::size_t activations_ = 0;
    ModelGraph out_;
};

}  // namespace

std::optional<ModelGraph> TfliteReader::read(std::span<const std::uint8_t> bytes,
                                             std::string& error) {
    // Needed because refuse keeps a message that is already there; text left from an earlier call
    // would hide the new reason.
    error.clear();
    if (bytes.size() > kMaxFileBytes) {
        error = "model file too large";
        return std::nullopt;
    }
    Parser parser(bytes, error);
    auto graph = parser.run();
    if (!graph && error.empty()) {
        error = "damaged model";
    }
    return graph;
}

std::optional<ModelGraph> TfliteReader::readFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // tellg gives -1 on failure, so the sign is tested before the cast to unsigned. The limit is
    // checked here, ahead of the allocation, and not just in read.
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxFileBytes) {
        error = "model file too large: " + path;
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    // A short read sets the stream's fail state and ends here. An empty file gets past this point
    // and is refused by the parser's length test.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    // The bytes are local and vanish on return, which works because the graph's constants are
    // copies and not spans into them.
    return read(bytes, error);
}

}  // namespace mistvane
