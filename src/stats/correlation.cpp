#include "stats/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kova {

namespace {

// Sums over blocks of this many units are added to the running totals, which keeps
// the rounding error of a long sum near that of a pairwise one.
constexpr arma::uword block_units = 256;

// A matrix read as units × dimensions, whichever way it is stored.
struct UnitTable {
    const double* data;
    arma::uword units, dims;
    arma::uword unit_step, dim_step;
    double operator()(arma::uword i, arma::uword d) const { return data[i * unit_step + d * dim_step]; }
};

UnitTable rows_as_units(const arma::mat& m) { return {m.memptr(), m.n_rows, m.n_cols, 1, m.n_rows}; }
UnitTable columns_as_units(const arma::mat& m) { return {m.memptr(), m.n_cols, m.n_rows, m.n_rows, 1}; }

// The library's transpose reads through the data pointer even when there are no
// elements, which is null then.
arma::mat transposed(const arma::mat& m) { return m.n_elem == 0 ? arma::mat(m.n_cols, m.n_rows) : arma::mat(m.t()); }

// One or no pair: the pairwise form as it stands. The library correlates a single
// row as a vector, so its size errors for this case are kept as they are.
arma::vec few_pairs_correlation(const arma::mat& points, const arma::mat& centroids) {
    const arma::uvec earlier = points.n_rows == 2 ? arma::uvec{0} : arma::uvec();
    const arma::uvec later = points.n_rows == 2 ? arma::uvec{1} : arma::uvec();
    const arma::mat point_differences = points.rows(earlier) - points.rows(later);
    const arma::mat centroid_differences = centroids.rows(earlier) - centroids.rows(later);
    const arma::mat r = arma::cor(point_differences, centroid_differences);
    arma::vec diagonal(points.n_cols);
    for (arma::uword d = 0; d < points.n_cols; ++d) diagonal[d] = r(d, d);
    return diagonal;
}

// Per dimension over units 0 … n − 1, the value to centre on: the first unit's
// value plus the mean of the values less it. Taking the first value off first makes a constant dimension
// centre to exactly zero, as its pair differences are.
void centres(const UnitTable& table, arma::uword n, arma::uword dims, std::vector<double>& first,
             std::vector<double>& mean) {
    first.assign(dims, 0.0);
    mean.assign(dims, 0.0);
    std::vector<double> block(dims);
    for (arma::uword d = 0; d < dims; ++d) first[d] = table(0, d);
    for (arma::uword start = 0; start < n; start += block_units) {
        const arma::uword stop = std::min(n, start + block_units);
        std::fill(block.begin(), block.end(), 0.0);
        for (arma::uword i = start; i < stop; ++i)
            for (arma::uword d = 0; d < dims; ++d) block[d] += table(i, d) - first[d];
        for (arma::uword d = 0; d < dims; ++d) mean[d] += block[d];
    }
    for (arma::uword d = 0; d < dims; ++d) mean[d] /= static_cast<double>(n);
}

// Per dimension, the Pearson correlation of x_i − x_j against y_i − y_j over the
// pairs i < j, by the closed forms of the pair sums:
//   Σ (x_i − x_j)             = Σ_i (n − 1 − 2i) x_i
//   Σ (x_i − x_j)(y_i − y_j)  = n Σ x_i y_i − Σ x_i Σ y_i
// on centred x and y, which changes no difference and avoids the cancellation of
// large means. The squared sums are formed exactly like the cross sum, so that
// equal x and y give exactly 1.
arma::vec pair_sum_correlation(const UnitTable& x, const UnitTable& y, double pairs) {
    const arma::uword n = x.units, dims = x.dims;
    if (y.units < n) throw std::out_of_range("Mat::elem(): index out of bounds");
    // A narrower centroid matrix leaves a dimension without a partner.
    if (y.dims < dims) throw std::out_of_range("Mat::operator(): index out of bounds");
    arma::vec r(dims);
    if (dims == 0) return r;

    std::vector<double> x_first, x_mean, y_first, y_mean;
    centres(x, n, dims, x_first, x_mean);
    centres(y, n, dims, y_first, y_mean);  // units after the first n are never read

    enum { SX, SY, SXX, SYY, SXY, TX, TY, N_SUMS };
    std::vector<double> total(N_SUMS * dims, 0.0), block(N_SUMS * dims);
    const double last_weight = static_cast<double>(n) - 1.0;
    for (arma::uword start = 0; start < n; start += block_units) {
        const arma::uword stop = std::min(n, start + block_units);
        std::fill(block.begin(), block.end(), 0.0);
        for (arma::uword i = start; i < stop; ++i) {
            const double w = last_weight - 2.0 * static_cast<double>(i);
            for (arma::uword d = 0; d < dims; ++d) {
                const double a = (x(i, d) - x_first[d]) - x_mean[d];
                const double b = (y(i, d) - y_first[d]) - y_mean[d];
                double* s = &block[N_SUMS * d];
                s[SX] += a;
                s[SY] += b;
                s[SXX] += a * a;
                s[SYY] += b * b;
                s[SXY] += a * b;
                s[TX] += w * a;
                s[TY] += w * b;
            }
        }
        for (arma::uword k = 0; k < total.size(); ++k) total[k] += block[k];
    }

    const double units = static_cast<double>(n);
    for (arma::uword d = 0; d < dims; ++d) {
        const double* s = &total[N_SUMS * d];
        // Each is M − 1 times the sample (co)variance of the pair differences.
        const double cxx = (units * s[SXX] - s[SX] * s[SX]) - s[TX] * s[TX] / pairs;
        const double cyy = (units * s[SYY] - s[SY] * s[SY]) - s[TY] * s[TY] / pairs;
        const double cxy = (units * s[SXY] - s[SX] * s[SY]) - s[TX] * s[TY] / pairs;
        double scale = std::sqrt(cxx * cyy);
        if (std::isinf(scale) || (scale == 0.0 && cxx != 0.0 && cyy != 0.0))
            scale = std::sqrt(cxx) * std::sqrt(cyy);  // the product left the double range
        r[d] = cxy / scale;
    }
    return r;
}

// Rows (r, ci_lower, ci_upper) from the correlations of the M pairs.
arma::mat with_intervals(const arma::vec& r, uint64_t pairs, double conf_level) {
    const double z = inverse_normal((conf_level + 1.0) * 0.5);
    // The standard error counts pairs, not units.
    const double dof = pairs >= 3 ? static_cast<double>(pairs - 3) : -static_cast<double>(3 - pairs);
    const double se = 1.0 / std::sqrt(dof);
    arma::mat result(r.n_elem, 3, arma::fill::zeros);
    for (arma::uword d = 0; d < r.n_elem; ++d) {
        const double fisher = std::atanh(r[d]);
        result(d, 0) = r[d];
        result(d, 1) = std::tanh(fisher - se * z);
        result(d, 2) = std::tanh(fisher + se * z);
    }
    return result;
}

}  // namespace

uint64_t pair_count(uint64_t n) {
    if (n < 2) return 0;
    uint64_t a = n, b = n - 1;
    (a % 2 == 0 ? a : b) /= 2;
    if (a > std::numeric_limits<uint64_t>::max() / b)
        throw std::overflow_error("kova_correlation: too many units to count their pairs");
    return a * b;
}

double inverse_normal(double q) {
    static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                                   1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                   6.680131188771972e+01, -1.328068155288572e+01};
    static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                   -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                   3.754408661907416e+00};
    const auto tail = [&](double t) {
        return (((((c[0] * t + c[1]) * t + c[2]) * t + c[3]) * t + c[4]) * t + c[5]) /
               ((((d[0] * t + d[1]) * t + d[2]) * t + d[3]) * t + 1.0);
    };
    if (q < 0.02425) return tail(std::sqrt(-2.0 * std::log(q)));
    if (q <= 0.97575) {
        const double s = q - 0.5;
        const double s2 = s * s;
        return (((((a[0] * s2 + a[1]) * s2 + a[2]) * s2 + a[3]) * s2 + a[4]) * s2 + a[5]) * s /
               (((((b[0] * s2 + b[1]) * s2 + b[2]) * s2 + b[3]) * s2 + b[4]) * s2 + 1.0);
    }
    // Also a NaN q, which fails both tests above.
    return -tail(std::sqrt(-2.0 * std::log(1.0 - q)));
}

arma::mat kova_correlation(const arma::mat& points, const arma::mat& centroids, double conf_level) {
    const arma::uword n = points.n_rows, p = points.n_cols;
    const uint64_t pairs = p == 0 ? 0 : pair_count(n);
    const arma::vec r = n < 3 ? few_pairs_correlation(points, centroids)
                              : pair_sum_correlation(rows_as_units(points), rows_as_units(centroids),
                                                     static_cast<double>(pairs));
    return with_intervals(r, pairs, conf_level);
}

arma::mat kova_correlation_units(const arma::mat& unit_points, const arma::mat& unit_centroids, double conf_level) {
    const arma::uword n = unit_points.n_cols, p = unit_points.n_rows;
    if (n < 3) return kova_correlation(transposed(unit_points), transposed(unit_centroids), conf_level);
    const uint64_t pairs = p == 0 ? 0 : pair_count(n);
    const arma::vec r = pair_sum_correlation(columns_as_units(unit_points), columns_as_units(unit_centroids),
                                             static_cast<double>(pairs));
    return with_intervals(r, pairs, conf_level);
}

}  // namespace kova
