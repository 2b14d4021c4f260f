// The node records as Python dicts, keys in their documented order. Matrices indexed
// by unit are held one unit per column, the memory of the row-major arrays.
#pragma once

#include "module/convert.hpp"
#include "nodes/nodes.hpp"

namespace kova::py {

inline nb::dict fitted_nodes_dict(const kova::FittedNodes& fit) {
    nb::dict result;
    result["nodes"] = nb::cast(array_from_matrix(fit.nodes));
    result["centroids"] = nb::cast(array_from_transposed_matrix(fit.centroids));
    result["weights"] = nb::cast(array_from_transposed_matrix(fit.weights));
    result["points"] = nb::cast(array_from_transposed_matrix(fit.points));
    return result;
}

inline nb::dict moved_nodes_dict(const kova::MovedNodes& moved) {
    nb::dict result;
    result["nodes"] = nb::cast(array_from_matrix(moved.nodes));
    result["centroids"] = nb::cast(array_from_transposed_matrix(moved.centroids));
    return result;
}

}  // namespace kova::py
