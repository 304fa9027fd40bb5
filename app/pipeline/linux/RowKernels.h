#pragma once

#include <immintrin.h>

#include <cstddef>

// Rows of 16-channel pixels for the parts of the network done in our code (AVX2 and FMA; the
// callers check the processor).
namespace mistvane::rows {

constexpr size_t kC = 16;

// out = relu(bias + in · weights) per pixel; weights [input][output], w a multiple of 4.
__attribute__((target("avx2,fma"))) inline void pointwiseRelu(const float* in, size_t w,
                                                              const float* weights,
                                                              const float* bias, float* out) {
    const __m256 blo = _mm256_loadu_ps(bias), bhi = _mm256_loadu_ps(bias + 8);
    const __m256 zero = _mm256_setzero_ps();
    for (size_t x = 0; x < w; x += 4) {
        __m256 acc[8] = {blo, bhi, blo, bhi, blo, bhi, blo, bhi};
        const float* p = in + x * kC;
        for (size_t c = 0; c < kC; ++c) {
            const __m256 wlo = _mm256_loadu_ps(weights + c * kC);
            const __m256 whi = _mm256_loadu_ps(weights + c * kC + 8);
#pragma GCC unroll 4
            for (size_t k = 0; k < 4; ++k) {
                const __m256 v = _mm256_broadcast_ss(p + k * kC + c);
                acc[2 * k] = _mm256_fmadd_ps(v, wlo, acc[2 * k]);
                acc[2 * k + 1] = _mm256_fmadd_ps(v, whi, acc[2 * k + 1]);
            }
        }
#pragma GCC unroll 4
        for (size_t k = 0; k < 4; ++k) {
            _mm256_storeu_ps(out + (x + k) * kC, _mm256_max_ps(acc[2 * k], zero));
            _mm256_storeu_ps(out + (x + k) * kC + 8, _mm256_max_ps(acc[2 * k + 1], zero));
        }
    }
}

// bias + the depthwise 3 × 3 sum for channels [k, k + 8) of the output pixel whose first tap
// is pixel `at` of each of the three rows.
__attribute__((target("avx2,fma"))) inline __m256 depthwise3x3(const float* const (&rows)[3],
                                                               size_t at, const float* weights,
                                                               const float* bias, size_t k) {
    __m256 acc = _mm256_loadu_ps(bias + k);
#pragma GCC unroll 3
    for (size_t ky = 0; ky < 3; ++ky)
#pragma GCC unroll 3
        for (size_t kx = 0; kx < 3; ++kx)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(rows[ky] + (at + kx) * kC + k),
                                  _mm256_loadu_ps(weights + (ky * 3 + kx) * kC + k), acc);
    return acc;
}

}  // namespace mistvane::rows
