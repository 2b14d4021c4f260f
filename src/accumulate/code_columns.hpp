// Code columns read where they lie: a table's code columns in their own number types and
// strides, so that no converted copy of a corpus is ever made.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

namespace kova {

enum class CodeType : uint8_t { float64, float32, int64, int32, int16, int8, uint64, uint32, uint16, uint8 };

// One code column: value l lies `stride` values after value l − 1. `whole_numbers`
// says that a column of floating-point numbers holds whole numbers only (see scan_codes),
// so that its sums are exact as an integer column's are.
struct CodeColumn {
    const void* data = nullptr;
    int64_t stride = 1;
    CodeType type = CodeType::float64;
    bool whole_numbers = false;
};

// What one pass over a column finds: how many values are NaN or infinite, and whether
// all of them are whole numbers (always so for integer types).
struct CodeScan {
    arma::uword non_finite = 0;
    bool whole_numbers = true;
};

// Lines begin … begin + count − 1 of the picked order (the table's own order when
// `line_order` is null), as doubles, one line after another: line j's codes at
// out[j·n_codes …]. `out` must hold count · columns.size() values. Returns the largest
// magnitude among them.
double gather_lines(const std::vector<CodeColumn>& columns, const int64_t* line_order, int64_t begin, arma::uword count,
                    double* out);

// The same lines as 32-bit integers, for columns that hold whole numbers: line j's codes
// at out[j·out_stride …], the values of out past the codes left as they are. Returns
// false, with `out` partly written, when some value lies beyond ±limit (or is not a
// number).
bool gather_whole_lines(const std::vector<CodeColumn>& columns, const int64_t* line_order, int64_t begin,
                        arma::uword count, arma::uword out_stride, int32_t limit, int32_t* out);

// True for integer and boolean columns, and for floating-point ones marked as holding
// whole numbers: columns whose sums are exact in any order.
bool holds_integers(const CodeColumn& column);

// The first `n_values` values scanned once: the NaN and infinite ones counted, and
// whether all are whole numbers.
CodeScan scan_codes(const CodeColumn& column, arma::uword n_values);

}  // namespace kova
