// Pieces of the fit statistics and window analysis that Python does not reach on
// their own: the pair count for any n, the quantile's region tests, the window rule
// on hand-made curves, the pair-sum correlation against the pairwise form, and the rank fit
// against plain ranks.
#include "stats/rank_fit.hpp"
#include "stats/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

const double not_a_number = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// Acklam's approximation with the coefficients as published, one formula per region.
double central(double q) {
    const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                        1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02, 6.680131188771972e+01,
                        -1.328068155288572e+01};
    // The quotient depends on r = s², so the factor s makes the result odd around 0.5 and exactly
    // 0 at q = 0.5. The tests compare these formulas with EXPECT_EQ, so regrouping the Horner
    // steps could change the last bit and fail them.
    const double s = q - 0.5, r = s * s;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * s /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

double lower_tail(double q) {
    const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                        -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00, 3.754408661907416e+00};
    // Needs 0 < q < 1, where the logarithm is negative and the root real. For q = 1e-300, t is
    // about 37.2, so the quotient stays finite far out in the tail.
    const double t = std::sqrt(-2 * std::log(q));
    return (((((c[0] * t + c[1]) * t + c[2]) * t + c[3]) * t + c[4]) * t + c[5]) /
           ((((d[0] * t + d[1]) * t + d[2]) * t + d[3]) * t + 1);
}

double upper_tail(double q) { return -lower_tail(1 - q); }

// The pairwise form: every pair i < j, earlier minus later, the library's correlation.
arma::vec pairwise_r(const arma::mat& points, const arma::mat& centroids) {
    const arma::uword n = points.n_rows;
    arma::uvec earlier(n * (n - 1) / 2), later(n * (n - 1) / 2);
    arma::uword t = 0;
    for (arma::uword i = 0; i + 1 < n; ++i)
        for (arma::uword j = i + 1; j < n; ++j, ++t) {
            earlier[t] = i;
            later[t] = j;
        }
    // cor on two matrices correlates every column of the first with every column of the second; an
    // axis against the same axis lies on the diagonal.
    const arma::mat r = arma::cor(arma::mat(points.rows(earlier) - points.rows(later)),
                                  arma::mat(centroids.rows(earlier) - centroids.rows(later)));
    return r.diag();
}

}  // namespace

TEST(PairCount, ExactBeyondThirtyTwoBits) {
    EXPECT_EQ(kova::pair_count(0), 0u);
    EXPECT_EQ(kova::pair_count(1), 0u);
    EXPECT_EQ(kova::pair_count(2), 1u);
    // 46341 · 46340 = 2147441940 still fits a signed 32-bit integer, 46342 · 46341 = 2147534622
    // does not: the two counts lie on either side of that limit.
    EXPECT_EQ(kova::pair_count(46341), 1073720970u);
    EXPECT_EQ(kova::pair_count(46342), 1073767311u);
    EXPECT_EQ(kova::pair_count(uint64_t(1) << 32), (uint64_t(1) << 31) * ((uint64_t(1) << 32) - 1));
    // The largest n whose pair count fits 64 bits. n(n - 1) itself would wrap, so the expected
    // value halves the even factor first. One more unit adds 6074001000 pairs, which passes 2^64
    // and must throw.
    EXPECT_EQ(kova::pair_count(6074001000u), 3037000500ull * 6074000999ull);
    EXPECT_THROW(kova::pair_count(6074001001u), std::overflow_error);
}

TEST(InverseNormal, RegionsAreChosenByTheirTests) {
    const double low = 0.02425, high = 0.97575;
    // Both boundaries belong to the central region; the closest double outside must already take
    // the tail formula.
    EXPECT_EQ(kova::inverse_normal(low), central(low));
    EXPECT_EQ(kova::inverse_normal(std::nextafter(low, 0.0)), lower_tail(std::nextafter(low, 0.0)));
    EXPECT_EQ(kova::inverse_normal(high), central(high));
    EXPECT_EQ(kova::inverse_normal(std::nextafter(high, 1.0)), upper_tail(std::nextafter(high, 1.0)));
    EXPECT_EQ(kova::inverse_normal(0.5), 0.0);
    EXPECT_EQ(kova::inverse_normal(1e-300), lower_tail(1e-300));
    // Near the boundaries the formulas differ: the tests above tell them apart.
    EXPECT_NE(central(std::nextafter(low, 0.0)), lower_tail(std::nextafter(low, 0.0)));
    EXPECT_NE(central(std::nextafter(high, 1.0)), upper_tail(std::nextafter(high, 1.0)));
}

TEST(InverseNormal, DefaultLevelAndInvalidLevels) {
    EXPECT_NEAR(kova::inverse_normal(0.975), 1.9599639861, 1e-10);
    // 0 and 1 count as invalid levels too: the answer is NaN, not an infinity.
    for (double q : {0.0, 1.0, -0.5, 1.5, not_a_number}) EXPECT_TRUE(std::isnan(kova::inverse_normal(q))) << q;
}

TEST(KovaCorrelation, PairSumsMatchThePairwiseForm) {
    arma::arma_rng::set_seed(11);
    for (arma::uword n : {3u, 4u, 7u, 30u, 120u}) {
        arma::mat points = arma::randn(n, 3);
        // A large common offset cancels in pair differences but not in raw sums, so it shows up a
        // sum form that loses digits.
        points.col(1) += 1e5;
        // A trend along the rows gives earlier minus later a mean other than zero, which the
        // correlation has to take off: for n = 3 the trend is 0, 5, 10 and its differences -5,
        // -10, -5.
        points.col(2) += arma::linspace(0.0, 10.0, n);
        const arma::mat centroids = 0.7 * points + arma::randn(n, 3);
        const arma::mat result = kova::kova_correlation(points, centroids, 0.95);
        const arma::vec expected = pairwise_r(points, centroids);
        for (arma::uword d = 0; d < 3; ++d) EXPECT_NEAR(result(d, 0), expected[d], 1e-12 * std::abs(expected[d])) << n;
    }
}

struct WindowCase {
    const char* name;
    arma::vec curve;  // entry ℓ for lag ℓ
    int32_t max_window;
    int32_t window_size;
    int32_t peak_lag;
};

class ChooseWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ChooseWindow, PeakAndWindow) {
    const WindowCase& c = GetParam();
    const kova::WindowChoice choice = kova::choose_window(c.curve, c.max_window);
    EXPECT_EQ(choice.peak_lag, c.peak_lag);
    EXPECT_EQ(choice.window_size, c.window_size);
}

// The peak is the first largest finite positive value from lag 1 on; the window is the first later
// lag where the curve is at half the peak or less. In half_fall the peak 1.0 is at lag 2, 0.6 at
// lag 3 is above half, and 0.5 at lag 4 gives window 4. Without a fall the window is the last lag
// before any trailing NaNs; without a peak it is 1, with peak lag 0.
INSTANTIATE_TEST_SUITE_P(
    Curves, ChooseWindow,
    ::testing::Values(
        WindowCase{"half_fall", {9.0, 0.2, 1.0, 0.6, 0.5, 0.3}, 5, 4, 2},
        WindowCase{"lag_zero_never_competes", {9.0, 0.4, 1.0, 0.9, 0.45}, 4, 4, 2},
        WindowCase{"equal_peaks_take_the_first", {0.0, 0.1, 2.0, 2.0, 0.9}, 4, 4, 2},
        WindowCase{"a_negative_value_is_a_fall", {0.0, 1.0, 0.8, -0.1, 0.7}, 4, 3, 1},
        WindowCase{"never_falls", {0.0, 0.3, 1.0, 0.8, 0.9}, 4, 4, 2},
        WindowCase{"never_falls_before_nan", {0.0, 0.3, 1.0, 0.8, 0.9, not_a_number, not_a_number}, 6, 4, 2},
        WindowCase{"nan_ratio_is_no_fall", {0.0, 1.0, not_a_number, 0.4}, 3, 3, 1},
        WindowCase{"infinity_is_no_candidate", {0.0, infinity, 0.5, 0.2}, 3, 3, 2},
        WindowCase{"peak_at_the_last_lag", {0.0, 0.1, 0.2, 0.9}, 3, 3, 3},
        WindowCase{"no_positive_value", {5.0, -1.0, 0.0, not_a_number}, 3, 1, 0},
        WindowCase{"no_lag_after_zero", {5.0}, 0, 1, 0}, WindowCase{"negative_max_window", {5.0}, -3, 1, 0}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST(CcdWindow, LinesFormMatchesConversationForm) {
    arma::arma_rng::set_seed(5);
    std::vector<arma::mat> conversations;
    for (arma::uword length : {40u, 12u, 90u}) conversations.push_back(arma::round(arma::randu(length, 4)));
    conversations.push_back(arma::mat(0, 4));  // too short to take part
    std::vector<arma::mat> lines;
    for (const arma::mat& c : conversations) lines.push_back(c.n_elem > 0 ? arma::mat(c.t()) : arma::mat(4, 0));
    // Lags go up to 8, and a conversation needs an overlap of 5 lines to count at a lag. The
    // 12-line one still has 12 - 7 = 5 at lag 7 and drops out at lag 8.
    const kova::CcdWindowResult a = kova::ccd_window(conversations, 8, 5);
    const kova::CcdWindowResult b = kova::ccd_window_lines(lines, 8, 5);
    EXPECT_EQ(a.window_size, b.window_size);
    EXPECT_EQ(a.peak_lag, b.peak_lag);
    EXPECT_TRUE(arma::approx_equal(a.frob, b.frob, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(a.frob_sq_unbiased, b.frob_sq_unbiased, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(a.total_weight, b.total_weight, "absdiff", 0.0));
    EXPECT_EQ(a.total_weight[8], 32.0 + 82.0);  // 12 lines overlap 4 < 5 at lag 8
}

TEST(KovaCorrelation, UnitsFormMatchesRowsForm) {
    arma::arma_rng::set_seed(12);
    for (arma::uword n : {3u, 4u, 50u}) {
        const arma::mat points = arma::randn(n, 4) + 3.0;
        const arma::mat centroids = -0.5 * points + arma::randn(n, 4);
        const arma::mat rows = kova::kova_correlation(points, centroids, 0.9);
        const arma::mat units = kova::kova_correlation_units(points.t(), centroids.t(), 0.9);
        EXPECT_TRUE(arma::approx_equal(rows, units, "absdiff", 0.0)) << n;
    }
    for (arma::uword n : {0u, 1u, 2u, 3u}) {
        const arma::mat none = kova::kova_correlation_units(arma::mat(0, n), arma::mat(0, n), 0.9);
        EXPECT_EQ(none.n_rows, 0u);
        EXPECT_EQ(none.n_cols, 3u);
    }
    const arma::mat one_pair = kova::kova_correlation_units(arma::mat{{1.0, 2.0}}, arma::mat{{0.0, 5.0}}, 0.9);
    // Two units make one pair, whose difference has no spread, so on a single axis the correlation
    // is undefined. On two axes the same unit count throws, as the last check shows.
    EXPECT_TRUE(one_pair.has_nan());
    EXPECT_THROW(kova::kova_correlation_units(arma::mat(2, 5), arma::mat(2, 4), 0.9), std::out_of_range);
    EXPECT_THROW(kova::kova_correlation_units(arma::mat(2, 5), arma::mat(1, 5), 0.9), std::out_of_range);
    EXPECT_THROW(kova::kova_correlation_units(arma::mat(2, 2), arma::mat(2, 2), 0.9), std::out_of_range);
}

// The rank fit's radix sort and shared average ranks against a plain sort, on values with
// many ties and both signs of zero; the axes run on several threads (ThreadSanitizer runs
// this test), each giving what it gives alone.
namespace {

// Ranks every pair difference by comparing it with all the others, then correlates the ranks. That
// is 780 × 780 comparisons for 40 units, so it suits small inputs.
double plain_pair_spearman(const arma::rowvec& points, const arma::rowvec& centroids) {
    std::vector<double> a, b;
    for (arma::uword i = 0; i < points.n_elem; ++i)
        for (arma::uword j = i + 1; j < points.n_elem; ++j) {
            a.push_back(points(i) - points(j));
            b.push_back(centroids(i) - centroids(j));
        }
    const auto ranks = [](const std::vector<double>& values) {
        std::vector<double> rank(values.size());
        for (std::size_t k = 0; k < values.size(); ++k) {
            double below = 0, equal = 0;
            // A value counts itself, so equal is at least 1. In {1, 1, 2} the ones get 0 + 3 / 2 =
            // 1.5 and the 2 gets 2 + 2 / 2 = 3. Both signs of zero compare equal and so share a
            // rank.
            for (double other : values) below += other < values[k], equal += other == values[k];
            rank[k] = below + (equal + 1) / 2;
        }
        return arma::vec(rank);
    };
    return arma::as_scalar(arma::cor(ranks(a), ranks(b)));
}

}  // namespace

TEST(RankFit, MatchesPlainRanksOnEveryThread) {
    arma::arma_rng::set_seed(5);
    arma::mat points = arma::round(arma::randn(5, 40) * 2) / 2, centroids = points + arma::randn(5, 40);
    // Unit 3 minus unit 4 is now -0.0, while two equal nonzero values subtract to +0.0. A sort on
    // bit patterns has to bring these together.
    points(0, 3) = -0.0;
    points(0, 4) = 0.0;
    centroids.row(4).fill(1.0);  // one axis of all ties: no rank correlation
    // 40 units make 780 pairs, below the 3000 passed here, so the fit takes all of them.
    const kova::RankFit fit = kova::pair_difference_spearman(points, centroids, 0.95, 3000, 0);
    EXPECT_FALSE(fit.sampled);
    EXPECT_EQ(fit.pairs, 780u);
    for (arma::uword d = 0; d < 4; ++d)
        EXPECT_NEAR(fit.table(d, 0), plain_pair_spearman(points.row(d), centroids.row(d)), 1e-13) << d;
    EXPECT_TRUE(std::isnan(fit.table(4, 0)));
}
