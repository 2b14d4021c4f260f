#include "accumulate/code_columns.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace kova {

namespace {

template <class T>
double gather_column(const CodeColumn& column, const int64_t* line_order, int64_t begin, arma::uword count,
                     arma::uword out_stride, double* out) {
    const T* values = static_cast<const T*>(column.data);
    const int64_t stride = column.stride;
    double largest = 0.0;
    for (arma::uword j = 0; j < count; ++j) {
        const int64_t line = line_order ? line_order[begin + static_cast<int64_t>(j)] : begin + static_cast<int64_t>(j);
        const double value = static_cast<double>(values[line * stride]);
        out[j * out_stride] = value;
        largest = std::max(largest, std::abs(value));
    }
    return largest;
}

template <class T>
CodeScan scan_float_codes(const CodeColumn& column, arma::uword n_values) {
    const T* value = static_cast<const T*>(column.data);
    arma::uword non_finite = 0;
    bool whole = true;
    for (arma::uword i = 0; i < n_values; ++i, value += column.stride) {
        const bool finite = std::isfinite(*value);
        non_finite += !finite;
        whole &= !finite || *value == std::trunc(*value);
    }
    return {non_finite, whole && non_finite == 0};
}

// Calls visit(T{}) with the column's number type.
template <class Visit>
auto visit_type(CodeType type, Visit&& visit) {
    switch (type) {
        case CodeType::float64: return visit(double{});
        case CodeType::float32: return visit(float{});
        case CodeType::int64: return visit(int64_t{});
        case CodeType::int32: return visit(int32_t{});
        case CodeType::int16: return visit(int16_t{});
        case CodeType::int8: return visit(int8_t{});
        case CodeType::uint64: return visit(uint64_t{});
        case CodeType::uint32: return visit(uint32_t{});
        case CodeType::uint16: return visit(uint16_t{});
        case CodeType::uint8: return visit(uint8_t{});
    }
    throw std::invalid_argument("unknown code column type");
}

}  // namespace

double gather_lines(const std::vector<CodeColumn>& columns, const int64_t* line_order, int64_t begin, arma::uword count,
                    double* out) {
    const arma::uword n_codes = columns.size();
    double largest = 0.0;
    for (arma::uword k = 0; k < n_codes; ++k)
        largest = std::max(largest, visit_type(columns[k].type, [&](auto type) {
                               return gather_column<decltype(type)>(columns[k], line_order, begin, count, n_codes,
                                                                    out + k);
                           }));
    return largest;
}

bool holds_integers(const CodeColumn& column) {
    return column.whole_numbers ||
           visit_type(column.type, [](auto type) { return std::is_integral_v<decltype(type)>; });
}

CodeScan scan_codes(const CodeColumn& column, arma::uword n_values) {
    return visit_type(column.type, [&](auto type) -> CodeScan {
        using T = decltype(type);
        if constexpr (std::is_floating_point_v<T>)
            return scan_float_codes<T>(column, n_values);
        else
            return {};
    });
}

}  // namespace kova
