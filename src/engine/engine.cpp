// The module kova._engine: the compiled routines of the kova package. Unlike _libkova,
// its routines release the interpreter while they compute; the package checks every
// argument a person gives before it calls them.
#include "accumulate/accumulate.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using CodeTable = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Indices = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using UnitSums = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

const char* const accumulate_units_doc =
    "accumulate_units(codes, line_order, conversation_starts, line_units, unit_sums, window_back, "
    "window_forward, binary, ordered, threads)\n\n"
    "Adds to unit_sums (units x connections, C order, float64) each unit's stanza rows: conversation c is "
    "the lines line_order[conversation_starts[c]:conversation_starts[c+1]] of codes (lines x codes), in "
    "that order; line l belongs to unit line_units[l]. Runs on `threads` threads without the GIL.";

void accumulate_units(const CodeTable& codes, const Indices& line_order, const Indices& conversation_starts,
                      const Indices& line_units, UnitSums& unit_sums, int32_t window_back, int32_t window_forward,
                      bool binary, bool ordered, unsigned threads) {
    if (conversation_starts.shape(0) == 0)
        throw std::invalid_argument("accumulate_units: conversation_starts must hold at least one offset");
    if (line_units.shape(0) != codes.shape(0))
        throw std::invalid_argument("accumulate_units: line_units must give the unit of every line");
    kova::ConversationLines lines;
    lines.codes = codes.data();
    lines.n_lines = codes.shape(0);
    lines.n_codes = codes.shape(1);
    lines.line_order = line_order.data();
    lines.n_ordered_lines = line_order.shape(0);
    lines.conversation_starts = conversation_starts.data();
    lines.n_conversations = conversation_starts.shape(0) - 1;
    lines.line_units = line_units.data();
    // The sums are the array's own memory, one unit per column.
    arma::mat sums(unit_sums.data(), unit_sums.shape(1), unit_sums.shape(0), false, true);
    nb::gil_scoped_release compute_without_interpreter;
    kova::accumulate_units(lines, window_back, window_forward, binary, ordered, threads, sums);
}

}  // namespace

NB_MODULE(_engine, m) {
    m.doc() = "Compiled routines of the kova package.";
    m.def("accumulate_units", &accumulate_units, "codes"_a, "line_order"_a, "conversation_starts"_a, "line_units"_a,
          "unit_sums"_a.noconvert(), "window_back"_a, "window_forward"_a, "binary"_a, "ordered"_a, "threads"_a,
          accumulate_units_doc);
}
