#include "app/pipeline/linux/TfliteReader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string_view>

namespace mistvane {

namespace {

static_assert(std::endian::native == std::endian::little, "flatbuffers are little-endian");

constexpr size_t kMaxCount = 1u << 16;               // tensors, operators, buffers, codes
constexpr size_t kMaxDimension = 1u << 16;           // one tensor dimension
constexpr size_t kMaxElements = 1u << 24;            // one tensor
constexpr size_t kMaxActivationElements = 1u << 26;  // all computed tensors together

// Flatbuffer access with every position checked. A failed check marks the whole read bad and
// yields zeros, so callers test ok() after a group of reads instead of after each one.
class Flat {
  public:
    explicit Flat(std::span<const uint8_t> bytes) : b_(bytes) {}

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    size_t size() const { return b_.size(); }

    template <class T>
    T at(size_t pos) {
        if (!ok_ || pos > b_.size() || b_.size() - pos < sizeof(T)) {
            ok_ = false;
            return T{};
        }
        T v;
        std::memcpy(&v, b_.data() + pos, sizeof(T));
        return v;
    }

    struct Table {
        bool valid = false;
        size_t pos = 0, vtable = 0;
        uint16_t vsize = 0, tsize = 0;
    };

    Table table(size_t pos) {
        Table t;
        int64_t vt = int64_t(pos) - int64_t(at<int32_t>(pos));
        if (!ok_ || vt < 0 || size_t(vt) >= b_.size()) {
            fail();
            return t;
        }
        uint16_t vs = at<uint16_t>(size_t(vt));
        uint16_t ts = at<uint16_t>(size_t(vt) + 2);
        if (!ok_ || vs < 4 || (vs & 1) || size_t(vt) + vs > b_.size() || ts < 4 ||
            pos + ts > b_.size()) {
            fail();
            return t;
        }
        return {true, pos, size_t(vt), vs, ts};
    }

    // Position of field `id` inside the table's inline part, or 0 when the field is absent.
    size_t field(const Table& t, unsigned id, size_t width) {
        size_t entry = 4 + 2 * size_t(id);
        if (!t.valid || entry + 2 > t.vsize)
            return 0;
        uint16_t off = at<uint16_t>(t.vtable + entry);
        if (off == 0)
            return 0;
        if (size_t(off) + width > t.tsize) {
            fail();
            return 0;
        }
        return t.pos + off;
    }

    template <class T>
    T scalar(const Table& t, unsigned id, T fallback) {
        size_t p = field(t, id, sizeof(T));
        return p ? at<T>(p) : fallback;
    }

    // Target of an offset field, or 0 when the field is absent.
    size_t ref(const Table& t, unsigned id) {
        size_t p = field(t, id, 4);
        return p ? follow(p) : 0;
    }

    struct Vec {
        size_t start = 0, count = 0;
    };

    Vec vec(const Table& t, unsigned id, size_t elementSize) {
        size_t p = ref(t, id);
        return p ? vecAt(p, elementSize) : Vec{};
    }

    Table tableIn(const Vec& v, size_t i) {
        size_t target = follow(v.start + 4 * i);
        return ok_ ? table(target) : Table{};
    }

    std::string string(const Table& t, unsigned id) {
        Vec v = vec(t, id, 1);
        if (!ok_ || v.count == 0)
            return {};
        return std::string(reinterpret_cast<const char*>(b_.data() + v.start), v.count);
    }

    std::span<const uint8_t> bytes(size_t start, size_t count) {
        if (!ok_ || start > b_.size() || b_.size() - start < count) {
            fail();
            return {};
        }
        return b_.subspan(start, count);
    }

    Vec vecAt(size_t pos, size_t elementSize) {
        uint32_t n = at<uint32_t>(pos);
        size_t start = pos + 4;
        if (!ok_ || start > b_.size() || n > (b_.size() - start) / elementSize) {
            fail();
            return {};
        }
        return {start, n};
    }

  private:
    size_t follow(size_t pos) {
        uint32_t off = at<uint32_t>(pos);
        size_t target = pos + off;
        if (!ok_ || off == 0 || target >= b_.size()) {
            fail();
            return 0;
        }
        return target;
    }

    std::span<const uint8_t> b_;
    bool ok_ = true;
};

enum TensorType : int8_t { kFloat32 = 0, kFloat16 = 1, kInt32 = 2 };

// Builtin operator codes and option tables of the schema that this network uses.
enum Builtin : int32_t {
    kAdd = 0,
    kConv2d = 3,
    kDepthwiseConv2d = 4,
    kDequantize = 6,
    kLogistic = 14,
    kMul = 18,
    kRelu = 19,
    kResizeBilinear = 23,
    kCustom = 32,
    kMean = 40,
    kHardSwish = 117,
};
enum Options : uint8_t {
    kConv2dOptions = 1,
    kDepthwiseOptions = 2,
    kAddOptions = 11,
    kResizeBilinearOptions = 15,
    kMulOptions = 21,
    kReducerOptions = 27,
};
constexpr std::string_view kTransposeConvBias = "Convolution2DTransposeBias";

struct RawTensor {
    std::vector<size_t> shape;
    int8_t type = kFloat32;
    std::span<const uint8_t> data;  // empty when computed
    size_t elements() const {
        size_t n = 1;
        for (size_t d : shape)
            n *= d;
        return n;
    }
};

float halfToFloat(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: value = mantissa * 2^-24.
        float v = std::ldexp(float(mantissa), -24);
        return sign ? -v : v;
    }
    return std::bit_cast<float>(bits);
}

class Parser {
  public:
    Parser(std::span<const uint8_t> bytes, std::string& error) : f_(bytes), error_(error) {}

    std::optional<ModelGraph> run() {
        if (f_.size() < 8 || std::memcmp(f_.bytes(4, 4).data(), "TFL3", 4) != 0)
            return refuse("not a TensorFlow Lite model");
        Flat::Table model = f_.table(f_.at<uint32_t>(0));
        if (!f_.ok())
            return refuse("damaged model header");
        if (f_.scalar<uint32_t>(model, 0, 0) != 3)
            return refuse("unsupported model version");

        if (!readCodes(model) || !readBuffers(model))
            return std::nullopt;

        Flat::Vec subgraphs = f_.vec(model, 2, 4);
        if (!f_.ok() || subgraphs.count == 0)
            return refuse("model has no graph");
        Flat::Table graph = f_.tableIn(subgraphs, 0);
        if (!f_.ok())
            return refuse("damaged graph");
        if (!readTensors(graph) || !readEnds(graph) || !readOperators(graph))
            return std::nullopt;
        if (!produced_[out_.output] || out_.tensors[out_.output].constant)
            return refuse("graph output is never computed");
        return std::move(out_);
    }

  private:
    std::nullopt_t refuse(std::string why) {
        if (error_.empty())
            error_ = std::move(why);
        return std::nullopt;
    }
    bool fail(std::string why) {
        refuse(std::move(why));
        return false;
    }

    bool readCodes(const Flat::Table& model) {
        Flat::Vec v = f_.vec(model, 1, 4);
        if (!f_.ok() || v.count > kMaxCount)
            return fail("damaged operator codes");
        for (size_t i = 0; i < v.count; ++i) {
            Flat::Table t = f_.tableIn(v, i);
            // Old files keep the code in the byte field, new ones in the int field.
            int32_t old = f_.scalar<int8_t>(t, 0, 0);
            int32_t code = std::max(old, f_.scalar<int32_t>(t, 3, 0));
            std::string custom = f_.string(t, 1);
            if (!f_.ok())
                return fail("damaged operator codes");
            codes_.push_back({code, std::move(custom)});
        }
        return true;
    }

    bool readBuffers(const Flat::Table& model) {
        Flat::Vec v = f_.vec(model, 4, 4);
        if (!f_.ok() || v.count > kMaxCount)
            return fail("damaged buffers");
        for (size_t i = 0; i < v.count; ++i) {
            Flat::Table t = f_.tableIn(v, i);
            Flat::Vec data = f_.vec(t, 0, 1);
            std::span<const uint8_t> bytes;
            if (data.count > 0) {
                bytes = f_.bytes(data.start, data.count);
            } else {
                // Large models keep buffers after the flatbuffer, addressed from the file start.
                uint64_t offset = f_.scalar<uint64_t>(t, 1, 0);
                uint64_t size = f_.scalar<uint64_t>(t, 2, 0);
                if (offset > 1 && size > 0) {
                    if (offset > f_.size() || size > f_.size() - offset)
                        return fail("buffer lies outside the file");
                    bytes = f_.bytes(size_t(offset), size_t(size));
                }
            }
            if (!f_.ok())
                return fail("damaged buffers");
            buffers_.push_back(bytes);
        }
        return true;
    }

    bool readTensors(const Flat::Table& graph) {
        Flat::Vec v = f_.vec(graph, 0, 4);
        if (!f_.ok() || v.count == 0 || v.count > kMaxCount)
            return fail("damaged tensors");
        for (size_t i = 0; i < v.count; ++i) {
            Flat::Table t = f_.tableIn(v, i);
            Flat::Vec shape = f_.vec(t, 0, 4);
            RawTensor raw;
            raw.type = f_.scalar<int8_t>(t, 1, kFloat32);
            uint32_t buffer = f_.scalar<uint32_t>(t, 2, 0);
            if (!f_.ok() || shape.count > 4)
                return fail("damaged tensor");
            size_t elements = 1;
            for (size_t d = 0; d < shape.count; ++d) {
                int32_t dim = f_.at<int32_t>(shape.start + 4 * d);
                if (dim < 1 || size_t(dim) > kMaxDimension)
                    return fail("bad tensor shape");
                raw.shape.push_back(size_t(dim));
                elements *= size_t(dim);
                if (elements > kMaxElements)
                    return fail("tensor too large");
            }
            if (!f_.ok())
                return fail("damaged tensor");
            if (buffer >= buffers_.size())
                return fail("tensor names a missing buffer");
            raw.data = buffers_[buffer];
            size_t width = raw.type == kFloat16 ? 2 : 4;
            if (raw.type != kFloat32 && raw.type != kFloat16 && raw.type != kInt32)
                return fail("unsupported tensor type");
            if (!raw.data.empty() && raw.data.size() != elements * width)
                return fail("tensor data does not match its shape");
            if (raw.data.empty() && raw.type != kFloat32)
                return fail("computed tensor not float");

            GraphTensor g;
            g.shape = raw.shape;
            if (!raw.data.empty() && raw.type == kFloat32) {
                auto values = std::make_shared<std::vector<float>>(elements);
                std::memcpy(values->data(), raw.data.data(), elements * 4);
                g.constant = std::move(values);
            }
            if (raw.data.empty()) {
                activations_ += elements;
                if (activations_ > kMaxActivationElements)
                    return fail("graph too large");
            }
            raw_.push_back(std::move(raw));
            out_.tensors.push_back(std::move(g));
        }
        produced_.assign(raw_.size(), false);
        return true;
    }

    bool readEnds(const Flat::Table& graph) {
        Flat::Vec in = f_.vec(graph, 1, 4);
        Flat::Vec outs = f_.vec(graph, 2, 4);
        if (!f_.ok() || in.count != 1 || outs.count != 1)
            return fail("graph must have one input and one output");
        int32_t i = f_.at<int32_t>(in.start);
        int32_t o = f_.at<int32_t>(outs.start);
        if (!f_.ok() || i < 0 || o < 0 || size_t(i) >= raw_.size() || size_t(o) >= raw_.size() ||
            i == o)
            return fail("bad graph input or output");
        if (!raw_[i].data.empty() || raw_[i].shape.size() != 4 || !raw_[o].data.empty())
            return fail("bad graph input or output");
        out_.input = uint32_t(i);
        out_.output = uint32_t(o);
        produced_[i] = true;
        return true;
    }

    // A float operand: the graph input, a tensor computed earlier, or a float constant.
    bool operand(int32_t index) {
        if (index < 0 || size_t(index) >= raw_.size())
            return false;
        return produced_[index] || out_.tensors[index].constant != nullptr;
    }
    bool constant(uint32_t index) const { return out_.tensors[index].constant != nullptr; }
    const std::vector<size_t>& shapeOf(uint32_t index) const { return raw_[index].shape; }

    std::optional<std::vector<int32_t>> intConstant(int32_t index) {
        if (index < 0 || size_t(index) >= raw_.size())
            return std::nullopt;
        const RawTensor& t = raw_[index];
        if (t.type != kInt32 || t.data.empty())
            return std::nullopt;
        std::vector<int32_t> v(t.elements());
        std::memcpy(v.data(), t.data.data(), v.size() * 4);
        return v;
    }

    bool readOperators(const Flat::Table& graph) {
        Flat::Vec v = f_.vec(graph, 3, 4);
        if (!f_.ok() || v.count == 0 || v.count > kMaxCount)
            return fail("damaged operators");
        for (size_t i = 0; i < v.count; ++i) {
            Flat::Table t = f_.tableIn(v, i);
            uint32_t codeIndex = f_.scalar<uint32_t>(t, 0, 0);
            Flat::Vec ins = f_.vec(t, 1, 4);
            Flat::Vec outs = f_.vec(t, 2, 4);
            uint8_t optionsType = f_.scalar<uint8_t>(t, 3, 0);
            size_t optionsPos = f_.ref(t, 4);
            Flat::Vec custom = f_.vec(t, 5, 1);
            if (!f_.ok() || codeIndex >= codes_.size() || ins.count > 8 || outs.count != 1)
                return fail("damaged operator");
            std::vector<int32_t> inputs;
            for (size_t k = 0; k < ins.count; ++k)
                inputs.push_back(f_.at<int32_t>(ins.start + 4 * k));
            int32_t output = f_.at<int32_t>(outs.start);
            Flat::Table options;
            if (optionsPos != 0)
                options = f_.table(optionsPos);
            if (!f_.ok())
                return fail("damaged operator");
            if (output < 0 || size_t(output) >= raw_.size() || produced_[output] ||
                !raw_[output].data.empty())
                return fail("operator writes an invalid tensor");

            Op op{codes_[codeIndex].first,
                  codes_[codeIndex].second,
                  inputs,
                  uint32_t(output),
                  optionsType,
                  options};
            if (op.code == kCustom && op.custom == kTransposeConvBias) {
                op.customOptions = f_.bytes(custom.start, custom.count);
                if (!f_.ok())
                    return fail("damaged operator");
            }
            if (!addOperator(op))
                return false;
            produced_[output] = true;
        }
        return true;
    }

    struct Op {
        int32_t code;
        std::string custom;
        std::vector<int32_t> inputs;
        uint32_t output;
        uint8_t optionsType;
        Flat::Table options;
        std::span<const uint8_t> customOptions{};
    };

    bool activation(int8_t code, GraphActivation& out) {
        switch (code) {
            case 0:
                out = GraphActivation::None;
                return true;
            case 1:
                out = GraphActivation::Relu;
                return true;
            case 2:
                out = GraphActivation::ReluN1To1;
                return true;
            case 3:
                out = GraphActivation::Relu6;
                return true;
            default:
                return false;
        }
    }

    static std::optional<size_t> convExtent(size_t in, size_t kernel, uint32_t stride,
                                            uint32_t dilation, bool same) {
        if (same)
            return (in + stride - 1) / stride;
        size_t effective = (kernel - 1) * dilation + 1;
        if (in < effective)
            return std::nullopt;
        return (in - effective) / stride + 1;
    }

    bool addOperator(const Op& op) {
        GraphOperation g;
        g.output = op.output;
        std::vector<size_t> expected;
        const auto& in = op.inputs;
        auto need = [&](size_t count) {
            if (in.size() != count)
                return false;
            for (int32_t x : in)
                if (!operand(x))
                    return false;
            return true;
        };

        switch (op.code) {
            case kDequantize: {
                if (in.size() != 1 || in[0] < 0 || size_t(in[0]) >= raw_.size())
                    return fail("bad dequantize");
                const RawTensor& src = raw_[in[0]];
                if (src.type != kFloat16 || src.data.empty() || src.shape != shapeOf(op.output))
                    return fail("dequantize needs a float16 constant");
                auto values = std::make_shared<std::vector<float>>(src.elements());
                for (size_t k = 0; k < values->size(); ++k) {
                    uint16_t h;
                    std::memcpy(&h, src.data.data() + 2 * k, 2);
                    (*values)[k] = halfToFloat(h);
                }
                out_.tensors[op.output].constant = std::move(values);
                return true;
            }
            case kConv2d:
            case kDepthwiseConv2d: {
                bool depthwise = op.code == kDepthwiseConv2d;
                if (!need(3))
                    return fail("convolution operands missing");
                if (op.optionsType != (depthwise ? kDepthwiseOptions : kConv2dOptions) ||
                    !op.options.valid)
                    return fail("convolution options missing");
                const Flat::Table& o = op.options;
                uint8_t padding = f_.scalar<uint8_t>(o, 0, 0);
                int32_t sw = f_.scalar<int32_t>(o, 1, 0), sh = f_.scalar<int32_t>(o, 2, 0);
                int8_t act = f_.scalar<int8_t>(o, depthwise ? 4 : 3, 0);
                int32_t dw = f_.scalar<int32_t>(o, depthwise ? 5 : 4, 1);
                int32_t dh = f_.scalar<int32_t>(o, depthwise ? 6 : 5, 1);
                if (!f_.ok() || padding > 1 || sw < 1 || sh < 1 || sw > 16 || sh > 16 || dw < 1 ||
                    dh < 1 || dw > 16 || dh > 16 || !activation(act, g.activation))
                    return fail("bad convolution options");
                const auto& x = shapeOf(in[0]);
                const auto& w = shapeOf(in[1]);
                const auto& b = shapeOf(in[2]);
                if (x.size() != 4 || w.size() != 4 || b.size() != 1 || !constant(in[1]) ||
                    !constant(in[2]))
                    return fail("bad convolution shapes");
                size_t outChannels = depthwise ? w[3] : w[0];
                if (depthwise) {
                    if (w[0] != 1 || w[3] % x[3] != 0)
                        return fail("bad convolution shapes");
                    g.depthMultiplier = uint32_t(w[3] / x[3]);
                } else if (w[3] != x[3]) {
                    return fail("bad convolution shapes");
                }
                if (b[0] != outChannels)
                    return fail("bad convolution shapes");
                g.op = depthwise ? GraphOp::DepthwiseConv2d : GraphOp::Conv2d;
                g.samePadding = padding == 0;
                g.strideW = uint32_t(sw), g.strideH = uint32_t(sh);
                g.dilationW = uint32_t(dw), g.dilationH = uint32_t(dh);
                auto oh = convExtent(x[1], w[1], g.strideH, g.dilationH, g.samePadding);
                auto ow = convExtent(x[2], w[2], g.strideW, g.dilationW, g.samePadding);
                if (!oh || !ow)
                    return fail("convolution kernel larger than its input");
                expected = {x[0], *oh, *ow, outChannels};
                break;
            }
            case kCustom: {
                if (op.custom != kTransposeConvBias)
                    return fail("unsupported operator " +
                                (op.custom.empty() ? std::string("(unnamed custom)") : op.custom));
                if (!need(3))
                    return fail("transposed convolution operands missing");
                if (op.customOptions.size() != 12)
                    return fail("bad transposed convolution options");
                int32_t p[3];
                std::memcpy(p, op.customOptions.data(), 12);
                // {padding (1 same, 2 valid), stride_w, stride_h}
                if ((p[0] != 1 && p[0] != 2) || p[1] < 1 || p[2] < 1 || p[1] > 16 || p[2] > 16)
                    return fail("bad transposed convolution options");
                const auto& x = shapeOf(in[0]);
                const auto& w = shapeOf(in[1]);
                const auto& b = shapeOf(in[2]);
                if (x.size() != 4 || w.size() != 4 || b.size() != 1 || w[3] != x[3] ||
                    b[0] != w[0] || !constant(in[1]) || !constant(in[2]))
                    return fail("bad transposed convolution shapes");
                g.op = GraphOp::TransposeConv2d;
                g.strideW = uint32_t(p[1]), g.strideH = uint32_t(p[2]);
                g.samePadding = p[0] == 1;
                size_t dims[2];
                for (int axis = 0; axis < 2; ++axis) {
                    size_t n = x[1 + axis], k = w[1 + axis];
                    size_t s = axis == 0 ? g.strideH : g.strideW;
                    size_t full = (n - 1) * s + k;
                    size_t o = g.samePadding ? n * s : full;
                    size_t pad = full > o ? full - o : 0;
                    uint32_t adjust = uint32_t(o > full ? o - full : 0);
                    (axis == 0 ? g.padTop : g.padLeft) = uint32_t(pad / 2);
                    (axis == 0 ? g.padBottom : g.padRight) = uint32_t(pad - pad / 2);
                    (axis == 0 ? g.adjustH : g.adjustW) = adjust;
                    dims[axis] = o;
                }
                if (g.adjustH >= g.strideH || g.adjustW >= g.strideW)
                    return fail("bad transposed convolution shapes");
                expected = {x[0], dims[0], dims[1], w[0]};
                break;
            }
            case kAdd:
            case kMul: {
                if (!need(2))
                    return fail("operands missing");
                uint8_t want = op.code == kAdd ? kAddOptions : kMulOptions;
                int8_t act = 0;
                if (op.options.valid) {
                    if (op.optionsType != want)
                        return fail("bad operator options");
                    act = f_.scalar<int8_t>(op.options, 0, 0);
                }
                if (!f_.ok() || !activation(act, g.activation))
                    return fail("bad activation");
                g.op = op.code == kAdd ? GraphOp::Add : GraphOp::Mul;
                const auto& a = shapeOf(in[0]);
                const auto& b = shapeOf(in[1]);
                size_t rank = std::max(a.size(), b.size());
                expected.assign(rank, 1);
                for (size_t d = 0; d < rank; ++d) {
                    size_t da = d + a.size() >= rank ? a[d + a.size() - rank] : 1;
                    size_t db = d + b.size() >= rank ? b[d + b.size() - rank] : 1;
                    if (da != db && da != 1 && db != 1)
                        return fail("shapes do not broadcast");
                    expected[d] = std::max(da, db);
                }
                break;
            }
            case kRelu:
            case kHardSwish:
            case kLogistic:
                if (!need(1))
                    return fail("operand missing");
                g.op = op.code == kRelu        ? GraphOp::Relu
                       : op.code == kHardSwish ? GraphOp::HardSwish
                                               : GraphOp::Logistic;
                expected = shapeOf(in[0]);
                break;
            case kMean: {
                if (in.size() != 2 || !operand(in[0]))
                    return fail("mean operands missing");
                auto axes = intConstant(in[1]);
                bool keep = op.options.valid && op.optionsType == kReducerOptions &&
                            f_.scalar<uint8_t>(op.options, 0, 0) != 0;
                const auto& x = shapeOf(in[0]);
                if (!axes || axes->size() != 2 || !keep || x.size() != 4 || !f_.ok())
                    return fail(
                        "only a mean over height and width keeping dimensions is supported");
                std::array<int32_t, 2> sorted{(*axes)[0], (*axes)[1]};
                std::sort(sorted.begin(), sorted.end());
                if (sorted[0] != 1 || sorted[1] != 2)
                    return fail(
                        "only a mean over height and width keeping dimensions is supported");
                g.op = GraphOp::GlobalMean;
                g.inputs = {uint32_t(in[0])};
                expected = {x[0], 1, 1, x[3]};
                break;
            }
            case kResizeBilinear: {
                if (in.size() != 2 || !operand(in[0]))
                    return fail("resize operands missing");
                auto size = intConstant(in[1]);
                const auto& x = shapeOf(in[0]);
                if (!size || size->size() != 2 || x.size() != 4 || (*size)[0] < 1 ||
                    (*size)[1] < 1 || size_t((*size)[0]) > kMaxDimension ||
                    size_t((*size)[1]) > kMaxDimension)
                    return fail("bad resize");
                if (op.options.valid) {
                    if (op.optionsType != kResizeBilinearOptions)
                        return fail("bad resize options");
                    g.alignCorners = f_.scalar<uint8_t>(op.options, 2, 0) != 0;
                    g.halfPixelCenters = f_.scalar<uint8_t>(op.options, 3, 0) != 0;
                }
                if (!f_.ok() || (g.alignCorners && g.halfPixelCenters))
                    return fail("bad resize options");
                g.op = GraphOp::ResizeBilinear;
                g.inputs = {uint32_t(in[0])};
                expected = {x[0], size_t((*size)[0]), size_t((*size)[1]), x[3]};
                break;
            }
            default:
                return fail("unsupported operator " + std::to_string(op.code));
        }
        if (g.inputs.empty())
            for (int32_t x : in)
                g.inputs.push_back(uint32_t(x));
        if (expected != shapeOf(op.output))
            return fail("operator output has the wrong shape");
        for (uint32_t x : g.inputs)
            if (x == op.output)
                return fail("operator reads its own output");
        out_.operations.push_back(std::move(g));
        return true;
    }

    Flat f_;
    std::string& error_;
    std::vector<std::pair<int32_t, std::string>> codes_;
    std::vector<std::span<const uint8_t>> buffers_;
    std::vector<RawTensor> raw_;
    std::vector<bool> produced_;
    size_t activations_ = 0;
    ModelGraph out_;
};

}  // namespace

std::optional<ModelGraph> TfliteReader::read(std::span<const uint8_t> bytes, std::string& error) {
    error.clear();
    if (bytes.size() > kMaxFileBytes) {
        error = "model file too large";
        return std::nullopt;
    }
    Parser parser(bytes, error);
    auto graph = parser.run();
    if (!graph && error.empty())
        error = "damaged model";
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
    if (size < 0 || uint64_t(size) > kMaxFileBytes) {
        error = "model file too large: " + path;
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return read(bytes, error);
}

}  // namespace mistvane
