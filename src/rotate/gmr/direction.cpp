// One generalized-means-rotation axis: the rows in use, the adjusted fit, and its direction.
#include "rotate/gmr/gmr.hpp"
#include "rotate/gmr/lasso.hpp"
#include "util/failure.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace kova::gmr {

using arma::uword;

namespace {

// The indices 0 to n - 1, so that gmr_axis can gather the target in the same way with or without a
// subset.
arma::uvec all_rows(uword n) {
    arma::uvec rows(n);
    for (uword i = 0; i < n; ++i) rows(i) = i;
    return rows;
}

// The selected rows of M; without a subset, a matrix of exactly those rows is used as is.
const arma::mat& select_rows(const arma::mat& M, const arma::uvec& rows, bool whole, arma::mat& copy) {
    // The result may refer to the caller's copy, which must therefore outlive it; in this case the
    // copy stays empty.
    if (whole) return M;
    copy = M.rows(rows);
    return copy;
}

}  // namespace

uword group_label(double value) {
    // The negated comparison also catches NaN. Fractions are cut off below: 0.7 gives label 0 and
    // 2.9 gives 2.
    if (!(value > 0.0) || !std::isfinite(value)) return 0;
    // 2⁶⁴ and beyond do not fit; such a label is past every group (n_groups < 2³¹).
    if (value >= 18446744073709551616.0) return std::numeric_limits<uword>::max();
    return static_cast<uword>(value);
}

arma::mat group_scatter(const arma::mat& F, const arma::uvec& labels, int64_t n_groups) {
    const uword n = F.n_rows;
    const uword d = F.n_cols;
    arma::mat S(d, d, arma::fill::zeros);
    // This has to come before the cast to unsigned, where a negative n_groups would turn into a
    // huge limit that admits nearly every label.
    if (n_groups <= 0 || n == 0 || d == 0) return S;
    const uword limit = static_cast<uword>(n_groups);

    // Only the groups that occur are visited, in ascending order: the cost does not depend
    // on n_groups.
    std::map<uword, uword> slot_of;
    for (uword i = 0; i < n; ++i) {
        const uword g = labels(i);
        if (g < limit) slot_of.emplace(g, 0);
    }
    if (slot_of.empty()) return S;
    uword next = 0;
    // The map iterates by ascending label, so labels 5, 2, 5 with n_groups 10 give slot 0 to label
    // 2 and slot 1 to label 5.
    for (auto& entry : slot_of) entry.second = next++;

    std::vector<uword> slot(n, next);  // `next` marks a row outside every group
    std::vector<double> count(next, 0.0);
    for (uword i = 0; i < n; ++i) {
        const uword g = labels(i);
        if (g < limit) {
            slot[i] = slot_of[g];
            count[slot[i]] += 1.0;
        }
    }
    arma::mat sums(d, next, arma::fill::zeros);
    for (uword k = 0; k < d; ++k) {
        const double* col = F.colptr(k);
        for (uword i = 0; i < n; ++i) {
            if (slot[i] < next) sums(k, slot[i]) += col[i];
        }
    }

    const arma::vec m = arma::mean(F, 0).t();
    for (uword g = 0; g < next; ++g) {
        // A slot exists only for a label that was seen, so its count is at least 1.
        const arma::vec delta = sums.col(g) / count[g] - m;
        // For a single column with values 0, 0 in one group and 3 in another, the overall mean is
        // 1 and the sum is 2·1 + 1·4 = 6.
        S += count[g] * (delta * delta.t());
    }
    return S;
}

arma::vec gmr_direction(const arma::mat& F, const arma::vec& target, bool categorical, int64_t n_groups) {
    arma::vec direction;
    if (categorical) {
        if (n_groups < 2) {
            throw std::runtime_error("gmr_direction: x_n_groups must be >= 2 for categorical target");
        }
        arma::uvec labels(target.n_elem);
        for (uword i = 0; i < target.n_elem; ++i) labels(i) = group_label(target(i));
        const arma::mat S = group_scatter(F, labels, n_groups);
        arma::vec eigval;
        arma::mat eigvec;
        // Eigenvalues come back in ascending order, so the leading eigenvector is the last column.
        // Its sign is arbitrary.
        arma::eig_sym(eigval, eigvec, S, "dc");
        direction = eigvec.col(eigvec.n_cols - 1);  // wraps for an empty result: bounds error
        // A zero scatter has no leading direction: any eigenvector would be arbitrary.
        if (S.is_zero(0.0))
            throw Failure(FailureReason::direction_zero_norm, "gmr_direction: resulting direction has zero norm");
    } else {
        const double mean = arma::mean(target);
        const arma::vec centred = target - mean;
        const double ss = arma::dot(centred, centred);
        if (ss < 1e-12)
            throw Failure(FailureReason::target_zero_variance,
                          "gmr_direction: target has zero variance after centering");
        // One regression slope per column of F. F needs no centring because the centred target
        // sums to zero: target 1, 2, 3 and column 0, 2, 4 give 4 / 2 = 2.
        direction = F.t() * centred / ss;
    }
    const double r = direction.is_empty() ? 0.0 : arma::norm(direction);
    if (direction.is_empty() || r < 1e-12) {
        throw Failure(FailureReason::direction_zero_norm, "gmr_direction: resulting direction has zero norm");
    }
    return direction / r;
}

arma::vec gmr_axis(const arma::mat& V, const arma::mat& model, const arma::vec& target, const arma::uvec& target_cols,
                   bool categorical, int64_t n_groups, const arma::uvec& subset, int32_t n_lambda, double lasso_eps,
                   int32_t k_folds) {
    const arma::uvec rows = subset.is_empty() ? all_rows(V.n_rows) : subset;
    arma::mat V_copy, model_copy;
    const arma::mat& V_sel = select_rows(V, rows, subset.is_empty(), V_copy);
    // The model is used as is only if its row count matches that of V; otherwise its rows are
    // picked by index to line up with V_sel.
    const arma::mat& model_sel = select_rows(model, rows, subset.is_empty() && model.n_rows == V.n_rows, model_copy);
    const arma::vec target_sel = target.elem(rows);

    arma::mat F;
    // Fewer target columns than model columns means that covariates are left to adjust for. The
    // mask is 0 for targets and 1 for covariates: target column 1 of 4 gives 1, 0, 1, 1.
    if (target_cols.n_elem < model.n_cols) {
        arma::vec mask(model.n_cols, arma::fill::ones);
        for (uword a = 0; a < target_cols.n_elem; ++a) mask(target_cols(a)) = 0.0;
        F = lasso_adjusted_fit(model_sel, V_sel, target_cols, mask, n_lambda, k_folds, lasso_eps);
    } else {
        const double mean = arma::mean(target_sel);
        const arma::vec centred = target_sel - mean;
        const double ss = arma::dot(centred, centred);
        if (ss > 1e-12) {
            // The fitted values of each column of V on the target. The parentheses form the 1 × d
            // product first, which avoids an n × n matrix.
            F = centred * (centred.t() * V_sel) / ss;
        } else {
            // A constant target explains nothing, and the zero fit makes gmr_direction throw
            // instead of returning an axis.
            F.zeros(V_sel.n_rows, V_sel.n_cols);
        }
    }
    // F and target_sel hold the same rows in the same order, which the slopes and group means rely
    // on.
    return gmr_direction(F, target_sel, categorical, n_groups);
}

}  // namespace kova::gmr
