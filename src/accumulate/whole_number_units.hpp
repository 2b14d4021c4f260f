// Undirected unit sums of whole-number codes, counted in 32-bit integers. Internal to
// src/accumulate: accumulate_units takes this path when it can.
#pragma once

#include "accumulate/accumulate.hpp"

#include <armadillo>
#include <cstdint>
#include <vector>

namespace kova {

// Adds to unit_sums (connections × units, undirected layout) what accumulate_units
// would, for code columns that all hold whole numbers. Every line's row and every
// unit's sum is an integer, counted exactly in 32 bits and added to unit_sums once, so
// the result is the same, bit for bit, as any order of double additions gives it.
// `unit_rows[u]` is how many of the picked lines belong to unit u. The threads sweep
// runs of the conversations into counts of their own. Returns false, having added
// nothing, when a column is not of whole numbers, when a code is so large that a count
// could leave 32 bits, when unit_sums already holds too much to take the counts exactly,
// or when the threads' counts would take more memory than the larger of the result and
// 64 MiB. Arguments are taken as checked by accumulate_units.
bool accumulate_whole_number_units(const ConversationLines& lines, int32_t window_back, int32_t window_forward,
                                   bool binary, unsigned threads, const std::vector<arma::uword>& unit_rows,
                                   arma::mat& unit_sums);

}  // namespace kova
