// Node positions: node weights from line weights, least-squares node fits, node
// centroids and the move of the nodes onto a circle.
//
// Every matrix indexed by unit is held one unit per column:
//   line weights  connections × units   (a layout of accumulate.hpp, or named by a key)
//   node weights  codes × units         (each unit's absolute weights sum to 1)
//   points        dimensions × units
//   centroids     dimensions × units
// which is the memory of the row-major (units × …) NumPy arrays the module receives
// and returns, so they are neither transposed nor copied on the way. Node matrices
// are codes × dimensions.
#pragma once

#include "accumulate/accumulate.hpp"

#include <armadillo>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kova {

// Storage for the large results indexed by unit (node weights, centroids, the copy of
// the points): an n_rows × n_cols matrix whose every element the routine then writes.
// Left empty, ordinary matrices; the module hands out the buffers of the arrays it
// returns, so that these results are written once, in place.
using ResultStorage = std::function<arma::mat(arma::uword n_rows, arma::uword n_cols)>;

// The smallest divisor of the normalisation: units of tiny total weight are scaled
// up by 1e4 instead of to a sum of 1.
constexpr double node_weight_floor = 1e-4;

// ---- node weights ----

// Undirected layout: each connection gives half its value to each of its two codes.
arma::mat undirected_node_weights(const arma::mat& line_weights, const ResultStorage& storage = {});

// Directed layout: each connection gives its full value to both codes; a
// self-connection counts self_weight times.
arma::mat directed_node_weights(const arma::mat& line_weights, double self_weight, const ResultStorage& storage = {});

// Any layout named by `key`: connection k counts toward codes from[k] and to[k].
arma::mat node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key, int32_t n_codes,
                              double self_weight, const ResultStorage& storage = {});

// The key of the keyed functions, from the Python lists from_ and to.
ConnectionKey make_connection_key(const std::vector<int32_t>& from, const std::vector<int32_t>& to);

// ---- least-squares node positions ----

struct FittedNodes {
    arma::mat nodes;      // n_codes × num_dims
    arma::mat centroids;  // num_dims × n_units: the node weights' units times the nodes
    arma::mat weights;    // n_codes × n_units (the paired fit: the unpaired weights)
    arma::mat points;     // the points as given, every dimension
};

// Node matrix (n_codes × num_dims) of the normal equations (W Wᵀ) x = W p_d, one solve
// per dimension d < num_dims, p_d being the units' coordinates in dimension d. An exactly
// singular system gets the minimum-norm solution either way; with warn_singular the matrix
// library also says so on standard error, once per dimension.
arma::mat least_squares_nodes(const arma::mat& weights, const arma::mat& points, int32_t num_dims,
                              bool warn_singular = true);

FittedNodes node_positions(const arma::mat& line_weights, const arma::mat& points, int32_t num_dims,
                           const ResultStorage& storage = {});

// With combine_pairs, units 2i and 2i + 1 (ground and response) are summed on both
// sides of the fit before solving.
FittedNodes directed_node_positions(const arma::mat& line_weights, const arma::mat& points, int32_t num_dims,
                                    bool combine_pairs, double self_weight, const ResultStorage& storage = {});

FittedNodes node_positions_by_key(const arma::mat& line_weights, const arma::mat& points, int32_t num_dims,
                                  const ConnectionKey& key, int32_t n_codes, double self_weight,
                                  const ResultStorage& storage = {}, bool warn_singular = true);

// ---- centroids and the unit-circle move ----

enum class UnitCircleMode { equal, radial };

struct MovedNodes {
    arma::mat nodes;      // the moved nodes, codes × dimensions
    arma::mat centroids;  // dimensions × units, for the moved nodes
};

// "equal" or "radial", exactly.
UnitCircleMode unit_circle_mode(const std::string& mode);

// Moves the nodes of non-zero length in the (dim_x, dim_y) plane onto the circle
// whose radius is the longest node's length; every other entry is kept.
arma::mat unit_circle_nodes(const arma::mat& nodes, arma::uword dim_x, arma::uword dim_y, UnitCircleMode mode);

// The units' node weights (undirected or directed layout) times the nodes.
arma::mat node_centroids(const arma::mat& line_weights, const arma::mat& nodes, bool directed, double self_weight,
                         const ResultStorage& storage = {});

// The units' node weights by key, with one code per row of `nodes`, times the nodes.
arma::mat node_centroids_by_key(const arma::mat& line_weights, const arma::mat& nodes, const ConnectionKey& key,
                                double self_weight, const ResultStorage& storage = {});

// The dimension indices of the move, refused when negative.
void check_unit_circle_dimensions(int32_t dim_x, int32_t dim_y);

// The nodes moved onto the circle, and the centroids recomputed for them.
MovedNodes move_nodes_to_unit_circle(const arma::mat& line_weights, const arma::mat& nodes, arma::uword dim_x,
                                     arma::uword dim_y, UnitCircleMode mode, bool directed, double self_weight,
                                     const ResultStorage& storage = {});
MovedNodes move_nodes_to_unit_circle_by_key(const arma::mat& line_weights, const arma::mat& nodes, arma::uword dim_x,
                                            arma::uword dim_y, UnitCircleMode mode, const ConnectionKey& key,
                                            double self_weight, const ResultStorage& storage = {});

}  // namespace kova
