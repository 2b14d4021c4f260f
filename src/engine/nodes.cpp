// Node positions by connection key, the move onto the circle, and the fit's correlation.
// The package fits every layout through the keyed routines, with the default self weight.
#include "nodes/nodes.hpp"
#include "engine/engine.hpp"
#include "module/nodes_dicts.hpp"
#include "stats/stats.hpp"

namespace kova::engine {

namespace {

// A self-connection's weight toward its code (directed layouts), as _libkova's default.
constexpr double self_weight = 2.0;

}  // namespace

Array2 node_weights_by_key(const Matrix2& line_weights, const IndexList& from_, const IndexList& to, int32_t n_codes) {
    const arma::mat lines = py::transposed_matrix_view(line_weights);
    py::ResultArrays arrays;
    return arrays.array(released([&] {
        const kova::ConnectionKey key = kova::make_connection_key(from_, to);
        return kova::node_weights_by_key(lines, key, n_codes, self_weight, arrays.storage());
    }));
}

nb::dict node_positions_by_key(const Matrix2& line_weights, const Matrix2& points, int32_t dims, const IndexList& from_,
                               const IndexList& to, int32_t n_codes) {
    const arma::mat lines = py::transposed_matrix_view(line_weights), p = py::transposed_matrix_view(points);
    py::ResultArrays arrays;
    kova::FittedNodes fit = released([&] {
        const kova::ConnectionKey key = kova::make_connection_key(from_, to);
        // Quiet: the package tells its user about undetermined nodes in its own words.
        return kova::node_positions_by_key(lines, p, dims, key, n_codes, self_weight, arrays.storage(),
                                           /*warn_singular=*/false);
    });
    // The two results the package keeps, in the form of the moved nodes' record.
    return py::moved_nodes_dict({std::move(fit.nodes), std::move(fit.centroids)}, arrays);
}

nb::dict move_nodes_to_unit_circle_by_key(const Matrix2& line_weights, const Matrix2& nodes, int32_t dim_x,
                                          int32_t dim_y, const std::string& mode, const IndexList& from_,
                                          const IndexList& to) {
    const arma::mat lines = py::transposed_matrix_view(line_weights);
    py::ResultArrays arrays;
    const kova::MovedNodes moved = released([&] {
        kova::check_unit_circle_dimensions(dim_x, dim_y);
        const arma::mat n = py::matrix_from_array(nodes);
        const kova::UnitCircleMode circle_mode = kova::unit_circle_mode(mode);
        const kova::ConnectionKey key = kova::make_connection_key(from_, to);
        return kova::move_nodes_to_unit_circle_by_key(lines, n, dim_x, dim_y, circle_mode, key, self_weight,
                                                      arrays.storage());
    });
    return py::moved_nodes_dict(moved, arrays);
}

Array2 kova_correlation(const Matrix2& points, const Matrix2& centroids, double conf_level) {
    // Units as columns: the arrays' own row-major layout, read in place.
    return py::array_from_matrix(released([&] {
        return kova::kova_correlation_units(py::transposed_matrix_view(points), py::transposed_matrix_view(centroids),
                                            conf_level);
    }));
}

}  // namespace kova::engine
