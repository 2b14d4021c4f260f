#include "nodes/nodes.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kova {

namespace {

void check_finite_inputs(const arma::mat& line_weights, const arma::mat& points, const char* routine) {
    if (!line_weights.is_finite() || !points.is_finite())
        throw std::invalid_argument(std::string(routine) + ": input matrices must not contain NaN or Inf");
}

// A negative count would otherwise surface as an allocation failure of the node matrix.
void check_num_dims(int32_t num_dims, const char* routine) {
    if (num_dims < 0)
        throw std::invalid_argument(std::string(routine) + ": num_dims must be >= 0, got " +
                                    std::to_string(num_dims));
}

FittedNodes fitted_nodes(arma::mat&& weights, arma::mat&& nodes, const arma::mat& points) {
    FittedNodes result;
    result.centroids = weights * nodes;
    result.nodes = std::move(nodes);
    result.weights = std::move(weights);
    result.points = points;
    return result;
}

// Rows 2i and 2i + 1 of the weights and of the points summed into row i. An odd row
// count, or points with fewer rows, fail at the first incomplete pair.
arma::mat paired_fit(const arma::mat& weights, const arma::mat& points, int32_t num_dims) {
    if (points.n_rows > weights.n_rows)
        throw std::invalid_argument("directed_node_positions: points has " + std::to_string(points.n_rows) +
                                    " rows; line_weights has " + std::to_string(weights.n_rows) +
                                    " (the paired fit needs one row of points per row of line weights)");
    const arma::uword n_rows = weights.n_rows, n_pairs = n_rows / 2;
    const arma::uword dims = static_cast<arma::uword>(num_dims);
    arma::mat paired_weights(n_pairs, weights.n_cols, arma::fill::zeros);
    // Sized by num_dims only when the points have that many columns (or there is no
    // pair): a wrong num_dims is reported below without allocating by it.
    arma::mat paired_points(n_pairs, (n_pairs == 0 || points.n_cols == dims) ? dims : 0, arma::fill::zeros);
    for (arma::uword first = 0; first < n_rows; first += 2) {
        const arma::uword pair = first / 2;
        paired_weights.row(pair) = weights.row(first) + weights.row(first + 1);
        const arma::rowvec summed = points.row(first) + points.row(first + 1);
        if (summed.n_cols != dims)
            throw std::logic_error("copy into submatrix: incompatible matrix dimensions: 1x" + std::to_string(dims) +
                                   " and 1x" + std::to_string(summed.n_cols));
        paired_points.row(pair) = summed;
    }
    return least_squares_nodes(paired_weights, paired_points, num_dims);
}

}  // namespace

arma::mat least_squares_nodes(const arma::mat& weights, const arma::mat& points, int32_t num_dims) {
    check_num_dims(num_dims, "least_squares_nodes");
    const arma::uword dims = static_cast<arma::uword>(num_dims);
    const arma::mat normal = weights.t() * weights;
    // At most as many columns as the points have: a num_dims beyond them fails at the
    // first missing column, after the earlier dimensions, and allocates nothing by it.
    arma::mat nodes(weights.n_cols, std::min(dims, points.n_cols), arma::fill::zeros);
    for (arma::uword d = 0; d < dims; ++d) {
        const arma::vec rhs = weights.t() * points.col(d);
        // An exactly singular system makes the library warn on standard error and
        // return the minimum-norm solution instead.
        nodes.col(d) = arma::solve(normal, rhs, arma::solve_opts::fast);
    }
    return nodes;
}

FittedNodes node_positions(const arma::mat& line_weights, const arma::mat& points, int32_t num_dims) {
    check_finite_inputs(line_weights, points, "node_positions");
    check_num_dims(num_dims, "node_positions");
    arma::mat weights = undirected_node_weights(line_weights);
    arma::mat nodes = least_squares_nodes(weights, points, num_dims);
    return fitted_nodes(std::move(weights), std::move(nodes), points);
}

FittedNodes directed_node_positions(const arma::mat& line_weights, const arma::mat& points, int32_t num_dims,
                                    bool combine_pairs, double self_weight) {
    check_finite_inputs(line_weights, points, "directed_node_positions");
    check_num_dims(num_dims, "directed_node_positions");
    arma::mat weights = directed_node_weights(line_weights, self_weight);
    arma::mat nodes =
        combine_pairs ? paired_fit(weights, points, num_dims) : least_squares_nodes(weights, points, num_dims);
    return fitted_nodes(std::move(weights), std::move(nodes), points);
}

FittedNodes node_positions_by_key(const arma::mat& line_weights, const arma::mat& points, int32_t num_dims,
                                  const ConnectionKey& key, int32_t n_codes, double self_weight) {
    check_finite_inputs(line_weights, points, "node_positions_by_key");
    check_num_dims(num_dims, "node_positions_by_key");
    arma::mat weights = node_weights_by_key(line_weights, key, n_codes, self_weight);
    arma::mat nodes = least_squares_nodes(weights, points, num_dims);
    return fitted_nodes(std::move(weights), std::move(nodes), points);
}

}  // namespace kova
