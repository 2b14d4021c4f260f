#include "rotate/rotation.hpp"

#include <cmath>
#include <stdexcept>

namespace kova {

RotationResult means_rotation(const arma::mat& points, const std::vector<GroupPair>& pairs) {
    const arma::uword k = pairs.size();
    if (k == 0) throw std::runtime_error("Unable to rotate without 2 groups.");

    // Centring leaves mean differences as they are; it makes the SVD fill see variances.
    arma::mat data = points;
    data.each_row() -= arma::mean(points, 0);

    arma::mat axes(points.n_cols, k, arma::fill::zeros);
    std::vector<std::string> labels;
    for (arma::uword i = 0; i < k; ++i) {
        const arma::rowvec mean_a = arma::mean(data.rows(pairs[i].first), 0);
        const arma::rowvec mean_b = arma::mean(data.rows(pairs[i].second), 0);
        const arma::vec difference = (mean_a - mean_b).t();
        // No guard for equal means: the axis is then NaN and the fill reports it.
        const arma::vec axis = difference / std::sqrt(arma::accu(arma::square(difference)));
        data = deflate(data, axis);
        // With no dimensions there is nothing to store, and a column view of an empty
        // matrix would point at no memory.
        if (axes.n_rows > 0) axes.col(i) = axis;
        labels.push_back("MR" + std::to_string(i + 1));
    }
    return orthogonal_svd(data, axes, labels);
}

}  // namespace kova
