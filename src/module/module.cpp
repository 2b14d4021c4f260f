// The module _libkova and its function table, in registration order. Each row
// converts its arguments, runs the core routine and converts the result.
#include "module/convert.hpp"
#include "module/docstrings.hpp"
#include "module/nodes_dicts.hpp"
#include "module/rotation_dict.hpp"

#include "accumulate/accumulate.hpp"
#include "nodes/nodes.hpp"
#include "rotate/gmr/gmr.hpp"
#include "rotate/rotation.hpp"
#include "stats/stats.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;
using namespace nb::literals;
using namespace kova::py;

namespace {

// The line weights' finite check comes first, but the fits fold it into their own
// pass over them: a call that fails in any way is reported as that check's failure
// when the line weights hold a NaN or infinity, as if they had been scanned first.
template <typename Call>
auto line_weights_checked_first(const arma::mat& lines, const char* name, Call call) {
    try {
        // A call that succeeds costs no separate scan of the line weights; only the failure path
        // below pays for one.
        return call();
    } catch (...) {
        // If the line weights hold a non-finite value, this throws and its exception replaces the
        // one being handled. Otherwise the bare throw below passes the original on unchanged, with
        // its type.
        check_finite(lines, name);
        throw;
    }
}

nb::tuple key_tuple(const kova::ConnectionKey& key) {
    // Both vectors are copied into arrays of their own, so the key can be a temporary.
    return nb::make_tuple(index_array_from_vector(key.from), index_array_from_vector(key.to));
}

// Index lists widened with their sign: a negative index becomes an out-of-range one that
// fails at its first use.
arma::uvec widened_indices(const IndexList& indices) {
    arma::uvec out(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        // -1 becomes 2^64 - 1, beyond the end of any real matrix, while 3 stays 3.
        out(i) = static_cast<arma::uword>(static_cast<int64_t>(indices[i]));
    }
    return out;
}

// The vectors are copied, so the dict stays valid after the window result is gone. The keys are
// what Python callers look up, so renaming one breaks them.
nb::dict window_dict(const kova::CcdWindowResult& window) {
    nb::dict result;
    result["window_size"] = window.window_size;
    result["peak_lag"] = window.peak_lag;
    result["lag"] = array_from_vector(window.lag);
    result["frob"] = array_from_vector(window.frob);
    result["frob_sq_unbiased"] = array_from_vector(window.frob_sq_unbiased);
    result["frob_unbiased_signed"] = array_from_vector(window.frob_unbiased_signed);
    result["total_weight"] = array_from_vector(window.total_weight);
    return result;
}

}  // namespace

// The lambdas receive arguments nanobind has already converted, so a value that cannot become the
// declared type is rejected before a body runs. A C++ exception leaving a body becomes a Python
// one: std::invalid_argument, for example, arrives as ValueError.
NB_MODULE(_libkova, m) {
    m.doc() = doc::module;

    // The result is an ordinary column-major matrix, so it goes through array_from_matrix, which
    // transposes it once into the row-major buffer.
    m.def(
        "kova_correlation",
        [](const Matrix2& points, const Matrix2& centroids, double conf_level) {
            // Units as columns: the arrays' own row-major layout, copied straight.
            return array_from_matrix(kova::kova_correlation_units(transposed_matrix_from_array(points),
                                                                  transposed_matrix_from_array(centroids), conf_level));
        },
        "points"_a, "centroids"_a, "conf_level"_a = 0.95, doc::kova_correlation);

    m.def(
        "node_positions",
        [](const Matrix2& adj_mats, const Matrix2& t, int32_t num_dims) {
            // Both matrices borrow the arguments' memory when it is C-ordered, one unit per
            // column. That is valid here because nanobind keeps the arguments alive for the whole
            // call.
            const arma::mat lines = transposed_matrix_view(adj_mats), points = transposed_matrix_view(t);
            return line_weights_checked_first(lines, "adj_mats", [&] {
                // Placed inside the callable so that bad line weights win: if both inputs hold a
                // NaN, this check throws for t, the handler then scans the lines, and the user
                // sees adj_mats named.
                check_finite(points, "t");
                // Must outlive both the fit and the conversion, since the callback from storage()
                // points to it and the matrices handed out lie in its buffers.
                ResultArrays arrays;
                // The same arrays object goes to both calls: it can export a matrix without a copy
                // only if its own storage() supplied the memory.
                return fitted_nodes_dict(kova::node_positions(lines, points, num_dims, arrays.storage()), arrays);
            });
        },
        "adj_mats"_a, "t"_a, "num_dims"_a, doc::node_positions);

    m.def(
        "directed_node_positions",
        [](const Matrix2& line_weights, const Matrix2& points, int32_t num_dims, double self_weight) {
            const arma::mat lines = transposed_matrix_view(line_weights), p = transposed_matrix_view(points);
            return line_weights_checked_first(lines, "line_weights", [&] {
                check_finite(p, "points");
                ResultArrays arrays;
                // The false argument leaves paired ground and response rows uncombined; the
                // combine_pairs function below differs only in passing true.
                return fitted_nodes_dict(kova::directed_node_positions(lines, p, num_dims, false, self_weight,
                                                                       arrays.storage()),
                                         arrays);
            });
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "self_weight"_a = 2.0, doc::directed_node_positions);

    m.def(
        "directed_node_positions_combine_pairs",
        [](const Matrix2& line_weights, const Matrix2& points, int32_t num_dims, double self_weight) {
            const arma::mat lines = transposed_matrix_view(line_weights), p = transposed_matrix_view(points);
            return line_weights_checked_first(lines, "line_weights", [&] {
                check_finite(p, "points");
                ResultArrays arrays;
                return fitted_nodes_dict(kova::directed_node_positions(lines, p, num_dims, true, self_weight,
                                                                       arrays.storage()),
                                         arrays);
            });
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "self_weight"_a = 2.0, doc::directed_node_positions_combine_pairs);

    m.def(
        "move_nodes_to_unit_circle",
        [](const Matrix2& line_weights, const Matrix2& nodes, int32_t dim_x, int32_t dim_y, const std::string& mode,
           bool directed, double self_weight) {
            // Checked before the matrices are set up, so a bad dimension is reported ahead of a
            // bad mode.
            kova::check_unit_circle_dimensions(dim_x, dim_y);
            // The two inputs have opposite orientations: lines is connections × units, while n is
            // a copy in its natural codes × dimensions shape. Swapping the helpers would transpose
            // an input without any type error.
            const arma::mat lines = transposed_matrix_view(line_weights), n = matrix_from_array(nodes);
            const kova::UnitCircleMode circle_mode = kova::unit_circle_mode(mode);
            ResultArrays arrays;
            return moved_nodes_dict(kova::move_nodes_to_unit_circle(lines, n, dim_x, dim_y, circle_mode, directed,
                                                                    self_weight, arrays.storage()),
                                    arrays);
        },
        "line_weights"_a, "nodes"_a, "dim_x"_a = 0, "dim_y"_a = 1, "mode"_a = "equal", "directed"_a = false,
        "self_weight"_a = 2.0, doc::move_nodes_to_unit_circle);

    // With 3 codes the tuple holds two arrays of length 3, or of length 6 with the diagonal
    // included.
    m.def(
        "undirected_connection_key",
        [](int32_t n_codes, bool diagonal) { return key_tuple(kova::undirected_connection_key(n_codes, diagonal)); },
        "n_codes"_a, "diagonal"_a = false, doc::undirected_connection_key);

    m.def(
        "directed_connection_key", [](int32_t n_codes) { return key_tuple(kova::directed_connection_key(n_codes)); },
        "n_codes"_a, doc::directed_connection_key);

    m.def(
        "node_weights_by_key",
        [](const Matrix2& line_weights, const IndexList& from_, const IndexList& to, int32_t n_codes,
           double self_weight) {
            const arma::mat lines = transposed_matrix_view(line_weights);
            // from_ and to are parallel lists: position k of both describes column k of
            // line_weights.
            const kova::ConnectionKey key = kova::make_connection_key(from_, to);
            ResultArrays arrays;
            // arrays is asked only after the routine has returned: a matrix still lying in its
            // storage is handed over as it is, and any other is copied, so the routine is free to
            // return either.
            return arrays.array(kova::node_weights_by_key(lines, key, n_codes, self_weight, arrays.storage()));
        },
        "line_weights"_a, "from_"_a, "to"_a, "n_codes"_a, "self_weight"_a = 2.0, doc::node_weights_by_key);

    m.def(
        "node_positions_by_key",
        [](const Matrix2& line_weights, const Matrix2& points, int32_t num_dims, const IndexList& from_,
           const IndexList& to, int32_t n_codes, double self_weight) {
            const arma::mat lines = transposed_matrix_view(line_weights), p = transposed_matrix_view(points);
            return line_weights_checked_first(lines, "line_weights", [&] {
                check_finite(p, "points");
                // Built inside the callable, so an error in the key also gives way to a NaN in the
                // line weights.
                const kova::ConnectionKey key = kova::make_connection_key(from_, to);
                ResultArrays arrays;
                return fitted_nodes_dict(kova::node_positions_by_key(lines, p, num_dims, key, n_codes, self_weight,
                                                                     arrays.storage()),
                                         arrays);
            });
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "from_"_a, "to"_a, "n_codes"_a, "self_weight"_a = 2.0,
        doc::node_positions_by_key);

    m.def(
        "node_centroids_by_key",
        [](const Matrix2& line_weights, const Matrix2& nodes, const IndexList& from_, const IndexList& to,
           double self_weight) {
            // nodes must be codes × dimensions here, and row-major memory can only be borrowed as
            // its transpose, so it is copied while C-ordered line weights are not.
            const arma::mat lines = transposed_matrix_view(line_weights), n = matrix_from_array(nodes);
            const kova::ConnectionKey key = kova::make_connection_key(from_, to);
            ResultArrays arrays;
            return arrays.array(kova::node_centroids_by_key(lines, n, key, self_weight, arrays.storage()));
        },
        "line_weights"_a, "nodes"_a, "from_"_a, "to"_a, "self_weight"_a = 2.0, doc::node_centroids_by_key);

    m.def(
        "move_nodes_to_unit_circle_by_key",
        [](const Matrix2& line_weights, const Matrix2& nodes, int32_t dim_x, int32_t dim_y, const std::string& mode,
           const IndexList& from_, const IndexList& to, double self_weight) {
            // The order is the same as in move_nodes_to_unit_circle: dimensions, matrices, mode,
            // and finally the key. With several bad arguments, the earliest of these is the one
            // reported.
            kova::check_unit_circle_dimensions(dim_x, dim_y);
            const arma::mat lines = transposed_matrix_view(line_weights), n = matrix_from_array(nodes);
            const kova::UnitCircleMode circle_mode = kova::unit_circle_mode(mode);
            const kova::ConnectionKey key = kova::make_connection_key(from_, to);
            ResultArrays arrays;
            return moved_nodes_dict(kova::move_nodes_to_unit_circle_by_key(lines, n, dim_x, dim_y, circle_mode, key,
                                                                           self_weight, arrays.storage()),
                                    arrays);
        },
        "line_weights"_a, "nodes"_a, "dim_x"_a, "dim_y"_a, "mode"_a, "from_"_a, "to"_a, "self_weight"_a = 2.0,
        doc::move_nodes_to_unit_circle_by_key);

    m.def(
        "kova_svd",
        [](const Matrix2& points) {
            const arma::mat x = matrix_from_array(points);
            // Here the scan is done up front rather than on failure, so the SVD is never given NaN
            // or infinity.
            check_finite(x, "points");
            return rotation_dict(kova::kova_svd(x));
        },
        "points"_a, doc::kova_svd);

    m.def(
        "deflate",
        [](const Matrix2& data, const Vector1& axis) {
            const arma::mat x = matrix_from_array(data);
            const arma::vec a = vector_from_array(axis);
            return array_from_matrix(kova::deflate(x, a));
        },
        "data"_a, "axis"_a, doc::deflate);

    m.def(
        "orthogonal_svd",
        [](const Matrix2& data, const Matrix2& weights, const StringList& named_labels) {
            const arma::mat x = matrix_from_array(data);
            const arma::mat w = matrix_from_array(weights);
            // named_labels needs one entry per column of w, in the same order, because labels and
            // axes are matched by position.
            return rotation_dict(kova::orthogonal_svd(x, w, named_labels));
        },
        "data"_a, "weights"_a, "named_labels"_a, doc::orthogonal_svd);

    m.def(
        "complete_rotation",
        [](const Matrix2& data, const Matrix2& named_axes, const StringList& named_labels) {
            const arma::mat x = matrix_from_array(data);
            const arma::mat w = matrix_from_array(named_axes);
            // w is passed on as given, so its columns have to be of unit length when they arrive;
            // scaling one would change the deflation of the data.
            return rotation_dict(kova::complete_rotation(x, w, named_labels));
        },
        "data"_a, "named_axes"_a, "named_labels"_a, doc::complete_rotation);

    m.def(
        "means_rotation",
        [](const Matrix2& points, const nb::list& group_pairs) {
            // The pairs are converted first, so a malformed list fails before the points are
            // copied.
            const std::vector<kova::GroupPair> pairs = group_pairs_from_list(group_pairs);
            const arma::mat x = matrix_from_array(points);
            return rotation_dict(kova::means_rotation(x, pairs));
        },
        "points"_a, "group_pairs"_a, doc::means_rotation);

    m.def(
        "generalized_means_rotation",
        [](const Matrix2& V, const Matrix2& x_model, const Vector1& x_target, const IndexList& x1_cols,
           bool x_categorical, int32_t x_n_groups, const IndexList& x_subset, bool has_y, const Matrix2& y_model,
           const Vector1& y_target, const IndexList& y1_cols, bool y_categorical, int32_t y_n_groups, int32_t n_lambda,
           int32_t k_folds, double lasso_eps) {
            const arma::mat points = matrix_from_array(V);
            kova::GmrArgs args;
            args.x_model = matrix_from_array(x_model);
            args.x_target = vector_from_array(x_target);
            args.x1_cols = widened_indices(x1_cols);
            args.x_categorical = x_categorical;
            args.x_n_groups = x_n_groups;
            // An empty list gives an empty vector here, which stands for using all rows.
            args.x_subset = widened_indices(x_subset);
            args.has_y = has_y;
            // Converted whatever has_y says; a 0 × 0 array passes, because matrix_from_array
            // returns an empty matrix for it.
            args.y_model = matrix_from_array(y_model);
            args.y_target = vector_from_array(y_target);
            args.y1_cols = widened_indices(y1_cols);
            args.y_categorical = y_categorical;
            args.y_n_groups = y_n_groups;
            args.n_lambda = n_lambda;
            args.k_folds = k_folds;
            args.lasso_eps = lasso_eps;
            return rotation_dict(kova::generalized_means_rotation(points, args));
        },
        "V"_a, "x_model"_a, "x_target"_a, "x1_cols"_a, "x_categorical"_a, "x_n_groups"_a, "x_subset"_a, "has_y"_a,
        "y_model"_a, "y_target"_a, "y1_cols"_a, "y_categorical"_a, "y_n_groups"_a, "n_lambda"_a = 50, "k_folds"_a = 5,
        "lasso_eps"_a = 0.01, doc::generalized_means_rotation);

    m.def(
        "ccd_window",
        [](const nb::list& conversations, int32_t max_window, int32_t min_overlap) {
            // Each conversation is kept as codes × lines, so that a block of lines is
            // one contiguous matrix. The length is re-read at every step: a
            // conversion may run Python code that changes the list.
            std::vector<arma::mat> lines;
            for (std::size_t i = 0; i < nb::len(conversations); ++i) {
                // Holds its own reference, so the item survives even if Python code run by the
                // conversion removes it from the list.
                const nb::object conversation = conversations[i];
                // This has to be a copy: the converted view is a temporary that ends with the
                // call, so borrowing its memory could leave the stored matrix dangling.
                lines.push_back(transposed_matrix_from_object(conversation));
            }
            return window_dict(kova::ccd_window_lines(lines, max_window, min_overlap));
        },
        "conversations"_a, "max_window"_a = 20, "min_overlap"_a = 10);

    m.def(
        "accumulate_stanza",
        [](const Matrix2& codes, int32_t window_back, int32_t window_forward, bool binary, bool ordered) {
            // Stored as codes × rows, so n_cols below is the number of input rows and n_rows the
            // number of codes.
            const arma::mat lines = transposed_matrix_view(codes);
            // Ten rows and 4 codes give a 10 × 6 result, or 10 × 16 when ordered. If the
            // accumulation throws, the destructor frees the buffer.
            RowMajorResult result(lines.n_cols, kova::stanza_column_count(lines.n_rows, ordered));
            kova::accumulate_stanza_lines(lines, window_back, window_forward, binary, ordered,
                                          result.rows_as_columns());
            // From here ownership lies with the returned array, and destroying result frees
            // nothing.
            return result.release();
        },
        "codes"_a, "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true, "ordered"_a = false,
        doc::accumulate_stanza);
}
