/*
 * Replaces the operations just before the mask head with AVX2 loops that work row by row. The
 * match walks the graph backwards from the head's input, from each result to the operation that
 * makes it, and gives up at the first mismatch; the weights are copied and the row buffers sized
 * only once every check has passed. A run takes two passes over the picture: the first averages it
 * into sixteen channel scales, the second uses them to compute the rows for the head. The row
 * buffers belong to the object, so one object can serve only one run at a time.
 */
#include "app/pipeline/linux/DecoderTail.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "app/pipeline/linux/RowKernels.h"

namespace mistvane {

namespace {

using rows::kC;
// Bounds the stack array z1 in run. A graph with a wider squeeze is turned down by find, so run
// needs no check of its own.
constexpr size_t kMaxSqueeze = 64;

// A linear search that writes index only when it succeeds. The pointer leads into g.operations, so
// that list must not change while a match is under way.
const GraphOperation* producer(const ModelGraph& g, uint32_t tensor, size_t& index) {
    for (size_t i = 0; i < g.operations.size(); ++i)
        if (g.operations[i].output == tensor) {
            index = i;
            return &g.operations[i];
        }
    return nullptr;
}

// A null op gives false, so a failed lookup can be passed straight in. The input count is settled
// here before callers index the inputs, and a fused activation is refused because the row loops
// would not apply it.
bool is(const GraphOperation* op, GraphOp kind, size_t inputs) {
    return op && op->op == kind && op->inputs.size() == inputs &&
           op->activation == GraphActivation::None;
}

bool shapeIs(const ModelGraph& g, uint32_t tensor, std::vector<size_t> shape) {
    return g.tensors[tensor].shape == shape;
}

// A 1 × 1 convolution of constant weights [out, 1, 1, in].
bool pointwise(const ModelGraph& g, const GraphOperation* op, size_t in, size_t out) {
    if (!is(op, GraphOp::Conv2d, 3) || op->strideH != 1 || op->strideW != 1)
        return false;
    const GraphTensor& f = g.tensors[op->inputs[1]];
    const GraphTensor& b = g.tensors[op->inputs[2]];
    return f.constant && b.constant && f.shape == std::vector<size_t>{out, 1, 1, in} &&
           b.elements() == out;
}

bool allOnes(const GraphTensor& t) {
    return t.constant &&
           std::all_of(t.constant->begin(), t.constant->end(), [](float v) { return v == 1.0f; });
}

// The target attribute compiles this and the row functions below for AVX2 and FMA whatever the
// build flags say, so they may run only after the processor check in find.
__attribute__((target("avx2,fma"))) inline __m256 lerp(__m256 a, __m256 b, __m256 t) {
    return _mm256_fmadd_ps(_mm256_sub_ps(b, a), t, a);
}

// One row of the ×2 resize with half-pixel centres: the vertical mix of two rows of the low
// tensor, then each pixel between its neighbours.
__attribute__((target("avx2,fma"))) void resizeRowWide(const float* top, const float* bottom,
                                                       float alpha, size_t lowW, float* mixed,
                                                       float* out) {
    const __m256 a = _mm256_set1_ps(alpha);
    // Steps of eight floats end exactly at the row's end, since 16 channels make its length a
    // multiple of 8.
    for (size_t i = 0; i < lowW * kC; i += 8)
        _mm256_storeu_ps(mixed + i, lerp(_mm256_loadu_ps(top + i), _mm256_loadu_ps(bottom + i), a));
    const __m256 q1 = _mm256_set1_ps(0.25f), q3 = _mm256_set1_ps(0.75f);
    for (size_t j = 0; j < lowW; ++j) {
        // At either edge the missing neighbour is the pixel itself. Low pixels 0 and 4 become 0,
        // 1, 3, 4: the inner two are 0 + (4 - 0) · 0.25 and 0 + (4 - 0) · 0.75, the outer two mix
        // a pixel with itself.
        const float* left = mixed + (j ? j - 1 : 0) * kC;
        const float* mid = mixed + j * kC;
        const float* right = mixed + std::min(j + 1, lowW - 1) * kC;
        for (size_t k = 0; k < kC; k += 8) {
            const __m256 m = _mm256_loadu_ps(mid + k);
            _mm256_storeu_ps(out + 2 * j * kC + k, lerp(_mm256_loadu_ps(left + k), m, q3));
            _mm256_storeu_ps(out + (2 * j + 1) * kC + k, lerp(m, _mm256_loadu_ps(right + k), q1));
        }
    }
}

// The per-channel sums of skip + r over one row.
__attribute__((target("avx2,fma"))) void sumRowWide(const float* skip, const float* r, size_t w,
                                                    double* sum) {
    // Floats add up within one row and doubles across rows, which keeps float rounding to the
    // length of a row. The result is added to sum, so the caller must zero it before the first
    // row.
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
    for (size_t x = 0; x < w; ++x) {
        lo = _mm256_add_ps(
            lo, _mm256_add_ps(_mm256_loadu_ps(skip + x * kC), _mm256_loadu_ps(r + x * kC)));
        hi = _mm256_add_ps(
            hi, _mm256_add_ps(_mm256_loadu_ps(skip + x * kC + 8), _mm256_loadu_ps(r + x * kC + 8)));
    }
    float s[kC];
    _mm256_storeu_ps(s, lo);
    _mm256_storeu_ps(s + 8, hi);
    for (size_t c = 0; c < kC; ++c)
        sum[c] += double(s[c]);
}

// b = skip · s + r, then c = relu(conv 1×1 (b)) into out; w a multiple of 4.
__attribute__((target("avx2,fma"))) void convolveRowWide(const float* skip, const float* r,
                                                         const float* scale, size_t w,
                                                         const float* weights, const float* bias,
                                                         float* b, float* out) {
    const __m256 slo = _mm256_loadu_ps(scale), shi = _mm256_loadu_ps(scale + 8);
    for (size_t x = 0; x < w * kC; x += kC) {
        _mm256_storeu_ps(b + x,
                         _mm256_fmadd_ps(_mm256_loadu_ps(skip + x), slo, _mm256_loadu_ps(r + x)));
        _mm256_storeu_ps(b + x + 8, _mm256_fmadd_ps(_mm256_loadu_ps(skip + x + 8), shi,
                                                    _mm256_loadu_ps(r + x + 8)));
    }
    rows::pointwiseRelu(b, w, weights, bias, out);
}

// e = c + relu(depthwise 3×3 (c)) for one row; rows[k] has a zero pixel before and after.
__attribute__((target("avx2,fma"))) void depthwiseRowWide(const float* const (&rows)[3], size_t w,
                                                          const float* weights, const float* bias,
                                                          float* e) {
    const __m256 zero = _mm256_setzero_ps();
    for (size_t x = 0; x < w; ++x)
        for (size_t k = 0; k < kC; k += 8) {
            const __m256 acc = rows::depthwise3x3(rows, x, weights, bias, k);
            // Pixel x lies at x + 1 because each row begins with a zero pixel. That padding lets
            // the 3×3 window run over both ends without a special case.
            const __m256 c = _mm256_loadu_ps(rows[1] + (x + 1) * kC + k);
            _mm256_storeu_ps(e + x * kC + k, _mm256_add_ps(c, _mm256_max_ps(acc, zero)));
        }
}

}  // namespace

std::optional<DecoderTail> DecoderTail::find(const ModelGraph& g, const MaskHead& head) {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
        return std::nullopt;
    const size_t n = g.operations.size();
    if (n < MaskHead::kOperations)
        return std::nullopt;
    std::vector<size_t> used;
    size_t i = 0;
    // Looks up the maker of a tensor and records its index as part of the tail. The checks that
    // only peek at an operation call producer instead, so that a wrong guess is not recorded.
    auto from = [&](uint32_t tensor) {
        const GraphOperation* op = producer(g, tensor, i);
        if (op)
            used.push_back(i);
        return op;
    };
    // e = c + d, d = relu(depthwise(c)).
    const uint32_t e = head.input();
    const GraphOperation* addE = from(e);
    if (!is(addE, GraphOp::Add, 2))
        return std::nullopt;
    uint32_t c = addE->inputs[0], d = addE->inputs[1];
    {
        // d is the one that comes of a depthwise convolution of the other.
        size_t k = 0;
        // An Add may hold its inputs in either order. If d does not lead back through a relu and a
        // depthwise convolution to c, the two are swapped; if neither order fits, the checks below
        // fail.
        const GraphOperation* p = producer(g, d, k);
        const GraphOperation* pp =
            p && p->op == GraphOp::Relu ? producer(g, p->inputs[0], k) : nullptr;
        if (!pp || pp->op != GraphOp::DepthwiseConv2d || pp->inputs[0] != c)
            std::swap(c, d);
    }
    const GraphOperation* reluD = from(d);
    if (!is(reluD, GraphOp::Relu, 1))
        return std::nullopt;
    const GraphOperation* dw = from(reluD->inputs[0]);
    // The row kernel has this one form built in: 3×3, stride 1, no dilation, one output per
    // channel, zero padding. Any other setting would give different values, so it ends the match.
    if (!is(dw, GraphOp::DepthwiseConv2d, 3) || dw->inputs[0] != c || dw->strideH != 1 ||
        dw->strideW != 1 || dw->dilationH != 1 || dw->dilationW != 1 || dw->depthMultiplier != 1 ||
        !dw->samePadding || g.tensors[dw->inputs[1]].shape != std::vector<size_t>{1, 3, 3, kC} ||
        !g.tensors[dw->inputs[1]].constant || !g.tensors[dw->inputs[2]].constant ||
        g.tensors[dw->inputs[2]].elements() != kC)
        return std::nullopt;
    // c = relu(conv(b)), b = q + r, q = skip · s(spread).
    const GraphOperation* reluC = from(c);
    if (!is(reluC, GraphOp::Relu, 1))
        return std::nullopt;
    const GraphOperation* conv = from(reluC->inputs[0]);
    if (!pointwise(g, conv, kC, kC))
        return std::nullopt;
    const GraphOperation* addB = from(conv->inputs[0]);
    if (!is(addB, GraphOp::Add, 2))
        return std::nullopt;
    uint32_t q = addB->inputs[0], r = addB->inputs[1];
    {
        size_t k = 0;
        const GraphOperation* p = producer(g, r, k);
        // The resized tensor may also stand on either side of the Add; a wrong swap is caught by
        // the resize check that follows.
        if (!p || p->op != GraphOp::ResizeBilinear)
            std::swap(q, r);
    }
    const GraphOperation* resize = from(r);
    // The fixed weights 0.25 and 0.75 of the row resize hold only for half-pixel centres without
    // aligned corners.
    if (!is(resize, GraphOp::ResizeBilinear, 1) || resize->alignCorners ||
        !resize->halfPixelCenters)
        return std::nullopt;
    const GraphOperation* mulQ = from(q);
    if (!is(mulQ, GraphOp::Mul, 2))
        return std::nullopt;
    uint32_t skip = mulQ->inputs[0], spread = mulQ->inputs[1];
    // The scale is known by its height of 1 and may come first in the Mul. A real skip cannot be
    // mistaken for it, because the shape check below asks for a height h of at least 2.
    if (g.tensors[skip].shape.size() == 4 && g.tensors[skip].shape[1] == 1)
        std::swap(skip, spread);
    uint32_t s = spread;
    // The scale may arrive as [1, 1, 1, 16] or already spread over the picture by a Mul with a
    // constant of ones. That Mul changes no value, so it counts as part of the tail but is not
    // computed.
    if (g.tensors[spread].shape.size() == 4 && g.tensors[spread].shape[2] != 1) {
        const GraphOperation* mulS = from(spread);
        if (!is(mulS, GraphOp::Mul, 2))
            return std::nullopt;
        s = mulS->inputs[0];
        uint32_t ones = mulS->inputs[1];
        if (!allOnes(g.tensors[ones]))
            std::swap(s, ones);
        if (!allOnes(g.tensors[ones]))
            return std::nullopt;
    }
    // s = sigmoid(conv(relu(conv(mean(a))))), a = skip + r.
    const GraphOperation* sig = from(s);
    if (!is(sig, GraphOp::Logistic, 1))
        return std::nullopt;
    const GraphOperation* se2 = from(sig->inputs[0]);
    if (!se2 || se2->op != GraphOp::Conv2d)
        return std::nullopt;
    // The squeeze width is not known beforehand, so it is taken from the filter's last dimension
    // and then confirmed by the full test.
    const size_t squeeze = g.tensors[se2->inputs[1]].shape.back();
    if (squeeze == 0 || squeeze > kMaxSqueeze || !pointwise(g, se2, squeeze, kC))
        return std::nullopt;
    const GraphOperation* reluSe = from(se2->inputs[0]);
    if (!is(reluSe, GraphOp::Relu, 1))
        return std::nullopt;
    const GraphOperation* se1 = from(reluSe->inputs[0]);
    if (!pointwise(g, se1, kC, squeeze))
        return std::nullopt;
    const GraphOperation* mean = from(se1->inputs[0]);
    if (!is(mean, GraphOp::GlobalMean, 1))
        return std::nullopt;
    const GraphOperation* addA = from(mean->inputs[0]);
    // The mean must be taken over the same two tensors that the main path uses, in either order,
    // because run feeds one skip and one resized row to both.
    if (!is(addA, GraphOp::Add, 2) || !((addA->inputs[0] == skip && addA->inputs[1] == r) ||
                                        (addA->inputs[1] == skip && addA->inputs[0] == r)))
        return std::nullopt;
    const uint32_t low = resize->inputs[0];

    // Shapes: 16 channels, one picture, the resize exactly twice the low size, rows of whole
    // groups of four pixels.
    const auto& ls = g.tensors[low].shape;
    // An even low width makes the full width a multiple of 4, as convolveRowWide needs: 6 becomes
    // 12, while 5 would become 10 and is refused.
    if (ls.size() != 4 || ls[0] != 1 || ls[3] != kC || ls[1] == 0 || ls[2] == 0 || ls[2] % 2)
        return std::nullopt;
    const size_t h = ls[1] * 2, w = ls[2] * 2;
    // Equal shapes throughout also rule out broadcasting in the Adds, which the row loops do not
    // do.
    for (uint32_t t : {skip, r, addA->output, q, conv->inputs[0], c, d, e})
        if (!shapeIs(g, t, {1, h, w, kC}))
            return std::nullopt;
    if (!shapeIs(g, s, {1, 1, 1, kC}) || !shapeIs(g, mean->output, {1, 1, 1, kC}))
        return std::nullopt;

    // The tail is the operations just before the head, all of them, and nothing outside it
    // reads what it computes.
    std::sort(used.begin(), used.end());
    // The walk records 14 operations, or 15 with the Mul by ones. Once they are sorted and free of
    // duplicates, the right first and last index prove that they fill the range without a gap.
    used.erase(std::unique(used.begin(), used.end()), used.end());
    // The extra 1 demands at least one operation before the tail and keeps the subtraction below
    // from wrapping.
    if (n < MaskHead::kOperations + used.size() + 1)
        return std::nullopt;
    const size_t first = n - MaskHead::kOperations - used.size();
    if (used.front() != first || used.back() != n - MaskHead::kOperations - 1)
        return std::nullopt;
    for (size_t k = 0; k < first; ++k)
        for (uint32_t in : g.operations[k].inputs)
            for (size_t u : used)
                if (in == g.operations[u].output)
                    return std::nullopt;
    // Both inputs come of the operations before it.
    if (skip == g.input || low == g.input || g.tensors[skip].constant || g.tensors[low].constant)
        return std::nullopt;

    DecoderTail tail;
    tail.low_ = low, tail.skip_ = skip;
    tail.operations_ = used.size();
    tail.h_ = h, tail.w_ = w, tail.squeeze_ = squeeze;
    tail.se1_ = *g.tensors[se1->inputs[1]].constant;
    tail.seBias1_ = *g.tensors[se1->inputs[2]].constant;
    tail.se2_ = *g.tensors[se2->inputs[1]].constant;
    tail.seBias2_ = *g.tensors[se2->inputs[2]].constant;
    const auto& cw = *g.tensors[conv->inputs[1]].constant;
    tail.conv_.resize(kC * kC);
    // Turns the weights from [output][input] to [input][output], the layout given to the row
    // kernel: the weight of output 2 and input 5 moves from place 37 to place 82.
    for (size_t o = 0; o < kC; ++o)
        for (size_t ci = 0; ci < kC; ++ci)
            tail.conv_[ci * kC + o] = cw[o * kC + ci];
    tail.convBias_ = *g.tensors[conv->inputs[2]].constant;
    tail.depthwise_ = *g.tensors[dw->inputs[1]].constant;
    tail.depthwiseBias_ = *g.tensors[dw->inputs[2]].constant;
    tail.mixed_.resize(ls[2] * kC);
    tail.resized_.resize(w * kC);
    tail.mixedInput_.resize(w * kC);
    // Each ring row has room for w + 2 pixels. The outer two are set to zero here and must stay
    // so, since they are the padding of the depthwise convolution.
    tail.ring_.assign(3 * (w + 2) * kC, 0.0f);
    tail.zeros_.assign((w + 2) * kC, 0.0f);
    tail.sum_.resize(w * kC);
    return tail;
}

void DecoderTail::resizedRow(const float* low, size_t y, float* r) {
    const size_t lowH = h_ / 2, lowW = w_ / 2, i = y / 2;
    // Half-pixel centres: an even row lies a quarter above its low row, an odd one a quarter
    // below; the edges clamp.
    const size_t top = y % 2 ? i : (i ? i - 1 : 0);
    // Row 4 mixes low rows 1 and 2 with weight 0.75 on row 2; row 5 mixes low rows 2 and 3 with
    // weight 0.25 on row 3. Row 0 and the last row mix a low row with itself.
    const size_t bottom = y % 2 ? std::min(i + 1, lowH - 1) : i;
    const float alpha = y % 2 ? 0.25f : 0.75f;
    resizeRowWide(low + top * lowW * kC, low + bottom * lowW * kC, alpha, lowW, mixed_.data(), r);
}

// Needs the same head that find was given, and inputs of the shapes matched there.
void DecoderTail::run(const float* low, const float* skip, const MaskHead& head, float* out) {
    const size_t rowFloats = w_ * kC, ringFloats = (w_ + 2) * kC;
    // The squeeze: the mean of skip + r, two small layers, a sigmoid.
    double sum[kC] = {};
    // The scales depend on the whole picture, so this pass must end before any row can be
    // convolved. The resized rows are not kept; the second pass makes them again rather than store
    // a full-size tensor.
    for (size_t y = 0; y < h_; ++y) {
        resizedRow(low, y, resized_.data());
        sumRowWide(skip + y * rowFloats, resized_.data(), w_, sum);
    }
    float z1[kMaxSqueeze], scale[kC];
    for (size_t o = 0; o < squeeze_; ++o) {
        float v = seBias1_[o];
        for (size_t ci = 0; ci < kC; ++ci)
            v += se1_[o * kC + ci] * float(sum[ci] / double(h_ * w_));
        z1[o] = std::max(v, 0.0f);
    }
    for (size_t o = 0; o < kC; ++o) {
        float v = seBias2_[o];
        for (size_t k = 0; k < squeeze_; ++k)
            v += se2_[o * squeeze_ + k] * z1[k];
        scale[o] = 1.0f / (1.0f + std::exp(-v));
    }
    // Row y's convolution, then row y - 1's depthwise convolution and head.
    auto ringRow = [&](size_t y) { return ring_.data() + (y % 3) * ringFloats; };
    // Row y - 1 needs the row below it, so the output lags one row behind, and the extra step y =
    // h_ finishes the last row. At y = 5 the new row goes to slot 2 over row 2, while row 4 reads
    // rows 3, 4 and 5 from slots 0, 1 and 2.
    for (size_t y = 0; y <= h_; ++y) {
        if (y < h_) {
            resizedRow(low, y, resized_.data());
            convolveRowWide(skip + y * rowFloats, resized_.data(), scale, w_, conv_.data(),
                            convBias_.data(), mixedInput_.data(), ringRow(y) + kC);
        }
        if (y == 0)
            continue;
        const size_t row = y - 1;
        // Above the first row and below the last one the zero row stands in, which makes the
        // vertical half of the same padding.
        const float* const rows[3] = {row ? ringRow(row - 1) : zeros_.data(), ringRow(row),
                                      row + 1 < h_ ? ringRow(row + 1) : zeros_.data()};
        depthwiseRowWide(rows, w_, depthwise_.data(), depthwiseBias_.data(), sum_.data());
        head.runRow(sum_.data(), row, out);
    }
}

}  // namespace mistvane
