// Code columns read where they lie: a table's code columns in their own number types and
// strides, so that no converted copy of a corpus is ever made.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

namespace kova {

enum class CodeType : uint8_t { float64, float32, int64, int32, int16, int8, uint64, uint32, uint16, uint8 };

// One code column: value l lies `stride` values after value l − 1.
struct CodeColumn {
    const void* data = nullptr;
    int64_t stride = 1;
    CodeType type = CodeType::float64;
};

// Lines begin … begin + count − 1 of the picked order (the table's own order when
// `line_order` is null), as doubles, one line after another: line j's codes at
// out[j·n_codes …]. `out` must hold count · columns.size() values. Returns the largest
// magnitude among them.
double gather_lines(const std::vector<CodeColumn>& columns, const int64_t* line_order, int64_t begin, arma::uword count,
                    double* out);

// True for integer and boolean columns, whose values are whole numbers.
bool holds_integers(const CodeColumn& column);

// The number of NaN and infinite values among the first `n_values` (0 for integers).
arma::uword count_non_finite(const CodeColumn& column, arma::uword n_values);

}  // namespace kova
