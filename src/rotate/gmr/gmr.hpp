// Generalized means rotation: a rotation whose first axis (GMR1) is the direction of the
// points most explained by a target after a cross-validated lasso adjustment for
// covariates, whose second is another such axis (GMR2) or the leading SVD axis of what the
// first leaves (SVD2), and whose remaining axes come from complete_rotation.
#pragma once

#include <armadillo>

#include <cstdint>

namespace kova {

struct RotationResult;  // rotate/rotation.hpp

// The converted arguments of generalized_means_rotation. Index lists arrive as 32-bit
// signed integers widened with their sign, so a negative index fails at its first use.
struct GmrArgs {
    arma::mat x_model;      // model matrix of the x axis (rows are units)
    arma::vec x_target;     // target of the x axis
    arma::uvec x1_cols;     // target columns of x_model
    bool x_categorical = false;
    int64_t x_n_groups = 0;
    arma::uvec x_subset;    // rows used for the x axis; empty = all rows
    bool has_y = false;     // false: the second axis is the SVD fallback
    arma::mat y_model;
    arma::vec y_target;
    arma::uvec y1_cols;
    bool y_categorical = false;
    int64_t y_n_groups = 0;
    int32_t n_lambda = 50;  // length of the penalty path
    int32_t k_folds = 5;    // requested cross-validation folds
    double lasso_eps = 0.01;  // lambda_min / lambda_max
};

RotationResult generalized_means_rotation(const arma::mat& V, const GmrArgs& args);

namespace gmr {

// One unit axis of length d from the rows in use (the subset, or all rows of V when empty):
// lasso-adjusted when the model matrix has covariates, a simple regression on the centred
// target otherwise.
arma::vec gmr_axis(const arma::mat& V, const arma::mat& model, const arma::vec& target, const arma::uvec& target_cols,
                   bool categorical, int64_t n_groups, const arma::uvec& subset, int32_t n_lambda, double lasso_eps,
                   int32_t k_folds);

// The unit direction of an adjusted fit F: the normalised slope on the centred target, or
// for a categorical target the leading eigenvector of the between-group scatter.
arma::vec gmr_direction(const arma::mat& F, const arma::vec& target, bool categorical, int64_t n_groups);

// Σ over the groups 0..n_groups−1 that occur of |R_g|·(m_g − m)(m_g − m)ᵀ, where m is the
// mean of every row of F; rows labelled n_groups or more enter only m.
arma::mat group_scatter(const arma::mat& F, const arma::uvec& labels, int64_t n_groups);

// Group label of a target value: truncated toward zero when positive; 0 for zero, negative
// and non-finite values; a value too large for a label lies beyond every group.
arma::uword group_label(double value);

}  // namespace gmr
}  // namespace kova
