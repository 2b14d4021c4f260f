#include "nodes/detail.hpp"

#include "util/memory.hpp"

#include <cstdint>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kova::detail {

void require_matrix_memory(arma::uword n_rows, arma::uword n_cols) {
    if (n_cols != 0 && n_rows > std::numeric_limits<arma::uword>::max() / n_cols) throw std::bad_alloc();
    require_memory(n_rows * n_cols, sizeof(double));
}

arma::mat matrix_to_fill(arma::uword n_rows, arma::uword n_cols, const ResultStorage& storage) {
    require_matrix_memory(n_rows, n_cols);
    if (storage) return storage(n_rows, n_cols);
    arma::mat result(n_rows, n_cols, arma::fill::none);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only whole 2 MiB pages inside the block; if refused, nothing changes.
    constexpr std::uintptr_t huge_page = std::uintptr_t(1) << 21;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(result.memptr());
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + result.n_elem * sizeof(double)) & ~(huge_page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
    return result;
}

}  // namespace kova::detail
