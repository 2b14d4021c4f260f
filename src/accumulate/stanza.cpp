/*
 * Computes one row of code connections per line, treating the whole table as a single
 * conversation. The matrix entry point transposes its input so that each line's codes lie
 * contiguously, has the column-wise routine fill one output column per line, and transposes back.
 * That routine checks sizes and windows before the shared kernels run.
 */
#include "accumulate/accumulate.hpp"
#include "accumulate/stanza_kernels.hpp"

#include <stdexcept>

namespace kova {

namespace {

// Line j's row goes into column j of the result.
struct StoreRows {
    // Makes the kernels overwrite each slot, so earlier contents of the output never count.
    static constexpr bool adds = false;
    arma::mat& out;
    double* row(arma::uword j) const { return out.colptr(j); }
};

// A negative window_back makes the first window begin after its focal row, which the
// row-range checks of the matrix library refuse.
void check_undirected_window(arma::uword n_rows, int32_t window_back, int32_t window_forward) {
    if (n_rows == 0 || window_back >= 0) return;
    const int64_t start = window_start(0, window_back);
    const int64_t end = window_end(0, window_forward, static_cast<int64_t>(n_rows));
    // With window_back −1 the first window starts at row 2: window_forward 1 ends it at row 1
    // (first message), while 2, given three rows, reaches row 2 (second message).
    throw std::out_of_range(start > end ? "Mat::rows(): indices out of bounds or incorrectly used"
                                        : "Mat::tail_rows(): size out of bounds");
}

}  // namespace

void accumulate_stanza_lines(const arma::mat& lines, int32_t window_back, int32_t window_forward, bool binary,
                             bool ordered, arma::mat& rows_as_columns) {
    const arma::uword n_columns = stanza_column_count(lines.n_rows, ordered);
    if (rows_as_columns.n_rows != n_columns || rows_as_columns.n_cols != lines.n_cols)
        throw std::logic_error("accumulate_stanza: output has the wrong size");
    // Directed mode accepts a negative window_back: its ground sums are then zero, leaving only
    // the half products within the response line.
    if (!ordered) check_undirected_window(lines.n_cols, window_back, window_forward);
    if (lines.n_cols == 0 || n_columns == 0) return;
    // Borrows the matrix's memory, which must outlive the sweep.
    const DenseLines dense(lines.memptr(), lines.n_rows, lines.n_cols);
    StoreRows sink{rows_as_columns};
    StanzaWorkspace<DenseLines, SlidingWindowSums> work;
    if (ordered)
        accumulate_directed(dense, window_back, binary, sink, work);
    else
        accumulate_undirected(dense, window_back, window_forward, binary, sink, work);
}

arma::mat accumulate_stanza(const arma::mat& codes, int32_t window_back, int32_t window_forward, bool binary,
                            bool ordered) {
    arma::mat rows_as_columns(stanza_column_count(codes.n_cols, ordered), codes.n_rows);
    accumulate_stanza_lines(codes.t(), window_back, window_forward, binary, ordered, rows_as_columns);
    return rows_as_columns.t();
}

}  // namespace kova
