// generalized_means_rotation: GMR1 from the x target, GMR2 from the y target or the SVD2
// fallback, both projected out of the points, the rest completed by complete_rotation.
#include "rotate/gmr/gmr.hpp"
#include "rotate/rotation.hpp"
#include "util/failure.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kova {

using arma::uword;

RotationResult generalized_means_rotation(const arma::mat& V, const GmrArgs& args) {
    // lambda_min = lasso_eps · lambda_max must have a logarithm.
    if (!(args.lasso_eps > 0.0) || !std::isfinite(args.lasso_eps)) {
        throw std::invalid_argument("generalized_means_rotation: lasso_eps must be a positive finite number");
    }

    const arma::vec u = gmr::gmr_axis(V, args.x_model, args.x_target, args.x1_cols, args.x_categorical, args.x_n_groups,
                                      args.x_subset, args.n_lambda, args.lasso_eps, args.k_folds);
    const arma::mat W = V - (V * u) * u.t();

    // The normalised difference of the mean points of groups 0 and 1, over all rows.
    bool has_contrast = false;
    arma::vec contrast;
    if (args.x_categorical) {
        std::vector<uword> r0, r1;
        for (uword i = 0; i < args.x_target.n_elem; ++i) {
            const uword g = gmr::group_label(args.x_target(i));
            if (g == 0) r0.push_back(i);
            if (g == 1) r1.push_back(i);
        }
        if (!r0.empty() && !r1.empty()) {
            const arma::vec delta = (arma::mean(V.rows(arma::uvec(r0)), 0) - arma::mean(V.rows(arma::uvec(r1)), 0)).t();
            const double length = arma::norm(delta);
            if (length > 1e-10) {
                contrast = delta / length;
                has_contrast = true;
            }
        }
    }

    std::string second_label = "SVD2";
    arma::vec y;
    if (args.has_y) {
        y = gmr::gmr_axis(W, args.y_model, args.y_target, args.y1_cols, args.y_categorical, args.y_n_groups,
                          arma::uvec(), args.n_lambda, args.lasso_eps, args.k_folds);
        second_label = "GMR2";
    } else {
        y = kova_svd(W).rotation.col(0);
    }

    // Project y off the plane of u and the contrast, not off each in turn: when the contrast
    // is not orthogonal to u, a second projection would undo part of the first.
    y -= arma::dot(y, u) * u;
    if (has_contrast) {
        arma::vec across = contrast - arma::dot(contrast, u) * u;
        const double length = arma::norm(across);
        if (length > 1e-10) {
            across /= length;
            y -= arma::dot(y, across) * across;
        }
    }
    const double length = arma::norm(y);
    if (length < 1e-12) {
        throw Failure(FailureReason::second_axis_zero_norm,
                      "generalized_means_rotation: y_vector has zero norm after orthogonalization");
    }
    y /= length;

    const arma::mat N = V - (V * u) * u.t() - (V * y) * y.t();
    return complete_rotation(N, arma::join_rows(u, y), {"GMR1", second_label});
}

}  // namespace kova
