/*
 * Builds the baseline kernel set from the shared bodies and picks between it and the AVX2 set. The
 * processor is probed once, on the first call.
 */
#include "app/pipeline/RenderKernelBodies.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mistvane::render {

#ifdef MISTVANE_HAS_AVX2_SET
// The AVX2 set (RenderKernelsAvx2.cpp).
const Kernels& avx2Kernels();
#endif

namespace {
MISTVANE_KERNEL_SET(baseline, )
}  // namespace

const Kernels& pickKernels(bool wideVectors) {
#ifdef MISTVANE_HAS_AVX2_SET
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    if (wideVectors && hasAvx2) {
        return avx2Kernels();
    }
#else
    (void)wideVectors;
#endif
    return baseline::kernels;
}

void finishStores() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

// Each x0 is an index into the interleaved values, not a pixel number. The weights add up to 256,
// so the shift keeps the input scale: 25600 and 51200 with weight 64 give 32000. The second pixel
// is read even at weight 0.
void mixBgraColumns(const std::int32_t* __restrict line, const std::int32_t* __restrict x0,
                    const std::int32_t* __restrict wx, int n, std::int32_t* __restrict r,
                    std::int32_t* __restrict g, std::int32_t* __restrict b) {
    for (int i = 0; i < n; ++i) {
        const std::int32_t* p = line + x0[i];
        const int a = wx[i];
        b[i] = (p[0] * (256 - a) + p[4] * a) >> 8;
        g[i] = (p[1] * (256 - a) + p[5] * a) >> 8;
        r[i] = (p[2] * (256 - a) + p[6] * a) >> 8;
    }
}

}  // namespace mistvane::render
