/*
 * Runs the network's first six operations in a single pass down the picture. find checks their
 * kinds, shapes, constants and readers, then copies the weights into the order the kernels want
 * and sizes the working buffers. For each row of half height, run writes the first convolution
 * with hardswish to skip, and from that the 1 × 1 convolution to a ring of three rows; every
 * second row completes a depthwise output row. The buffers belong to the object and are
 * overwritten by run, so one object can't serve two runs at once.
 */
#include "app/pipeline/linux/NetworkStem.h"

#include <immintrin.h>

#include <algorithm>

#include "app/pipeline/linux/RowKernels.h"

namespace mistvane {

namespace {

using rows::kC;
constexpr size_t kIn = 3;

// True where operation number `reader` alone uses the tensor and it isn't the graph's result, so
// its values need not exist outside the stem.
bool only(const ModelGraph& g, uint32_t tensor, size_t reader) {
    const auto r = readersOf(g, tensor);
    return r.size() == 1 && r[0] == reader && tensor != g.output;
}

bool plain(const GraphOperation& op, GraphOp kind, size_t inputs) {
    return op.op == kind && op.inputs.size() == inputs && op.activation == GraphActivation::None;
}

// Reads inputs 1 and 2 unchecked: call it after plain has confirmed three inputs, as find's
// conditions do. The filter's shape must match exactly.
bool constants(const ModelGraph& g, const GraphOperation& op, std::vector<size_t> filter,
               size_t bias) {
    const GraphTensor& f = g.tensors[op.inputs[1]];
    const GraphTensor& b = g.tensors[op.inputs[2]];
    return f.constant && b.constant && f.shape == filter && b.elements() == bias;
}

// Four output pixels of the first convolution: rows[ky] points at the picture row's pixel
// 2x (3 channels each), weights [27][16].
__attribute__((target("avx2,fma"))) inline void firstGroup(const float* const (&rows)[3],
                                                           const float* weights, const float* bias,
                                                           float* out) {
    const __m256 blo = _mm256_loadu_ps(bias), bhi = _mm256_loadu_ps(bias + 8);
    // acc[2p] and acc[2p + 1] hold the 16 channels of output pixel p, starting from the bias.
    __m256 acc[8] = {blo, bhi, blo, bhi, blo, bhi, blo, bhi};
    for (size_t ky = 0; ky < 3; ++ky)
        for (size_t k = 0; k < 3 * kIn; ++k) {  // kx and channel
            const float* wk = weights + (ky * 3 * kIn + k) * kC;
            const __m256 wlo = _mm256_loadu_ps(wk), whi = _mm256_loadu_ps(wk + 8);
#pragma GCC unroll 4
            for (size_t p = 0; p < 4; ++p) {
                // Stride 2 puts output pixel p at input pixel 2p. The last read is float 2 · 3 · 3
                // + 8 = 26, so each row must have nine readable pixels.
                const __m256 v = _mm256_broadcast_ss(rows[ky] + 2 * p * kIn + k);
                acc[2 * p] = _mm256_fmadd_ps(v, wlo, acc[2 * p]);
                acc[2 * p + 1] = _mm256_fmadd_ps(v, whi, acc[2 * p + 1]);
            }
        }
    // hardswish: x · clamp(x + 3, 0, 6) / 6.
    const __m256 three = _mm256_set1_ps(3.0f), six = _mm256_set1_ps(6.0f);
    const __m256 sixth = _mm256_set1_ps(1.0f / 6.0f), zero = _mm256_setzero_ps();
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) {
        // An input of 1 gives 1 · 4 / 6 = 0.667; at -3 and below the clamp makes the result zero.
        const __m256 g = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(acc[i], three), zero), six);
        _mm256_storeu_ps(out + i * 8, _mm256_mul_ps(_mm256_mul_ps(acc[i], g), sixth));
    }
}

// One output row of the depthwise 3×3 stride-2 convolution and its relu; rows[k] has a zero
// pixel after its w pixels.
__attribute__((target("avx2,fma"))) void depthwiseRow(const float* const (&rows)[3], size_t outW,
                                                      const float* weights, const float* bias,
                                                      float* out) {
    const __m256 zero = _mm256_setzero_ps();
    // Output x covers input pixels 2x .. 2x + 2, so the last one takes in the zero pixel after the
    // row.
    for (size_t x = 0; x < outW; ++x)
        for (size_t k = 0; k < kC; k += 8) {
            const __m256 acc = rows::depthwise3x3(rows, 2 * x, weights, bias, k);
            _mm256_storeu_ps(out + x * kC + k, _mm256_max_ps(acc, zero));
        }
}

}  // namespace

std::optional<NetworkStem> NetworkStem::find(const ModelGraph& g, size_t tailFirst) {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
        return std::nullopt;
    // Besides the six operations, at least one must lie between the stem and the tail.
    if (g.operations.size() < kOperations + 1 || tailFirst < kOperations + 1 ||
        tailFirst > g.operations.size())
        return std::nullopt;
    const auto& ops = g.operations;
    const auto& x = g.tensors[g.input].shape;
    // Height is halved twice, hence the multiple of 4. Width must be a multiple of 8 so that the
    // half-width row splits into whole groups of four for firstGroup.
    if (x.size() != 4 || x[0] != 1 || x[3] != kIn || x[1] % 4 || x[2] % 8 || x[1] == 0 || x[2] == 0)
        return std::nullopt;
    const size_t h = x[1], w = x[2];
    const GraphOperation &first = ops[0], &swish = ops[1], &conv = ops[2], &relu = ops[3],
                         &dw = ops[4], &relu2 = ops[5];
    // Stride 2 with TensorFlow's same padding on even sizes: nothing before, one row and
    // column after.
    if (!plain(first, GraphOp::Conv2d, 3) || first.inputs[0] != g.input || first.strideH != 2 ||
        first.strideW != 2 || first.dilationH != 1 || first.dilationW != 1 || !first.samePadding ||
        !constants(g, first, {kC, 3, 3, kIn}, kC))
        return std::nullopt;
    if (!plain(swish, GraphOp::HardSwish, 1) || swish.inputs[0] != first.output)
        return std::nullopt;
    if (!plain(conv, GraphOp::Conv2d, 3) || conv.inputs[0] != swish.output || conv.strideH != 1 ||
        conv.strideW != 1 || !constants(g, conv, {kC, 1, 1, kC}, kC))
        return std::nullopt;
    if (!plain(relu, GraphOp::Relu, 1) || relu.inputs[0] != conv.output)
        return std::nullopt;
    if (!plain(dw, GraphOp::DepthwiseConv2d, 3) || dw.inputs[0] != relu.output || dw.strideH != 2 ||
        dw.strideW != 2 || dw.dilationH != 1 || dw.dilationW != 1 || dw.depthMultiplier != 1 ||
        !dw.samePadding || !constants(g, dw, {1, 3, 3, kC}, kC))
        return std::nullopt;
    if (!plain(relu2, GraphOp::Relu, 1) || relu2.inputs[0] != dw.output)
        return std::nullopt;
    if (g.tensors[first.output].shape != std::vector<size_t>{1, h / 2, w / 2, kC} ||
        g.tensors[relu2.output].shape != std::vector<size_t>{1, h / 4, w / 4, kC})
        return std::nullopt;
    // These intermediate results are never handed out, so nothing outside the stem may need them.
    // The hardswish output is left out here because run does write it, as skip.
    if (!only(g, g.input, 0) || !only(g, first.output, 1) || !only(g, conv.output, 3) ||
        !only(g, relu.output, 4) || !only(g, dw.output, 5) || relu2.output == g.output)
        return std::nullopt;
    // Operation 2 is the stem's own 1 × 1 convolution; other readers must belong to the tail.
    for (size_t i : readersOf(g, swish.output))
        if (i != 2 && i < tailFirst)
            return std::nullopt;

    NetworkStem stem;
    stem.output_ = relu2.output, stem.skip_ = swish.output;
    stem.h_ = h, stem.w_ = w;
    const auto& f = *g.tensors[first.inputs[1]].constant;  // [16][3][3][3]
    stem.first_.resize(9 * kIn * kC);
    // Reordered from output-first to input-first, so that one input value is multiplied into 16
    // adjacent output weights. Output 5, input 2 moves from f[5 · 27 + 2] = f[137] to first_[2 ·
    // 16 + 5] = first_[37].
    for (size_t o = 0; o < kC; ++o)
        for (size_t k = 0; k < 9 * kIn; ++k)
            stem.first_[k * kC + o] = f[o * 9 * kIn + k];
    stem.firstBias_ = *g.tensors[first.inputs[2]].constant;
    const auto& c = *g.tensors[conv.inputs[1]].constant;
    stem.conv_.resize(kC * kC);
    for (size_t o = 0; o < kC; ++o)
        for (size_t i = 0; i < kC; ++i)
            stem.conv_[i * kC + o] = c[o * kC + i];
    stem.convBias_ = *g.tensors[conv.inputs[2]].constant;
    stem.depthwise_ = *g.tensors[dw.inputs[1]].constant;
    stem.depthwiseBias_ = *g.tensors[dw.inputs[2]].constant;
    // Rows here are one pixel longer than the half width; that pixel is the zero column the
    // depthwise convolution reads at the right edge.
    stem.ring_.assign(3 * (w / 2 + 1) * kC, 0.0f);
    stem.zeros_.assign((w / 2 + 1) * kC, 0.0f);
    // Ten pixels per row: run fills the first eight and the rest stay zero. firstGroup reads nine.
    stem.edge_.assign(3 * 10 * kIn, 0.0f);
    stem.blank_.assign(w * kIn, 0.0f);
    return stem;
}

void NetworkStem::run(const float* input, float* skip, float* out) {
    const size_t midW = w_ / 2, midH = h_ / 2, outW = w_ / 4, ringFloats = (midW + 1) * kC;
    // Row y takes the place of row y - 3, so the latest three rows are always present together.
    auto ringRow = [&](size_t y) { return ring_.data() + (y % 3) * ringFloats; };
    for (size_t y = 0; y < midH; ++y) {
        // The first convolution and hardswish: skip's row y, from picture rows 2y .. 2y + 2.
        const float* picture[3];
        // Only the bottom row reaches past the picture: y = midH - 1 with ky = 2 asks for row h_,
        // and gets zeros.
        for (size_t ky = 0; ky < 3; ++ky)
            picture[ky] = 2 * y + ky < h_ ? input + (2 * y + ky) * w_ * kIn : blank_.data();
        float* s = skip + y * midW * kC;
        // The strict comparison leaves the last group to the edge copy below. With midW = 64 the
        // groups here start at 0 to 56 and the last at 60; with midW = 4 this loop does nothing.
        for (size_t x = 0; x + 4 < midW; x += 4) {
            const float* const at[3] = {picture[0] + 2 * x * kIn, picture[1] + 2 * x * kIn,
                                        picture[2] + 2 * x * kIn};
            firstGroup(at, first_.data(), firstBias_.data(), s + x * kC);
        }
        // The last four pixels read one column past the picture: zeros.
        const size_t last = midW - 4;
        for (size_t ky = 0; ky < 3; ++ky)
            std::copy_n(picture[ky] + 2 * last * kIn, 8 * kIn, edge_.data() + ky * 10 * kIn);
        const float* const at[3] = {edge_.data(), edge_.data() + 10 * kIn, edge_.data() + 20 * kIn};
        firstGroup(at, first_.data(), firstBias_.data(), s + last * kC);
        // The 1 × 1 convolution; then, with rows 2oy .. 2oy + 2, the depthwise one's row oy.
        rows::pointwiseRelu(s, midW, conv_.data(), convBias_.data(), ringRow(y));
        // Rows 0, 1 and 2 give output row 0 once y = 2, rows 2, 3 and 4 give row 1 at y = 4: an
        // even row serves two outputs, and must still be in the ring for the second.
        if (y % 2 == 0 && y >= 2) {
            const size_t oy = (y - 2) / 2;
            const float* const r[3] = {ringRow(y - 2), ringRow(y - 1), ringRow(y)};
            depthwiseRow(r, outW, depthwise_.data(), depthwiseBias_.data(), out + oy * outW * kC);
        }
    }
    // The bottom output row needs a row past the end, so zeros stand in for it. With h_ = 144,
    // midH is 72: the loop's last output is row 34, at y = 70, and this is row 35, from rows 70
    // and 71.
    const float* const r[3] = {ringRow(midH - 2), ringRow(midH - 1), zeros_.data()};
    depthwiseRow(r, outW, depthwise_.data(), depthwiseBias_.data(),
                 out + (midH / 2 - 1) * outW * kC);
}

}  // namespace mistvane
