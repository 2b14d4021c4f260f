#include "nodes/detail.hpp"

#include "util/memory.hpp"

namespace kova::detail {

void require_matrix_memory(arma::uword n_rows, arma::uword n_cols) { require_memory(n_rows, n_cols, sizeof(double)); }

arma::mat matrix_to_fill(arma::uword n_rows, arma::uword n_cols, const ResultStorage& storage) {
    require_matrix_memory(n_rows, n_cols);
    if (storage) return storage(n_rows, n_cols);
    arma::mat result(n_rows, n_cols, arma::fill::none);
    advise_huge_pages(result.memptr(), result.n_elem * sizeof(double));
    return result;
}

}  // namespace kova::detail
