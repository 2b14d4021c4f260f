// The module kova._engine: the compiled routines of the kova package, in one table. Unlike
// _libkova, its routines release the interpreter while they compute, and the failures that
// the data cause reach Python as CoreError with a reason the package can explain.
#include "engine/engine.hpp"
#include "engine/docstrings.hpp"
#include "engine/fit_kernels.hpp"
#include "engine/full_api/str_in_place.hpp"
#include "util/failure.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <exception>

namespace nb = nanobind;
using namespace nb::literals;
using namespace kova::engine;

namespace {

// CoreError(message) with its `reason`, raised for a kova::Failure. The translator is this
// module's own: _libkova keeps raising RuntimeError (the build gives each module its own
// nanobind domain, so neither sees the other's translators).
void register_core_error(nb::module_& m) {
    // Deriving from RuntimeError lets callers that catch RuntimeError catch this as well. The call
    // returns a new reference, which steal takes over without adding another.
    nb::object type = nb::steal(
        PyErr_NewExceptionWithDoc("kova._engine.CoreError", doc::core_error, PyExc_RuntimeError, nullptr));
    // A null result means Python has already set an error; python_error picks it up, so the import
    // fails with that error.
    if (!type.is_valid()) throw nb::python_error();
    m.attr("CoreError") = type;
    // The translator is a plain function pointer and cannot capture, so the exception type travels
    // as the void* payload.
    nb::register_exception_translator(
        [](const std::exception_ptr& exception, void* core_error) {
            // Only kova::Failure is caught. Another exception leaves the lambda, and nanobind
            // offers it to its other translators, which is how the std::invalid_argument thrown in
            // fit.cpp becomes a ValueError.
            try {
                std::rethrow_exception(exception);
            } catch (const kova::Failure& failure) {
                const nb::handle type(static_cast<PyObject*>(core_error));
                // The instance is built by hand because `reason` has to be set on it before it is
                // raised.
                nb::object error = type(nb::str(failure.what()));
                error.attr("reason") = nb::str(kova::reason_name(failure.reason()));
                // Python takes references of its own here, so `error` may be released at the end
                // of the block.
                PyErr_SetObject(type.ptr(), error.ptr());
            }
        },
        type.release().ptr());  // the translator holds its own reference for the process's life
}

}  // namespace

// The name given here has to match the built extension's, since Python looks up the initialiser by
// it. The _a names are the Python keywords, so renaming one breaks callers that use it; from_ has
// its underscore because from is reserved in Python.
NB_MODULE(_engine, m) {
    m.doc() = doc::module;
    register_core_error(m);

    // The outputs are noconvert because an array of another type or layout would otherwise be
    // converted to a temporary copy, and the sums would be written there and lost. With noconvert
    // such a call is refused. none() admits None for line_order, meaning lines in their own order.
    m.def("accumulate_units", &accumulate_units, "code_columns"_a, "line_order"_a.none(), "conversation_starts"_a,
          "line_units"_a, "unit_sums"_a.noconvert(), "line_counts"_a.noconvert(), "window_back"_a, "window_forward"_a,
          "binary"_a, "ordered"_a, "threads"_a, "whole_numbers"_a = nb::list(), doc::accumulate_units);
    m.def("scan_codes", &scan_codes, "column"_a, doc::scan_codes);

    m.def("undirected_connection_key", &undirected_connection_key, "n_codes"_a, doc::undirected_connection_key);
    m.def("directed_connection_key", &directed_connection_key, "n_codes"_a, doc::directed_connection_key);

    m.def("kova_svd", &kova_svd, "points"_a, doc::kova_svd);
    m.def("means_rotation", &means_rotation, "points"_a, "group_pairs"_a, doc::means_rotation);
    // Everything after points is keyword-only, so the many flags and counts cannot be swapped by
    // position. An omitted y_design or y_target arrives as an empty optional.
    m.def("generalized_means_rotation", &generalized_means_rotation, "points"_a, nb::kw_only(), "x_design"_a,
          "x_target"_a, "x_categorical"_a, "x_groups"_a, "n_lambda"_a, "k_folds"_a, "y_design"_a.none() = nb::none(),
          "y_target"_a.none() = nb::none(), "y_categorical"_a = false, "y_groups"_a = 0,
          "covariates"_a.none() = nb::none(), doc::generalized_means_rotation);

    m.def("centred_qr", &centred_qr, "line_weights"_a, "normalize"_a, doc::centred_qr);
    m.def("svd_axes", &svd_axes, "line_weights"_a, "normalize"_a, "dims"_a, doc::svd_axes);
    // means, axes and column_largest are meant to come from svd_axes on the same line weights, as
    // its means, rotation and column_largest.
    m.def("fit_points_and_nodes", &fit_points_and_nodes, "line_weights"_a, "normalize"_a, "means"_a, "axes"_a,
          "column_largest"_a, "from_"_a, "to"_a, "n_codes"_a, doc::fit_points_and_nodes);
    m.def("fit_kernel_levels", &fit_kernel_levels, doc::fit_kernel_levels);
    // fit_kernels() gives a C++ struct that Python has no type for, so the lambda hands over just
    // its name, copied into a string.
    m.def("fit_kernels", [] { return std::string(fit_kernels().name); }, doc::fit_kernels);
    m.def("use_fit_kernels", &use_fit_kernels, "level"_a, doc::use_fit_kernels);

    m.def("node_weights_by_key", &node_weights_by_key, "line_weights"_a, "from_"_a, "to"_a, "n_codes"_a,
          doc::node_weights_by_key);
    m.def("node_positions_by_key", &node_positions_by_key, "line_weights"_a, "points"_a, "dims"_a, "from_"_a, "to"_a,
          "n_codes"_a, doc::node_positions_by_key);
    m.def("move_nodes_to_unit_circle_by_key", &move_nodes_to_unit_circle_by_key, "line_weights"_a, "nodes"_a, "dim_x"_a,
          "dim_y"_a, "mode"_a, "from_"_a, "to"_a, doc::move_nodes_to_unit_circle_by_key);
    m.def("kova_correlation", &kova_correlation, "points"_a, "centroids"_a, "conf_level"_a, doc::kova_correlation);

    m.def("ccd_window", &ccd_window, "lines"_a, "conversation_starts"_a, "max_window"_a, "min_overlap"_a,
          doc::ccd_window);
    m.def("pair_difference_spearman", &pair_difference_spearman, "points"_a, "centroids"_a, "conf_level"_a,
          "exact_units"_a, "seed"_a, doc::pair_difference_spearman);

    // Without candidates, None reaches the routine as an empty optional and every line may be
    // focal.
    m.def("connection_lines", &connection_lines, "code_columns"_a, "line_order"_a.none(), "conversation_starts"_a,
          "candidates"_a.none(), "window_back"_a, "window_forward"_a, "binary"_a, "ordered"_a, "threads"_a,
          doc::connection_lines);

    // numbers is filled in place, hence noconvert here and in the two routines below.
    // in_place=False forces reading through the interpreter, which lets the two ways be compared.
    m.def("number_text_objects", &number_text_objects, "values"_a, "numbers"_a.noconvert(), "sorted"_a, "threads"_a,
          "in_place"_a = true, doc::number_text_objects);
    m.def("reads_str_in_place", &str_readable_in_place, doc::reads_str_in_place);
    m.def("number_joined", &number_joined, "parts"_a, "sizes"_a, "numbers"_a.noconvert(), doc::number_joined);
    m.def("number_arrow_text", &number_arrow_text, "offsets"_a, "data"_a, "numbers"_a.noconvert(), "sorted"_a,
          "threads"_a, doc::number_arrow_text);
}
