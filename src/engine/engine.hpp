// The routines of kova._engine, by subsystem; engine.cpp registers them. Each converts its
// arguments, runs the core routine with the interpreter released for the caller's other
// threads, and converts the result. The package has checked the arguments already; what
// the core refuses still raises a Python exception.
#pragma once

#include "accumulate/code_columns.hpp"
#include "module/convert.hpp"

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kova::engine {

namespace nb = nanobind;
using py::Array2;
using py::IndexList;
using py::Matrix2;
using py::Vector1;

// Runs a computation over plain C++ values with the interpreter released; it must not touch
// a Python object. Its result, or its exception, is handed on once the interpreter is back.
template <typename Compute>
auto released(Compute&& compute) {
    nb::gil_scoped_release interpreter_released;
    return compute();
}

// ---- accumulate.cpp ----

// A column of any real number type, in place (views of a frame's columns are often read-only).
using Column = nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu>;
using Indices = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Counts = nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using UnitSums = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// A code column read in place, in its own number type and stride (also for lines.cpp).
kova::CodeColumn code_column(const Column& column);

void accumulate_units(const std::vector<Column>& code_columns, const std::optional<Indices>& line_order,
                      const Indices& conversation_starts, const Indices& line_units, UnitSums& unit_sums,
                      Counts& line_counts, int32_t window_back, int32_t window_forward, bool binary, bool ordered,
                      unsigned threads, const std::vector<bool>& whole_numbers);
nb::tuple scan_codes(const Column& column);
nb::tuple undirected_connection_key(int32_t n_codes);
nb::tuple directed_connection_key(int32_t n_codes);

// ---- rotate.cpp ----

nb::dict kova_svd(const Matrix2& points);
nb::dict means_rotation(const Matrix2& points, const nb::list& group_pairs);
nb::dict generalized_means_rotation(const Matrix2& points, const Matrix2& x_design, const Vector1& x_target,
                                    bool x_categorical, int32_t x_groups, int32_t n_lambda, int32_t k_folds,
                                    const std::optional<Matrix2>& y_design, const std::optional<Vector1>& y_target,
                                    bool y_categorical, int32_t y_groups, const std::optional<Matrix2>& covariates);

// ---- fit.cpp ----

// The line weights in any memory order, read in place.
using LineWeights = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
nb::dict centred_qr(const LineWeights& line_weights, bool normalize);
nb::dict svd_axes(const LineWeights& line_weights, bool normalize, int32_t dims);
nb::dict fit_points_and_nodes(const LineWeights& line_weights, bool normalize, const Vector1& means,
                              const Matrix2& axes, const Vector1& column_largest, const IndexList& from_,
                              const IndexList& to, int32_t n_codes);

// ---- nodes.cpp ----

Array2 node_weights_by_key(const Matrix2& line_weights, const IndexList& from_, const IndexList& to, int32_t n_codes);
nb::dict node_positions_by_key(const Matrix2& line_weights, const Matrix2& points, int32_t dims, const IndexList& from_,
                               const IndexList& to, int32_t n_codes);
nb::dict move_nodes_to_unit_circle_by_key(const Matrix2& line_weights, const Matrix2& nodes, int32_t dim_x,
                                          int32_t dim_y, const std::string& mode, const IndexList& from_,
                                          const IndexList& to);
Array2 kova_correlation(const Matrix2& points, const Matrix2& centroids, double conf_level);

// ---- stats.cpp ----

nb::dict ccd_window(const Matrix2& lines, const Indices& conversation_starts, int32_t max_window, int32_t min_overlap);
nb::dict pair_difference_spearman(const Matrix2& points, const Matrix2& centroids, double conf_level,
                                  uint64_t exact_units, uint64_t seed);

// ---- lines.cpp ----

using LineFlags = nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::tuple connection_lines(const std::vector<Column>& code_columns, const std::optional<Indices>& line_order,
                           const Indices& conversation_starts, const std::optional<LineFlags>& candidates,
                           int32_t window_back, int32_t window_forward, bool binary, bool ordered, unsigned threads);

// ---- labels.cpp ----

// One Arrow buffer of a text column: its offsets (int32 or int64) or its bytes.
using TextBuffer = nb::ndarray<nb::ro, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Bytes = nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::object number_text_objects(nb::handle values, Counts& numbers, bool sorted, unsigned threads, bool in_place);
py::IndexArray number_joined(const std::vector<Indices>& parts, const std::vector<int64_t>& sizes, Counts& numbers);
py::IndexArray number_arrow_text(const std::vector<TextBuffer>& offsets, const std::vector<Bytes>& data,
                                 Counts& numbers, bool sorted, unsigned threads);

}  // namespace kova::engine
