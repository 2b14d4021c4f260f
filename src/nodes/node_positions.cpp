#include "nodes/detail.hpp"
#include "nodes/nodes.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kova {

namespace {

std::invalid_argument non_finite_input(const char* routine) {
    return std::invalid_argument(std::string(routine) + ": input matrices must not contain NaN or Inf");
}

// The fits check their inputs for NaN and infinity before anything else. The line
// weights, by far the largest input, are not scanned up front: a NaN or infinite line
// weight makes its unit's divisor in the node weights non-finite, so only such a
// divisor calls for a scan; and any other failure is reported as the finite check's
// when the line weights turn out not to be finite, just as if they had been checked
// first.
template <typename Fit>
FittedNodes with_inputs_checked(const arma::mat& line_weights, const arma::mat& points, const char* routine, Fit fit) {
    try {
        if (!points.is_finite()) throw non_finite_input(routine);
        return fit([&](detail::CheckedWeights&& checked) {
            if (!checked.finite_divisors && !line_weights.is_finite()) throw non_finite_input(routine);
            return std::move(checked.weights);
        });
    } catch (...) {
        if (!line_weights.is_finite()) throw non_finite_input(routine);
        throw;
    }
}

// A negative count would otherwise surface as an allocation failure of the node matrix.
void check_num_dims(int32_t num_dims, const char* routine) {
    if (num_dims < 0)
        throw std::invalid_argument(std::string(routine) + ": num_dims must be >= 0, got " + std::to_string(num_dims));
}

FittedNodes fitted_nodes(arma::mat&& weights, arma::mat&& nodes, const arma::mat& points,
                         const ResultStorage& storage) {
    FittedNodes result;
    result.centroids = detail::matrix_to_fill(nodes.n_cols, weights.n_cols, storage);
    result.centroids = nodes.t() * weights;  // same size: written in place
    result.nodes = std::move(nodes);
    result.weights = std::move(weights);
    result.points = detail::matrix_to_fill(points.n_rows, points.n_cols, storage);
    result.points = points;
    return result;
}

// Units 2i and 2i + 1 summed into unit i, on both sides of the fit. The failures are
// those of a row-by-row pairing of units × codes and units × dimensions matrices:
// an odd unit count, or points of fewer units, fail at the first incomplete pair;
// points of other than num_dims dimensions fail at the first pair.
arma::mat paired_fit(const arma::mat& weights, const arma::mat& points, int32_t num_dims) {
    // Points of units that have no line weights cannot be paired with anything; they
    // signal misaligned inputs, which the unpaired fits refuse as well.
    if (points.n_cols > weights.n_cols)
        throw std::invalid_argument("directed_node_positions: points has " + std::to_string(points.n_cols) +
                                    " rows; line_weights has " + std::to_string(weights.n_cols) +
                                    " (the paired fit needs one row of points per row of line weights)");
    const arma::uword n_units = weights.n_cols, n_pairs = n_units / 2;
    const arma::uword dims = static_cast<arma::uword>(num_dims);
    const auto other_dimensions = [&] {
        return std::logic_error("copy into submatrix: incompatible matrix dimensions: 1x" + std::to_string(dims) +
                                " and 1x" + std::to_string(points.n_rows));
    };
    // Without any unit no pair would compare the points' dimensions with num_dims, and
    // the fit would return nodes of num_dims dimensions the points do not have.
    if (n_units == 0 && points.n_rows != dims) throw other_dimensions();
    arma::mat paired_weights(weights.n_rows, n_pairs, arma::fill::zeros);
    // Sized by num_dims only once the points are known to have that many dimensions:
    // a wrong num_dims is reported below without allocating by it.
    arma::mat paired_points(points.n_rows == dims ? dims : 0, n_pairs, arma::fill::zeros);
    for (arma::uword first = 0; first < n_units; first += 2) {
        if (first + 1 >= n_units || first + 1 >= points.n_cols)
            throw std::out_of_range("Mat::row(): index out of bounds");
        // Columns are viewed only in matrices that have rows.
        if (weights.n_rows > 0) paired_weights.col(first / 2) = weights.col(first) + weights.col(first + 1);
        if (points.n_rows != dims) throw other_dimensions();
        if (dims > 0) paired_points.col(first / 2) = points.col(first) + points.col(first + 1);
    }
    return least_squares_nodes(paired_weights, paired_points, num_dims);
}

// One dimension's solve. The library meets an exactly singular system by warning on
// standard error and returning the minimum-norm (SVD-based) least-squares solution. The
// quiet form takes the same two steps without the warning: the same fast solver, then, if
// it fails, the same approximate solver asked for outright.
arma::vec solve_dimension(const arma::mat& normal, const arma::subview_col<double>& rhs, bool warn_singular) {
    if (warn_singular) return arma::solve(normal, rhs, arma::solve_opts::fast);
    arma::vec x;
    if (arma::solve(x, normal, rhs, arma::solve_opts::fast + arma::solve_opts::no_approx)) return x;
    if (arma::solve(x, normal, rhs, arma::solve_opts::force_approx)) return x;
    throw std::runtime_error("solve(): solution not found");  // the library's own failure
}

}  // namespace

arma::mat detail::solve_normal_equations(const arma::mat& normal, const arma::mat& rhs) {
    arma::mat nodes(normal.n_rows, rhs.n_cols, arma::fill::zeros);
    if (normal.n_rows > 0)
        for (arma::uword d = 0; d < rhs.n_cols; ++d) nodes.col(d) = solve_dimension(normal, rhs.col(d), false);
    return nodes;
}

arma::mat least_squares_nodes(const arma::mat& weights, const arma::mat& points, int32_t num_dims, bool warn_singular) {
    check_num_dims(num_dims, "least_squares_nodes");
    const arma::uword dims = static_cast<arma::uword>(num_dims);
    const arma::uword n_codes = weights.n_rows, n_units = weights.n_cols;
    detail::require_matrix_memory(n_codes, n_codes);
    const arma::mat normal = weights * weights.t();
    // The failures of a dimension-by-dimension fit of units × codes weights to the
    // units × dimensions points: a missing dimension, then the product W' p_d.
    const auto missing_dimension = [] { return std::out_of_range("Mat::col(): index out of bounds"); };
    if (dims > 0 && points.n_rows == 0) throw missing_dimension();
    if (dims > 0 && points.n_cols != n_units)
        throw std::logic_error("matrix multiplication: incompatible matrix dimensions: " + std::to_string(n_codes) +
                               "x" + std::to_string(n_units) + " and " + std::to_string(points.n_cols) + "x1");
    // Right-hand sides of every dimension present, in one product; a num_dims beyond
    // them fails after the earlier dimensions and allocates nothing by it. Taking the
    // leading dimensions alone costs a copy of them, which is dearer than a product
    // with all of them unless there are many more.
    const arma::uword present = std::min(dims, points.n_rows);
    arma::mat rhs;
    // Without units there are no rows to take (and no memory to view): the product of
    // the whole is the zero right-hand side.
    if (present > 0 && (points.n_rows <= 2 * present || n_units == 0))
        rhs = weights * points.t();
    else if (present > 0)
        rhs = weights * points.head_rows(present).t();
    arma::mat nodes(n_codes, present, arma::fill::zeros);
    for (arma::uword d = 0; d < dims; ++d) {
        if (d >= present) throw missing_dimension();
        // Without codes there is nothing to solve (and no column to view).
        if (n_codes > 0) nodes.col(d) = solve_dimension(normal, rhs.col(d), warn_singular);
    }
    return nodes;
}

FittedNodes node_positions(const arma::mat& line_weights, const arma::mat& points, int32_t num_dims,
                           const ResultStorage& storage) {
    return with_inputs_checked(line_weights, points, "node_positions", [&](auto check_weights) {
        check_num_dims(num_dims, "node_positions");
        arma::mat weights = check_weights(detail::undirected_node_weights(line_weights, storage));
        arma::mat nodes = least_squares_nodes(weights, points, num_dims);
        return fitted_nodes(std::move(weights), std::move(nodes), points, storage);
    });
}

FittedNodes directed_node_positions(const arma::mat& line_weights, const arma::mat& points, int32_t num_dims,
                                    bool combine_pairs, double self_weight, const ResultStorage& storage) {
    return with_inputs_checked(line_weights, points, "directed_node_positions", [&](auto check_weights) {
        check_num_dims(num_dims, "directed_node_positions");
        arma::mat weights = check_weights(detail::directed_node_weights(line_weights, self_weight, storage));
        arma::mat nodes = combine_pairs ? paired_fit(weights, points, num_dims)
                                        : least_squares_nodes(weights, points, num_dims);
        return fitted_nodes(std::move(weights), std::move(nodes), points, storage);
    });
}

FittedNodes node_positions_by_key(const arma::mat& line_weights, const arma::mat& points, int32_t num_dims,
                                  const ConnectionKey& key, int32_t n_codes, double self_weight,
                                  const ResultStorage& storage, bool warn_singular) {
    return with_inputs_checked(line_weights, points, "node_positions_by_key", [&](auto check_weights) {
        check_num_dims(num_dims, "node_positions_by_key");
        arma::mat weights = check_weights(
            detail::node_weights_by_key(line_weights, key, n_codes, self_weight, storage));
        arma::mat nodes = least_squares_nodes(weights, points, num_dims, warn_singular);
        return fitted_nodes(std::move(weights), std::move(nodes), points, storage);
    });
}

}  // namespace kova
