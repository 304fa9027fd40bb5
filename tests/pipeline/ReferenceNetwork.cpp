/*
 * Computes a model graph one operation at a time, keeping one flat float array per tensor.
 * evaluateReference fills in the constants and the input, then sends each operation to its loop,
 * which reads finished arrays and fills a new one for the output. The convolutions and the resize
 * take pictures as batch, row, column, channel, so a value lies at ((n * H + y) * W + x) * C + c.
 * The convolutions sum in double and narrow to float just before the activation, which keeps
 * rounding in long sums small.
 */
#include "tests/pipeline/ReferenceNetwork.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace mistvane::testing {

namespace {

using Tensor = std::vector<float>;

// Applies the activation fused into an operation, so Relu6 turns 7.5 into 6 and -2 into 0. The
// return after the switch serves a value outside the enumerators.
float activate(GraphActivation a, float v) {
    switch (a) {
        case GraphActivation::None:
            return v;
        case GraphActivation::Relu:
            return std::max(v, 0.0f);
        case GraphActivation::Relu6:
            return std::clamp(v, 0.0f, 6.0f);
        case GraphActivation::ReluN1To1:
            return std::clamp(v, -1.0f, 1.0f);
    }
    return v;
}

// TensorFlow's SAME padding before the first row (or column).
std::int64_t samePadBefore(std::int64_t in, std::int64_t out, std::int64_t kernel,
                           std::int64_t stride, std::int64_t dilation) {
    // The total is what the last kernel position needs beyond the input, and never less than 0.
    // For 5 inputs, 3 outputs, kernel 3 and stride 2 it is 4 + 2 + 1 - 5 = 2, so 1 goes before.
    // For 4 inputs and 2 outputs it is 1, and the halving leaves 0 before, with the odd one after.
    std::int64_t total =
        std::max((out - 1) * stride + (kernel - 1) * dilation + 1 - in, std::int64_t{0});
    return total / 2;
}

// Puts ones in front until there are four dimensions, so {8} becomes {1, 1, 1, 8} and a scalar's
// empty shape becomes all ones. The shape must not have more than four dimensions, since the count
// of ones is unsigned.
std::vector<std::size_t> as4d(const std::vector<std::size_t>& s) {
    std::vector<std::size_t> r(4 - s.size(), 1);
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

// Handles ordinary and depthwise convolution, which share the walk over kernel positions and
// differ only in which weights meet which channels. Input 0 is the picture, 1 the kernel and 2 the
// bias, which must be there with one value per output channel.
void convolve(const GraphOperation& op, const ModelGraph& g, const std::vector<Tensor>& v,
              Tensor& y) {
    const auto& xs = g.tensors[op.inputs[0]].shape;
    const auto& ws = g.tensors[op.inputs[1]].shape;
    const auto& ys = g.tensors[op.output].shape;
    const Tensor& x = v[op.inputs[0]];
    const Tensor& w = v[op.inputs[1]];
    const Tensor& b = v[op.inputs[2]];
    std::int64_t H = xs[1], W = xs[2], C = xs[3], OH = ys[1], OW = ys[2], O = ys[3];
    // Both kernel layouts keep height and width in dimensions 1 and 2. Ordinary kernels have the
    // output channel first, depthwise ones have it last.
    std::int64_t KH = ws[1], KW = ws[2];
    bool depthwise = op.op == GraphOp::DepthwiseConv2d;
    std::int64_t M = op.depthMultiplier;
    // Only the padding before the picture shifts positions; the padding after it follows from the
    // range checks below.
    std::int64_t pt = op.samePadding ? samePadBefore(H, OH, KH, op.strideH, op.dilationH) : 0;
    std::int64_t pl = op.samePadding ? samePadBefore(W, OW, KW, op.strideW, op.dilationW) : 0;
    for (std::int64_t n = 0; n < static_cast<std::int64_t>(xs[0]); ++n) {
        for (std::int64_t oy = 0; oy < OH; ++oy) {
            for (std::int64_t ox = 0; ox < OW; ++ox) {
                for (std::int64_t o = 0; o < O; ++o) {
                    double sum = b[o];
                    for (std::int64_t ky = 0; ky < KH; ++ky) {
                        // With stride 2, dilation 1 and a padding of 1, output row 0 reads input
                        // rows -1, 0 and 1.
                        std::int64_t iy = oy * op.strideH + ky * op.dilationH - pt;
                        // Padding counts as zeros, so a position outside the input adds nothing
                        // and can be skipped.
                        if (iy < 0 || iy >= H) {
                            continue;
                        }
                        for (std::int64_t kx = 0; kx < KW; ++kx) {
                            std::int64_t ix = ox * op.strideW + kx * op.dilationW - pl;
                            if (ix < 0 || ix >= W) {
                                continue;
                            }
                            const float* px = &x[((n * H + iy) * W + ix) * C];
                            if (depthwise) {
                                // Each input channel feeds M output channels in a row: with M = 2,
                                // outputs 0 and 1 read channel 0, and outputs 2 and 3 read channel
                                // 1.
                                sum += static_cast<double>(px[o / M]) * w[(ky * KW + kx) * O + o];
                            } else {
                                const float* pw = &w[((o * KH + ky) * KW + kx) * C];
                                for (std::int64_t c = 0; c < C; ++c) {
                                    sum += static_cast<double>(px[c]) * pw[c];
                                }
                            }
                        }
                    }
                    y[((n * OH + oy) * OW + ox) * O + o] =
                        activate(op.activation, static_cast<float>(sum));
                }
            }
        }
    }
}

// Works the other way round from convolve: input pixels add to the output instead of output pixels
// gathering from the input. Neighbouring kernels can overlap, so an output value is complete only
// after the whole input has been visited.
void transposeConvolve(const GraphOperation& op, const ModelGraph& g, const std::vector<Tensor>& v,
                       Tensor& y) {
    const auto& xs = g.tensors[op.inputs[0]].shape;
    const auto& ws = g.tensors[op.inputs[1]].shape;
    const auto& ys = g.tensors[op.output].shape;
    const Tensor& x = v[op.inputs[0]];
    const Tensor& w = v[op.inputs[1]];
    const Tensor& b = v[op.inputs[2]];
    std::int64_t H = xs[1], W = xs[2], C = xs[3], OH = ys[1], OW = ys[2], O = ys[3];
    std::int64_t KH = ws[1], KW = ws[2];
    std::vector<double> acc(y.size());
    for (std::size_t i = 0; i < acc.size(); ++i) {
        // Channels come last, so i % O is the channel: with 3 channels, element 7 gets bias 1. The
        // bias goes in once here, not once per overlapping kernel.
        acc[i] = b[i % O];
    }
    // Each input pixel scatters its kernel onto the output.
    for (std::int64_t n = 0; n < static_cast<std::int64_t>(xs[0]); ++n) {
        for (std::int64_t iy = 0; iy < H; ++iy) {
            for (std::int64_t ix = 0; ix < W; ++ix) {
                for (std::int64_t ky = 0; ky < KH; ++ky) {
                    // The padding crops the output here. With stride 2, kernel 3 and padTop 1,
                    // input row 0 lands on rows -1, 0 and 1, and row -1 is dropped.
                    std::int64_t oy = iy * op.strideH + ky - static_cast<std::int64_t>(op.padTop);
                    if (oy < 0 || oy >= OH) {
                        continue;
                    }
                    for (std::int64_t kx = 0; kx < KW; ++kx) {
                        std::int64_t ox =
                            ix * op.strideW + kx - static_cast<std::int64_t>(op.padLeft);
                        if (ox < 0 || ox >= OW) {
                            continue;
                        }
                        const float* px = &x[((n * H + iy) * W + ix) * C];
                        for (std::int64_t o = 0; o < O; ++o) {
                            const float* pw = &w[((o * KH + ky) * KW + kx) * C];
                            double s = 0;
                            for (std::int64_t c = 0; c < C; ++c) {
                                s += static_cast<double>(px[c]) * pw[c];
                            }
                            acc[((n * OH + oy) * OW + ox) * O + o] += s;
                        }
                    }
                }
            }
        }
    }
    // The activation has to wait for the full sums, as clamping partial ones would give other
    // results.
    for (std::size_t i = 0; i < y.size(); ++i) {
        y[i] = activate(op.activation, static_cast<float>(acc[i]));
    }
}

// Adds or multiplies two tensors with broadcasting. The shapes are lined up at their last
// dimension, so a per-channel {8} works against a whole picture.
void elementwise(const GraphOperation& op, const ModelGraph& g, const std::vector<Tensor>& v,
                 Tensor& y) {
    auto as = as4d(g.tensors[op.inputs[0]].shape);
    auto bs = as4d(g.tensors[op.inputs[1]].shape);
    auto ys = as4d(g.tensors[op.output].shape);
    const Tensor& a = v[op.inputs[0]];
    const Tensor& b = v[op.inputs[1]];
    auto index = [](const std::vector<std::size_t>& s, std::size_t i0, std::size_t i1,
                    std::size_t i2, std::size_t i3) {
        // A dimension of size 1 is held at index 0, which repeats its value along the output. For
        // shape {1, 1, 1, 8}, output position (0, 5, 7, 3) reads element 3.
        i0 = s[0] == 1 ? 0 : i0, i1 = s[1] == 1 ? 0 : i1;
        i2 = s[2] == 1 ? 0 : i2, i3 = s[3] == 1 ? 0 : i3;
        return ((i0 * s[1] + i1) * s[2] + i2) * s[3] + i3;
    };
    for (std::size_t i0 = 0; i0 < ys[0]; ++i0) {
        for (std::size_t i1 = 0; i1 < ys[1]; ++i1) {
            for (std::size_t i2 = 0; i2 < ys[2]; ++i2) {
                for (std::size_t i3 = 0; i3 < ys[3]; ++i3) {
                    float p = a[index(as, i0, i1, i2, i3)], q = b[index(bs, i0, i1, i2, i3)];
                    float r = op.op == GraphOp::Add ? p + q : p * q;
                    y[index(ys, i0, i1, i2, i3)] = activate(op.activation, r);
                }
            }
        }
    }
}

void resize(const GraphOperation& op, const ModelGraph& g, const std::vector<Tensor>& v,
            Tensor& y) {
    const auto& xs = g.tensors[op.inputs[0]].shape;
    const auto& ys = g.tensors[op.output].shape;
    const Tensor& x = v[op.inputs[0]];
    std::int64_t H = xs[1], W = xs[2], C = xs[3], OH = ys[1], OW = ys[2];
    // Finds the two input positions around output position o and the weight of the second. Going
    // from 2 to 4 with half-pixel centres, o = 1 gives p = 1.5 * 0.5 - 0.5 = 0.25, so it blends 0
    // and 1 with weight 0.25. At o = 0, p = -0.25 clamps both positions to 0, so the weight of
    // 0.75 has no effect.
    auto source = [&](std::int64_t o, std::int64_t in, std::int64_t out, float& lerp,
                      std::int64_t& lo, std::int64_t& hi) {
        // Aligned corners map the last output exactly onto the last input: 3 to 5 gives scale 2 /
        // 4, and 4 * 0.5 = 2. A single output would divide by zero, so it takes the plain ratio.
        double scale = op.alignCorners && out > 1 ? static_cast<double>(in - 1) / (out - 1)
                                                  : static_cast<double>(in) / out;
        double p = op.halfPixelCenters ? (o + 0.5) * scale - 0.5 : o * scale;
        double f = std::floor(p);
        lo = std::max(static_cast<std::int64_t>(f), std::int64_t{0});
        hi = std::min(static_cast<std::int64_t>(std::ceil(p)), in - 1);
        lerp = static_cast<float>(p - f);
    };
    for (std::int64_t n = 0; n < static_cast<std::int64_t>(xs[0]); ++n) {
        for (std::int64_t oy = 0; oy < OH; ++oy) {
            float dy;
            std::int64_t y0, y1;
            source(oy, H, OH, dy, y0, y1);
            for (std::int64_t ox = 0; ox < OW; ++ox) {
                float dx;
                std::int64_t x0, x1;
                source(ox, W, OW, dx, x0, x1);
                for (std::int64_t c = 0; c < C; ++c) {
                    auto at = [&](std::int64_t yy, std::int64_t xx) {
                        return x[((n * H + yy) * W + xx) * C + c];
                    };
                    // Blends along the two rows first, then between them.
                    float top = at(y0, x0) + (at(y0, x1) - at(y0, x0)) * dx;
                    float bottom = at(y1, x0) + (at(y1, x1) - at(y1, x0)) * dx;
                    y[((n * OH + oy) * OW + ox) * C + c] = top + (bottom - top) * dy;
                }
            }
        }
    }
}

}  // namespace

// Operations run in the order listed, so each one must come after those that produce its inputs.
// The input must hold as many values as the graph's input tensor.
std::vector<float> evaluateReference(const ModelGraph& g, const std::vector<float>& input) {
    std::vector<Tensor> v(g.tensors.size());
    for (std::size_t i = 0; i < g.tensors.size(); ++i) {
        if (g.tensors[i].constant) {
            v[i] = *g.tensors[i].constant;
        }
    }
    v[g.input] = input;
    for (const GraphOperation& op : g.operations) {
        // The result is built apart from v, so the inputs stay unchanged while they are read.
        Tensor y(g.tensors[op.output].elements());
        const Tensor& x = v[op.inputs[0]];
        switch (op.op) {
            case GraphOp::Conv2d:
            case GraphOp::DepthwiseConv2d:
                convolve(op, g, v, y);
                break;
            case GraphOp::TransposeConv2d:
                transposeConvolve(op, g, v, y);
                break;
            case GraphOp::Add:
            case GraphOp::Mul:
                elementwise(op, g, v, y);
                break;
            case GraphOp::Relu:
                for (std::size_t i = 0; i < y.size(); ++i) {
                    y[i] = std::max(x[i], 0.0f);
                }
                break;
            case GraphOp::HardSwish:
                for (std::size_t i = 0; i < y.size(); ++i) {
                    // Gives 0 up to -3 and x itself from 3 on; in between, x = 1 gives 1 * 4 / 6,
                    // about 0.67.
                    y[i] = x[i] * std::clamp(x[i] + 3.0f, 0.0f, 6.0f) / 6.0f;
                }
                break;
            case GraphOp::Logistic:
                for (std::size_t i = 0; i < y.size(); ++i) {
                    y[i] = 1.0f / (1.0f + std::exp(-x[i]));
                }
                break;
            // Averages over all pixels of a picture, leaving one value per batch and channel.
            case GraphOp::GlobalMean: {
                const auto& s = g.tensors[op.inputs[0]].shape;
                std::size_t pixels = s[1] * s[2], C = s[3];
                for (std::size_t n = 0; n < s[0]; ++n) {
                    for (std::size_t c = 0; c < C; ++c) {
                        double sum = 0;
                        for (std::size_t p = 0; p < pixels; ++p) {
                            sum += x[(n * pixels + p) * C + c];
                        }
                        y[n * C + c] = static_cast<float>(sum / static_cast<double>(pixels));
                    }
                }
                break;
            }
            case GraphOp::ResizeBilinear:
                resize(op, g, v, y);
                break;
        }
        v[op.output] = std::move(y);
    }
    return v[g.output];
}

}  // namespace mistvane::testing
