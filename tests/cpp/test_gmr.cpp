// The lasso kernel, screening, folds and group scatter of the generalized means rotation,
// which Python reaches only through the whole rotation.
#include "rotate/gmr/gmr.hpp"
#include "rotate/gmr/lasso.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using arma::uword;
using namespace kova::gmr;

namespace {

arma::mat random_matrix(uword n, uword p, unsigned seed) {
    arma::arma_rng::set_seed(seed);
    return arma::randn<arma::mat>(n, p);
}

// Largest violation of the lasso's optimality conditions for
// (1/(2n))‖y − Zb‖² + λ Σ w_j |b_j| in covariance form (H = ZᵀZ, c = Zᵀy).
double kkt_violation(const arma::mat& H, const arma::vec& c, const arma::vec& w, const arma::vec& b, double n,
                     double lambda) {
    const arma::vec g = (c - H * b) / n;
    double worst = 0.0;
    for (uword j = 0; j < b.n_elem; ++j) {
        const double t = lambda * w(j);
        if (w(j) < 1e-12) {
            worst = std::max(worst, std::abs(g(j)));
        } else if (b(j) != 0.0) {
            worst = std::max(worst, std::abs(g(j) - t * (b(j) > 0 ? 1.0 : -1.0)));
        } else {
            worst = std::max(worst, std::abs(g(j)) - t);
        }
    }
    return worst;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// pivoted_cholesky_solve

TEST(PivotedCholeskySolve, MatchesDirectSolveOnPositiveDefiniteSystem) {
    const arma::mat R = random_matrix(30, 6, 1);
    const arma::mat A = R.t() * R + 0.5 * arma::eye(6, 6);
    const arma::mat B = random_matrix(6, 3, 2);
    const arma::mat X = pivoted_cholesky_solve(A, B, 1e-10);
    const arma::mat expected = arma::solve(A, B);
    EXPECT_LT(arma::abs(X - expected).max(), 1e-10);
}

TEST(PivotedCholeskySolve, AllZeroMatrixGivesZeros) {
    const arma::mat A(4, 4, arma::fill::zeros);
    const arma::mat X = pivoted_cholesky_solve(A, arma::ones(4, 2), 1e-10);
    ASSERT_EQ(X.n_rows, 4u);
    ASSERT_EQ(X.n_cols, 2u);
    EXPECT_TRUE(arma::all(arma::vectorise(X) == 0.0));
}

TEST(PivotedCholeskySolve, EmptySystemGivesEmptySolution) {
    const arma::mat X = pivoted_cholesky_solve(arma::mat(0, 0), arma::mat(0, 3), 1e-10);
    EXPECT_EQ(X.n_rows, 0u);
    EXPECT_EQ(X.n_cols, 3u);
}

TEST(PivotedCholeskySolve, DuplicatedColumnGetsZeroAndSystemStillSolved) {
    // Columns 1 and 3 of Z are equal: A is singular; the later one is dropped.
    arma::mat Z = random_matrix(40, 4, 3);
    Z.col(3) = Z.col(1);
    const arma::mat A = Z.t() * Z;
    const arma::vec y = random_matrix(40, 1, 4);
    const arma::mat X = pivoted_cholesky_solve(A, Z.t() * y, 1e-10);
    EXPECT_EQ(X(3, 0), 0.0);
    EXPECT_NE(X(1, 0), 0.0);
    // What remains is least squares on the independent columns 0, 1, 2.
    const arma::uvec keep = {0, 1, 2};
    const arma::vec ls = arma::solve(Z.cols(keep), y);
    EXPECT_LT(arma::abs(X.rows(keep) - ls).max(), 1e-9);
}

TEST(PivotedCholeskySolve, TiedDiagonalsPivotTheLowerIndexFirst) {
    // Two identical unit columns: the first pivot is column 0, column 1 then has nothing left.
    const arma::mat A = {{1.0, 1.0}, {1.0, 1.0}};
    const arma::mat X = pivoted_cholesky_solve(A, arma::mat(2, 1, arma::fill::value(2.0)), 1e-10);
    EXPECT_DOUBLE_EQ(X(0, 0), 2.0);
    EXPECT_EQ(X(1, 0), 0.0);
}

// ---------------------------------------------------------------------------------------
// coordinate_descent

class CoordinateDescentKkt : public ::testing::TestWithParam<double> {};

TEST_P(CoordinateDescentKkt, SolutionMeetsOptimalityConditions) {
    const double n = 60.0;
    arma::mat Z = random_matrix(60, 8, 5);
    Z.col(2) += 0.8 * Z.col(1);  // some correlation between predictors
    const arma::vec y = Z.col(1) - 0.5 * Z.col(4) + 0.3 * random_matrix(60, 1, 6);
    const arma::mat H = Z.t() * Z;
    const arma::vec c = Z.t() * y;
    const arma::vec w = {1.0, 1.0, 2.0, 1.0, 0.5, 1.0, 1.0, 1.0};
    const double lambda_max = arma::max(arma::abs(c) / (n * w));
    const double lambda = GetParam() * lambda_max;
    const arma::vec b = coordinate_descent(H, c, w, arma::vec(), 100000, n, lambda, 1e-12);
    EXPECT_LT(kkt_violation(H, c, w, b, n, lambda), 1e-8);
    if (GetParam() >= 1.0) {
        EXPECT_TRUE(arma::all(b == 0.0));
    }
    if (GetParam() < 0.2) {
        EXPECT_GT(arma::accu(b != 0.0), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Penalties, CoordinateDescentKkt, ::testing::Values(1.0, 0.7, 0.3, 0.1, 0.01));

TEST(CoordinateDescent, ZeroPenaltyReachesLeastSquares) {
    const arma::mat Z = random_matrix(50, 5, 7);
    const arma::vec y = random_matrix(50, 1, 8);
    const arma::vec b = coordinate_descent(Z.t() * Z, Z.t() * y, arma::ones(5), arma::vec(), 100000, 50.0, 0.0, 1e-13);
    EXPECT_LT(arma::abs(b - arma::solve(Z, y)).max(), 1e-9);
}

TEST(CoordinateDescent, MaxIterOneMakesExactlyOnePass) {
    const arma::mat Z = random_matrix(30, 4, 9);
    const arma::vec y = random_matrix(30, 1, 10);
    const arma::mat H = Z.t() * Z;
    const arma::vec c = Z.t() * y;
    const arma::vec w = arma::ones(4);
    const double n = 30.0, lambda = 0.01;
    const arma::vec warm = {0.1, -0.2, 0.0, 0.3};

    // One cyclic pass written out directly on the residual y − Zb.
    arma::vec b = warm;
    for (uword j = 0; j < 4; ++j) {
        const arma::vec r = y - Z * b;
        const double o = arma::dot(Z.col(j), Z.col(j)) / n;
        const double v = o * b(j) + arma::dot(Z.col(j), r) / n;
        const double s = v > lambda ? v - lambda : (v < -lambda ? v + lambda : 0.0);
        b(j) = s / o;
    }
    const arma::vec one = coordinate_descent(H, c, w, warm, 1, n, lambda, 1e-15);
    EXPECT_LT(arma::abs(one - b).max(), 1e-12);
    const arma::vec more = coordinate_descent(H, c, w, warm, 50, n, lambda, 1e-15);
    EXPECT_GT(arma::abs(more - one).max(), 1e-8);  // the one-pass answer was not yet converged
}

// The descent written out literally, every coordinate visited with its divisions.
arma::vec literal_descent(const arma::mat& H, const arma::vec& c, const arma::vec& w, arma::vec beta, int max_iter,
                          double n, double lambda, double tol) {
    arma::vec rho = c;
    for (uword i = 0; i < beta.n_elem; ++i) {
        if (beta(i) != 0.0) rho -= beta(i) * H.col(i);
    }
    for (int pass = 0; pass < max_iter; ++pass) {
        double delta = 0.0;
        for (uword j = 0; j < beta.n_elem; ++j) {
            const double o = H(j, j) / n;
            if (o < 1e-14) continue;
            const double v = o * beta(j) + rho(j) / n;
            const double t = lambda * w(j);
            const double updated = w(j) < 1e-12 ? v / o : (v > t ? v - t : (v < -t ? v + t : 0.0)) / o;
            const double step = updated - beta(j);
            if (step != 0.0) {
                for (uword r = 0; r < rho.n_elem; ++r) rho(r) -= step * H(r, j);
                beta(j) = updated;
                delta = std::max(delta, std::abs(step));
            }
        }
        if (delta < tol) break;
    }
    return beta;
}

TEST(CoordinateDescent, ShortcutsGiveTheLiteralIteratesBitForBit) {
    arma::mat Z = random_matrix(70, 30, 38);
    Z.cols(10, 19) += 0.5 * Z.cols(0, 9);
    const arma::vec y = Z.cols(0, 4) * arma::vec{1.0, -1.0, 0.5, 0.3, -0.2} + random_matrix(70, 1, 39);
    const arma::mat H = Z.t() * Z;
    const arma::vec c = Z.t() * y;
    arma::vec w(30, arma::fill::ones);
    w(3) = 0.0;
    w(7) = 2.5;
    arma::vec warm;
    for (const double lambda : {0.5, 0.2, 0.05, 0.01, 0.001}) {
        for (const int max_iter : {1, 3, 1000}) {
            const arma::vec ours = coordinate_descent(H, c, w, warm, max_iter, 70.0, lambda, 1e-9);
            const arma::vec literal = literal_descent(H, c, w,
                                                      warm.is_empty() ? arma::vec(30, arma::fill::zeros) : warm,
                                                      max_iter, 70.0, lambda, 1e-9);
            EXPECT_TRUE(arma::approx_equal(ours, literal, "absdiff", 0.0)) << lambda << " " << max_iter;
        }
        warm = coordinate_descent(H, c, w, warm, 1000, 70.0, lambda, 1e-9);
    }
}

TEST(SolveOnPath, CarriedResidualsMatchRecomputedOnes) {
    arma::mat Z = random_matrix(60, 12, 40);
    const arma::mat Y = Z.cols(0, 2) * random_matrix(3, 4, 41) + random_matrix(60, 4, 42);
    arma::vec w(12, arma::fill::ones);
    w(0) = 0.0;
    const LassoProblem problem = build_lasso_problem(Z.t() * Z, Z.t() * Y, w, 60.0);
    LassoPath path = start_path(problem);
    arma::mat B(problem.penalized.n_elem, 4, arma::fill::zeros);
    for (const double lambda : {0.4, 0.2, 0.1, 0.05, 0.02, 0.01}) {
        const arma::mat carried = solve_on_path(problem, 12, path, 1000, lambda, 1e-10);
        const arma::mat fresh = solve_at_lambda(problem, 12, B, 1000, lambda, 1e-10);
        EXPECT_LT(arma::abs(carried - fresh).max(), 1e-9) << lambda;
        EXPECT_LT(arma::abs(path.R - (problem.cross - problem.gram * path.B)).max(), 1e-10);
    }
}

TEST(CoordinateDescent, NoPassesLeaveTheWarmStartAndEmptyWarmStartsFromZero) {
    const arma::mat H = {{4.0, 1.0}, {1.0, 3.0}};
    const arma::vec c = {2.0, -1.0};
    const arma::vec warm = {0.5, 0.25};
    const arma::vec w = arma::ones(2);
    EXPECT_TRUE(arma::all(coordinate_descent(H, c, w, warm, 0, 10.0, 0.01, 1e-9) == warm));
    EXPECT_TRUE(arma::all(coordinate_descent(H, c, w, arma::vec(), 0, 10.0, 0.01, 1e-9) == 0.0));
}

TEST(CoordinateDescent, ZeroDiagonalColumnIsSkipped) {
    const arma::mat H = {{0.0, 0.0}, {0.0, 2.0}};
    const arma::vec c = {5.0, 1.0};
    const arma::vec b = coordinate_descent(H, c, arma::ones(2), arma::vec(), 100, 1.0, 0.0, 1e-12);
    EXPECT_EQ(b(0), 0.0);
    EXPECT_DOUBLE_EQ(b(1), 0.5);
}

// ---------------------------------------------------------------------------------------
// build_lasso_problem and solve_at_lambda

TEST(BuildLassoProblem, WithoutUnpenalisedColumnsTheBlocksAreCopied) {
    const arma::mat Z = random_matrix(20, 3, 11);
    const arma::mat G = Z.t() * Z;
    const arma::mat C = Z.t() * random_matrix(20, 2, 12);
    const LassoProblem problem = build_lasso_problem(G, C, arma::vec{1.0, 2.0, 1.0}, 20.0);
    EXPECT_TRUE(arma::all(problem.penalized == arma::uvec({0, 1, 2})));
    EXPECT_TRUE(problem.unpenalized.is_empty());
    EXPECT_TRUE(arma::approx_equal(problem.gram, G, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(problem.cross, C, "absdiff", 0.0));
    EXPECT_EQ(problem.unpen_map.n_rows, 0u);
    EXPECT_EQ(problem.unpen_map.n_cols, 3u);
    EXPECT_EQ(problem.unpen_base.n_rows, 0u);
    EXPECT_EQ(problem.unpen_base.n_cols, 2u);
    EXPECT_EQ(problem.n_obs, 20.0);
}

TEST(BuildLassoProblem, PenalisedColumnExplainedByUnpenalisedOnesStaysZero) {
    arma::mat Z = random_matrix(40, 4, 13);
    Z.col(2) = 2.0 * Z.col(0) - Z.col(1);  // penalised column 2 lies in the span of 0 and 1
    const arma::mat Y = (Z.col(2) + Z.col(3)) * arma::rowvec{1.0, -1.0} + 0.1 * random_matrix(40, 2, 14);
    const arma::mat G = Z.t() * Z;
    const arma::mat C = Z.t() * Y;
    const arma::vec w = {0.0, 0.0, 1.0, 1.0};
    const LassoProblem problem = build_lasso_problem(G, C, w, 40.0);
    ASSERT_TRUE(arma::all(problem.penalized == arma::uvec({2, 3})));
    EXPECT_TRUE(arma::all(problem.gram.row(0) == 0.0));
    EXPECT_TRUE(arma::all(problem.gram.col(0) == 0.0));
    EXPECT_TRUE(arma::all(problem.cross.row(0) == 0.0));
    EXPECT_TRUE(arma::approx_equal(problem.gram, problem.gram.t(), "absdiff", 0.0));

    arma::mat B(2, 2, arma::fill::zeros);
    for (const double lambda : {0.5, 0.1, 0.01, 0.0}) {
        const arma::mat F = solve_at_lambda(problem, 4, B, 1000, lambda, 1e-10);
        EXPECT_TRUE(arma::all(F.row(2) == 0.0)) << "lambda " << lambda;
    }
}

TEST(SolveAtLambda, FullSolutionMeetsOptimalityOfTheUnreducedProblem) {
    arma::mat Z = random_matrix(80, 6, 15);
    Z.col(4) += 0.5 * Z.col(0);  // a covariate correlated with an unpenalised column
    const arma::mat Y = Z.col(0) * arma::rowvec{1.0, -1.0, 0.5} + Z.col(4) * arma::rowvec{0.3, 0.0, 0.2} +
                        0.2 * random_matrix(80, 3, 16);
    const arma::mat G = Z.t() * Z;
    const arma::mat C = Z.t() * Y;
    const arma::vec w = {0.0, 1.0, 1.0, 0.0, 1.0, 1.0};
    const LassoProblem problem = build_lasso_problem(G, C, w, 80.0);
    arma::mat B(problem.penalized.n_elem, 3, arma::fill::zeros);
    for (const double lambda : {0.2, 0.05, 0.01}) {
        const arma::mat F = solve_at_lambda(problem, 6, B, 100000, lambda, 1e-13);
        ASSERT_EQ(F.n_rows, 6u);
        for (uword k = 0; k < 3; ++k) {
            EXPECT_LT(kkt_violation(G, C.col(k), w, F.col(k), 80.0, lambda), 1e-8) << lambda << " " << k;
        }
        EXPECT_TRUE(arma::approx_equal(F.rows(problem.penalized), B, "absdiff", 0.0));
    }
}

TEST(SolveAtLambda, OnlyUnpenalisedColumnsGiveLeastSquares) {
    const arma::mat Z = random_matrix(30, 2, 17);
    const arma::mat Y = random_matrix(30, 2, 18);
    const LassoProblem problem = build_lasso_problem(Z.t() * Z, Z.t() * Y, arma::zeros(2), 30.0);
    EXPECT_EQ(problem.gram.n_elem, 0u);
    EXPECT_EQ(problem.unpen_map.n_rows, 2u);
    EXPECT_EQ(problem.unpen_map.n_cols, 0u);
    arma::mat B(0, 2);
    const arma::mat F = solve_at_lambda(problem, 2, B, 1000, 0.3, 1e-7);
    EXPECT_LT(arma::abs(F - arma::solve(Z, Y)).max(), 1e-10);
}

// ---------------------------------------------------------------------------------------
// gram_over_rows

TEST(GramOverRows, EveryColumnSplitGivesTheStandardisedGram) {
    arma::arma_rng::set_seed(19);
    const uword n = 50;
    arma::mat X = arma::randn<arma::mat>(n, 5);
    X.col(1) = arma::conv_to<arma::vec>::from(arma::randu<arma::vec>(n) < 0.1);  // mostly zero
    X.col(3) = arma::conv_to<arma::vec>::from(arma::randu<arma::vec>(n) < 0.2) * 2.5;
    X(0, 4) = 0.0;
    const arma::vec m = arma::mean(X, 0).t();
    const arma::vec s = arma::stddev(X, 0, 0).t();
    arma::mat Z = X;
    Z.each_row() -= m.t();
    Z.each_row() /= s.t();
    const arma::uvec rows = {3, 7, 7, 20, 0, 49, 11};  // any order, a repeat counts twice

    const arma::mat expected = Z.rows(rows).t() * Z.rows(rows);
    const arma::uvec all = {0, 1, 2, 3, 4};
    const std::vector<std::pair<arma::uvec, arma::uvec>> splits = {
        {arma::uvec(), all},
        {all, arma::uvec()},
        {arma::uvec{1, 3}, arma::uvec{0, 2, 4}},
        {arma::uvec{0, 3, 4}, arma::uvec{1, 2}},
    };
    for (const auto& [sparse_cols, dense_cols] : splits) {
        const arma::mat G = gram_over_rows(X, Z, m, s, sparse_cols, dense_cols, rows);
        EXPECT_LT(arma::abs(G - expected).max(), 1e-12) << sparse_cols.t() << dense_cols.t();
    }
}

TEST(GramOverRows, EmptyRowSetGivesZeros) {
    const arma::mat X = random_matrix(6, 3, 20);
    const arma::vec m = arma::mean(X, 0).t();
    const arma::vec s = arma::stddev(X, 0, 0).t();
    arma::mat Z = X;
    Z.each_row() -= m.t();
    Z.each_row() /= s.t();
    const arma::mat G = gram_over_rows(X, Z, m, s, arma::uvec{0}, arma::uvec{1, 2}, arma::uvec());
    EXPECT_TRUE(arma::all(arma::vectorise(G) == 0.0));
}

// ---------------------------------------------------------------------------------------
// screening and folds

TEST(ScreenColumns, DropsConstantsAndRepeatsWithTargetsWinning) {
    arma::mat X = random_matrix(10, 7, 21);
    X.col(1).fill(3.0);      // constant covariate
    X.col(2) = X.col(5);     // covariate 2 repeats target 5: the target survives
    X.col(4) = X.col(0);     // covariate 4 repeats covariate 0: the lower index survives
    X.col(6).zeros();        // constant target
    const arma::vec mask = {1, 1, 1, 1, 1, 0, 0};
    EXPECT_TRUE(arma::all(screen_columns(X, mask) == arma::uvec({0, 3, 5})));
}

TEST(ScreenColumns, SignedZerosCompareEqual) {
    arma::mat X = {{1.0, 1.0}, {0.0, -0.0}, {2.0, 2.0}};
    EXPECT_TRUE(arma::all(screen_columns(X, arma::vec{1, 1}) == arma::uvec({0})));
}

TEST(ScreenColumns, FewerThanTwoRowsKeepNothing) {
    EXPECT_TRUE(screen_columns(arma::mat{{1.0, 2.0}}, arma::vec{0, 1}).is_empty());
    EXPECT_TRUE(screen_columns(arma::mat(0, 3), arma::vec{0, 1, 1}).is_empty());
}

TEST(FoldCount, FollowsTheRule) {
    EXPECT_EQ(fold_count(5, 5), 2);
    EXPECT_EQ(fold_count(10, 5), 5);
    EXPECT_EQ(fold_count(100, 5), 5);
    EXPECT_EQ(fold_count(100, 0), 2);
    EXPECT_EQ(fold_count(100, -7), 2);
    EXPECT_EQ(fold_count(2, 5), 2);
    EXPECT_EQ(fold_count(1, 5), 2);
    EXPECT_EQ(fold_count(7, 100), 3);
}

// ---------------------------------------------------------------------------------------
// cross-validation and the adjusted fit

TEST(CvPathError, MatchesFoldsSolvedFromTheirOwnRows) {
    // The subtraction of held-out statistics must agree with statistics summed over the
    // training rows directly.
    const uword n = 23;
    arma::mat X = random_matrix(n, 4, 22);
    X.col(2) = arma::conv_to<arma::vec>::from(arma::randu<arma::vec>(n) < 0.15);
    const arma::mat V = random_matrix(n, 3, 23) + X.col(0) * arma::rowvec{1.0, 0.5, -0.5};
    LassoData data;
    data.K = 3;
    data.m = arma::mean(X, 0).t();
    data.s = arma::stddev(X, 0, 0).t();
    data.Z = X;
    data.Z.each_row() -= data.m.t();
    data.Z.each_row() /= data.s.t();
    data.Vc = V;
    data.Vc.each_row() -= arma::mean(V, 0);
    data.w = {0.0, 1.0, 1.0, 1.0};
    data.sparse_cols = {2};
    data.dense_cols = {0, 1, 3};
    data.sparse = index_sparse_rows(X, arma::uvec{0, 1, 2, 3}, data.sparse_cols);
    data.G_full = data.Z.t() * data.Z;
    data.C_full = data.Z.t() * data.Vc;
    data.lambdas = {0.3, 0.1, 0.03, 0.01};

    const arma::vec err = cv_path_error(data, 2, 1e-12);
    ASSERT_EQ(err.n_elem, 4u);
    EXPECT_EQ(err(3), 0.0);

    arma::vec expected(4, arma::fill::zeros);
    for (uword f = 0; f < 3; ++f) {
        arma::uvec train, test;
        for (uword i = 0; i < n; ++i) {
            if (i % 3 == f) {
                test.resize(test.n_elem + 1);
                test(test.n_elem - 1) = i;
            } else {
                train.resize(train.n_elem + 1);
                train(train.n_elem - 1) = i;
            }
        }
        const arma::mat Zt = data.Z.rows(train);
        const LassoProblem problem = build_lasso_problem(Zt.t() * Zt, Zt.t() * data.Vc.rows(train), data.w,
                                                         double(train.n_elem));
        arma::mat B(3, 3, arma::fill::zeros);
        for (uword j = 0; j <= 2; ++j) {
            const arma::mat F = solve_at_lambda(problem, 4, B, 1000, data.lambdas(j), 1e-12);
            const arma::mat r = data.Vc.rows(test) - data.Z.rows(test) * F;
            expected(j) += arma::accu(r % r) / double(test.n_elem * 3);
        }
    }
    expected /= 3.0;
    EXPECT_LT(arma::abs(err - expected).max(), 1e-10 * expected.max());
}

TEST(LassoAdjustedFit, DegenerateInputsGiveZeros) {
    const arma::mat V = random_matrix(12, 3, 24);
    arma::mat X = random_matrix(12, 3, 25);
    X.col(1).fill(2.0);
    X.col(2) = X.col(0);  // the only non-constant covariate repeats the target
    const arma::vec mask = {0.0, 1.0, 1.0};
    const arma::mat fit = lasso_adjusted_fit(X, V, arma::uvec{0}, mask, 50, 5, 0.01);
    ASSERT_EQ(fit.n_rows, 12u);
    ASSERT_EQ(fit.n_cols, 3u);
    EXPECT_TRUE(arma::all(arma::vectorise(fit) == 0.0));

    const arma::mat one = lasso_adjusted_fit(X.row(0), V.row(0), arma::uvec{0}, mask, 50, 5, 0.01);
    EXPECT_EQ(one.n_rows, 1u);
    EXPECT_TRUE(arma::all(arma::vectorise(one) == 0.0));
}

TEST(LassoAdjustedFit, PlantedTargetEffectIsRecovered) {
    const uword n = 400;
    arma::mat X = random_matrix(n, 6, 26);
    const arma::rowvec effect = {2.0, -1.0, 0.5};
    const arma::mat V = X.col(0) * effect + X.col(3) * arma::rowvec{0.0, 1.0, 1.0} + 0.05 * random_matrix(n, 3, 27);
    const arma::vec mask = {0.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    const arma::mat fit = lasso_adjusted_fit(X, V, arma::uvec{0}, mask, 50, 5, 0.01);
    // The fit is the raw target column times its coefficient row.
    const arma::rowvec slope = arma::solve(X.col(0), fit);
    EXPECT_LT(arma::abs(fit - X.col(0) * slope).max(), 1e-10);
    EXPECT_LT(arma::abs(slope - effect).max(), 0.02);
}

TEST(LassoAdjustedFit, RepeatedTargetColumnCountsTwice) {
    const uword n = 60;
    const arma::mat X = random_matrix(n, 3, 28);
    const arma::mat V = X.col(0) * arma::rowvec{1.0, 2.0} + X.col(2) * arma::rowvec{0.5, 0.0} +
                        0.1 * random_matrix(n, 2, 29);
    const arma::vec mask = {0.0, 1.0, 1.0};
    const arma::mat once = lasso_adjusted_fit(X, V, arma::uvec{0}, mask, 20, 5, 0.01);
    const arma::mat twice = lasso_adjusted_fit(X, V, arma::uvec{0, 0}, mask, 20, 5, 0.01);
    EXPECT_LT(arma::abs(twice - 2.0 * once).max(), 1e-12);
}

TEST(LassoAdjustedFit, PathLengthErrorsComeFromTheMatrixLibrary) {
    const arma::mat X = random_matrix(20, 3, 30);
    const arma::mat V = X.col(1) * arma::rowvec{1.0, 1.0} + random_matrix(20, 2, 31);
    const arma::vec mask = {0.0, 1.0, 1.0};
    try {
        lasso_adjusted_fit(X, V, arma::uvec{0}, mask, 0, 5, 0.01);
        FAIL() << "no error for an empty path";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Mat::operator(): index out of bounds");
    }
    try {
        lasso_adjusted_fit(X, V, arma::uvec{0}, mask, -1, 5, 0.01);
        FAIL() << "no error for a negative path length";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "arma::memory::acquire(): requested size is too large");
    }
}

TEST(LassoAdjustedFit, IsBitForBitDeterministic) {
    const arma::mat X = random_matrix(90, 8, 32);
    const arma::mat V = X.cols(0, 2) * random_matrix(3, 4, 33) + random_matrix(90, 4, 34);
    const arma::vec mask = {0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    const arma::mat a = lasso_adjusted_fit(X, V, arma::uvec{0}, mask, 30, 4, 0.01);
    const arma::mat b = lasso_adjusted_fit(X, V, arma::uvec{0}, mask, 30, 4, 0.01);
    EXPECT_TRUE(arma::approx_equal(a, b, "absdiff", 0.0));
}

// ---------------------------------------------------------------------------------------
// group labels and scatter

TEST(GroupLabel, TruncatesPositiveAndSendsTheRestToZeroOrBeyond) {
    EXPECT_EQ(group_label(2.7), 2u);
    EXPECT_EQ(group_label(1.0), 1u);
    EXPECT_EQ(group_label(0.0), 0u);
    EXPECT_EQ(group_label(-1.0), 0u);
    EXPECT_EQ(group_label(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(group_label(std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(group_label(1e300), std::numeric_limits<uword>::max());
    EXPECT_EQ(group_label(18446744073709551616.0), std::numeric_limits<uword>::max());
    EXPECT_EQ(group_label(9007199254740992.0), 9007199254740992u);
}

TEST(GroupScatter, MatchesDirectSumOverGroups) {
    const arma::mat F = random_matrix(12, 3, 35);
    const arma::uvec labels = {0, 2, 2, 0, 5, 2, 0, 7, 0, 2, 5, 9};
    const arma::mat S = group_scatter(F, labels, 6);  // labels 7 and 9 only enter the mean
    const arma::rowvec m = arma::mean(F, 0);
    arma::mat expected(3, 3, arma::fill::zeros);
    for (const uword g : {0u, 2u, 5u}) {
        const arma::uvec rows = arma::find(labels == g);
        const arma::rowvec delta = arma::mean(F.rows(rows), 0) - m;
        expected += double(rows.n_elem) * delta.t() * delta;
    }
    EXPECT_LT(arma::abs(S - expected).max(), 1e-12);
}

TEST(GroupScatter, HugeGroupCountVisitsOnlyTheGroupsPresent) {
    // Walking every group number up to 2³¹ − 1 would take minutes; only four occur here.
    const arma::mat F = random_matrix(6, 2, 36);
    const arma::uvec labels = {0, 1, 1, 0, 4, 2147483646};
    const arma::mat with_last = group_scatter(F, labels, 2147483647);
    const arma::mat without_last = group_scatter(F, labels, 2147483646);
    const arma::rowvec delta = F.row(5) - arma::mean(F, 0);  // the last group holds row 5 alone
    EXPECT_LT(arma::abs(with_last - without_last - delta.t() * delta).max(), 1e-12);
}

TEST(GroupScatter, NoGroupsGiveZeros) {
    const arma::mat F = random_matrix(4, 2, 37);
    EXPECT_TRUE(arma::all(arma::vectorise(group_scatter(F, arma::uvec{3, 4, 5, 6}, 2)) == 0.0));
    EXPECT_TRUE(arma::all(arma::vectorise(group_scatter(F, arma::uvec{0, 1, 0, 1}, -3)) == 0.0));
}

// ---------------------------------------------------------------------------------------
// gmr_direction

TEST(GmrDirection, CategoricalZeroScatterIsAnError) {
    const arma::mat F(5, 3, arma::fill::zeros);
    const arma::vec target = {0, 1, 0, 1, 1};
    try {
        gmr_direction(F, target, true, 2);
        FAIL() << "no error for a zero scatter";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "gmr_direction: resulting direction has zero norm");
    }
}

TEST(GmrDirection, CategoricalWithoutDimensionsFailsAtTheEigenvectorColumn) {
    try {
        gmr_direction(arma::mat(4, 0), arma::vec{0, 1, 0, 1}, true, 2);
        FAIL() << "no error for d = 0";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Mat::col(): index out of bounds");
    }
}
