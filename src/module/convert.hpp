// Conversions between Python objects and the core's Armadillo values, and the shared
// finite-value check. Every binding goes through these; no binding copies data itself.
#pragma once

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kova::py {

namespace nb = nanobind;

// Argument views. The binding layer converts anything array-like (other dtypes,
// Fortran order, strided views) into these through a temporary copy. Inputs are only
// read, so read-only arrays are accepted too; the views declare themselves under the
// plain ndarray type (see the casters below) rather than as "writable=False".
struct Matrix2 : nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu> {};
struct Vector1 : nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> {};

// Results: new NumPy arrays that own their buffers.
using Array2 = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using Array1 = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using IndexArray = nb::ndarray<nb::numpy, int64_t, nb::ndim<1>>;

using IndexList = std::vector<int32_t>;
using StringList = std::vector<std::string>;

arma::mat matrix_from_array(const Matrix2& view);
arma::vec vector_from_array(const Vector1& view);
// The transpose (n_cols × n_rows) of a 2-D argument: for C-ordered input a straight
// copy, for routines that want each input row contiguous.
arma::mat transposed_matrix_from_array(const Matrix2& view);
// The same transpose read in place, without a copy, for large read-only inputs: a
// matrix over the argument's own C-ordered memory, valid only while `view` lives
// (within the call) and never written to. Other layouts are copied as above.
arma::mat transposed_matrix_view(const Matrix2& view);

// An element of a `list` argument, converted by the same rule as a 2-D array
// parameter (implicit conversion included); a failed conversion is a cast error.
arma::mat matrix_from_object(nb::handle object);
// The same, transposed (n_cols × n_rows): each row of the array becomes a contiguous
// column, as transposed_matrix_from_array gives it.
arma::mat transposed_matrix_from_object(nb::handle object);

// A Python sequence of non-negative integers (int or __index__) as row indices;
// anything else is a cast error, a Python error raised on the way propagates.
arma::uvec index_vector_from_sequence(nb::handle sequence);

Array2 array_from_matrix(const arma::mat& matrix);
// The array whose rows are the columns of `rows_as_columns` (shape n_cols × n_rows):
// for results held one row per column, a straight copy into the result buffer.
Array2 array_from_transposed_matrix(const arma::mat& rows_as_columns);
Array1 array_from_vector(const arma::vec& vector);
IndexArray index_array_from_vector(const arma::uvec& vector);
nb::list string_list(const std::vector<std::string>& strings);

// A result written in place: the routine fills column i of `rows_as_columns()` with
// row i of the array, which is exactly the exported row-major buffer, so large
// results are written once and never copied.
class RowMajorResult {
public:
    RowMajorResult(arma::uword n_rows, arma::uword n_cols);
    RowMajorResult(const RowMajorResult&) = delete;
    RowMajorResult& operator=(const RowMajorResult&) = delete;
    ~RowMajorResult();

    arma::mat& rows_as_columns() { return columns_; }
    Array2 release();

private:
    double* buffer_;
    arma::uword n_rows_, n_cols_;
    arma::mat columns_;
};

// Results that a routine writes in place, when it leaves their allocation to the
// caller: storage() hands out matrices over the buffers of new arrays, one row of the
// array per matrix column (as RowMajorResult); array() then makes such a matrix its
// array without a copy, and any other matrix by array_from_transposed_matrix. Buffers
// never made into arrays are freed with this object.
class ResultArrays {
public:
    std::function<arma::mat(arma::uword n_rows, arma::uword n_cols)> storage();
    Array2 array(const arma::mat& rows_as_columns);

private:
    std::vector<std::unique_ptr<RowMajorResult>> results_;
};

// Throws std::invalid_argument naming the argument at the first NaN or infinity.
void check_finite(const arma::mat& matrix, const char* name);

}  // namespace kova::py

namespace nanobind::detail {

template <typename View, typename Base>
struct read_only_view_caster {
    using Value = View;
    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        make_caster<Base> base;
        if (!base.from_python(src, flags, cleanup)) return false;
        static_cast<Base&>(value) = std::move(base.value);
        return true;
    }
    template <typename T>
    using Cast = movable_cast_t<T>;
    template <typename T>
    static constexpr bool can_cast() {
        return true;
    }
    explicit operator View*() { return &value; }
    explicit operator View&() { return value; }
    explicit operator View&&() { return std::move(value); }
    View value;
};

template <>
struct type_caster<kova::py::Matrix2>
    : read_only_view_caster<kova::py::Matrix2, ndarray<const double, ndim<2>, c_contig, device::cpu>> {
    static constexpr auto Name = const_name("ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']");
};

template <>
struct type_caster<kova::py::Vector1>
    : read_only_view_caster<kova::py::Vector1, ndarray<const double, ndim<1>, c_contig, device::cpu>> {
    static constexpr auto Name = const_name("ndarray[dtype=float64, shape=(*), order='C', device='cpu']");
};

}  // namespace nanobind::detail
