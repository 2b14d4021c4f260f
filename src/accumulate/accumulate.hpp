// Network accumulation: the connection layouts, their keys, and stanza-window
// accumulation of code co-occurrences.
//
// Layouts (codes 0 … n−1):
//   undirected                n(n−1)/2 columns; pair (a, c), a < c, in column c(c−1)/2 + a
//   undirected with diagonal  n(n+1)/2 columns; pair (a, c), a ≤ c, in column c(c+1)/2 + a
//   directed                  n² columns; ground i → response j in column j·n + i
#pragma once

#include "accumulate/code_columns.hpp"

#include <armadillo>
#include <cstdint>
#include <vector>

namespace kova {

// Names every column of a layout: column k connects code from[k] and code to[k].
struct ConnectionKey {
    arma::uvec from;
    arma::uvec to;
};

ConnectionKey undirected_connection_key(int32_t n_codes, bool diagonal);
ConnectionKey directed_connection_key(int32_t n_codes);

// Number of columns of the undirected (n(n−1)/2) or directed (n²) layout. Counts
// whose products do not fit 32 bits throw "Mat::init(): requested size is too large".
arma::uword stanza_column_count(arma::uword n_codes, bool ordered);

// The value of window_back or window_forward that means "reach the end".
constexpr int32_t unbounded_window = 2147483647;

// Per-line connection counts. `lines` holds the code matrix transposed (one line per
// column, codes × lines), so that every line's codes are contiguous. Row j of the
// result is written into column j of `rows_as_columns`, which must be
// stanza_column_count(lines.n_rows, ordered) × lines.n_cols: its memory is then the
// result in row-major order.
void accumulate_stanza_lines(const arma::mat& lines, int32_t window_back, int32_t window_forward, bool binary,
                             bool ordered, arma::mat& rows_as_columns);

// The same for a lines × codes matrix, returning the lines × connections matrix.
arma::mat accumulate_stanza(const arma::mat& codes, int32_t window_back, int32_t window_forward, bool binary,
                            bool ordered);

// The lines of many conversations, read in place (a corpus may be larger than any copy
// of it should be): line l's codes are value l of each code column. The conversations
// are runs of a picked order of the lines, `line_order` (n_ordered_lines long; the
// table's own order when null): conversation c is picked lines conversation_starts[c] …
// conversation_starts[c+1] − 1, in that order. Line l belongs to unit line_units[l].
struct ConversationLines {
    std::vector<CodeColumn> codes;
    arma::uword n_lines = 0;
    const int64_t* line_order = nullptr;
    arma::uword n_ordered_lines = 0;
    const int64_t* conversation_starts = nullptr;
    arma::uword n_conversations = 0;
    const int64_t* line_units = nullptr;
};

// Runs of whole conversations for `threads` threads, each starting at about the picked line
// n·t/threads: thread t takes conversations runs[t] … runs[t+1] − 1 (runs has threads + 1
// entries), so that the threads' results, taken in order, are those of one sweep.
std::vector<arma::uword> conversation_runs(const ConversationLines& lines, unsigned threads);

// Adds to column u of `unit_sums` (connections × units) the sum of the rows that
// accumulate_stanza gives the lines of unit u, each line within its own conversation,
// and to unit_lines[u] (when not null) the number of those lines. Per-line rows are
// never stored. The work runs on `threads` threads, and the sums are the same, bit for
// bit, for every thread count: with integer codes whose sums are exact, each thread
// sweeps a run of the conversations into sums of its own, which are then added; with
// other codes each thread owns a share of the units and adds only their rows, every
// unit's rows in the conversations' order. Windows must not be negative. Throws
// std::invalid_argument for indices out of range.
void accumulate_units(const ConversationLines& lines, int32_t window_back, int32_t window_forward, bool binary,
                      bool ordered, unsigned threads, arma::mat& unit_sums, int64_t* unit_lines = nullptr);

}  // namespace kova
