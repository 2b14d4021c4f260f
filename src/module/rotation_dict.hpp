// The Python side of the rotations: the one dict form of RotationResult that every
// rotation function returns, and the conversion of means_rotation's group pairs.
#pragma once

#include "module/convert.hpp"
#include "rotate/rotation.hpp"

#include <vector>

namespace kova::py {

// {"rotation": (p, p) array, "eigenvalues": (p,) array, "column_names": list of p str},
// keys in that order.
nb::dict rotation_dict(const kova::RotationResult& result);

// Each element of the list must be a length-2 sequence (a, b) of row-index sequences;
// a wrong length throws std::runtime_error naming the element, anything that is not a
// sequence of non-negative integers is a cast error.
std::vector<kova::GroupPair> group_pairs_from_list(const nb::list& group_pairs);

}  // namespace kova::py
