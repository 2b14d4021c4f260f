// The module kova._engine: the compiled routines of the kova package. Unlike _libkova,
// its routines release the interpreter while they compute; the package checks every
// argument a person gives before it calls them.
#include "accumulate/accumulate.hpp"
#include "accumulate/code_columns.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A column of any real number type, in place (views of a frame's columns are often read-only).
using Column = nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu>;
using Indices = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Counts = nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using UnitSums = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

kova::CodeType code_type(const Column& column) {
    const nb::dlpack::dtype dtype = column.dtype();
    const auto code = static_cast<nb::dlpack::dtype_code>(dtype.code);
    if (dtype.lanes == 1) {
        if (code == nb::dlpack::dtype_code::Float && dtype.bits == 64) return kova::CodeType::float64;
        if (code == nb::dlpack::dtype_code::Float && dtype.bits == 32) return kova::CodeType::float32;
        if (code == nb::dlpack::dtype_code::Int) switch (dtype.bits) {
                case 64: return kova::CodeType::int64;
                case 32: return kova::CodeType::int32;
                case 16: return kova::CodeType::int16;
                case 8: return kova::CodeType::int8;
            }
        if (code == nb::dlpack::dtype_code::UInt) switch (dtype.bits) {
                case 64: return kova::CodeType::uint64;
                case 32: return kova::CodeType::uint32;
                case 16: return kova::CodeType::uint16;
                case 8: return kova::CodeType::uint8;
            }
        // Booleans are one byte holding 0 or 1.
        if (code == nb::dlpack::dtype_code::Bool && dtype.bits == 8) return kova::CodeType::uint8;
    }
    throw std::invalid_argument(
        "accumulate_units: code columns must hold real numbers of a NumPy type "
        "(float64/32, int64/32/16/8, uint64/32/16/8 or bool)");
}

kova::CodeColumn code_column(const Column& column) {
    return {static_cast<const uint8_t*>(column.data_handle()) + column.byte_offset(), column.stride(0),
            code_type(column)};
}

const char* const accumulate_units_doc =
    "accumulate_units(code_columns, line_order, conversation_starts, line_units, unit_sums, line_counts, "
    "window_back, window_forward, binary, ordered, threads)\n\n"
    "Adds to unit_sums (units x connections, C order, float64) each unit's stanza rows, and to line_counts "
    "(int64) each unit's number of lines. Line l's codes are value l of each code column (1-D, any real "
    "NumPy type and stride, read in place). Conversation c is the lines line_order[conversation_starts[c]:"
    "conversation_starts[c+1]] (with line_order None: the lines at those positions), in that order; line l "
    "belongs to unit line_units[l]. Runs on `threads` threads without the GIL.";

void accumulate_units(const std::vector<Column>& code_columns, const std::optional<Indices>& line_order,
                      const Indices& conversation_starts, const Indices& line_units, UnitSums& unit_sums,
                      Counts& line_counts, int32_t window_back, int32_t window_forward, bool binary, bool ordered,
                      unsigned threads) {
    if (conversation_starts.shape(0) == 0)
        throw std::invalid_argument("accumulate_units: conversation_starts must hold at least one offset");
    kova::ConversationLines lines;
    lines.n_lines = line_units.shape(0);
    for (const Column& column : code_columns) {
        if (column.shape(0) != lines.n_lines)
            throw std::invalid_argument("accumulate_units: every code column must hold a value for every line");
        lines.codes.push_back(code_column(column));
    }
    if (line_order) {
        lines.line_order = line_order->data();
        lines.n_ordered_lines = line_order->shape(0);
    }
    lines.conversation_starts = conversation_starts.data();
    lines.n_conversations = conversation_starts.shape(0) - 1;
    lines.line_units = line_units.data();
    if (line_counts.shape(0) != unit_sums.shape(0))
        throw std::invalid_argument("accumulate_units: line_counts must have one entry per unit");
    // The sums are the array's own memory, one unit per column.
    arma::mat sums(unit_sums.data(), unit_sums.shape(1), unit_sums.shape(0), false, true);
    nb::gil_scoped_release compute_without_interpreter;
    kova::accumulate_units(lines, window_back, window_forward, binary, ordered, threads, sums, line_counts.data());
}

arma::uword count_non_finite(const Column& column) {
    const kova::CodeColumn values = code_column(column);
    nb::gil_scoped_release compute_without_interpreter;
    return kova::count_non_finite(values, column.shape(0));
}

}  // namespace

NB_MODULE(_engine, m) {
    m.doc() = "Compiled routines of the kova package.";
    m.def("accumulate_units", &accumulate_units, "code_columns"_a, "line_order"_a.none(), "conversation_starts"_a,
          "line_units"_a, "unit_sums"_a.noconvert(), "line_counts"_a.noconvert(), "window_back"_a, "window_forward"_a,
          "binary"_a, "ordered"_a, "threads"_a, accumulate_units_doc);
    m.def("count_non_finite", &count_non_finite, "column"_a,
          "count_non_finite(column)\n\nThe number of NaN and infinite values in a 1-D column of any real "
          "NumPy type (0 for integers and booleans).");
}
