// Helpers shared by the node routines, not called from elsewhere.
#pragma once

#include "nodes/nodes.hpp"

#include <armadillo>

namespace kova::detail {

// An n_rows × n_cols matrix whose elements are all about to be written. Large ones
// are backed by transparent huge pages where the system offers them: writing 16 MB
// of fresh memory then costs a handful of page faults instead of thousands, which
// otherwise take about as long as computing the values. A size beyond the machine's
// memory throws std::bad_alloc (see util/memory.hpp). With `storage`, the matrix
// comes from there.
arma::mat matrix_to_fill(arma::uword n_rows, arma::uword n_cols, const ResultStorage& storage = {});

// Throws std::bad_alloc unless an n_rows × n_cols matrix could fit in memory.
void require_matrix_memory(arma::uword n_rows, arma::uword n_cols);

// Node weights, and whether every unit's divisor came out finite: it does unless a
// line weight is NaN or infinite (or the raw weights overflow), so the fits need not
// scan the line weights for NaN and infinity when it does.
struct CheckedWeights {
    arma::mat weights;
    bool finite_divisors;
};

CheckedWeights undirected_node_weights(const arma::mat& line_weights, const ResultStorage& storage);
CheckedWeights directed_node_weights(const arma::mat& line_weights, double self_weight, const ResultStorage& storage);
CheckedWeights node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key, int32_t n_codes,
                                   double self_weight, const ResultStorage& storage);

// The nodes (codes × dimensions) from the normal equations of their least-squares fit, one
// dimension at a time, quietly: an exactly singular system gets the minimum-norm solution.
arma::mat solve_normal_equations(const arma::mat& normal, const arma::mat& rhs);

}  // namespace kova::detail
