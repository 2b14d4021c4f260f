// The way back from a connection to the lines that made it: the focal lines at which
// accumulation counts one connection, each with the bounds of its window.
#pragma once

#include "accumulate/accumulate.hpp"

#include <armadillo>
#include <cstdint>
#include <vector>

namespace kova {

// One entry per focal line, in the order the conversations are walked: the picked
// position of the focal line (an index into the picked order, as conversation_starts
// counts), the first and last picked positions of its window (inclusive, within its
// conversation), and the connection's value in the line's row.
struct ConnectionLines {
    std::vector<int64_t> focal, first, last;
    std::vector<double> weight;
};

// The lines at which accumulate_units counts the connection of lines.codes: two code
// columns (undirected: either order; directed: ground, then response), or one column for
// a directed self-connection. Reads only those columns; a line is focal where its row
// value is not zero, with the same windows, kernels and window sums as accumulate_units,
// so that a unit's weights add up to its line weight for that connection. `candidates`,
// when not null, holds one flag per table line: only flagged lines may be focal (a
// window's other lines may be any). lines.line_units is not read. Runs on `threads`
// threads, each over a run of conversations; the result is the same for any count.
// Throws std::invalid_argument for negative windows, a wrong number of columns or
// indices out of range.
ConnectionLines connection_lines(const ConversationLines& lines, const uint8_t* candidates, int32_t window_back,
                                 int32_t window_forward, bool binary, bool ordered, unsigned threads);

}  // namespace kova
