// The module _libkova and its function table, in registration order. Each row
// converts its arguments, runs the core routine and converts the result.
#include "module/convert.hpp"
#include "module/docstrings.hpp"

#include "module/rotation_dict.hpp"

#include "accumulate/accumulate.hpp"
#include "rotate/rotation.hpp"
#include "rotate/gmr/gmr.hpp"
#include "stats/stats.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;
using namespace nb::literals;
using namespace kova::py;

namespace {

nb::tuple key_tuple(const kova::ConnectionKey& key) {
    return nb::make_tuple(index_array_from_vector(key.from), index_array_from_vector(key.to));
}

// Index lists widened with their sign: a negative index becomes an out-of-range one that
// fails at its first use.
arma::uvec widened_indices(const IndexList& indices) {
    arma::uvec out(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        out(i) = static_cast<arma::uword>(static_cast<int64_t>(indices[i]));
    }
    return out;
}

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

NB_MODULE(_libkova, m) {
    m.doc() = doc::module;

    m.def("kova_correlation",
          [](const Matrix2& points, const Matrix2& centroids, double conf_level) {
              // Units as columns: the arrays' own row-major layout, copied straight.
              return array_from_matrix(kova::kova_correlation_units(transposed_matrix_from_array(points),
                                                                    transposed_matrix_from_array(centroids),
                                                                    conf_level));
          },
          "points"_a, "centroids"_a, "conf_level"_a = 0.95, doc::kova_correlation);

    // 2-5: node_positions, directed_node_positions,
    //      directed_node_positions_combine_pairs, move_nodes_to_unit_circle

    m.def("undirected_connection_key",
          [](int32_t n_codes, bool diagonal) { return key_tuple(kova::undirected_connection_key(n_codes, diagonal)); },
          "n_codes"_a, "diagonal"_a = false, doc::undirected_connection_key);

    m.def("directed_connection_key",
          [](int32_t n_codes) { return key_tuple(kova::directed_connection_key(n_codes)); },
          "n_codes"_a, doc::directed_connection_key);

    // 8-11: node_weights_by_key, node_positions_by_key, node_centroids_by_key,
    //       move_nodes_to_unit_circle_by_key

    // 12-16: kova_svd, deflate, orthogonal_svd, complete_rotation, means_rotation

    m.def("kova_svd",
          [](const Matrix2& points) {
              const arma::mat x = matrix_from_array(points);
              check_finite(x, "points");
              return rotation_dict(kova::kova_svd(x));
          },
          "points"_a, doc::kova_svd);

    m.def("deflate",
          [](const Matrix2& data, const Vector1& axis) {
              const arma::mat x = matrix_from_array(data);
              const arma::vec a = vector_from_array(axis);
              return array_from_matrix(kova::deflate(x, a));
          },
          "data"_a, "axis"_a, doc::deflate);

    m.def("orthogonal_svd",
          [](const Matrix2& data, const Matrix2& weights, const StringList& named_labels) {
              const arma::mat x = matrix_from_array(data);
              const arma::mat w = matrix_from_array(weights);
              return rotation_dict(kova::orthogonal_svd(x, w, named_labels));
          },
          "data"_a, "weights"_a, "named_labels"_a, doc::orthogonal_svd);

    m.def("complete_rotation",
          [](const Matrix2& data, const Matrix2& named_axes, const StringList& named_labels) {
              const arma::mat x = matrix_from_array(data);
              const arma::mat w = matrix_from_array(named_axes);
              return rotation_dict(kova::complete_rotation(x, w, named_labels));
          },
          "data"_a, "named_axes"_a, "named_labels"_a, doc::complete_rotation);

    m.def("means_rotation",
          [](const Matrix2& points, const nb::list& group_pairs) {
              const std::vector<kova::GroupPair> pairs = group_pairs_from_list(group_pairs);
              const arma::mat x = matrix_from_array(points);
              return rotation_dict(kova::means_rotation(x, pairs));
          },
          "points"_a, "group_pairs"_a, doc::means_rotation);

    // 17: generalized_means_rotation

    m.def("generalized_means_rotation",
          [](const Matrix2& V, const Matrix2& x_model, const Vector1& x_target, const IndexList& x1_cols,
             bool x_categorical, int32_t x_n_groups, const IndexList& x_subset, bool has_y, const Matrix2& y_model,
             const Vector1& y_target, const IndexList& y1_cols, bool y_categorical, int32_t y_n_groups,
             int32_t n_lambda, int32_t k_folds, double lasso_eps) {
              const arma::mat points = matrix_from_array(V);
              kova::GmrArgs args;
              args.x_model = matrix_from_array(x_model);
              args.x_target = vector_from_array(x_target);
              args.x1_cols = widened_indices(x1_cols);
              args.x_categorical = x_categorical;
              args.x_n_groups = x_n_groups;
              args.x_subset = widened_indices(x_subset);
              args.has_y = has_y;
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
          "y_model"_a, "y_target"_a, "y1_cols"_a, "y_categorical"_a, "y_n_groups"_a, "n_lambda"_a = 50,
          "k_folds"_a = 5, "lasso_eps"_a = 0.01, doc::generalized_means_rotation);

    m.def("ccd_window",
          [](const nb::list& conversations, int32_t max_window, int32_t min_overlap) {
              // Each conversation is kept as codes × lines, so that a block of lines is
              // one contiguous matrix. The length is re-read at every step: a
              // conversion may run Python code that changes the list.
              std::vector<arma::mat> lines;
              for (std::size_t i = 0; i < nb::len(conversations); ++i) {
                  const nb::object conversation = conversations[i];
                  lines.push_back(transposed_matrix_from_object(conversation));
              }
              return window_dict(kova::ccd_window_lines(lines, max_window, min_overlap));
          },
          "conversations"_a, "max_window"_a = 20, "min_overlap"_a = 10);

    m.def("accumulate_stanza",
          [](const Matrix2& codes, int32_t window_back, int32_t window_forward, bool binary, bool ordered) {
              const arma::mat lines = transposed_matrix_from_array(codes);
              RowMajorResult result(lines.n_cols, kova::stanza_column_count(lines.n_rows, ordered));
              kova::accumulate_stanza_lines(lines, window_back, window_forward, binary, ordered,
                                            result.rows_as_columns());
              return result.release();
          },
          "codes"_a, "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true, "ordered"_a = false,
          doc::accumulate_stanza);
}
