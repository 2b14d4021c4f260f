// Rotations: the axes of the space in which units are placed. Every rotation returns a
// RotationResult; kova_svd also fills the axes that the other rotations leave unnamed.
#pragma once

#include <armadillo>

#include <string>
#include <utility>
#include <vector>

namespace kova {

struct RotationResult {
    arma::mat rotation;                     // p × p, column j is axis j
    arma::vec eigenvalues;                  // variance along axis j; 0.0 for a named axis
    std::vector<std::string> column_names;  // "SVD1", "MR1", "GMR1", ...
};

// Label of an SVD axis in result column `column` (0-based): "SVD" + (column + 1).
std::string svd_label(arma::uword column);

// Right singular vectors of `points` (no centring, no scaling, no sign rule), with
// eigenvalues s_j² / (n − 1) (divisor 1 when n < 2). Throws std::invalid_argument on a
// non-finite element. A decomposition that does not converge gives an empty rotation.
RotationResult kova_svd(const arma::mat& points);

// data − (data·axis)·axisᵀ; the axis is used as given, not normalised.
arma::mat deflate(const arma::mat& data, const arma::vec& axis);

// The named axes (columns of `weights`) orthonormalised by Householder QR, the rest filled
// from an SVD of the data in their orthogonal complement.
RotationResult orthogonal_svd(const arma::mat& data, const arma::mat& weights, const std::vector<std::string>& labels);

// The named axes kept verbatim, the rest filled from an SVD of the data deflated by all of
// them at once; null-space fill axes are orthogonalised against every axis already placed.
RotationResult complete_rotation(const arma::mat& data, const arma::mat& named_axes,
                                 const std::vector<std::string>& labels);

// Two groups of row indices; an index counts once per appearance.
using GroupPair = std::pair<arma::uvec, arma::uvec>;

// One axis per pair through the difference of the group means of the centred, progressively
// deflated points, labelled "MR1" ...; completed by orthogonal_svd.
RotationResult means_rotation(const arma::mat& points, const std::vector<GroupPair>& pairs);

}  // namespace kova
