#include "stats/stats.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kova {

namespace {

// Sums over blocks of this many terms are added to the running totals, which keeps
// the rounding error of a long sum near that of a pairwise one.
constexpr arma::uword block_terms = 256;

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

// `values` less their mean. The first value is taken off first, so that a constant
// column becomes exactly zero, as its pair differences are.
void centre(const double* values, arma::uword n, double* out) {
    const double first = values[0];
    double total = 0.0;
    for (arma::uword start = 0; start < n; start += block_terms) {
        const arma::uword stop = std::min(n, start + block_terms);
        double block = 0.0;
        for (arma::uword i = start; i < stop; ++i) {
            out[i] = values[i] - first;
            block += out[i];
        }
        total += block;
    }
    const double mean = total / static_cast<double>(n);
    for (arma::uword i = 0; i < n; ++i) out[i] -= mean;
}

// The Pearson correlation of x_i − x_j against y_i − y_j over the pairs i < j, by
// the closed forms of the pair sums:
//   Σ (x_i − x_j)             = Σ_i (n − 1 − 2i) x_i
//   Σ (x_i − x_j)(y_i − y_j)  = n Σ x_i y_i − Σ x_i Σ y_i
// on centred x and y, which changes no difference and avoids the cancellation of
// large means. The squared sums run in the same order as the cross sum, so that
// equal x and y give exactly 1.
double pair_difference_correlation(const double* x, const double* y, arma::uword n, double pairs) {
    double sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0, tx = 0.0, ty = 0.0;
    const double last_weight = static_cast<double>(n) - 1.0;
    for (arma::uword start = 0; start < n; start += block_terms) {
        const arma::uword stop = std::min(n, start + block_terms);
        double bx = 0.0, by = 0.0, bxx = 0.0, byy = 0.0, bxy = 0.0, btx = 0.0, bty = 0.0;
        for (arma::uword i = start; i < stop; ++i) {
            const double w = last_weight - 2.0 * static_cast<double>(i);
            bx += x[i];
            by += y[i];
            bxx += x[i] * x[i];
            byy += y[i] * y[i];
            bxy += x[i] * y[i];
            btx += w * x[i];
            bty += w * y[i];
        }
        sx += bx;
        sy += by;
        sxx += bxx;
        syy += byy;
        sxy += bxy;
        tx += btx;
        ty += bty;
    }
    const double units = static_cast<double>(n);
    // Each is M − 1 times the sample (co)variance of the pair differences.
    const double cxx = (units * sxx - sx * sx) - tx * tx / pairs;
    const double cyy = (units * syy - sy * sy) - ty * ty / pairs;
    const double cxy = (units * sxy - sx * sy) - tx * ty / pairs;
    double scale = std::sqrt(cxx * cyy);
    if (std::isinf(scale) || (scale == 0.0 && cxx != 0.0 && cyy != 0.0))
        scale = std::sqrt(cxx) * std::sqrt(cyy);  // the product left the double range
    return cxy / scale;
}

arma::vec pair_sum_correlation(const arma::mat& points, const arma::mat& centroids, double pairs) {
    const arma::uword n = points.n_rows;
    if (centroids.n_rows < n) throw std::out_of_range("Mat::elem(): index out of bounds");
    const arma::uword p = points.n_cols;
    arma::vec result(p);
    arma::vec x(p > 0 ? n : 0), y(p > 0 ? n : 0);
    for (arma::uword d = 0; d < p; ++d) {
        // A narrower centroid matrix would leave dimension d without a partner.
        if (d >= centroids.n_cols) throw std::out_of_range("Mat::operator(): index out of bounds");
        centre(points.colptr(d), n, x.memptr());
        centre(centroids.colptr(d), n, y.memptr());
        result[d] = pair_difference_correlation(x.memptr(), y.memptr(), n, pairs);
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
    static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                   1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                   6.680131188771972e+01,  -1.328068155288572e+01};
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
    arma::mat result(p, 3, arma::fill::zeros);
    const uint64_t pairs = p == 0 ? 0 : pair_count(n);
    const arma::vec r = n < 3 ? few_pairs_correlation(points, centroids)
                              : pair_sum_correlation(points, centroids, static_cast<double>(pairs));
    const double z = inverse_normal((conf_level + 1.0) * 0.5);
    // The standard error counts pairs, not units.
    const double dof = pairs >= 3 ? static_cast<double>(pairs - 3) : -static_cast<double>(3 - pairs);
    const double se = 1.0 / std::sqrt(dof);
    for (arma::uword d = 0; d < p; ++d) {
        const double centre_z = std::atanh(r[d]);
        result(d, 0) = r[d];
        result(d, 1) = std::tanh(centre_z - se * z);
        result(d, 2) = std::tanh(centre_z + se * z);
    }
    return result;
}

}  // namespace kova
