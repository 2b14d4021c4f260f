// The fit's kernels with AVX-512 (run only where the processor has it).
#include "engine/fit_kernels.hpp"

#if defined(KOVA_X86_FIT_KERNELS)
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kova::engine {

namespace avx512 {

// Foundation instructions only, as levels() tests for nothing more before it offers these kernels.
#define KOVA_FIT_TARGET __attribute__((target("avx512f")))

// GCC 12 takes the unused masked operand inside some AVX-512 intrinsics (unpack, max) for an
// uninitialised read where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

struct Lanes {
    // The tiles of multiply, 4, 3, 2 or 1 registers across, take 24 / 4 = 6, 8, 12 or 24 rows,
    // each a divisor of block_row_multiple. The widest needs 24 sums, 4 columns and 1 broadcast
    // entry, 29 of the 32 registers.
    static constexpr std::size_t width = 8, rows = 8, sums = 24;
    using V = __m512d;
    KOVA_FIT_TARGET static V zero() { return _mm512_setzero_pd(); }
    KOVA_FIT_TARGET static V load(const double* from) { return _mm512_loadu_pd(from); }
    KOVA_FIT_TARGET static V broadcast(double x) { return _mm512_set1_pd(x); }
    KOVA_FIT_TARGET static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
    KOVA_FIT_TARGET static V add(V a, V b) { return _mm512_add_pd(a, b); }
    KOVA_FIT_TARGET static void store(double* to, V v) { _mm512_storeu_pd(to, v); }
    KOVA_FIT_TARGET static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    KOVA_FIT_TARGET static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    KOVA_FIT_TARGET static V max(V a, V b) { return _mm512_max_pd(a, b); }
    // The and-not on doubles that the AVX2 level uses would need AVX-512DQ at this width; this
    // needs only AVX-512F.
    KOVA_FIT_TARGET static V abs(V a) { return _mm512_abs_pd(a); }
    // a[i][k] becomes a[k][i]: pairs interleaved, then 128-bit lanes gathered twice.
    KOVA_FIT_TARGET static void transpose(V* a) {
        V t[8], u[8];
        for (int i = 0; i < 4; ++i) {
            // Writing ik for a[i][k], t[0] is 00 10 02 12 04 14 06 16 and t[2] is 20 30 22 32 24
            // 34 26 36.
            t[2 * i] = _mm512_unpacklo_pd(a[2 * i], a[2 * i + 1]);
            t[2 * i + 1] = _mm512_unpackhi_pd(a[2 * i], a[2 * i + 1]);
        }
        for (int h = 0; h < 2; ++h) {  // rows 0-3, then 4-7
            V* from = t + 4 * h;
            // 0x88 takes 128-bit lanes 0 and 2 of each operand, 0xdd lanes 1 and 3. So u[0] is 00
            // 10 04 14 20 30 24 34, columns 0 and 4 of four rows, and u[1] holds columns 2 and 6.
            u[4 * h + 0] = _mm512_shuffle_f64x2(from[0], from[2], 0x88);
            u[4 * h + 1] = _mm512_shuffle_f64x2(from[0], from[2], 0xdd);
            u[4 * h + 2] = _mm512_shuffle_f64x2(from[1], from[3], 0x88);
            u[4 * h + 3] = _mm512_shuffle_f64x2(from[1], from[3], 0xdd);
        }
        // The same picks join rows 0-3 with rows 4-7: u[0] and u[4] give columns 0 and 4, hence
        // the order of the targets. By now u holds every entry, so a can be overwritten.
        a[0] = _mm512_shuffle_f64x2(u[0], u[4], 0x88);
        a[4] = _mm512_shuffle_f64x2(u[0], u[4], 0xdd);
        a[2] = _mm512_shuffle_f64x2(u[1], u[5], 0x88);
        a[6] = _mm512_shuffle_f64x2(u[1], u[5], 0xdd);
        a[1] = _mm512_shuffle_f64x2(u[2], u[6], 0x88);
        a[5] = _mm512_shuffle_f64x2(u[2], u[6], 0xdd);
        a[3] = _mm512_shuffle_f64x2(u[3], u[7], 0x88);
        a[7] = _mm512_shuffle_f64x2(u[3], u[7], 0xdd);
    }
};

#include "engine/fit_kernels_impl.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef KOVA_FIT_TARGET

}  // namespace avx512

// The name is what use_fit_kernels matches.
FitKernels avx512_fit_kernels() { return avx512::kernels("avx512"); }

}  // namespace kova::engine
#endif
