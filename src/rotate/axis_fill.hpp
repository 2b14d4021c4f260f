// Working state of complete_rotation's fill step, kept apart so that its admission and
// drop rules can be tested on their own. Not for use outside rotate/.
#pragma once

#include "rotate/rotation.hpp"

namespace kova::detail {

class AxisFill {
public:
    // `result` holds a p × p rotation and p eigenvalues whose first `named` columns are
    // the caller's axes; the fill writes columns named … p − 1.
    AxisFill(RotationResult& result, arma::uword named);

    // Adds v, orthogonalised against the basis, as a new basis column unless what is
    // left of it has norm 1e-10 or less (or the basis is complete).
    void admit_to_basis(arma::vec v);

    // Stores v as the next fill column with eigenvalue `lambda` and admits it to the
    // basis. A null-space candidate is first orthogonalised against the basis and
    // normalised, and dropped when less than 1e-8 of it is left.
    void offer_fill_axis(arma::vec v, bool null, double lambda);

    bool complete() const { return filled_ >= p_ - named_; }
    arma::uword filled() const { return filled_; }
    arma::uword basis_size() const { return m_; }
    const arma::mat& basis() const { return basis_; }

private:
    void orthogonalise(arma::vec& v) const;

    arma::mat& rotation_;
    arma::vec& eigenvalues_;
    arma::uword p_, named_;
    arma::mat basis_;        // first m_ columns orthonormal
    arma::uword m_ = 0;
    arma::uword filled_ = 0;
};

}  // namespace kova::detail
