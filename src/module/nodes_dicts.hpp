// The node records as Python dicts, keys in their documented order. Matrices indexed
// by unit are held one unit per column, the memory of the row-major arrays; those the
// routine wrote into `arrays` become their arrays without a copy.
#pragma once

#include "module/convert.hpp"
#include "nodes/nodes.hpp"

namespace kova::py {

inline nb::dict fitted_nodes_dict(const kova::FittedNodes& fit, ResultArrays& arrays) {
    nb::dict result;
    result["nodes"] = nb::cast(array_from_matrix(fit.nodes));
    result["centroids"] = nb::cast(arrays.array(fit.centroids));
    result["weights"] = nb::cast(arrays.array(fit.weights));
    result["points"] = nb::cast(arrays.array(fit.points));
    return result;
}

inline nb::dict moved_nodes_dict(const kova::MovedNodes& moved, ResultArrays& arrays) {
    nb::dict result;
    result["nodes"] = nb::cast(array_from_matrix(moved.nodes));
    result["centroids"] = nb::cast(arrays.array(moved.centroids));
    return result;
}

}  // namespace kova::py
