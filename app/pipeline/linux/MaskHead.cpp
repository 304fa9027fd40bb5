/*
 * Computes the network's closing transposed convolution and sigmoid directly. find matches the
 * graph's last two operations and copies their weights and bias, so the head needs nothing from
 * the graph afterwards. run walks the input rows of the whole batch, and runRow turns one of them
 * into kh output rows, through rowWide where the CPU and the shape allow and through rowPlain
 * otherwise. As the kernel equals the stride and nothing is padded, blocks don't overlap: an
 * output pixel is one dot product plus the bias, and rows can be done in any order.
 */
#include "app/pipeline/linux/MaskHead.h"

#include <immintrin.h>

#include <cmath>

namespace mistvane {

namespace {

float sigmoid(float v) {
    return 1.0f / (1.0f + std::exp(-v));
}

// weights is a single kernel row, [kw][channels]: input pixel j gives the kw outputs from j * kw
// on, each with its own channel weights.
void rowPlain(const float* x, size_t w, size_t channels, size_t kw, const float* weights,
              float bias, float* out) {
    for (size_t j = 0; j < w; ++j)
        for (size_t kx = 0; kx < kw; ++kx) {
            float sum = bias;
            for (size_t c = 0; c < channels; ++c)
                sum += x[j * channels + c] * weights[kx * channels + c];
            out[j * kw + kx] = sigmoid(sum);
        }
}

// 1 / (1 + e^-v): e = e^-|v| from a degree-5 polynomial on the reduced argument (relative
// error about 1e-7), then 1 / (1 + e) or e / (1 + e) by the sign.
__attribute__((target("avx2,fma"))) inline __m256 sigmoidWide(__m256 v) {
    // Setting the sign bit gives -|v|. The floor of -87.3 makes n at least -126, so the exponent n
    // + 127 built below stays at 1 or more, a normal float.
    const __m256 z = _mm256_max_ps(_mm256_or_ps(v, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(-87.3f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(z, _mm256_set1_ps(1.44269504f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // t = z - n · ln 2, with ln 2 taken off in a large and a small part: a single float constant
    // would lose low bits of t.
    __m256 t = _mm256_fmadd_ps(n, _mm256_set1_ps(-0x1.62E400p-1f), z);
    t = _mm256_fmadd_ps(n, _mm256_set1_ps(-0x1.7F7D1Cp-20f), t);
    __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(0x1.0F9F9Cp-7f), t, _mm256_set1_ps(0x1.573A1Ap-5f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0x1.555A80p-3f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0x1.FFFDC6p-2f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0x1.FFFFF6p-1f));
    // 2^n, made by writing n + 127 into the exponent bits: n = -1 gives 126 << 23, which is 0.5.
    const __m256 s = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
    // p approximates (e^t - 1) / t, so s + s · t · p is 2^n · e^t.
    const __m256 e = _mm256_fmadd_ps(_mm256_mul_ps(s, t), p, s);
    const __m256 f = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
    // The blend goes by v's sign bit. For v = 2, e is 0.135 and 1 / 1.135 = 0.881; for v = -2 the
    // same e gives 0.135 / 1.135 = 0.119.
    return _mm256_blendv_ps(f, _mm256_mul_ps(e, f), v);
}

// Eight sums of eight lanes each, in order.
__attribute__((target("avx2,fma"))) inline __m256 sums(const __m256 (&s)[8]) {
    // hadd works within 128-bit halves, so a and b hold each sum in two parts, one per half. The
    // permutes line the parts up for the final addition.
    const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(s[0], s[1]), _mm256_hadd_ps(s[2], s[3]));
    const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(s[4], s[5]), _mm256_hadd_ps(s[6], s[7]));
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}

// 16 channels, blocks two pixels wide: eight input pixels make sixteen output pixels.
__attribute__((target("avx2,fma"))) void rowWide(const float* x, size_t w, const float* weights,
                                                 float bias, float* out) {
    const __m256 w0lo = _mm256_loadu_ps(weights), w0hi = _mm256_loadu_ps(weights + 8);
    const __m256 w1lo = _mm256_loadu_ps(weights + 16), w1hi = _mm256_loadu_ps(weights + 24);
    const __m256 b = _mm256_set1_ps(bias);
    size_t j = 0;
    for (; j + 8 <= w; j += 8) {
        __m256 s0[8], s1[8];
        for (int p = 0; p < 8; ++p) {
            const __m256 lo = _mm256_loadu_ps(x + (j + size_t(p)) * 16);
            const __m256 hi = _mm256_loadu_ps(x + (j + size_t(p)) * 16 + 8);
            s0[p] = _mm256_fmadd_ps(hi, w0hi, _mm256_mul_ps(lo, w0lo));
            s1[p] = _mm256_fmadd_ps(hi, w1hi, _mm256_mul_ps(lo, w1lo));
        }
        // r0 holds the left pixel of each block, r1 the right: interleave them.
        const __m256 r0 = sigmoidWide(_mm256_add_ps(sums(s0), b));
        const __m256 r1 = sigmoidWide(_mm256_add_ps(sums(s1), b));
        // unpack also stays within halves: lo has pixels 0, 1 and 4, 5, hi has 2, 3 and 6, 7.
        // Joining the low halves, then the high ones, restores the order.
        const __m256 lo = _mm256_unpacklo_ps(r0, r1), hi = _mm256_unpackhi_ps(r0, r1);
        _mm256_storeu_ps(out + j * 2, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(out + j * 2 + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    // The pixels left over: with w = 20 the loop does 16 and this does 4, written from out + 32.
    // With w below 8 it does them all.
    rowPlain(x + j * 16, w - j, 16, 2, weights, bias, out + j * 2);
}

}  // namespace

std::optional<MaskHead> MaskHead::find(const ModelGraph& g) {
    const size_t n = g.operations.size();
    // At least one operation must remain before the head, to produce the tensor it reads.
    if (n < kOperations + 1)
        return std::nullopt;
    const GraphOperation& deconv = g.operations[n - 2];
    const GraphOperation& logistic = g.operations[n - 1];
    if (logistic.op != GraphOp::Logistic || logistic.output != g.output ||
        deconv.op != GraphOp::TransposeConv2d || logistic.inputs[0] != deconv.output ||
        deconv.inputs.size() != 3 || deconv.activation != GraphActivation::None ||
        deconv.inputs[0] == g.input)
        return std::nullopt;
    const GraphTensor& x = g.tensors[deconv.inputs[0]];
    const GraphTensor& filter = g.tensors[deconv.inputs[1]];
    const GraphTensor& bias = g.tensors[deconv.inputs[2]];
    const auto& f = filter.shape;
    // One output channel, kernel equal to stride and no padding or adjustment: the conditions
    // under which each input pixel fills a block of its own.
    if (x.shape.size() != 4 || f.size() != 4 || f[0] != 1 || f[1] != deconv.strideH ||
        f[2] != deconv.strideW || f[3] != x.shape[3] || !filter.constant || !bias.constant ||
        bias.elements() != 1 || deconv.padTop || deconv.padLeft || deconv.padBottom ||
        deconv.padRight || deconv.adjustH || deconv.adjustW)
        return std::nullopt;
    // The convolution's result is never stored once the head replaces it, so no operation but the
    // final sigmoid may read it.
    for (uint32_t i = 0; i + 1 < n; ++i)
        for (uint32_t in : g.operations[i].inputs)
            if (in == deconv.output)
                return std::nullopt;
    MaskHead head;
    head.input_ = deconv.inputs[0];
    head.batch_ = x.shape[0], head.h_ = x.shape[1], head.w_ = x.shape[2];
    head.channels_ = f[3], head.kh_ = f[1], head.kw_ = f[2];
    head.weights_ = *filter.constant;
    head.bias_ = (*bias.constant)[0];
    return head;
}

void MaskHead::run(const float* x, float* out) const {
    // Batches simply follow one another as further rows: row h_ is the first row of the second
    // picture.
    for (size_t row = 0; row < batch_ * h_; ++row)
        runRow(x + row * w_ * channels_, row, out);
}

void MaskHead::runRow(const float* in, size_t row, float* out) const {
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const size_t outW = w_ * kw_;
    for (size_t ky = 0; ky < kh_; ++ky) {
        const float* weights = weights_.data() + ky * kw_ * channels_;
        // With kh_ = 2, input row 3 fills output rows 6 and 7.
        float* o = out + (row * kh_ + ky) * outW;
        if (wide && channels_ == 16 && kw_ == 2)
            rowWide(in, w_, weights, bias_, o);
        else
            rowPlain(in, w_, channels_, kw_, weights, bias_, o);
    }
}

}  // namespace mistvane
