// Accumulation: the units' stanza sums read in place from a frame's columns, and the
// connection keys that name the sums' columns.
#include "accumulate/accumulate.hpp"
#include "accumulate/code_columns.hpp"
#include "engine/engine.hpp"

#include <stdexcept>

namespace kova::engine {

namespace {

// Turns the arrays of a Python call into raw pointers, strides and sizes, checks that their
// lengths agree, and hands them to the core with the interpreter lock released. A column is
// described by code_column, which asks code_type for its element type; accumulate_units and
// scan_codes both start from that description. Python objects are read before the released section
// and built after it. Sums and line counts go straight into the caller's arrays, so they have no
// return value.
kova::CodeType code_type(const Column& column) {
    const nb::dlpack::dtype dtype = column.dtype();
    const auto code = static_cast<nb::dlpack::dtype_code>(dtype.code);
    if (dtype.lanes == 1) {
        if (code == nb::dlpack::dtype_code::Float && dtype.bits == 64) return kova::CodeType::float64;
        if (code == nb::dlpack::dtype_code::Float && dtype.bits == 32) return kova::CodeType::float32;
        // Neither integer switch has a default: a width that is not listed falls out of it and
        // reaches the throw at the end, as a 16-bit float does by failing both float tests.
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

nb::tuple key_tuple(const kova::ConnectionKey& key) {
    return nb::make_tuple(py::index_array_from_vector(key.from), py::index_array_from_vector(key.to));
}

}  // namespace

// The handle is the start of the allocation, so the byte offset is added while the pointer still
// counts bytes. The stride lets a column of a wider table be read without a copy: in a C-order
// table of 3 columns, neighbouring values lie 3 elements apart.
kova::CodeColumn code_column(const Column& column) {
    return {static_cast<const uint8_t*>(column.data_handle()) + column.byte_offset(), column.stride(0),
            code_type(column)};
}

void accumulate_units(const std::vector<Column>& code_columns, const std::optional<Indices>& line_order,
                      const Indices& conversation_starts, const Indices& line_units, UnitSums& unit_sums,
                      Counts& line_counts, int32_t window_back, int32_t window_forward, bool binary, bool ordered,
                      unsigned threads, const std::vector<bool>& whole_numbers) {
    // One conversation fewer than offsets is counted below, so an empty array would make that
    // subtraction wrap round to a huge number. A single offset is valid and means no
    // conversations.
    if (conversation_starts.shape(0) == 0)
        throw std::invalid_argument("accumulate_units: conversation_starts must hold at least one offset");
    kova::ConversationLines lines;
    lines.n_lines = line_units.shape(0);
    // An empty list means that no flags were given, and every column then counts as unflagged.
    if (!whole_numbers.empty() && whole_numbers.size() != code_columns.size())
        throw std::invalid_argument("accumulate_units: whole_numbers must hold one flag per code column");
    for (std::size_t k = 0; k < code_columns.size(); ++k) {
        if (code_columns[k].shape(0) != lines.n_lines)
            throw std::invalid_argument("accumulate_units: every code column must hold a value for every line");
        lines.codes.push_back(code_column(code_columns[k]));
        // The flag is taken on the caller's word; no value is read here to confirm it.
        lines.codes.back().whole_numbers = !whole_numbers.empty() && whole_numbers[k];
    }
    // Without an order the pointer is left unset, and the core then takes a position in a
    // conversation as the line number itself.
    if (line_order) {
        lines.line_order = line_order->data();
        lines.n_ordered_lines = line_order->shape(0);
    }
    lines.conversation_starts = conversation_starts.data();
    // Offsets {0, 3, 5} give 2 conversations, positions 0 to 2 and 3 to 4.
    lines.n_conversations = conversation_starts.shape(0) - 1;
    lines.line_units = line_units.data();
    // The array's first axis is the units. Its C order, units by connections, is the same memory
    // as a column-major matrix of connections by units, which is why the two sizes swap places
    // below.
    if (line_counts.shape(0) != unit_sums.shape(0))
        throw std::invalid_argument("accumulate_units: line_counts must have one entry per unit");
    // The sums are the array's own memory, one unit per column.
    arma::mat sums(unit_sums.data(), unit_sums.shape(1), unit_sums.shape(0), false, true);
    released([&] {
        kova::accumulate_units(lines, window_back, window_forward, binary, ordered, threads, sums, line_counts.data());
    });
}

nb::tuple scan_codes(const Column& column) {
    const kova::CodeColumn values = code_column(column);
    // The description is built before the lock is released, so the scan itself works on plain
    // memory.
    const kova::CodeScan scan = released([&] { return kova::scan_codes(values, column.shape(0)); });
    return nb::make_tuple(scan.non_finite, scan.whole_numbers);
}

nb::tuple undirected_connection_key(int32_t n_codes) {
    // The key's vectors are computed without the lock; key_tuple runs after it is held again,
    // because it creates Python arrays.
    return key_tuple(released([&] { return kova::undirected_connection_key(n_codes, false); }));
}

nb::tuple directed_connection_key(int32_t n_codes) {
    return key_tuple(released([&] { return kova::directed_connection_key(n_codes); }));
}

}  // namespace kova::engine
