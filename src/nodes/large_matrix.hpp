// Allocation of the large matrices of the node routines (node weights, centroids).
#pragma once

#include <armadillo>

namespace kova::detail {

// An n_rows × n_cols matrix whose elements are all about to be written. Large ones
// are backed by transparent huge pages where the system offers them: writing 16 MB
// of fresh memory then costs a handful of page faults instead of thousands, which
// otherwise take about as long as computing the values.
arma::mat matrix_to_fill(arma::uword n_rows, arma::uword n_cols);

}  // namespace kova::detail
