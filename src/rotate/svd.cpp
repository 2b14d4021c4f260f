#include "rotate/rotation.hpp"

#include "util/memory.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kova {

std::string svd_label(arma::uword column) { return "SVD" + std::to_string(column + 1); }

RotationResult kova_svd(const arma::mat& points) {
    for (const double value : points)
        if (!std::isfinite(value)) throw std::invalid_argument("kova_svd: input matrix must not contain NaN or Inf");

    const arma::uword n = points.n_rows, p = points.n_cols;
    arma::mat U, V;
    arma::vec s;
    // Only V is wanted. With n >= p the economical divide-and-conquer form keeps U at the
    // size of the input (V is the same p × p matrix); the full form, whose U is n × n, is
    // used only when n < p, where that U is small. A failed decomposition leaves V empty.
    if (n >= p)
        arma::svd_econ(U, s, V, points, "both", "dc");
    else
        arma::svd(U, s, V, points, "dc");
    U.reset();

    const double divisor = n >= 2 ? static_cast<double>(n - 1) : 1.0;
    RotationResult result;
    result.eigenvalues.zeros(p);
    const arma::uword n_values = std::min<arma::uword>(p, s.n_elem);
    for (arma::uword j = 0; j < n_values; ++j) result.eigenvalues[j] = s[j] * s[j] / divisor;
    result.column_names.reserve(p);
    for (arma::uword j = 0; j < p; ++j) result.column_names.push_back(svd_label(j));
    result.rotation = std::move(V);
    return result;
}

arma::mat deflate(const arma::mat& data, const arma::vec& axis) {
    // Projections first: O(n·p) work, never a p × p outer product of the axis; then
    // one pass that writes each data(i, j) − projection(i)·axis(j) into the result,
    // without an n × p outer product in between.
    const arma::vec projections = data * axis;
    arma::mat result(data.n_rows, data.n_cols, arma::fill::none);
    advise_huge_pages(result.memptr(), result.n_elem * sizeof(double));
    if (result.is_empty()) return result;  // no column of an empty matrix to view
    const double* projection = projections.memptr();
    for (arma::uword j = 0; j < data.n_cols; ++j) {
        const double a = axis[j];
        const double* in = data.colptr(j);
        double* out = result.colptr(j);
        for (arma::uword i = 0; i < data.n_rows; ++i) out[i] = in[i] - projection[i] * a;
    }
    return result;
}

}  // namespace kova
