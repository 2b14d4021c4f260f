// The fit's kernels with AVX2 and fused multiply-adds (run only where the processor has both).
#include "engine/fit_kernels.hpp"

#if defined(KOVA_X86_FIT_KERNELS)
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kova::engine {

namespace avx2 {

// Lanes' functions carry the same target as the kernels that call them, since the compiler inlines
// a function only where the caller's target includes its own.
#define KOVA_FIT_TARGET __attribute__((target("avx2,fma")))

struct Lanes {
    // An add_gram tile keeps 4 × 3 = 12 sums, 3 column registers and 1 broadcast entry, which
    // fills the 16 AVX registers. Rows must equal width, as add_gram asserts.
    static constexpr std::size_t width = 4, rows = 4, sums = 12;
    using V = __m256d;
    KOVA_FIT_TARGET static V zero() { return _mm256_setzero_pd(); }
    KOVA_FIT_TARGET static V load(const double* from) { return _mm256_loadu_pd(from); }
    KOVA_FIT_TARGET static V broadcast(double x) { return _mm256_set1_pd(x); }
    KOVA_FIT_TARGET static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    KOVA_FIT_TARGET static V add(V a, V b) { return _mm256_add_pd(a, b); }
    KOVA_FIT_TARGET static void store(double* to, V v) { _mm256_storeu_pd(to, v); }
    KOVA_FIT_TARGET static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    KOVA_FIT_TARGET static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    KOVA_FIT_TARGET static V max(V a, V b) { return _mm256_max_pd(a, b); }
    // -0.0 has only its sign bit set, so the and-not clears the sign and keeps the rest.
    KOVA_FIT_TARGET static V abs(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    // a[i][k] becomes a[k][i]: pairs interleaved, then 128-bit halves gathered.
    KOVA_FIT_TARGET static void transpose(V* a) {
        // Writing ik for a[i][k], t0 is 00 10 02 12 and t2 is 20 30 22 32.
        const V t0 = _mm256_unpacklo_pd(a[0], a[1]), t1 = _mm256_unpackhi_pd(a[0], a[1]);
        const V t2 = _mm256_unpacklo_pd(a[2], a[3]), t3 = _mm256_unpackhi_pd(a[2], a[3]);
        // 0x20 joins the low halves into 00 10 20 30; 0x31 joins the high ones into 02 12 22 32.
        a[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        a[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        a[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        a[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
};

#include "engine/fit_kernels_impl.hpp"

#undef KOVA_FIT_TARGET

}  // namespace avx2

FitKernels avx2_fit_kernels() { return avx2::kernels("avx2"); }

}  // namespace kova::engine
#endif
