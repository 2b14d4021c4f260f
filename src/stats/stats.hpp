// Fit statistics (how well centroids reproduce points) and the lagged
// cross-covariance window analysis of conversations.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

namespace kova {

// Per dimension d, the Pearson correlation between the pair differences
// points[i] − points[j] and centroids[i] − centroids[j] over all pairs i < j, with
// a confidence interval from Fisher's z: a p × 3 matrix of rows (r, ci_lower,
// ci_upper), p = points.n_cols. The pair sums have closed forms, so the cost is
// O(n·p) in time and memory although there are n(n−1)/2 pairs.
arma::mat kova_correlation(const arma::mat& points, const arma::mat& centroids, double conf_level);

// The same with both matrices transposed: one unit per column (dimensions × units),
// as a row-major array is laid out, so that its data is read without transposing.
arma::mat kova_correlation_units(const arma::mat& unit_points, const arma::mat& unit_centroids, double conf_level);

// n(n−1)/2, exact in 64 bits; throws std::overflow_error when it does not fit.
uint64_t pair_count(uint64_t n);

// The standard normal quantile of q by Acklam's rational approximation, without the
// refinement step (relative error below 1.15e-9 on (0, 1); NaN outside it).
double inverse_normal(double q);

struct CcdWindowResult {
    int32_t window_size = 1;
    int32_t peak_lag = 0;
    arma::vec lag;                   // 0, 1, …, d
    arma::vec frob;                  // Frobenius norm of the pooled lagged cross-covariance
    arma::vec frob_sq_unbiased;      // its square less the expected noise
    arma::vec frob_unbiased_signed;  // sign(u)·√|u| of the former
    arma::vec total_weight;          // pooled line count per lag
};

struct WindowChoice {
    int32_t window_size = 1;
    int32_t peak_lag = 0;
};

// The peak and window size of a curve whose entry ℓ belongs to lag ℓ (lags 0 …
// max_window): the peak is the largest positive finite entry after lag 0 (the
// smallest lag among equals), the window the first lag from the peak on at which
// the curve has fallen to half the peak, else the last lag with a finite entry.
// Without a peak, or for max_window < 1, the window is 1 and the peak lag 0.
WindowChoice choose_window(const arma::vec& curve, int32_t max_window);

// Lagged cross-covariance of the codes of each line against those `lag` lines
// later, pooled over conversations, for lags 0 … max(max_window, 0); a peak lag and
// a window size from the bias-corrected curve.
//
// `lines` holds each conversation transposed: codes × lines, one line per column, so
// that every block of consecutive lines is a contiguous matrix.
CcdWindowResult ccd_window_lines(const std::vector<arma::mat>& lines, int32_t max_window, int32_t min_overlap);

// The same for conversations given as lines × codes matrices.
CcdWindowResult ccd_window(const std::vector<arma::mat>& conversations, int32_t max_window, int32_t min_overlap);

}  // namespace kova
