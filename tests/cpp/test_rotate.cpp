// The fill step of complete_rotation, whose admission and drop thresholds Python
// cannot reach one at a time.
#include "rotate/axis_fill.hpp"

#include <gtest/gtest.h>

namespace {

kova::RotationResult empty_result(arma::uword p) {
    kova::RotationResult result;
    result.rotation.zeros(p, p);
    result.eigenvalues.zeros(p);
    return result;
}

arma::vec unit(arma::uword p, arma::uword i, double scale = 1.0) {
    arma::vec v(p, arma::fill::zeros);
    v[i] = scale;
    return v;
}

}  // namespace

TEST(AdmitToBasis, AdmitsOnlyWhatIsLeftAboveOneInTenBillion) {
    kova::RotationResult result = empty_result(3);
    kova::detail::AxisFill fill(result, 1);
    fill.admit_to_basis(unit(3, 0, 1e-10));  // exactly the threshold: refused
    EXPECT_EQ(fill.basis_size(), 0u);
    fill.admit_to_basis(unit(3, 0, 2e-10));
    ASSERT_EQ(fill.basis_size(), 1u);
    EXPECT_EQ(fill.basis()(0, 0), 1.0);  // stored normalised

    // A vector already in the span leaves nothing after the two passes.
    fill.admit_to_basis(unit(3, 0, 5.0));
    EXPECT_EQ(fill.basis_size(), 1u);

    // Only the part orthogonal to the basis is kept.
    fill.admit_to_basis(arma::vec{3.0, 4.0, 0.0});
    ASSERT_EQ(fill.basis_size(), 2u);
    EXPECT_NEAR(fill.basis()(0, 1), 0.0, 1e-15);
    EXPECT_NEAR(fill.basis()(1, 1), 1.0, 1e-15);

    // Admission never changes the result.
    EXPECT_TRUE(arma::all(arma::vectorise(result.rotation) == 0.0));
    EXPECT_EQ(fill.filled(), 0u);
}

TEST(AdmitToBasis, NonFiniteVectorIsRefused) {
    kova::RotationResult result = empty_result(2);
    kova::detail::AxisFill fill(result, 1);
    fill.admit_to_basis(arma::vec{arma::datum::nan, 1.0});
    EXPECT_EQ(fill.basis_size(), 0u);
}

TEST(OfferFillAxis, NullCandidatesAreOrthogonalisedNormalisedOrDropped) {
    kova::RotationResult result = empty_result(3);
    kova::detail::AxisFill fill(result, 1);
    fill.admit_to_basis(unit(3, 0));

    // In the span of the basis: dropped without trace.
    fill.offer_fill_axis(unit(3, 0, -2.0), true, 0.5);
    EXPECT_EQ(fill.filled(), 0u);
    // Residual below 1e-8: dropped.
    fill.offer_fill_axis(arma::vec{1.0, 5e-9, 0.0}, true, 0.5);
    EXPECT_EQ(fill.filled(), 0u);

    // Residual of 2e-8 survives, normalised, with its own eigenvalue.
    fill.offer_fill_axis(arma::vec{1.0, 2e-8, 0.0}, true, 0.25);
    ASSERT_EQ(fill.filled(), 1u);
    EXPECT_NEAR(result.rotation(0, 1), 0.0, 1e-15);
    EXPECT_NEAR(result.rotation(1, 1), 1.0, 1e-12);
    EXPECT_EQ(result.eigenvalues[1], 0.25);
    EXPECT_EQ(fill.basis_size(), 2u);
    EXPECT_TRUE(arma::all(result.rotation.col(0) == 0.0));  // the named column is not touched
}

TEST(OfferFillAxis, NonNullCandidateIsStoredVerbatim) {
    kova::RotationResult result = empty_result(3);
    kova::detail::AxisFill fill(result, 1);
    fill.admit_to_basis(unit(3, 0));
    const arma::vec candidate{0.5, 2.0, 0.0};  // neither unit-norm nor orthogonal to the basis
    fill.offer_fill_axis(candidate, false, 7.0);
    ASSERT_EQ(fill.filled(), 1u);
    EXPECT_TRUE(arma::all(result.rotation.col(1) == candidate));
    EXPECT_EQ(result.eigenvalues[1], 7.0);
    // It joins the basis after orthogonalisation, so the next null candidate avoids it.
    EXPECT_EQ(fill.basis_size(), 2u);
    fill.offer_fill_axis(arma::vec{1.0, 1.0, 1.0}, true, 0.0);
    ASSERT_TRUE(fill.complete());
    EXPECT_NEAR(result.rotation(0, 2), 0.0, 1e-15);
    EXPECT_NEAR(result.rotation(1, 2), 0.0, 1e-15);
    EXPECT_NEAR(result.rotation(2, 2), 1.0, 1e-15);
}

TEST(OfferFillAxis, OffersAfterTheLastFreeColumnAreIgnored) {
    kova::RotationResult result = empty_result(2);
    kova::detail::AxisFill fill(result, 1);
    fill.offer_fill_axis(unit(2, 1), true, 0.0);
    ASSERT_TRUE(fill.complete());
    const arma::mat before = result.rotation;
    fill.offer_fill_axis(unit(2, 0), false, 3.0);
    EXPECT_EQ(fill.filled(), 1u);
    EXPECT_TRUE(arma::approx_equal(result.rotation, before, "absdiff", 0.0));
    EXPECT_EQ(result.eigenvalues[0], 0.0);
}

TEST(AdmitToBasis, FullBasisTakesNoMore) {
    kova::RotationResult result = empty_result(3);
    kova::detail::AxisFill fill(result, 0);
    arma::arma_rng::set_seed(3);
    for (int i = 0; i < 3; ++i) fill.admit_to_basis(arma::randn<arma::vec>(3));
    ASSERT_EQ(fill.basis_size(), 3u);
    // Rounding leaves far more than 1e-10 of so large a vector: only the size rule stops it.
    const arma::vec huge = 1e30 * arma::randn<arma::vec>(3);
    arma::vec residual = huge;
    for (int pass = 0; pass < 2; ++pass) residual -= fill.basis() * (fill.basis().t() * residual);
    ASSERT_GT(arma::norm(residual, 2), 1e-10);
    fill.admit_to_basis(huge);
    EXPECT_EQ(fill.basis_size(), 3u);
}
