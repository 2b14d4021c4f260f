// The cross-validated lasso adjustment of one generalized-means-rotation axis: screening,
// standardisation, the penalty path, k-fold cross-validation in a coarse and a fine pass,
// and the final fit on all rows.
#include "rotate/gmr/lasso.hpp"
#include "util/memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

namespace kova::gmr {

using arma::uword;

int32_t fold_count(int32_t n, int32_t k_folds) { return std::max<int32_t>(2, std::min<int32_t>(k_folds, n / 2)); }

namespace {

constexpr uint64_t hash_seed = 0x14650fb0739d0383ULL;
constexpr uint64_t hash_prime = 0x100000001b3ULL;

uint64_t column_hash(const double* col, uword n) {
    uint64_t h = hash_seed;
    for (uword i = 0; i < n; ++i) {
        uint64_t bits = 0;  // −0.0 and +0.0 compare equal, so they must hash alike
        if (col[i] != 0.0) std::memcpy(&bits, &col[i], sizeof bits);
        h ^= bits;
        h *= hash_prime;
    }
    return h;
}

bool columns_equal(const double* a, const double* b, uword n) {
    for (uword i = 0; i < n; ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

bool is_finite(const arma::mat& M) {
    const double* x = M.memptr();
    for (uword i = 0; i < M.n_elem; ++i) {
        if (!std::isfinite(x[i])) return false;
    }
    return true;
}

// Indices of the rows of F that hold a non-zero entry.
arma::uvec nonzero_rows(const arma::mat& F) {
    std::vector<char> used(F.n_rows, 0);
    for (uword k = 0; k < F.n_cols; ++k) {
        const double* col = F.colptr(k);
        for (uword i = 0; i < F.n_rows; ++i) used[i] |= (col[i] != 0.0);
    }
    arma::uvec rows(static_cast<uword>(std::count(used.begin(), used.end(), 1)));
    uword next = 0;
    for (uword i = 0; i < F.n_rows; ++i) {
        if (used[i]) rows(next++) = i;
    }
    return rows;
}

// The rows of fold f: f, f + K, f + 2K, ...
arma::uvec fold_rows(uword n, uword K, uword f) {
    const uword t = f < n ? (n - f + K - 1) / K : 0;
    arma::uvec rows(t);
    for (uword a = 0; a < t; ++a) rows(a) = f + a * K;
    return rows;
}

}  // namespace

arma::uvec screen_columns(const arma::mat& X, const arma::vec& mask) {
    const uword n = X.n_rows;
    const uword p = X.n_cols;
    if (n < 2) return arma::uvec();

    std::vector<uword> order(p);
    std::iota(order.begin(), order.end(), uword(0));
    std::stable_sort(order.begin(), order.end(), [&](uword a, uword b) { return mask(a) < mask(b); });

    std::unordered_map<uint64_t, std::vector<uword>> buckets;
    std::vector<uword> kept;
    for (const uword j : order) {
        const double* col = X.colptr(j);
        bool constant = true;
        for (uword i = 1; i < n && constant; ++i) constant = (col[i] == col[0]);
        if (constant) continue;
        std::vector<uword>& bucket = buckets[column_hash(col, n)];
        bool repeat = false;
        for (const uword other : bucket) {
            if (columns_equal(col, X.colptr(other), n)) {
                repeat = true;
                break;
            }
        }
        if (repeat) continue;
        bucket.push_back(j);
        kept.push_back(j);
    }
    std::sort(kept.begin(), kept.end());
    return arma::uvec(kept);
}

namespace {

// Held-out statistics of fold f, and the training problem they leave: the all-row
// statistics minus the held-out ones.
FoldStats fold_stats(const LassoData& data, uword f) {
    const uword n = data.Z.n_rows;
    FoldStats fold;
    const arma::uvec T = fold_rows(n, static_cast<uword>(data.K), f);
    fold.Zt = data.Z.rows(T);
    fold.Vt = data.Vc.rows(T);
    fold.G_test = gram_of_rows(fold.Zt, data.sparse, T, data.m, data.s, data.sparse_cols, data.dense_cols);
    fold.C_test = fold.Zt.t() * fold.Vt;
    fold.problem = build_lasso_problem(data.G_full - fold.G_test, data.C_full - fold.C_test, data.w,
                                       static_cast<double>(n - T.n_elem));
    fold.vv = arma::accu(arma::square(fold.Vt));
    return fold;
}

}  // namespace

arma::vec cv_path_error(LassoData& data, uword last, double tol) {
    const uword q = data.Z.n_cols;
    const uword d = data.Vc.n_cols;
    const uword K = static_cast<uword>(data.K);
    arma::vec err(data.lambdas.n_elem, arma::fill::zeros);
    // The second pass reuses the folds' statistics when keeping them all costs little.
    const bool keep = double(K) * double(q) * double(q) <= double(1u << 23);

    if (keep) data.folds.reserve(K);
    for (uword f = 0; f < K; ++f) {
        FoldStats scratch;
        if (keep && data.folds.size() < K) data.folds.push_back(fold_stats(data, f));
        if (!keep) scratch = fold_stats(data, f);
        const FoldStats& fold = keep ? data.folds[f] : scratch;
        const arma::mat& Zt = fold.Zt;
        const arma::mat& Vt = fold.Vt;
        const arma::mat& G_test = fold.G_test;
        const arma::mat& C_test = fold.C_test;
        const double vv = fold.vv;
        const uword t = Zt.n_rows;
        LassoPath path = start_path(fold.problem);  // a fresh warm start in every fold
        const double scale = static_cast<double>(t) * static_cast<double>(d);

        for (uword j = 0; j <= last; ++j) {
            const arma::mat F = solve_on_path(fold.problem, q, path, 1000, data.lambdas(j), tol);
            // Only the coefficients in use enter; at large penalties most are zero.
            const arma::uvec nz = nonzero_rows(F);
            double sse;
            if (nz.is_empty()) {
                sse = vv;
            } else if (nz.n_elem < t) {
                // ‖Vt − Zt·F‖² = ‖Vt‖² − 2⟨F, Ztᵀ·Vt⟩ + ⟨F, Ztᵀ·Zt·F⟩ from the held-out
                // statistics: |nz|² rather than t·|nz| per response column.
                if (2 * nz.n_elem > q) {  // the zero rows cost less than gathering the others
                    const arma::mat GF = G_test * F;
                    sse = vv - 2.0 * arma::dot(F, C_test) + arma::dot(F, GF);
                } else {
                    const arma::mat Fn = F.rows(nz);
                    const arma::mat GF = G_test(nz, nz) * Fn;
                    sse = vv - 2.0 * arma::dot(Fn, C_test.rows(nz)) + arma::dot(Fn, GF);
                }
            } else {
                sse = arma::accu(arma::square(Vt - Zt.cols(nz) * F.rows(nz)));
            }
            err(j) += sse / scale;
        }
    }
    err /= static_cast<double>(K);
    return err;
}

arma::mat lasso_adjusted_fit(const arma::mat& X, const arma::mat& V, const arma::uvec& x1_cols, const arma::vec& mask,
                             int32_t n_lambda, int32_t k_folds, double lasso_eps) {
    if (!(lasso_eps > 0.0) || !std::isfinite(lasso_eps)) {
        throw std::invalid_argument("lasso_adjusted_fit: lasso_eps must be a positive finite number");
    }
    // Non-finite data would make every cross-validation error NaN and leave the choice of
    // penalty undefined.
    if (!is_finite(V)) {
        throw std::invalid_argument(
            "lasso_adjusted_fit: the points contain NaN or Inf in the rows in use; the lasso adjustment needs finite "
            "values");
    }
    if (!is_finite(X)) {
        throw std::invalid_argument(
            "lasso_adjusted_fit: the model matrix contains NaN or Inf in the rows in use; the lasso adjustment needs "
            "finite values");
    }

    const uword n = X.n_rows;
    const uword d = V.n_cols;
    const int32_t n32 = n > static_cast<uword>(std::numeric_limits<int32_t>::max())
                            ? std::numeric_limits<int32_t>::max()
                            : static_cast<int32_t>(n);

    LassoData data;
    data.K = fold_count(n32, k_folds);

    const arma::uvec kept = screen_columns(X, mask);
    if (kept.is_empty()) return arma::mat(n, d, arma::fill::zeros);
    const uword q = kept.n_elem;

    // One sweep per column: mean, standard deviation (divisor n − 1), then Z. The raw
    // values are read from X itself; only their non-zeros are indexed below.
    data.Z.set_size(n, q);
    data.m.set_size(q);
    data.s.set_size(q);
    for (uword j = 0; j < q; ++j) {
        const double* x = X.colptr(kept(j));
        double sum = 0.0;
        for (uword i = 0; i < n; ++i) sum += x[i];
        const double mean = sum / double(n);
        double squares = 0.0, residual = 0.0;
        for (uword i = 0; i < n; ++i) {
            const double dev = x[i] - mean;
            squares += dev * dev;
            residual += dev;
        }
        // Corrected two-pass variance: the second sum absorbs the rounding of the mean.
        const double sd = std::sqrt((squares - residual * residual / double(n)) / double(n - 1));
        data.m(j) = mean;
        data.s(j) = sd < 1e-12 ? 1.0 : sd;
        double* z = data.Z.colptr(j);
        for (uword i = 0; i < n; ++i) z[i] = (x[i] - mean) / data.s(j);
    }
    data.Vc = V;
    data.Vc.each_row() -= arma::mean(V, 0);
    data.w = mask(kept);
    data.C_full = data.Z.t() * data.Vc;

    double lambda_max = 0.0;
    for (uword j = 0; j < q; ++j) {
        if (data.w(j) < 1e-12) continue;
        for (uword k = 0; k < d; ++k) lambda_max = std::max(lambda_max, std::abs(data.C_full(j, k)) / double(n));
    }
    if (lambda_max < 1e-12) return arma::mat(n, d, arma::fill::zeros);

    // A negative length wraps to a huge size, which the matrix library refuses. A length
    // beyond memory is refused before the path and its two error vectors are written.
    const uword L = static_cast<uword>(static_cast<arma::sword>(n_lambda));
    if (n_lambda > 0) require_memory(3 * L, sizeof(double));
    data.lambdas.set_size(L);
    const double a0 = std::log(lambda_max);
    const double a1 = std::log(lasso_eps * lambda_max);
    if (L == 1) {
        data.lambdas(0) = std::exp(a1);
    } else if (L >= 2) {
        for (uword j = 0; j + 1 < L; ++j) data.lambdas(j) = std::exp(a0 + double(j) * (a1 - a0) / double(L - 1));
        data.lambdas(L - 1) = std::exp(a1);
    }

    std::vector<uword> sparse, dense;
    for (uword j = 0; j < q; ++j) {
        const double* col = X.colptr(kept(j));
        uword nonzero = 0;
        for (uword i = 0; i < n; ++i) nonzero += (col[i] != 0.0);
        (4 * nonzero > n ? dense : sparse).push_back(j);
    }
    data.sparse_cols = arma::uvec(sparse);
    data.dense_cols = arma::uvec(dense);
    data.sparse = index_sparse_rows(X, kept, data.sparse_cols);
    data.G_full = gram_of_rows(data.Z, data.sparse, arma::regspace<arma::uvec>(0, n - 1), data.m, data.s,
                               data.sparse_cols, data.dense_cols);

    // Coarse pass over the whole path, then a precise one only as far as the coarse error
    // stays within 5 % of its minimum. L − 1 wraps for an empty path, whose first access
    // then fails with the library's bounds error.
    const arma::vec e1 = cv_path_error(data, L - 1, 1e-3);
    double mu = std::numeric_limits<double>::infinity();
    for (uword j = 0; j < L; ++j) mu = std::min(mu, e1(j));
    uword cut = 0;
    for (uword j = 0; j < L; ++j) {
        if (e1(j) <= 1.05 * mu) cut = j;
    }
    const arma::vec e2 = cv_path_error(data, cut, 1e-7);
    uword chosen = 0;
    for (uword j = 1; j <= cut; ++j) {
        if (e2(j) < e2(chosen)) chosen = j;
    }

    const LassoProblem problem = build_lasso_problem(data.G_full, data.C_full, data.w, double(n));
    LassoPath path = start_path(problem);
    arma::mat F;
    for (uword j = 0; j <= chosen; ++j) F = solve_on_path(problem, q, path, 1000, data.lambdas(j), 1e-7);

    F.each_col() /= data.s;
    arma::mat Bfull(X.n_cols, d, arma::fill::zeros);
    Bfull.rows(kept) = F;
    return X.cols(x1_cols) * Bfull.rows(x1_cols);
}

}  // namespace kova::gmr
