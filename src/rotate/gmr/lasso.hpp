// The covariate adjustment behind each generalized-means-rotation axis: a lasso on
// standardised model columns whose penalty is chosen by k-fold cross-validation, and the
// penalised least-squares kernel it runs on. Everything works on sufficient statistics
// (Gram matrices and cross-products); only the generalized means rotation and the tests
// of this subsystem call in here.
#pragma once

#include <armadillo>

#include <cstdint>
#include <vector>

namespace kova::gmr {

// ---------------------------------------------------------------------------------------
// Penalised least-squares kernel

// Σ over `rows` of z_i·z_iᵀ for the standardised columns Z = (X − m)/s (q × q). Entries
// that involve a sparse column are summed over its non-zero raw values and centred
// afterwards, so that a sparse column costs in proportion to its non-zeros; entries
// between two dense columns come from one symmetric product of Z's dense columns.
arma::mat gram_over_rows(const arma::mat& X, const arma::mat& Z, const arma::vec& m, const arma::vec& s,
                         const arma::uvec& sparse_cols, const arma::uvec& dense_cols, const arma::uvec& rows);

// The non-zero raw values of the sparse columns, row by row, so that sums over any set of
// rows cost in proportion to the non-zeros they hold.
struct SparseRows {
    std::vector<arma::uword> start;   // entries of row i are start[i] .. start[i+1]−1
    std::vector<arma::uword> column;  // index into 0..q−1
    std::vector<double> value;
};

// Column j of the predictors is column source(j) of X; sparse_cols index the predictors.
SparseRows index_sparse_rows(const arma::mat& X, const arma::uvec& source, const arma::uvec& sparse_cols);

// gram_over_rows with the standardised rows already gathered (Zr = Z.rows(rows)) and the
// sparse non-zeros indexed once for all rows.
arma::mat gram_of_rows(const arma::mat& Zr, const SparseRows& sparse, const arma::uvec& rows, const arma::vec& m,
                       const arma::vec& s, const arma::uvec& sparse_cols, const arma::uvec& dense_cols);

// Solution of A·X = B for a symmetric positive semi-definite A by Cholesky with greedy
// diagonal pivoting; a pivot whose remaining diagonal is at most tol times the largest
// diagonal ends the factorisation, and the rows of X of the columns never pivoted are 0.
arma::mat pivoted_cholesky_solve(const arma::mat& A, const arma::mat& B, double tol);

// The lasso with the unpenalised coefficients profiled out: built once per set of
// statistics, then solved for many penalties.
struct LassoProblem {
    arma::uvec penalized;    // predictors with a penalty factor of at least 1e-12 (P)
    arma::uvec unpenalized;  // the others (U)
    arma::mat gram;          // |P| × |P| reduced Gram matrix
    arma::mat cross;         // |P| × d reduced cross-products
    arma::mat unpen_map;     // |U| × |P|: G_UU⁻¹·G_UP
    arma::mat unpen_base;    // |U| × d:   G_UU⁻¹·C_U
    arma::vec penalty;       // penalty factors of P
    double n_obs = 0.0;      // rows the statistics were summed over
};

LassoProblem build_lasso_problem(const arma::mat& G, const arma::mat& C, const arma::vec& w, double n_obs);

// Coordinate descent in covariance form for one response column of the reduced problem:
// minimises (1/(2n))‖y − Zβ‖² + λ·Σ w_j|β_j| from the warm start (zeros when empty).
arma::vec coordinate_descent(const arma::mat& H, const arma::vec& c, const arma::vec& w, const arma::vec& warm,
                             int max_iter, double n_obs, double lambda, double tol);

// All q × d coefficients (standardised scale) at one penalty. B (|P| × d) is the warm
// start and receives the penalised solution, so that a path carries it forward.
arma::mat solve_at_lambda(const LassoProblem& problem, arma::uword q, arma::mat& B, int max_iter, double lambda,
                          double tol);

// A penalty path in progress: the penalised coefficients B (|P| × d) and their residual
// covariances R = cross − gram·B, which coordinate descent keeps up to date, so that each
// penalty continues from where the previous one stopped without recomputing R.
struct LassoPath {
    arma::mat B;
    arma::mat R;
};

// B = 0 and R = cross: the start of every path.
LassoPath start_path(const LassoProblem& problem);

// solve_at_lambda for the next penalty of a path.
arma::mat solve_on_path(const LassoProblem& problem, arma::uword q, LassoPath& path, int max_iter, double lambda,
                        double tol);

// ---------------------------------------------------------------------------------------
// Lasso path and cross-validation

// Number of cross-validation folds: max(2, min(k_folds, ⌊n/2⌋)).
int32_t fold_count(int32_t n, int32_t k_folds);

// Retained columns of X, ascending: constant columns and repeats of an earlier-visited
// column are dropped, target columns (mask 0) being visited before covariates.
arma::uvec screen_columns(const arma::mat& X, const arma::vec& mask);

// One fold's held-out rows (standardised and centred), their statistics, and the
// training problem left by subtracting them from the all-row statistics.
struct FoldStats {
    arma::mat Zt, Vt;
    arma::mat G_test, C_test;
    double vv = 0.0;  // ‖Vt‖²
    LassoProblem problem;
};

// Working data shared by both cross-validation passes and the final fit.
struct LassoData {
    arma::mat Z;               // retained model columns standardised with the all-row m, s (n × q)
    arma::mat Vc;              // points minus their column means (n × d)
    arma::vec m, s;            // means and standard deviations of the retained raw columns
    arma::vec w;               // penalty factor of each retained column
    arma::uvec sparse_cols, dense_cols;
    SparseRows sparse;         // non-zeros of the sparse columns (raw values)
    arma::mat G_full;          // Σ over all rows of z_i·z_iᵀ
    arma::mat C_full;          // Zᵀ·Vc
    arma::vec lambdas;         // decreasing penalty path
    int32_t K = 2;             // folds; row i is in fold i mod K
    std::vector<FoldStats> folds;  // filled by the first pass when they are small enough to keep
};

// Held-out mean squared error per entry, averaged over the folds, for the penalties
// 0..last (later entries stay 0), solving each fold's path from a fresh warm start.
arma::vec cv_path_error(LassoData& data, arma::uword last, double tol);

// The n × d part of the points that the target columns account for once the covariates
// selected by the cross-validated lasso are held fixed.
arma::mat lasso_adjusted_fit(const arma::mat& X, const arma::mat& V, const arma::uvec& x1_cols, const arma::vec& mask,
                             int32_t n_lambda, int32_t k_folds, double lasso_eps);

}  // namespace kova::gmr
