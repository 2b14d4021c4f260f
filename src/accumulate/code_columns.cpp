/*
 * Reads code columns in place and turns values of ten number types into doubles or 32-bit
 * integers. The gathering and scanning functions pick the number type once per column through
 * visit_type, so their inner loops are compiled for a single type and never branch on it. Both
 * gatherers start column k at out + k and step by a whole line, which interleaves the columns into
 * lines. scan_codes reports whether a floating-point column holds whole numbers but does not mark
 * the column: holds_integers relies on the whole_numbers flag that the caller has set. Nothing is
 * kept between calls.
 */
#include "accumulate/code_columns.hpp"
#include "util/simd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace kova {

namespace {

// A NaN is written to out but does not raise the result, because std::max keeps its first argument
// when the comparison is false. Integers of 64 bits beyond 2^53 in magnitude may be rounded on
// their way to double.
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

// |value| ≤ high; false for NaN.
template <class T>
inline bool within(T value, T high) {
    if constexpr (std::is_signed_v<T>)
        return (value <= high) & (value >= -high);
    else
        return value <= high;
}

// There is no early exit, so a run is read to its end even when its first value fails. An empty
// run passes, as 0 equals 0.
template <class T>
KOVA_WIDE_SIMD bool all_within(const T* __restrict values, arma::uword count, T high) {
    arma::uword inside = 0;  // a count, not a flag: the compiler vectorises its sum
    for (arma::uword j = 0; j < count; ++j) inside += within(values[j], high);
    return inside == count;
}

// The range test comes before the cast, since converting a NaN or a far too large floating-point
// value to int32_t is undefined. A fraction would be cut off silently (2.5 becomes 2), so the
// column must be known to hold whole numbers. The limit is clamped to the type: for int8_t and
// limit 1000, high is 127.
template <class T>
bool gather_whole_column(const CodeColumn& column, const int64_t* line_order, int64_t begin, arma::uword count,
                         arma::uword out_stride, int32_t limit, int32_t* out) {
    const T* values = static_cast<const T*>(column.data);
    const int64_t stride = column.stride;
    // The limit in the column's own type, which may hold less than it.
    const T high = static_cast<double>(limit) >= static_cast<double>(std::numeric_limits<T>::max())
                       ? std::numeric_limits<T>::max()
                       : static_cast<T>(limit);
    if (!line_order && stride == 1) {
        // The common case, a run of a contiguous column: checked in vector compares.
        const T* run = values + begin;
        // The whole run is checked before any of it is written, so a failure here leaves this
        // column's places in out untouched; columns gathered earlier stay written.
        if (!all_within(run, count, high)) return false;
#pragma GCC unroll 4
        for (arma::uword j = 0; j < count; ++j) out[j * out_stride] = static_cast<int32_t>(run[j]);
        return true;
    }
    for (arma::uword j = 0; j < count; ++j) {
        const int64_t i = begin + static_cast<int64_t>(j);
        const T value = values[(line_order ? line_order[i] : i) * stride];
        // Values are checked one at a time here, so those before the failing one are already in
        // out.
        if (!within(value, high)) return false;
        out[j * out_stride] = static_cast<int32_t>(value);
    }
    return true;
}

// Written so that it compiles to vector code: counts summed rather than flags kept, and
// a magnitude below 2^52 (2^23 for floats) found whole when adding and then subtracting
// 2^52, which rounds it to a whole number, gives it back; every larger one is whole.
template <class T>
KOVA_WIDE_SIMD CodeScan scan_float_run(const T* __restrict values, arma::uword n_values) {
    const T whole_above = T(1) / std::numeric_limits<T>::epsilon();
    arma::uword non_finite = 0, fractions = 0;
    for (arma::uword i = 0; i < n_values; ++i) {
        const T magnitude = std::abs(values[i]);
        const bool finite = magnitude <= std::numeric_limits<T>::max();  // false for NaN
        // For doubles, 2.5 + 2^52 rounds to 2^52 + 2 and comes back as 2, a fraction; 3 comes back
        // as 3. The sum must be evaluated as written: reassociated to plain magnitude, it would
        // make every finite value whole.
        const bool whole = (magnitude >= whole_above) | ((magnitude + whole_above) - whole_above == magnitude);
        non_finite += !finite;
        // NaN and infinity are counted in non_finite alone, so the two counts never overlap.
        fractions += finite & !whole;
    }
    return {non_finite, non_finite == 0 && fractions == 0};
}

template <class T>
CodeScan scan_float_codes(const CodeColumn& column, arma::uword n_values) {
    const T* value = static_cast<const T*>(column.data);
    if (column.stride == 1) return scan_float_run(value, n_values);
    arma::uword non_finite = 0;
    bool whole = true;
    for (arma::uword i = 0; i < n_values; ++i, value += column.stride) {
        const bool finite = std::isfinite(*value);
        non_finite += !finite;
        // Values that are not finite are passed over here, because a single one already makes the
        // final answer false.
        whole &= !finite || *value == std::trunc(*value);
    }
    return {non_finite, whole && non_finite == 0};
}

// Calls visit(T{}) with the column's number type.
template <class Visit>
auto visit_type(CodeType type, Visit&& visit) {
    // The visitor gets a zero whose type alone matters, recovered with decltype. The return type
    // is deduced, so a visitor must return the same type for each case. The throw is reached only
    // by a value outside the enumeration.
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

// Stops at the first column that fails, leaving later columns unread. For more than one line,
// out_stride must be at least the number of columns, or neighbouring lines would overwrite each
// other.
bool gather_whole_lines(const std::vector<CodeColumn>& columns, const int64_t* line_order, int64_t begin,
                        arma::uword count, arma::uword out_stride, int32_t limit, int32_t* out) {
    for (arma::uword k = 0; k < columns.size(); ++k)
        if (!visit_type(columns[k].type, [&](auto type) {
                return gather_whole_column<decltype(type)>(columns[k], line_order, begin, count, out_stride, limit,
                                                           out + k);
            }))
            return false;
    return true;
}

bool holds_integers(const CodeColumn& column) {
    return column.whole_numbers ||
           visit_type(column.type, [](auto type) { return std::is_integral_v<decltype(type)>; });
}

CodeScan scan_codes(const CodeColumn& column, arma::uword n_values) {
    return visit_type(column.type, [&](auto type) -> CodeScan {
        using T = decltype(type);
        // Integer columns are not read at all: the default CodeScan already says no non-finite
        // values and all whole.
        if constexpr (std::is_floating_point_v<T>)
            return scan_float_codes<T>(column, n_values);
        else
            return {};
    });
}

}  // namespace kova
