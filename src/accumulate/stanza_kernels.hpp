// The stanza-window loops and row kernels, shared by the per-line form (each line's row
// stored) and the per-unit form (each line's row added into its unit's sums).
//
// Internal to src/accumulate: everything here has internal linkage, since the kernels
// are cloned per instruction set and each translation unit keeps its own clones.
#pragma once

#include "accumulate/accumulate.hpp"
#include "util/simd.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace kova {
namespace {

// Lines held one after another: line j's codes are data[j·n_codes …].
class DenseLines {
public:
    DenseLines(const double* data, arma::uword n_codes, arma::uword n_lines)
        : data_(data), n_codes_(n_codes), n_lines_(n_lines) {}
    arma::uword n_codes() const { return n_codes_; }
    arma::uword n_lines() const { return n_lines_; }
    const double* line(arma::uword j) const { return data_ + j * n_codes_; }

private:
    const double* data_;
    arma::uword n_codes_, n_lines_;
};

// Column sums of a window of rows that only ever moves forward, kept as a queue of
// two stacks: rows enter a running sum at the back; when a row must leave and the
// front is empty, the back is turned into suffix sums. Nothing is ever subtracted,
// so a NaN or infinity stops counting the moment its row leaves the window, and
// integer codes give exact sums. Each row is added O(1) times, whatever the window's
// length. The storage is kept across start() calls, so one object serves many
// conversations without allocating again.
template <class Lines>
class SlidingRowSum {
public:
    // Starts an empty window over `lines`; at most `max_rows` rows are ever in it.
    void start(const Lines& lines, arma::uword max_rows) {
        lines_ = &lines;
        if (back_sum_.n_elem != lines.n_codes()) back_sum_.set_size(lines.n_codes());
        back_sum_.zeros();
        slots_ = std::min<arma::uword>(max_rows, lines.n_lines()) + 1;
        front_base_ = front_begin_ = front_end_ = back_end_ = 0;
    }

    // Extends the window so that it ends just before row `end`.
    void extend_to(arma::uword end) {
        const arma::uword n = lines_->n_codes();
        double* sum = back_sum_.memptr();
        for (; back_end_ < end; ++back_end_) {
            const double* line = lines_->line(back_end_);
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
        const arma::uword n = lines_->n_codes();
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
        const arma::uword n = lines_->n_codes();
        // Allocated on first use: a window that never drops rows needs none. It only
        // ever grows, so reuse across conversations does not allocate again.
        if (suffix_.n_rows != n || suffix_.n_cols < slots_) suffix_.set_size(n, slots_);
        front_base_ = front_end_;
        // A window grows by at most one row per step, so the rows to turn always fit.
        if (back_end_ - front_base_ > slots_) throw std::logic_error("SlidingRowSum: window outgrew its slots");
        const double* next = nullptr;
        for (arma::uword row = back_end_; row-- > front_base_;) {
            double* slot = suffix_.colptr(row - front_base_);
            const double* line = lines_->line(row);
            for (arma::uword c = 0; c < n; ++c) slot[c] = next ? line[c] + next[c] : line[c];
            next = slot;
        }
        front_end_ = back_end_;
        back_sum_.zeros();
    }

    const Lines* lines_ = nullptr;
    arma::vec back_sum_;
    arma::uword slots_ = 1;
    arma::mat suffix_;  // suffix sums of the front rows, row front_base_ + s in column s
    arma::uword front_base_ = 0, front_begin_ = 0, front_end_ = 0, back_end_ = 0;
};

// First row of the window of focal row j.
inline int64_t window_start(int64_t j, int32_t window_back) {
    if (window_back == unbounded_window) return 0;
    if (window_back == 0) return j;
    return std::max<int64_t>(0, j - static_cast<int64_t>(window_back) + 1);
}

// Last row of the window of focal row j (undirected mode).
inline int64_t window_end(int64_t j, int32_t window_forward, int64_t n_rows) {
    if (window_forward == unbounded_window) return n_rows - 1;
    return std::min<int64_t>(j + std::max<int32_t>(window_forward, 0), n_rows - 1);
}

// Longest run of rows a window side can hold (sizes its suffix sums).
inline arma::uword longest_side(int32_t window, arma::uword n_rows) {
    if (window <= 0 || window == unbounded_window) return window <= 0 ? 0 : n_rows;
    return std::min<arma::uword>(static_cast<arma::uword>(window), n_rows);
}

template <bool Binary>
inline double binarised(double x) {
    if constexpr (Binary) return x > 0 ? 1.0 : x;
    return x;
}

// Stores a row's value, or adds it to what the row already holds.
template <bool Add>
inline void put(double& slot, double value) {
    if constexpr (Add)
        slot += value;
    else
        slot = value;
}

// One undirected row: pair (a, c) gets whole[a]·whole[c] − earlier[a]·earlier[c]
// − later[a]·later[c], each side subtracted only when the window has rows there.
template <bool HasEarlier, bool HasLater, bool Binary, bool Add>
KOVA_WIDE_SIMD void write_undirected_row(const double* __restrict whole, const double* __restrict earlier,
                                         const double* __restrict later, arma::uword n_codes, double* __restrict out) {
    for (arma::uword c = 1; c < n_codes; ++c) {
        const double whole_c = whole[c], earlier_c = earlier[c], later_c = later[c];
        for (arma::uword a = 0; a < c; ++a) {
            double r = whole[a] * whole_c;
            if constexpr (HasEarlier) r -= earlier[a] * earlier_c;
            if constexpr (HasLater) r -= later[a] * later_c;
            put<Add>(out[a], binarised<Binary>(r));
        }
        out += c;
    }
}

using UndirectedRowWriter = void (*)(const double*, const double*, const double*, arma::uword, double*);

template <bool Binary, bool Add>
UndirectedRowWriter undirected_row_writer(bool has_earlier, bool has_later) {
    if (has_earlier)
        return has_later ? write_undirected_row<true, true, Binary, Add>
                         : write_undirected_row<true, false, Binary, Add>;
    return has_later ? write_undirected_row<false, true, Binary, Add> : write_undirected_row<false, false, Binary, Add>;
}

// One directed row: ground i → response m gets ground[i]·q[m] + ½·q[i]·q[m], the
// second term only between distinct codes. The diagonal is computed first, as a
// vector, and then stored: binarising it one element at a time compiles to a branch
// on the data, which random codes mispredict.
template <bool Binary, bool Add>
KOVA_WIDE_SIMD void write_directed_row(const double* __restrict ground, const double* __restrict response,
                                       double* __restrict half_response, double* __restrict diagonal,
                                       arma::uword n_codes, double* __restrict out) {
    for (arma::uword i = 0; i < n_codes; ++i) {
        half_response[i] = 0.5 * response[i];
        diagonal[i] = binarised<Binary>(ground[i] * response[i]);
    }
    for (arma::uword m = 0; m < n_codes; ++m, out += n_codes) {
        const double response_m = response[m];
        double held_m = 0.0;  // what the diagonal slot held before this row
        if constexpr (Add) held_m = out[m];
        for (arma::uword i = 0; i < n_codes; ++i)
            put<Add>(out[i], binarised<Binary>(ground[i] * response_m + half_response[i] * response_m));
        put<false>(out[m], Add ? held_m + diagonal[m] : diagonal[m]);
    }
}

// The sums of the window's lines before and after the focal line, kept by sliding
// sums that advance over every line: the same sums, bit for bit, whichever lines'
// rows are then written.
template <class Lines>
class SlidingWindowSums {
public:
    void start(const Lines& lines, int32_t window_back, int32_t window_forward) {
        before_.start(lines, longest_side(window_back, lines.n_lines()));
        after_.start(lines, longest_side(window_forward, lines.n_lines()));
    }
    // Moves the window to focal line j, whose window is lines start … end.
    void advance(arma::uword j, arma::uword start, arma::uword end) {
        if (start < j) {
            before_.extend_to(j);
            before_.drop_before(start);
        }
        if (end > j) {
            after_.extend_to(end + 1);
            after_.drop_before(j + 1);
        }
    }
    void earlier_into(arma::uword, arma::uword, double* out) const { before_.sum_into(out); }
    void later_into(arma::uword, arma::uword, double* out) const { after_.sum_into(out); }

private:
    SlidingRowSum<Lines> before_, after_;
};

// The column sums of lines begin … end − 1, added in order.
template <class Lines>
void sum_lines(const Lines& lines, arma::uword begin, arma::uword end, double* __restrict out) {
    const arma::uword n = lines.n_codes();
    if (begin == end) {
        std::fill(out, out + n, 0.0);
        return;
    }
    const double* __restrict first = lines.line(begin);
    for (arma::uword c = 0; c < n; ++c) out[c] = 0.0 + first[c];
    for (arma::uword row = begin + 1; row < end; ++row) {
        const double* __restrict line = lines.line(row);
        for (arma::uword c = 0; c < n; ++c) out[c] += line[c];
    }
}

// The same sums added up afresh for each row written: for short windows cheaper than
// sliding over every line when only some lines' rows are written. They may round
// differently from the sliding sums for non-integer codes.
template <class Lines>
class DirectWindowSums {
public:
    void start(const Lines& lines, int32_t, int32_t) { lines_ = &lines; }
    void advance(arma::uword, arma::uword, arma::uword) {}
    void earlier_into(arma::uword j, arma::uword start, double* out) const { sum_lines(*lines_, start, j, out); }
    void later_into(arma::uword j, arma::uword end, double* out) const { sum_lines(*lines_, j + 1, end + 1, out); }

private:
    const Lines* lines_ = nullptr;
};

// Working vectors of the loops, kept across conversations.
template <class Lines, template <class> class WindowSums>
struct StanzaWorkspace {
    WindowSums<Lines> sums;
    arma::vec whole, earlier, later, half_response, diagonal;

    void size_for(arma::uword n_codes) {
        if (whole.n_elem == n_codes) return;
        for (arma::vec* v : {&whole, &earlier, &later, &half_response, &diagonal}) v->set_size(n_codes);
    }
};

// The rows of one conversation's lines. `sink.row(j)` gives where line j's row goes,
// or nullptr to skip it.
template <class Lines, template <class> class WindowSums, class Sink>
void accumulate_undirected(const Lines& lines, int32_t window_back, int32_t window_forward, bool binary, Sink& sink,
                           StanzaWorkspace<Lines, WindowSums>& work) {
    const arma::uword n_codes = lines.n_codes();
    const int64_t n_rows = static_cast<int64_t>(lines.n_lines());
    work.size_for(n_codes);
    work.sums.start(lines, window_back, window_forward);
    double *whole = work.whole.memptr(), *earlier = work.earlier.memptr(), *later = work.later.memptr();
    for (int64_t j = 0; j < n_rows; ++j) {
        const int64_t start = window_start(j, window_back), end = window_end(j, window_forward, n_rows);
        const bool has_earlier = start < j;
        const bool has_later = end > j;
        const auto row = static_cast<arma::uword>(j);
        work.sums.advance(row, static_cast<arma::uword>(start), static_cast<arma::uword>(end));
        double* out = sink.row(row);
        if (!out) continue;
        if (has_earlier)
            work.sums.earlier_into(row, static_cast<arma::uword>(start), earlier);
        else
            std::fill(earlier, earlier + n_codes, 0.0);
        if (has_later)
            work.sums.later_into(row, static_cast<arma::uword>(end), later);
        else
            std::fill(later, later + n_codes, 0.0);
        const double* focal = lines.line(row);
        for (arma::uword c = 0; c < n_codes; ++c) whole[c] = earlier[c] + focal[c] + later[c];
        const UndirectedRowWriter write = binary ? undirected_row_writer<true, Sink::adds>(has_earlier, has_later)
                                                 : undirected_row_writer<false, Sink::adds>(has_earlier, has_later);
        write(whole, earlier, later, n_codes, out);
    }
}

template <class Lines, template <class> class WindowSums, class Sink>
void accumulate_directed(const Lines& lines, int32_t window_back, bool binary, Sink& sink,
                         StanzaWorkspace<Lines, WindowSums>& work) {
    const arma::uword n_codes = lines.n_codes();
    const int64_t n_rows = static_cast<int64_t>(lines.n_lines());
    work.size_for(n_codes);
    work.sums.start(lines, window_back, 0);
    double* ground = work.earlier.memptr();
    const auto write = binary ? write_directed_row<true, Sink::adds> : write_directed_row<false, Sink::adds>;
    for (int64_t k = 0; k < n_rows; ++k) {
        const int64_t start = window_start(k, window_back);
        const auto row = static_cast<arma::uword>(k);
        work.sums.advance(row, static_cast<arma::uword>(std::min(start, k)), row);
        double* out = sink.row(row);
        if (!out) continue;
        if (start < k)
            work.sums.earlier_into(row, static_cast<arma::uword>(start), ground);
        else
            std::fill(ground, ground + n_codes, 0.0);
        write(ground, lines.line(row), work.half_response.memptr(), work.diagonal.memptr(), n_codes, out);
    }
}

}  // namespace
}  // namespace kova
