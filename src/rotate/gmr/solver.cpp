// The penalised least-squares kernel: Gram matrices over row sets, the pivoted Cholesky
// solve that profiles out the unpenalised columns, and covariance-form coordinate descent.
#include "rotate/gmr/lasso.hpp"
#include "util/simd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kova::gmr {

using arma::uword;

SparseRows index_sparse_rows(const arma::mat& X, const arma::uvec& source, const arma::uvec& sparse_cols) {
    const uword n = X.n_rows;
    SparseRows out;
    out.start.assign(n + 1, 0);
    // Count per row first so that the entries of a row land contiguously, in the order of
    // sparse_cols, without a second pass over the dense storage of X.
    for (uword c = 0; c < sparse_cols.n_elem; ++c) {
        const double* col = X.colptr(source(sparse_cols(c)));
        for (uword i = 0; i < n; ++i) {
            if (col[i] != 0.0) ++out.start[i + 1];
        }
    }
    for (uword i = 0; i < n; ++i) out.start[i + 1] += out.start[i];
    out.column.resize(out.start[n]);
    out.value.resize(out.start[n]);
    std::vector<uword> next(out.start.begin(), out.start.end() - 1);
    for (uword c = 0; c < sparse_cols.n_elem; ++c) {
        const uword j = sparse_cols(c);
        const double* col = X.colptr(source(j));
        for (uword i = 0; i < n; ++i) {
            if (col[i] != 0.0) {
                out.column[next[i]] = j;
                out.value[next[i]] = col[i];
                ++next[i];
            }
        }
    }
    return out;
}

arma::mat gram_of_rows(const arma::mat& Zr, const SparseRows& sparse, const arma::uvec& rows, const arma::vec& m,
                       const arma::vec& s, const arma::uvec& sparse_cols, const arma::uvec& dense_cols) {
    const uword q = Zr.n_cols;
    arma::mat G(q, q, arma::fill::zeros);
    // No rows sum to zero (and the library's column extraction must not see an empty matrix).
    if (Zr.n_rows == 0 || rows.is_empty()) return G;

    if (!sparse_cols.is_empty()) {
        // Raw sums over the non-zeros only; the centring by the all-row means follows.
        std::vector<double> t(q, 0.0);
        for (uword r = 0; r < rows.n_elem; ++r) {
            const uword i = rows(r);
            if (i + 1 >= sparse.start.size()) throw std::out_of_range("Mat::elem(): index out of bounds");
            const uword b = sparse.start[i], e = sparse.start[i + 1];
            for (uword a = b; a < e; ++a) {
                const uword u = sparse.column[a];
                const double xu = sparse.value[a];
                t[u] += xu;
                double* Gu = G.memptr() + u;  // row u, stepping by q through the columns
                for (uword c = b; c < e; ++c) Gu[sparse.column[c] * q] += xu * sparse.value[c];
            }
        }
        const double N = static_cast<double>(rows.n_elem);
        for (uword b = 0; b < sparse_cols.n_elem; ++b) {
            const uword v = sparse_cols(b);
            for (uword a = 0; a < sparse_cols.n_elem; ++a) {
                const uword u = sparse_cols(a);
                const double S = G.at(u, v);
                G.at(u, v) = (S - m(v) * t[u] - m(u) * t[v] + m(u) * N * m(v)) / (s(u) * s(v));
            }
        }
    }

    if (!dense_cols.is_empty()) {
        const arma::mat Zd = Zr.cols(dense_cols);
        G(dense_cols, dense_cols) = Zd.t() * Zd;
        if (!sparse_cols.is_empty()) {
            // Sparse by dense, from the sparse non-zeros as well:
            // Σ z_u·z_v = (Σ_{x_u ≠ 0} x_u·z_v − m_u·Σ z_v) / s_u.
            const arma::mat by_row = Zd.t();  // column r holds row r of Zd
            const arma::rowvec dense_sums = arma::sum(Zd, 0);
            std::vector<uword> slot(q, 0);
            for (uword a = 0; a < sparse_cols.n_elem; ++a) slot[sparse_cols(a)] = a;
            const uword nd = dense_cols.n_elem;
            arma::mat acc(nd, sparse_cols.n_elem, arma::fill::zeros);
            for (uword r = 0; r < rows.n_elem; ++r) {
                const uword i = rows(r);  // checked above
                const double* z = by_row.colptr(r);
                for (uword a = sparse.start[i]; a < sparse.start[i + 1]; ++a) {
                    double* out = acc.colptr(slot[sparse.column[a]]);
                    const double x = sparse.value[a];
                    for (uword b = 0; b < nd; ++b) out[b] += x * z[b];
                }
            }
            for (uword a = 0; a < sparse_cols.n_elem; ++a) {
                const uword u = sparse_cols(a);
                for (uword b = 0; b < nd; ++b) {
                    const uword v = dense_cols(b);
                    const double g = (acc(b, a) - m(u) * dense_sums(b)) / s(u);
                    G.at(u, v) = g;
                    G.at(v, u) = g;
                }
            }
        }
    }
    return G;
}

arma::mat gram_over_rows(const arma::mat& X, const arma::mat& Z, const arma::vec& m, const arma::vec& s,
                         const arma::uvec& sparse_cols, const arma::uvec& dense_cols, const arma::uvec& rows) {
    arma::uvec identity(X.n_cols);
    for (uword j = 0; j < X.n_cols; ++j) identity(j) = j;
    return gram_of_rows(Z.rows(rows), index_sparse_rows(X, identity, sparse_cols), rows, m, s, sparse_cols, dense_cols);
}

arma::mat pivoted_cholesky_solve(const arma::mat& A, const arma::mat& B, double tol) {
    const uword n = A.n_rows;
    const uword k = B.n_cols;
    arma::mat X(n, k, arma::fill::zeros);
    if (n == 0) return X;
    if (A.n_cols != n || B.n_rows != n) {
        throw std::logic_error("pivoted_cholesky_solve: A must be square with as many rows as B");
    }

    arma::vec r = A.diag();
    const double r_max = r.max();
    arma::mat L(n, n, arma::fill::zeros);
    std::vector<bool> pivoted(n, false);
    std::vector<uword> pivots;
    pivots.reserve(n);

    for (uword step = 0; step < n; ++step) {
        uword p = n;
        double best = 0.0;
        for (uword i = 0; i < n; ++i) {
            if (!pivoted[i] && r(i) > 0.0 && (p == n || r(i) > best)) {
                p = i;
                best = r(i);
            }
        }
        if (p == n) break;
        if (r(p) <= tol * r_max) break;

        pivoted[p] = true;
        const uword c = pivots.size();
        pivots.push_back(p);
        const double sigma = std::sqrt(r(p));
        for (uword i = 0; i < n; ++i) {
            if (i == p) {
                L(i, c) = sigma;
            } else if (!pivoted[i]) {
                double acc = A(i, p);
                for (uword l = 0; l < c; ++l) acc -= L(i, l) * L(p, l);
                L(i, c) = acc / sigma;
            }
        }
        for (uword i = 0; i < n; ++i) {
            if (!pivoted[i]) r(i) -= L(i, c) * L(i, c);
        }
    }

    const uword R = pivots.size();
    if (R == 0) return X;
    arma::mat M(R, R, arma::fill::zeros);
    for (uword a = 0; a < R; ++a) {
        for (uword b = 0; b <= a; ++b) M(a, b) = L(pivots[a], b);
    }
    arma::vec z(R), y(R);
    for (uword col = 0; col < k; ++col) {
        for (uword a = 0; a < R; ++a) {  // M·z = B(pivots, col)
            double acc = B(pivots[a], col);
            for (uword b = 0; b < a; ++b) acc -= M(a, b) * z(b);
            z(a) = acc / M(a, a);
        }
        for (uword a = R; a-- > 0;) {  // Mᵀ·y = z
            double acc = z(a);
            for (uword b = a + 1; b < R; ++b) acc -= M(b, a) * y(b);
            y(a) = acc / M(a, a);
        }
        for (uword a = 0; a < R; ++a) X(pivots[a], col) = y(a);
    }
    return X;
}

LassoProblem build_lasso_problem(const arma::mat& G, const arma::mat& C, const arma::vec& w, double n_obs) {
    LassoProblem problem;
    problem.penalized = arma::find(w >= 1e-12);
    problem.unpenalized = arma::find(w < 1e-12);
    const arma::uvec& P = problem.penalized;
    const arma::uvec& U = problem.unpenalized;
    const uword d = C.n_cols;
    problem.penalty = w(P);
    problem.n_obs = n_obs;

    if (U.is_empty()) {
        problem.gram = G(P, P);
        problem.cross = C.rows(P);
        problem.unpen_map.set_size(0, P.n_elem);
        problem.unpen_base.set_size(0, d);
        return problem;
    }
    const arma::mat G_UU = G(U, U);
    if (P.is_empty()) {
        problem.gram.set_size(0, 0);
        problem.cross.set_size(0, d);
        problem.unpen_map.set_size(U.n_elem, 0);
        problem.unpen_base = pivoted_cholesky_solve(G_UU, C.rows(U), 1e-10);
        return problem;
    }

    const arma::mat G_UP = G(U, P);
    const arma::mat S = pivoted_cholesky_solve(G_UU, arma::join_rows(G_UP, C.rows(U)), 1e-10);
    problem.unpen_map = S.head_cols(P.n_elem);
    problem.unpen_base = S.tail_cols(d);
    problem.gram = G(P, P) - G_UP.t() * problem.unpen_map;
    problem.gram = 0.5 * (problem.gram + problem.gram.t());
    problem.cross = C.rows(P) - G_UP.t() * problem.unpen_base;
    // A penalised column that the unpenalised ones explain to working precision is
    // neutralised: coordinate descent skips a zero diagonal.
    for (uword i = 0; i < P.n_elem; ++i) {
        if (problem.gram(i, i) <= 1e-10 * G(P(i), P(i))) {
            problem.gram.row(i).zeros();
            problem.gram.col(i).zeros();
            problem.cross.row(i).zeros();
        }
    }
    return problem;
}

namespace {

// The descent's inner loops are element-wise, so wider vectors give the same results
// bit for bit (KOVA_WIDE_SIMD).

// ρ = c − H·β, summed over the non-zero coefficients in ascending order.
KOVA_WIDE_SIMD void residual_covariances(const arma::mat& H, const double* c, const double* beta, double* rho) {
    const uword m = H.n_rows;
    std::copy(c, c + m, rho);
    for (uword i = 0; i < m; ++i) {
        if (beta[i] != 0.0) {
            const double* h = H.colptr(i);
            const double b = beta[i];
            for (uword r = 0; r < m; ++r) rho[r] -= b * h[r];
        }
    }
}

// Per-penalty quantities shared by every response column: o_j = H(j,j)/n_obs, and a
// bound below which |rho_j| certainly keeps a zero penalised coefficient at zero.
struct DescentSetup {
    std::vector<double> o;
    std::vector<double> keep_zero;
};

DescentSetup descent_setup(const arma::mat& H, const double* w, double n_obs, double lambda) {
    const uword m = H.n_rows;
    DescentSetup setup;
    setup.o.resize(m);
    setup.keep_zero.resize(m);
    // |fl(rho/n)| <= t whenever |rho| < fl(fl(t·n)·(1 − 4ε)); below the normal range the
    // rounding bound does not hold, so no shortcut is taken there.
    const double shrink = 1.0 - 4.0 * std::numeric_limits<double>::epsilon();
    for (uword j = 0; j < m; ++j) {
        setup.o[j] = H.at(j, j) / n_obs;
        const double bound = (lambda * w[j]) * n_obs * shrink;
        setup.keep_zero[j] = (w[j] >= 1e-12 && bound >= 1e-290) ? bound : 0.0;
    }
    return setup;
}

// Coordinate descent passes on one response column, in place on beta and on its residual
// covariances rho (m values each). H is m × m and column-major, so the update along
// H(:,j) is contiguous; rho changes only when a coefficient does. A zero coefficient whose
// soft threshold certainly stays zero is passed over without the divisions.
KOVA_WIDE_SIMD void descend(const arma::mat& H, const DescentSetup& setup, const double* w, double* __restrict beta,
                            double* __restrict rho, int max_iter, double n_obs, double lambda, double tol) {
    const uword m = H.n_rows;
    if (max_iter < 1) return;
    const double* o_of = setup.o.data();
    const double* keep_zero = setup.keep_zero.data();
    for (int pass = 0; pass < max_iter;) {
        double delta = 0.0;
        for (uword j = 0; j < m; ++j) {
            if (beta[j] == 0.0 && std::abs(rho[j]) < keep_zero[j]) continue;
            const double o = o_of[j];
            if (o < 1e-14) continue;
            const double v = o * beta[j] + rho[j] / n_obs;
            double updated;
            if (w[j] < 1e-12) {
                updated = v / o;
            } else {
                const double t = lambda * w[j];
                const double soft = v > t ? v - t : (v < -t ? v + t : 0.0);
                updated = soft / o;
            }
            const double step = updated - beta[j];
            if (step != 0.0) {
                const double* __restrict h = H.colptr(j);
                for (uword r = 0; r < m; ++r) rho[r] -= step * h[r];
                beta[j] = updated;
                delta = std::max(delta, std::abs(step));
            }
        }
        ++pass;
        if (delta < tol) break;
    }
}

void check_descent_sizes(const arma::mat& H, uword c_len, uword w_len) {
    if (H.n_cols != H.n_rows || c_len != H.n_rows || w_len != H.n_rows) {
        throw std::logic_error("coordinate_descent: Gram matrix, cross-products and penalties differ in size");
    }
}

void check_path_sizes(const LassoProblem& problem, const arma::mat& B) {
    check_descent_sizes(problem.gram, problem.cross.n_rows, problem.penalty.n_elem);
    if (B.n_rows != problem.penalized.n_elem || B.n_cols != problem.cross.n_cols) {
        throw std::logic_error("solve_at_lambda: coefficient matrix must be |P| x d");
    }
}

// All q × d coefficients from the penalised ones. P and U partition 0..q−1, so every
// entry is written.
arma::mat full_coefficients(const LassoProblem& problem, uword q, const arma::mat& B) {
    const uword d = B.n_cols;
    const arma::uvec& P = problem.penalized;
    const arma::uvec& U = problem.unpenalized;
    if (P.n_elem + U.n_elem != q) throw std::logic_error("solve_at_lambda: q must equal |P| + |U|");
    arma::mat F(q, d);
    arma::mat unpenalised;
    if (!U.is_empty()) {
        unpenalised = P.is_empty() ? problem.unpen_base : arma::mat(problem.unpen_base - problem.unpen_map * B);
    }
    // The penalised rows are usually one run of consecutive indices.
    const bool run = !P.is_empty() && P[P.n_elem - 1] - P[0] + 1 == P.n_elem;
    if (q == 0) return F;
    for (uword k = 0; k < d; ++k) {
        double* f = F.colptr(k);
        if (!P.is_empty()) {
            const double* b = B.colptr(k);
            if (run) {
                std::copy(b, b + P.n_elem, f + P[0]);
            } else {
                for (uword a = 0; a < P.n_elem; ++a) f[P[a]] = b[a];
            }
        }
        if (!U.is_empty()) {
            const double* u = unpenalised.colptr(k);
            for (uword a = 0; a < U.n_elem; ++a) f[U[a]] = u[a];
        }
    }
    return F;
}

}  // namespace

arma::vec coordinate_descent(const arma::mat& H, const arma::vec& c, const arma::vec& w, const arma::vec& warm,
                             int max_iter, double n_obs, double lambda, double tol) {
    check_descent_sizes(H, c.n_elem, w.n_elem);
    arma::vec beta = warm.is_empty() ? arma::vec(c.n_elem, arma::fill::zeros) : warm;
    if (beta.n_elem != c.n_elem) throw std::logic_error("coordinate_descent: warm start differs in size");
    if (c.is_empty()) return beta;
    arma::vec rho(c.n_elem);
    residual_covariances(H, c.memptr(), beta.memptr(), rho.memptr());
    descend(H, descent_setup(H, w.memptr(), n_obs, lambda), w.memptr(), beta.memptr(), rho.memptr(), max_iter, n_obs,
            lambda, tol);
    return beta;
}

arma::mat solve_at_lambda(const LassoProblem& problem, uword q, arma::mat& B, int max_iter, double lambda, double tol) {
    check_path_sizes(problem, B);
    arma::vec rho(problem.penalized.n_elem);
    const DescentSetup setup = descent_setup(problem.gram, problem.penalty.memptr(), problem.n_obs, lambda);
    for (uword k = 0; k < B.n_cols && !problem.penalized.is_empty(); ++k) {
        residual_covariances(problem.gram, problem.cross.colptr(k), B.colptr(k), rho.memptr());
        descend(problem.gram, setup, problem.penalty.memptr(), B.colptr(k), rho.memptr(), max_iter, problem.n_obs,
                lambda, tol);
    }
    return full_coefficients(problem, q, B);
}

LassoPath start_path(const LassoProblem& problem) {
    LassoPath path;
    path.B.zeros(problem.penalized.n_elem, problem.cross.n_cols);
    path.R = problem.cross;
    return path;
}

arma::mat solve_on_path(const LassoProblem& problem, uword q, LassoPath& path, int max_iter, double lambda,
                        double tol) {
    check_path_sizes(problem, path.B);
    if (path.R.n_rows != path.B.n_rows || path.R.n_cols != path.B.n_cols) {
        throw std::logic_error("solve_on_path: residual covariances must be |P| x d");
    }
    const DescentSetup setup = descent_setup(problem.gram, problem.penalty.memptr(), problem.n_obs, lambda);
    for (uword k = 0; k < path.B.n_cols && !problem.penalized.is_empty(); ++k) {
        descend(problem.gram, setup, problem.penalty.memptr(), path.B.colptr(k), path.R.colptr(k), max_iter,
                problem.n_obs, lambda, tol);
    }
    return full_coefficients(problem, q, path.B);
}

}  // namespace kova::gmr
