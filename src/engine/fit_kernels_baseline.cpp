// The fit's kernels for any processor, over pairs of doubles: the compiler's vectors where it
// has them (SSE2 on any x86-64, NEON on ARM). Without a fused multiply-add, each product is
// rounded before it is added.
#include "engine/fit_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kova::engine {

namespace baseline {

#if defined(__GNUC__)
// The compiler's own vectors of two doubles: SSE2 or NEON registers, or pairs of scalars.
using Pair = double __attribute__((vector_size(16)));
#endif

struct Lanes {
    static constexpr std::size_t width = 2, rows = 2, sums = 12;
#if defined(__GNUC__)
    using V = Pair;
    static V zero() { return V{0.0, 0.0}; }
    static V load(const double* from) { return V{from[0], from[1]}; }
    static V broadcast(double x) { return V{x, x}; }
    static V fma(V a, V b, V c) { return a * b + c; }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    static void store(double* to, V v) {
        to[0] = v[0];
        to[1] = v[1];
    }
    static V max(V a, V b) { return V{std::max(a[0], b[0]), std::max(a[1], b[1])}; }
    static V abs(V a) { return V{std::abs(a[0]), std::abs(a[1])}; }
    static void transpose(V* a) {
        const double swapped = a[0][1];
        a[0][1] = a[1][0];
        a[1][0] = swapped;
    }
#else
    struct V {
        double lane[width];
    };
    static V zero() { return V{}; }
    static V load(const double* from) { return V{{from[0], from[1]}}; }
    static V broadcast(double x) { return V{{x, x}}; }
    static V fma(const V& a, const V& b, const V& c) {
        return V{{a.lane[0] * b.lane[0] + c.lane[0], a.lane[1] * b.lane[1] + c.lane[1]}};
    }
    static V add(const V& a, const V& b) { return V{{a.lane[0] + b.lane[0], a.lane[1] + b.lane[1]}}; }
    static V sub(const V& a, const V& b) { return V{{a.lane[0] - b.lane[0], a.lane[1] - b.lane[1]}}; }
    static V mul(const V& a, const V& b) { return V{{a.lane[0] * b.lane[0], a.lane[1] * b.lane[1]}}; }
    static void store(double* to, const V& v) {
        to[0] = v.lane[0];
        to[1] = v.lane[1];
    }
    static V max(const V& a, const V& b) { return V{{std::max(a.lane[0], b.lane[0]), std::max(a.lane[1], b.lane[1])}}; }
    static V abs(const V& a) { return V{{std::abs(a.lane[0]), std::abs(a.lane[1])}}; }
    static void transpose(V* a) { std::swap(a[0].lane[1], a[1].lane[0]); }
#endif
};

#define KOVA_FIT_TARGET
#include "engine/fit_kernels_impl.hpp"
#undef KOVA_FIT_TARGET

}  // namespace baseline

FitKernels baseline_fit_kernels() { return baseline::kernels("baseline"); }

}  // namespace kova::engine
