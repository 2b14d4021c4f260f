/*
 * Moves numeric data between NumPy's row-major arrays and Armadillo's column-major matrices,
 * relying on the fact that a C-ordered array lies in memory exactly as its transpose does in
 * column-major order. Inputs are either copied or viewed in place under that transposed shape.
 * Matrix and vector results are written into heap buffers that a Python capsule later frees, so
 * ownership passes from C++ to Python on release. Routines that fill results in place take their
 * matrices from a storage callback, and the matching buffer is found again by its address and
 * shape.
 */
#include "module/convert.hpp"

#include "util/memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace kova::py {

namespace {

// Result buffers are released by free() in their capsule. Large ones are aligned to
// huge pages and advised for them, as NumPy does for its own arrays.
void* allocate_result_bytes(arma::uword n_elem, std::size_t element_size) {
    kova::require_memory(n_elem, element_size);
    // An empty result still gets room for one element, since malloc(0) may return null and would
    // then look like a failure.
    const std::size_t bytes = std::max<std::size_t>(n_elem * element_size, element_size);
    void* buffer = nullptr;
    if (bytes >= 2 * kova::huge_page_bytes) {
        // posix_memalign reports failure by its return value, and its memory is released by free()
        // just as malloc's is, so one capsule deleter serves both branches.
        if (posix_memalign(&buffer, kova::huge_page_bytes, bytes) != 0) throw std::bad_alloc();
        kova::advise_huge_pages(buffer, bytes);
    } else {
        buffer = std::malloc(bytes);
        if (buffer == nullptr) throw std::bad_alloc();
    }
    return buffer;
}

template <typename T>
T* allocate_result(arma::uword n_elem) {
    return static_cast<T*>(allocate_result_bytes(n_elem, sizeof(T)));
}

double* allocate_result_matrix(arma::uword n_rows, arma::uword n_cols) {
    // Both dimensions are passed on before n_rows * n_cols is formed, because that product could
    // wrap around and look small.
    kova::require_memory(n_rows, n_cols, sizeof(double));
    return allocate_result<double>(n_rows * n_cols);
}

nb::capsule owner_of(void* buffer) {
    return nb::capsule(buffer, [](void* p) noexcept { std::free(p); });
}

}  // namespace

// Strides count elements, not bytes. For a 2 × 3 C-ordered array they are 3 and 1: element (1, 2)
// sits at offset 1*3 + 2*1 = 5, which is also where column-major storage puts (2, 1) of a 3 × 2
// matrix, so that layout needs no reordering.
arma::mat transposed_matrix_from_array(const Matrix2& view) {
    const arma::uword n_rows = view.shape(0), n_cols = view.shape(1);
    if (n_rows == 0 || n_cols == 0) return arma::mat(n_cols, n_rows, arma::fill::zeros);
    const double* data = view.data();
    const int64_t row_stride = view.stride(0), col_stride = view.stride(1);
    if (col_stride == 1 && row_stride == static_cast<int64_t>(n_cols)) return arma::mat(data, n_cols, n_rows);
    arma::mat result(n_cols, n_rows);
    for (arma::uword i = 0; i < n_rows; ++i)
        for (arma::uword j = 0; j < n_cols; ++j)
            result.at(j, i) = data[static_cast<int64_t>(i) * row_stride + static_cast<int64_t>(j) * col_stride];
    return result;
}

arma::mat transposed_matrix_view(const Matrix2& view) {
    const arma::uword n_rows = view.shape(0), n_cols = view.shape(1);
    // The matrix borrows the array's memory and cannot change its size. The const_cast only
    // satisfies the constructor, which takes a non-const pointer.
    if (n_rows > 0 && n_cols > 0 && view.stride(1) == 1 && view.stride(0) == static_cast<int64_t>(n_cols))
        return arma::mat(const_cast<double*>(view.data()), n_cols, n_rows, false, true);
    return transposed_matrix_from_array(view);
}

arma::mat matrix_from_array(const Matrix2& view) {
    const arma::uword n_rows = view.shape(0), n_cols = view.shape(1);
    if (n_rows == 0 || n_cols == 0) return arma::mat(n_rows, n_cols, arma::fill::zeros);
    if (view.stride(1) == 1 && view.stride(0) == static_cast<int64_t>(n_cols)) {
        // Row-major data read in place as its transpose; the library transposes it once.
        const arma::mat rows_as_columns(const_cast<double*>(view.data()), n_cols, n_rows, false, true);
        return rows_as_columns.t();
    }
    return transposed_matrix_from_array(view).t();
}

arma::vec vector_from_array(const Vector1& view) {
    const arma::uword n = view.shape(0);
    if (n == 0 || view.data() == nullptr) return arma::vec(n, arma::fill::zeros);
    const int64_t stride = view.stride(0);
    arma::vec result(n);
    for (arma::uword i = 0; i < n; ++i) result[i] = view.data()[static_cast<int64_t>(i) * stride];
    return result;
}

arma::mat matrix_from_object(nb::handle object) { return matrix_from_array(nb::cast<Matrix2>(object)); }

arma::mat transposed_matrix_from_object(nb::handle object) {
    return transposed_matrix_from_array(nb::cast<Matrix2>(object));
}

arma::uvec index_vector_from_sequence(nb::handle sequence) {
    if (!PySequence_Check(sequence.ptr())) throw nb::cast_error();
    const Py_ssize_t length = PyObject_Length(sequence.ptr());
    if (length < 0) throw nb::python_error();
    // Zero-filled, so a sequence that yields fewer items than its length leaves zeros at the end.
    arma::uvec result(static_cast<arma::uword>(length), arma::fill::zeros);
    arma::uword position = 0;
    for (nb::handle item : sequence) {
        const uint64_t index = nb::cast<uint64_t>(item);
        // A sequence that yields more items than its length claims cannot write past the end.
        if (position < result.n_elem) result[position] = index;
        ++position;
    }
    return result;
}

// columns_ wraps buffer_, so buffer_ must stay declared before it: members are initialised in
// declaration order.
RowMajorResult::RowMajorResult(arma::uword n_rows, arma::uword n_cols)
    : buffer_(allocate_result_matrix(n_rows, n_cols)),
      n_rows_(n_rows),
      n_cols_(n_cols),
      columns_(buffer_, n_cols, n_rows, false, true) {}

RowMajorResult::~RowMajorResult() { std::free(buffer_); }

Array2 RowMajorResult::release() {
    // The capsule is made before buffer_ is cleared: if making it throws, the destructor still
    // frees the buffer. After release, columns_ points at memory that only the capsule keeps
    // alive.
    nb::capsule owner = owner_of(buffer_);
    double* data = buffer_;
    buffer_ = nullptr;  // the capsule owns it from here on
    return Array2(data, {n_rows_, n_cols_}, owner);
}

std::function<arma::mat(arma::uword, arma::uword)> ResultArrays::storage() {
    // The callback holds a bare pointer to this object, which must outlive it and stay in place.
    // The dimensions swap on the way: a request for a 2 × 50 matrix creates a 50 × 2 array.
    return [this](arma::uword n_rows, arma::uword n_cols) {
        results_.push_back(std::make_unique<RowMajorResult>(n_cols, n_rows));
        arma::mat& columns = results_.back()->rows_as_columns();
        return arma::mat(columns.memptr(), n_rows, n_cols, false, true);
    };
}

Array2 ResultArrays::array(const arma::mat& rows_as_columns) {
    for (std::unique_ptr<RowMajorResult>& result : results_) {
        if (!result) continue;  // already an array
        const arma::mat& columns = result->rows_as_columns();
        // The shape is compared as well as the address, so a buffer is adopted only when the
        // array's dimensions fit the matrix.
        if (columns.memptr() == rows_as_columns.memptr() && columns.n_rows == rows_as_columns.n_rows &&
            columns.n_cols == rows_as_columns.n_cols) {
            Array2 array = result->release();
            result.reset();
            return array;
        }
    }
    return array_from_transposed_matrix(rows_as_columns);
}

Array2 array_from_matrix(const arma::mat& matrix) {
    RowMajorResult result(matrix.n_rows, matrix.n_cols);
    // The sizes already agree, so the assignment writes into the result buffer instead of needing
    // new memory.
    if (matrix.n_elem > 0) result.rows_as_columns() = matrix.t();
    return result.release();
}

Array2 array_from_transposed_matrix(const arma::mat& rows_as_columns) {
    RowMajorResult result(rows_as_columns.n_cols, rows_as_columns.n_rows);
    if (rows_as_columns.n_elem > 0) result.rows_as_columns() = rows_as_columns;
    return result.release();
}

Array1 array_from_vector(const arma::vec& vector) {
    double* buffer = allocate_result<double>(vector.n_elem);
    std::copy(vector.begin(), vector.end(), buffer);
    return Array1(buffer, {vector.n_elem}, owner_of(buffer));
}

IndexArray index_array_from_vector(const arma::uvec& vector) {
    static_assert(sizeof(arma::uword) == sizeof(int64_t), "64-bit indices expected");
    int64_t* buffer = allocate_result<int64_t>(vector.n_elem);
    std::copy(vector.begin(), vector.end(), buffer);
    return IndexArray(buffer, {vector.n_elem}, owner_of(buffer));
}

nb::list string_list(const std::vector<std::string>& strings) {
    nb::list result;
    for (const std::string& s : strings) {
        // The explicit length keeps embedded NUL characters; bytes that are not valid UTF-8 raise
        // a Python error.
        PyObject* text = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        if (text == nullptr) throw nb::python_error();
        result.append(nb::steal(text));
    }
    return result;
}

void check_finite(const arma::mat& matrix, const char* name) {
    for (const double value : matrix) {
        if (!std::isfinite(value))
            throw std::invalid_argument(
                std::string(name) +
                " contains NaN or Inf \u2014 filter or impute rows with non-finite values before calling");
    }
}

}  // namespace kova::py
