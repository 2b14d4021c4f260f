#include "module/rotation_dict.hpp"

#include <stdexcept>
#include <string>

namespace kova::py {

nb::dict rotation_dict(const kova::RotationResult& result) {
    nb::dict dict;
    dict["rotation"] = array_from_matrix(result.rotation);
    dict["eigenvalues"] = array_from_vector(result.eigenvalues);
    dict["column_names"] = string_list(result.column_names);
    return dict;
}

namespace {

arma::uvec group_item(nb::handle pair, Py_ssize_t position) {
    const nb::object item = nb::steal(PySequence_GetItem(pair.ptr(), position));
    if (!item.is_valid()) throw nb::python_error();
    return index_vector_from_sequence(item);
}

}  // namespace

std::vector<kova::GroupPair> group_pairs_from_list(const nb::list& group_pairs) {
    std::vector<kova::GroupPair> pairs;
    // The length is read afresh each time: converting an index runs Python code that
    // may change the list.
    for (Py_ssize_t i = 0; i < PyList_Size(group_pairs.ptr()); ++i) {
        const nb::object pair = nb::borrow(PyList_GetItem(group_pairs.ptr(), i));
        if (!PySequence_Check(pair.ptr())) throw nb::cast_error();
        const Py_ssize_t length = PyObject_Length(pair.ptr());
        if (length < 0) throw nb::python_error();
        if (length != 2)
            throw std::runtime_error("group_pairs[" + std::to_string(i) + "] must be a length-2 sequence (a, b)");
        arma::uvec a = group_item(pair, 0);
        arma::uvec b = group_item(pair, 1);
        pairs.emplace_back(std::move(a), std::move(b));
    }
    return pairs;
}

}  // namespace kova::py
