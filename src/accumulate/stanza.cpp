#include "accumulate/accumulate.hpp"

#include <algorithm>
#include <stdexcept>

// The row kernels are compiled twice and picked at load time: with AVX2 where the
// processor has it, for the baseline otherwise.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define KOVA_WIDE_SIMD __attribute__((target_clones("avx2", "default")))
#else
#define KOVA_WIDE_SIMD
#endif

namespace kova {

namespace {

// Column sums of a window of rows that only ever moves forward, kept as a queue of
// two stacks: rows enter a running sum at the back; when a row must leave and the
// front is empty, the back is turned into suffix sums. Nothing is ever subtracted,
// so a NaN or infinity stops counting the moment its row leaves the window, and
// integer codes give exact sums. Each row is added O(1) times, whatever the window's
// length.
class SlidingRowSum {
public:
    // `lines` holds one line per column; at most `max_rows` rows are ever in the window.
    SlidingRowSum(const arma::mat& lines, arma::uword max_rows)
        : lines_(lines),
          back_sum_(lines.n_rows, arma::fill::zeros),
          slots_(std::min<arma::uword>(max_rows, lines.n_cols) + 1) {}

    // Extends the window so that it ends just before row `end`.
    void extend_to(arma::uword end) {
        const arma::uword n = lines_.n_rows;
        double* sum = back_sum_.memptr();
        for (; back_end_ < end; ++back_end_) {
            const double* line = lines_.colptr(back_end_);
            for (arma::uword c = 0; c < n; ++c) sum[c] += line[c];
        }
    }

    // Drops the rows before `begin` (never past the end of the window).
    void drop_before(arma::uword begin) {
        begin = std::min(begin, back_end_);
        while (front_begin_ < begin) {
            if (front_begin_ == front_end_) turn_back_into_front();
            ++front_begin_;
        }
    }

    // The column sums of the rows in the window (zero for an empty window).
    void sum_into(double* out) const {
        const arma::uword n = lines_.n_rows;
        const double* back = back_sum_.memptr();
        if (front_begin_ == front_end_) {
            std::copy(back, back + n, out);
            return;
        }
        const double* front = suffix_.colptr(front_begin_ - front_base_);
        for (arma::uword c = 0; c < n; ++c) out[c] = front[c] + back[c];
    }

private:
    void turn_back_into_front() {
        const arma::uword n = lines_.n_rows;
        // Allocated on first use: a window that never drops rows needs none.
        if (suffix_.n_cols != slots_) suffix_.set_size(n, slots_);
        front_base_ = front_end_;
        // A window grows by at most one row per step, so the rows to turn always fit.
        if (back_end_ - front_base_ > slots_) throw std::logic_error("SlidingRowSum: window outgrew its slots");
        const double* next = nullptr;
        for (arma::uword row = back_end_; row-- > front_base_;) {
            double* slot = suffix_.colptr(row - front_base_);
            const double* line = lines_.colptr(row);
            for (arma::uword c = 0; c < n; ++c) slot[c] = next ? line[c] + next[c] : line[c];
            next = slot;
        }
        front_end_ = back_end_;
        back_sum_.zeros();
    }

    const arma::mat& lines_;
    arma::vec back_sum_;
    arma::uword slots_;
    arma::mat suffix_;  // suffix sums of the front rows, row front_base_ + s in column s
    arma::uword front_base_ = 0, front_begin_ = 0, front_end_ = 0, back_end_ = 0;
};

// First row of the window of focal row j.
int64_t window_start(int64_t j, int32_t window_back) {
    if (window_back == unbounded_window) return 0;
    if (window_back == 0) return j;
    return std::max<int64_t>(0, j - static_cast<int64_t>(window_back) + 1);
}

// Last row of the window of focal row j (undirected mode).
int64_t window_end(int64_t j, int32_t window_forward, int64_t n_rows) {
    if (window_forward == unbounded_window) return n_rows - 1;
    return std::min<int64_t>(j + std::max<int32_t>(window_forward, 0), n_rows - 1);
}

// Longest run of rows a window side can hold (sizes its suffix sums).
arma::uword longest_side(int32_t window, arma::uword n_rows) {
    if (window <= 0 || window == unbounded_window) return window <= 0 ? 0 : n_rows;
    return std::min<arma::uword>(static_cast<arma::uword>(window), n_rows);
}

template <bool Binary>
inline double binarised(double x) {
    if constexpr (Binary) return x > 0 ? 1.0 : x;
    return x;
}

// One undirected row: pair (a, c) gets whole[a]·whole[c] − earlier[a]·earlier[c]
// − later[a]·later[c], each side subtracted only when the window has rows there.
template <bool HasEarlier, bool HasLater, bool Binary>
KOVA_WIDE_SIMD void write_undirected_row(const double* __restrict whole, const double* __restrict earlier,
                          const double* __restrict later, arma::uword n_codes, double* __restrict out) {
    for (arma::uword c = 1; c < n_codes; ++c) {
        const double whole_c = whole[c], earlier_c = earlier[c], later_c = later[c];
        for (arma::uword a = 0; a < c; ++a) {
            double r = whole[a] * whole_c;
            if constexpr (HasEarlier) r -= earlier[a] * earlier_c;
            if constexpr (HasLater) r -= later[a] * later_c;
            out[a] = binarised<Binary>(r);
        }
        out += c;
    }
}

using UndirectedRowWriter = void (*)(const double*, const double*, const double*, arma::uword, double*);

template <bool Binary>
UndirectedRowWriter undirected_row_writer(bool has_earlier, bool has_later) {
    if (has_earlier)
        return has_later ? write_undirected_row<true, true, Binary> : write_undirected_row<true, false, Binary>;
    return has_later ? write_undirected_row<false, true, Binary> : write_undirected_row<false, false, Binary>;
}

// A negative window_back makes the first window begin after its focal row, which the
// row-range checks of the matrix library refuse.
void check_undirected_window(arma::uword n_rows, int32_t window_back, int32_t window_forward) {
    if (n_rows == 0 || window_back >= 0) return;
    const int64_t start = window_start(0, window_back);
    const int64_t end = window_end(0, window_forward, static_cast<int64_t>(n_rows));
    throw std::out_of_range(start > end ? "Mat::rows(): indices out of bounds or incorrectly used"
                                        : "Mat::tail_rows(): size out of bounds");
}

void accumulate_undirected(const arma::mat& lines, int32_t window_back, int32_t window_forward,
                           bool binary, arma::mat& out) {
    const arma::uword n_codes = lines.n_rows;
    const int64_t n_rows = static_cast<int64_t>(lines.n_cols);
    SlidingRowSum before(lines, longest_side(window_back, lines.n_cols));
    SlidingRowSum after(lines, longest_side(window_forward, lines.n_cols));
    arma::vec whole(n_codes), earlier(n_codes, arma::fill::zeros), later(n_codes, arma::fill::zeros);
    for (int64_t j = 0; j < n_rows; ++j) {
        const int64_t start = window_start(j, window_back), end = window_end(j, window_forward, n_rows);
        const bool has_earlier = start < j, has_later = end > j;
        if (has_earlier) {
            before.extend_to(static_cast<arma::uword>(j));
            before.drop_before(static_cast<arma::uword>(start));
            before.sum_into(earlier.memptr());
        } else {
            earlier.zeros();
        }
        if (has_later) {
            after.extend_to(static_cast<arma::uword>(end + 1));
            after.drop_before(static_cast<arma::uword>(j + 1));
            after.sum_into(later.memptr());
        } else {
            later.zeros();
        }
        const double* focal = lines.colptr(static_cast<arma::uword>(j));
        for (arma::uword c = 0; c < n_codes; ++c) whole[c] = earlier[c] + focal[c] + later[c];
        const UndirectedRowWriter write = binary ? undirected_row_writer<true>(has_earlier, has_later)
                                                 : undirected_row_writer<false>(has_earlier, has_later);
        write(whole.memptr(), earlier.memptr(), later.memptr(), n_codes, out.colptr(static_cast<arma::uword>(j)));
    }
}

// One directed row: ground i → response m gets ground[i]·q[m] + ½·q[i]·q[m], the
// second term only between distinct codes. The diagonal is computed first, as a
// vector, and then stored: binarising it one element at a time compiles to a branch
// on the data, which random codes mispredict.
template <bool Binary>
KOVA_WIDE_SIMD void write_directed_row(const double* __restrict ground, const double* __restrict response,
                                       double* __restrict half_response, double* __restrict diagonal,
                                       arma::uword n_codes, double* __restrict out) {
    for (arma::uword i = 0; i < n_codes; ++i) {
        half_response[i] = 0.5 * response[i];
        diagonal[i] = binarised<Binary>(ground[i] * response[i]);
    }
    for (arma::uword m = 0; m < n_codes; ++m) {
        const double response_m = response[m];
        for (arma::uword i = 0; i < n_codes; ++i)
            out[i] = binarised<Binary>(ground[i] * response_m + half_response[i] * response_m);
        out[m] = diagonal[m];
        out += n_codes;
    }
}

void accumulate_directed(const arma::mat& lines, int32_t window_back, bool binary, arma::mat& out) {
    const arma::uword n_codes = lines.n_rows;
    const int64_t n_rows = static_cast<int64_t>(lines.n_cols);
    SlidingRowSum before(lines, longest_side(window_back, lines.n_cols));
    arma::vec ground(n_codes), half_response(n_codes), diagonal(n_codes);
    for (int64_t k = 0; k < n_rows; ++k) {
        const int64_t start = window_start(k, window_back);
        if (start < k) {
            before.extend_to(static_cast<arma::uword>(k));
            before.drop_before(static_cast<arma::uword>(start));
            before.sum_into(ground.memptr());
        } else {
            ground.zeros();
        }
        const double* response = lines.colptr(static_cast<arma::uword>(k));
        double* row = out.colptr(static_cast<arma::uword>(k));
        const auto write = binary ? write_directed_row<true> : write_directed_row<false>;
        write(ground.memptr(), response, half_response.memptr(), diagonal.memptr(), n_codes, row);
    }
}

}  // namespace

void accumulate_stanza_lines(const arma::mat& lines, int32_t window_back, int32_t window_forward,
                             bool binary, bool ordered, arma::mat& rows_as_columns) {
    const arma::uword n_columns = stanza_column_count(lines.n_rows, ordered);
    if (rows_as_columns.n_rows != n_columns || rows_as_columns.n_cols != lines.n_cols)
        throw std::logic_error("accumulate_stanza: output has the wrong size");
    if (!ordered) check_undirected_window(lines.n_cols, window_back, window_forward);
    if (lines.n_cols == 0 || n_columns == 0) return;
    if (ordered)
        accumulate_directed(lines, window_back, binary, rows_as_columns);
    else
        accumulate_undirected(lines, window_back, window_forward, binary, rows_as_columns);
}

arma::mat accumulate_stanza(const arma::mat& codes, int32_t window_back, int32_t window_forward,
                            bool binary, bool ordered) {
    arma::mat rows_as_columns(stanza_column_count(codes.n_cols, ordered), codes.n_rows);
    accumulate_stanza_lines(codes.t(), window_back, window_forward, binary, ordered, rows_as_columns);
    return rows_as_columns.t();
}

}  // namespace kova
