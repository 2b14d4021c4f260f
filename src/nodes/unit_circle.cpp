/*
 * Places nodes on a circle in one coordinate plane and derives the units' centroids from node
 * weights and node positions. The two move functions run in a fixed order: unit_circle_nodes
 * returns a moved copy, then the centroid step turns the line weights into node weights and
 * multiplies them with that copy, so the centroids belong to the new positions. Nothing is shared
 * between calls, and bad input ends in an exception. The caller's storage is passed on for the
 * centroids alone.
 */
#include "nodes/detail.hpp"
#include "nodes/nodes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kova {

namespace {

// Decimal text of a column count that may not fit 64 bits: n² or n(n − 1)/2 for a
// node matrix of more than 2³² rows, which is possible when it has no columns.
std::string decimal(unsigned __int128 value) {
    // std::to_string has no 128-bit overload, so digits are peeled off from the right and put in
    // front: 10 gives "0", then "10". Testing after the first pass lets a value of 0 print as "0".
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// The units' centroids (dimensions × units): their node weights times the nodes.
arma::mat centroids_of(const arma::mat& weights, const arma::mat& nodes, const ResultStorage& storage) {
    arma::mat centroids = detail::matrix_to_fill(nodes.n_cols, weights.n_cols, storage);
    centroids = nodes.t() * weights;  // same size: written in place
    return centroids;
}

}  // namespace

UnitCircleMode unit_circle_mode(const std::string& mode) {
    if (mode == "equal") return UnitCircleMode::equal;
    if (mode == "radial") return UnitCircleMode::radial;
    // The comparison is case-sensitive, so "Radial" ends here too.
    throw std::invalid_argument("unit_circle_mode: mode must be \"equal\" or \"radial\", got \"" + mode + "\"");
}

arma::mat unit_circle_nodes(const arma::mat& nodes, arma::uword dim_x, arma::uword dim_y, UnitCircleMode mode) {
    if (dim_x >= nodes.n_cols || dim_y >= nodes.n_cols)
        throw std::invalid_argument("unit_circle_nodes: dimension index out of range (nodes have " +
                                    std::to_string(nodes.n_cols) + " columns)");
    if (dim_x == dim_y) throw std::invalid_argument("unit_circle_nodes: the two dimensions must differ");
    // NaN compares false with everything, which would spoil both the search for the longest node
    // and the ordering that the sorts need.
    if (!nodes.is_finite()) throw std::invalid_argument("unit_circle_nodes: nodes must not contain NaN or Inf");

    // The copy keeps the other columns and the nodes at the origin. x and y go on pointing at the
    // input, so later writes to the copy never change the values being read.
    arma::mat moved = nodes;
    const double* x = nodes.colptr(dim_x);
    const double* y = nodes.colptr(dim_y);
    const arma::uword n = nodes.n_rows;

    arma::vec length(n);
    double radius = 0.0;
    std::vector<arma::uword> nonzero;
    for (arma::uword j = 0; j < n; ++j) {
        // A node whose squares underflow to 0, such as (1e-200, 0), counts as lying at the origin
        // and is not moved.
        const double q = x[j] * x[j] + y[j] * y[j];
        length[j] = std::sqrt(q);
        if (length[j] > radius) radius = length[j];
        if (q != 0.0) nonzero.push_back(j);
    }
    // With every node at the origin there is no radius and no anchor to find further down.
    if (nonzero.empty()) return moved;

    double* mx = moved.colptr(dim_x);
    double* my = moved.colptr(dim_y);

    if (mode == UnitCircleMode::radial) {
        for (const arma::uword j : nonzero) {
            // The angle is kept and only the length changes: with radius 10, the node (3, 4) of
            // length 5 is scaled by 2 to (6, 8).
            const double scale = radius / length[j];
            mx[j] = x[j] * scale;
            my[j] = scale * y[j];
        }
        return moved;
    }

    // Order around the origin: the upper half-plane (y ≥ 0, −0.0 included) by x
    // descending, then the lower half by x ascending; ties keep index order.
    std::vector<arma::uword> order, lower;
    // Within each half only x is compared, which follows the angle for nodes of equal length: (0,
    // -1), (-1, 0), (0, 1), (1, 0) come out as (1, 0), (0, 1), (-1, 0), (0, -1).
    for (const arma::uword j : nonzero) (y[j] >= 0.0 ? order : lower).push_back(j);
    std::stable_sort(order.begin(), order.end(), [&](arma::uword a, arma::uword b) { return x[a] > x[b]; });
    std::stable_sort(lower.begin(), lower.end(), [&](arma::uword a, arma::uword b) { return x[a] < x[b]; });
    order.insert(order.end(), lower.begin(), lower.end());

    // The anchor, the first of the longest nodes, keeps its place; the others follow
    // it counter-clockwise, 2π/n apart.
    const arma::uword anchor = *std::find_if(nonzero.begin(), nonzero.end(),
                                             [&](arma::uword j) { return length[j] == radius; });
    // The radius was copied from one of these lengths, so the exact comparison above finds a node.
    const double x0 = x[anchor], y0 = y[anchor];
    const arma::uword count = order.size();
    const arma::uword start = static_cast<arma::uword>(std::find(order.begin(), order.end(), anchor) - order.begin());
    // Nodes at the origin take no place on the circle: five nodes with one at the origin are
    // spaced a quarter turn apart.
    const double step = 6.283185307179586 / static_cast<double>(count);
    for (arma::uword k = 0; k < count; ++k) {
        // The walk starts at the anchor and wraps round: start 2 of 4 visits positions 2, 3, 0, 1.
        const arma::uword j = order[(start + k) % count];
        const double theta = step * static_cast<double>(k);
        // Each place is the anchor rotated by theta, which keeps its length equal to the radius.
        // Rotating from the anchor and not from the previous node stops rounding errors from
        // adding up. With anchor (2, 0) and four nodes, k = 1 lands at about (0, 2).
        mx[j] = x0 * std::cos(theta) - y0 * std::sin(theta);
        my[j] = x0 * std::sin(theta) + y0 * std::cos(theta);
    }
    return moved;
}

arma::mat node_centroids(const arma::mat& line_weights, const arma::mat& nodes, bool directed, double self_weight,
                         const ResultStorage& storage) {
    const arma::uword n = nodes.n_rows;
    // A single code has no pair, so an undirected layout would have no connections.
    if (!directed && n <= 1) throw std::invalid_argument("node_centroids: undirected networks need at least 2 codes");
    const unsigned __int128 rows = n;
    // Four nodes need 16 connections when directed and 6 when undirected. The 128-bit type holds
    // the square of any 64-bit row count.
    const unsigned __int128 expected = directed ? rows * rows : rows * (rows - 1) / 2;
    // The message speaks of columns because a connection is a row here but a column of the
    // caller's units × connections array.
    if (line_weights.n_rows != expected)
        throw std::invalid_argument("node_centroids: line_weights has " + std::to_string(line_weights.n_rows) +
                                    " columns; " + std::to_string(n) + " nodes need " + decimal(expected) +
                                    (directed ? " (n_codes\u00b2, directed)" : " (choose(n_codes, 2), undirected)"));
    if (!line_weights.is_finite() || !nodes.is_finite())
        throw std::invalid_argument("node_centroids: input matrices must not contain NaN or Inf");
    // The weights are an intermediate, so they are built without the caller's storage. self_weight
    // has no effect on the undirected layout.
    const arma::mat weights = directed ? directed_node_weights(line_weights, self_weight)
                                       : undirected_node_weights(line_weights);
    return centroids_of(weights, nodes, storage);
}

arma::mat node_centroids_by_key(const arma::mat& line_weights, const arma::mat& nodes, const ConnectionKey& key,
                                double self_weight, const ResultStorage& storage) {
    if (!line_weights.is_finite() || !nodes.is_finite())
        throw std::invalid_argument("node_centroids_by_key: input matrices must not contain NaN or Inf");
    const arma::mat weights = node_weights_by_key(line_weights, key, static_cast<int32_t>(nodes.n_rows), self_weight);
    // Only a node count beyond 32 bits (nodes without columns) can leave the weights
    // with another number of codes: the product of units × codes weights and nodes fails.
    if (weights.n_rows != nodes.n_rows)
        throw std::logic_error("matrix multiplication: incompatible matrix dimensions: " +
                               std::to_string(weights.n_cols) + "x" + std::to_string(weights.n_rows) + " and " +
                               std::to_string(nodes.n_rows) + "x" + std::to_string(nodes.n_cols));
    return centroids_of(weights, nodes, storage);
}

void check_unit_circle_dimensions(int32_t dim_x, int32_t dim_y) {
    // The test needs the signed values: converted to an unsigned index, -1 would become a huge
    // number and be reported as out of range instead of negative.
    if (dim_x < 0 || dim_y < 0)
        throw std::invalid_argument("move_nodes_to_unit_circle: dimension indices must be >= 0");
}

MovedNodes move_nodes_to_unit_circle(const arma::mat& line_weights, const arma::mat& nodes, arma::uword dim_x,
                                     arma::uword dim_y, UnitCircleMode mode, bool directed, double self_weight,
                                     const ResultStorage& storage) {
    MovedNodes result;
    result.nodes = unit_circle_nodes(nodes, dim_x, dim_y, mode);
    // Passing the input nodes here instead of the moved ones would return centroids of the old
    // positions.
    result.centroids = node_centroids(line_weights, result.nodes, directed, self_weight, storage);
    return result;
}

MovedNodes move_nodes_to_unit_circle_by_key(const arma::mat& line_weights, const arma::mat& nodes, arma::uword dim_x,
                                            arma::uword dim_y, UnitCircleMode mode, const ConnectionKey& key,
                                            double self_weight, const ResultStorage& storage) {
    MovedNodes result;
    result.nodes = unit_circle_nodes(nodes, dim_x, dim_y, mode);
    result.centroids = node_centroids_by_key(line_weights, result.nodes, key, self_weight, storage);
    return result;
}

}  // namespace kova
