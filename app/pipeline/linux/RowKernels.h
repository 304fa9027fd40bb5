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

}  // namespace mistvane::rows
