// Allocation of the large matrices of the node routines (node weights, centroids).
#pragma once

#include <armadillo>

namespace kova::detail {

// An n_rows × n_cols matrix whose elements are all about to be written. Large ones
// are backed by transparent huge pages where the system offers them: writing 16 MB
// of fresh memory then costs a handful of page faults instead of thousands, which
// otherwise take about as long as computing the values. A size beyond the machine's
// memory throws std::bad_alloc (see util/memory.hpp).
arma::mat matrix_to_fill(arma::uword n_rows, arma::uword n_cols);

// Throws std::bad_alloc unless an n_rows × n_cols matrix could fit in memory.
void require_matrix_memory(arma::uword n_rows, arma::uword n_cols);

}  // namespace kova::detail
