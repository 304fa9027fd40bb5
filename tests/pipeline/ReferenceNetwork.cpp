#include "tests/pipeline/ReferenceNetwork.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mistvane::testing {

namespace {

using Tensor = std::vector<float>;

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
long samePadBefore(long in, long out, long kernel, long stride, long dilation) {
    long total = std::max((out - 1) * stride + (kernel - 1) * dilation + 1 - in, 0L);
    return total / 2;
}

std::vector<std::size_t> as4d(const std::vector<std::size_t>& s) {
    std::vector<std::size_t> r(4 - s.size(), 1);
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

void convolve(const GraphOperation& op, const ModelGraph& g, const std::vector<Tensor>& v,
              Tensor& y) {
    const auto& xs = g.tensors[op.inputs[0]].shape;
    const auto& ws = g.tensors[op.inputs[1]].shape;
    const auto& ys = g.tensors[op.output].shape;
    const Tensor& x = v[op.inputs[0]];
    const Tensor& w = v[op.inputs[1]];
    const Tensor& b = v[op.inputs[2]];
    long H = xs[1], W = xs[2], C = xs[3], OH = ys[1], OW = ys[2], O = ys[3];
    long KH = ws[1], KW = ws[2];
    bool depthwise = op.op == GraphOp::DepthwiseConv2d;
    long M = op.depthMultiplier;
    long pt = op.samePadding ? samePadBefore(H, OH, KH, op.strideH, op.dilationH) : 0;
    long pl = op.samePadding ? samePadBefore(W, OW, KW, op.strideW, op.dilationW) : 0;
    for (long n = 0; n < static_cast<long>(xs[0]); ++n) {
        for (long oy = 0; oy < OH; ++oy) {
            for (long ox = 0; ox < OW; ++ox) {
                for (long o = 0; o < O; ++o) {
                    double sum = b[o];
                    for (long ky = 0; ky < KH; ++ky) {
                        long iy = oy * op.strideH + ky * op.dilationH - pt;
                        if (iy < 0 || iy >= H) {
                            continue;
                        }
                        for (long kx = 0; kx < KW; ++kx) {
                            long ix = ox * op.strideW + kx * op.dilationW - pl;
                            if (ix < 0 || ix >= W) {
                                continue;
                            }
                            const float* px = &x[((n * H + iy) * W + ix) * C];
                            if (depthwise) {
                                sum += static_cast<double>(px[o / M]) * w[(ky * KW + kx) * O + o];
                            } else {
                                const float* pw = &w[((o * KH + ky) * KW + kx) * C];
                                for (long c = 0; c < C; ++c) {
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

void transposeConvolve(const GraphOperation& op, const ModelGraph& g, const std::vector<Tensor>& v,
                       Tensor& y) {
    const auto& xs = g.tensors[op.inputs[0]].shape;
    const auto& ws = g.tensors[op.inputs[1]].shape;
    const auto& ys = g.tensors[op.output].shape;
    const Tensor& x = v[op.inputs[0]];
    const Tensor& w = v[op.inputs[1]];
    const Tensor& b = v[op.inputs[2]];
    long H = xs[1], W = xs[2], C = xs[3], OH = ys[1], OW = ys[2], O = ys[3];
    long KH = ws[1], KW = ws[2];
    std::vector<double> acc(y.size());
    for (std::size_t i = 0; i < acc.size(); ++i) {
        acc[i] = b[i % O];
    }
    // Each input pixel scatters its kernel onto the output.
    for (long n = 0; n < static_cast<long>(xs[0]); ++n) {
        for (long iy = 0; iy < H; ++iy) {
            for (long ix = 0; ix < W; ++ix) {
                for (long ky = 0; ky < KH; ++ky) {
                    long oy = iy * op.strideH + ky - static_cast<long>(op.padTop);
                    if (oy < 0 || oy >= OH) {
                        continue;
                    }
                    for (long kx = 0; kx < KW; ++kx) {
                        long ox = ix * op.strideW + kx - static_cast<long>(op.padLeft);
                        if (ox < 0 || ox >= OW) {
                            continue;
                        }
                        const float* px = &x[((n * H + iy) * W + ix) * C];
                        for (long o = 0; o < O; ++o) {
                            const float* pw = &w[((o * KH + ky) * KW + kx) * C];
                            double s = 0;
                            for (long c = 0; c < C; ++c) {
                                s += static_cast<double>(px[c]) * pw[c];
                            }
                            acc[((n * OH + oy) * OW + ox) * O + o] += s;
                        }
                    }
                }
            }
        }
    }
    for (std::size_t i = 0; i < y.size(); ++i) {
        y[i] = activate(op.activation, static_cast<float>(acc[i]));
    }
}

void elementwise(const GraphOperation& op, const ModelGraph& g, const std::vector<Tensor>& v,
                 Tensor& y) {
    auto as = as4d(g.tensors[op.inputs[0]].shape);
    auto bs = as4d(g.tensors[op.inputs[1]].shape);
    auto ys = as4d(g.tensors[op.output].shape);
    const Tensor& a = v[op.inputs[0]];
    const Tensor& b = v[op.inputs[1]];
    auto index = [](const std::vector<std::size_t>& s, std::size_t i0, std::size_t i1,
                    std::size_t i2, std::size_t i3) {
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
    long H = xs[1], W = xs[2], C = xs[3], OH = ys[1], OW = ys[2];
    auto source = [&](long o, long in, long out, float& lerp, long& lo, long& hi) {
        double scale = op.alignCorners && out > 1 ? static_cast<double>(in - 1) / (out - 1)
                                                  : static_cast<double>(in) / out;
        double p = op.halfPixelCenters ? (o + 0.5) * scale - 0.5 : o * scale;
        double f = std::floor(p);
        lo = std::max(static_cast<long>(f), 0L);
        hi = std::min(static_cast<long>(std::ceil(p)), in - 1);
        lerp = static_cast<float>(p - f);
    };
    for (long n = 0; n < static_cast<long>(xs[0]); ++n) {
        for (long oy = 0; oy < OH; ++oy) {
            float dy;
            long y0, y1;
            source(oy, H, OH, dy, y0, y1);
            for (long ox = 0; ox < OW; ++ox) {
                float dx;
                long x0, x1;
                source(ox, W, OW, dx, x0, x1);
                for (long c = 0; c < C; ++c) {
                    auto at = [&](long yy, long xx) { return x[((n * H + yy) * W + xx) * C + c]; };
                    float top = at(y0, x0) + (at(y0, x1) - at(y0, x0)) * dx;
                    float bottom = at(y1, x0) + (at(y1, x1) - at(y1, x0)) * dx;
                    y[((n * OH + oy) * OW + ox) * C + c] = top + (bottom - top) * dy;
                }
            }
        }
    }
}

}  // namespace

std::vector<float> evaluateReference(const ModelGraph& g, const std::vector<float>& input) {
    std::vector<Tensor> v(g.tensors.size());
    for (std::size_t i = 0; i < g.tensors.size(); ++i) {
        if (g.tensors[i].constant) {
            v[i] = *g.tensors[i].constant;
        }
    }
    v[g.input] = input;
    for (const GraphOperation& op : g.operations) {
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
                    y[i] = x[i] * std::clamp(x[i] + 3.0f, 0.0f, 6.0f) / 6.0f;
                }
                break;
            case GraphOp::Logistic:
                for (std::size_t i = 0; i < y.size(); ++i) {
                    y[i] = 1.0f / (1.0f + std::exp(-x[i]));
                }
                break;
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
