// Rotations whose first axes the caller names: orthogonal_svd and complete_rotation.
#include "rotate/axis_fill.hpp"
#include "rotate/rotation.hpp"

#include <stdexcept>

namespace kova {

namespace detail {

AxisFill::AxisFill(RotationResult& result, arma::uword named)
    : rotation_(result.rotation),
      eigenvalues_(result.eigenvalues),
      p_(result.rotation.n_cols),
      named_(named),
      basis_(p_, p_, arma::fill::zeros) {}

void AxisFill::orthogonalise(arma::vec& v) const {
    if (m_ == 0) return;
    // Classical Gram–Schmidt twice: the second pass removes what rounding left behind.
    for (int pass = 0; pass < 2; ++pass) v -= basis_.head_cols(m_) * (basis_.head_cols(m_).t() * v);
}

void AxisFill::admit_to_basis(arma::vec v) {
    orthogonalise(v);
    const double r = arma::norm(v, 2);
    if (!(r > 1e-10)) return;
    if (m_ >= p_) return;
    basis_.col(m_) = v / r;
    ++m_;
}

void AxisFill::offer_fill_axis(arma::vec v, bool null, double lambda) {
    if (complete()) return;
    if (null) {
        orthogonalise(v);
        const double r = arma::norm(v, 2);
        if (r < 1e-8) return;
        v /= r;
    }
    const arma::uword c = named_ + filled_;
    rotation_.col(c) = v;
    eigenvalues_[c] = lambda;
    ++filled_;
    admit_to_basis(v);
}

}  // namespace detail

namespace {

std::vector<std::string> named_then_svd_labels(const std::vector<std::string>& named, arma::uword p) {
    std::vector<std::string> labels(named);
    for (arma::uword j = named.size(); j < p; ++j) labels.push_back(svd_label(j));
    return labels;
}

// The shape checks both named-axis rotations make, rows before labels.
void check_named_axes(const char* routine, const char* axes_name, const arma::mat& data, const arma::mat& axes,
                      const std::vector<std::string>& labels) {
    const std::string prefix = std::string(routine) + ": ";
    if (axes.n_rows != data.n_cols)
        throw std::runtime_error(prefix + "data.n_cols must equal " + axes_name + ".n_rows");
    if (labels.size() != axes.n_cols)
        throw std::runtime_error(prefix + "named_labels.size() must equal " + axes_name + ".n_cols");
}

}  // namespace

RotationResult orthogonal_svd(const arma::mat& data, const arma::mat& weights, const std::vector<std::string>& labels) {
    check_named_axes("orthogonal_svd", "weights", data, weights, labels);
    const arma::uword k = weights.n_cols, p = data.n_cols;
    if (k == 0) return kova_svd(data);

    // Householder QR as LAPACK gives it; the signs of the Q columns are left as they come.
    arma::mat Q, R;
    arma::qr(Q, R, weights);
    R.reset();

    RotationResult result;
    result.rotation.zeros(p, p);
    result.eigenvalues.zeros(p);
    result.rotation.cols(0, k - 1) = Q.cols(0, k - 1);
    if (k < p) {
        const arma::mat complement = Q.cols(k, p - 1);
        const RotationResult fill = kova_svd(data * complement);
        result.rotation.cols(k, p - 1) = complement * fill.rotation;
        result.eigenvalues.subvec(k, p - 1) = fill.eigenvalues;
    }
    result.column_names = named_then_svd_labels(labels, p);
    return result;
}

RotationResult complete_rotation(const arma::mat& data, const arma::mat& named_axes,
                                 const std::vector<std::string>& labels) {
    check_named_axes("complete_rotation", "named_axes", data, named_axes, labels);
    const arma::uword k = named_axes.n_cols, p = data.n_cols;
    if (k == 0) return kova_svd(data);

    // Every projection is taken from the undeflated data; the n × k projections are formed
    // first so that the work stays O(n·p·k).
    const arma::mat projections = data * named_axes;
    const RotationResult svd = kova_svd(data - projections * named_axes.t());

    RotationResult result;
    result.rotation.zeros(p, p);
    result.eigenvalues.zeros(p);
    result.rotation.cols(0, k - 1) = named_axes;
    if (k < p) {
        detail::AxisFill fill(result, k);
        for (arma::uword i = 0; i < k; ++i) fill.admit_to_basis(named_axes.col(i));
        const double tolerance = svd.eigenvalues.is_empty() ? 0.0 : 1e-14 * svd.eigenvalues.max();
        for (arma::uword j = 0; j < svd.eigenvalues.n_elem && !fill.complete(); ++j) {
            // A failed decomposition has no columns: its candidates are empty and fail
            // against the basis of named axes with the library's dimension error.
            const arma::vec candidate = j < svd.rotation.n_cols ? arma::vec(svd.rotation.col(j)) : arma::vec();
            fill.offer_fill_axis(candidate, svd.eigenvalues[j] <= tolerance, svd.eigenvalues[j]);
        }
        // Rank-deficient data may leave columns free: standard unit vectors close them.
        for (arma::uword i = 0; i < p && !fill.complete(); ++i) {
            arma::vec unit(p, arma::fill::zeros);
            unit[i] = 1.0;
            fill.offer_fill_axis(unit, true, 0.0);
        }
    }
    result.column_names = named_then_svd_labels(labels, p);
    return result;
}

}  // namespace kova
