// Rotations: the SVD, the means rotation and the generalized means rotation, as the
// package asks for them.
#include "engine/engine.hpp"
#include "module/rotation_dict.hpp"
#include "rotate/gmr/gmr.hpp"
#include "rotate/rotation.hpp"

#include <stdexcept>

namespace kova::engine {

namespace {

// A model matrix: the target's design columns, then the covariates' columns.
arma::mat with_covariates(arma::mat design, const std::optional<Matrix2>& covariates) {
    // The explicit arma::mat gives both branches one type, as join_rows alone yields an
    // unevaluated expression. Joining needs equal row counts, and the design must come first
    // because leading_columns finds it by position.
    return covariates ? arma::mat(arma::join_rows(design, py::matrix_from_array(*covariates))) : design;
}

// The target columns of such a matrix: the design's, 0 .. n - 1.
arma::uvec leading_columns(arma::uword n) {
    // For n = 3 this gives {0, 1, 2}; for n = 0 it is empty.
    arma::uvec columns(n);
    for (arma::uword j = 0; j < n; ++j) columns(j) = j;
    return columns;
}

}  // namespace

nb::dict kova_svd(const Matrix2& points) {
    return py::rotation_dict(released([&] {
        const arma::mat x = py::matrix_from_array(points);
        // The check comes before the decomposition, so that NaN or infinite points are dealt with
        // under their own name.
        py::check_finite(x, "points");
        return kova::kova_svd(x);
    }));
}

nb::dict means_rotation(const Matrix2& points, const nb::list& group_pairs) {
    // The list is read before the interpreter is released, since touching Python objects needs it;
    // the rotation then works on the C++ pairs alone.
    const std::vector<kova::GroupPair> pairs = py::group_pairs_from_list(group_pairs);
    return py::rotation_dict(released([&] { return kova::means_rotation(py::matrix_from_array(points), pairs); }));
}

nb::dict generalized_means_rotation(const Matrix2& points, const Matrix2& x_design, const Vector1& x_target,
                                    bool x_categorical, int32_t x_groups, int32_t n_lambda, int32_t k_folds,
                                    const std::optional<Matrix2>& y_design, const std::optional<Vector1>& y_target,
                                    bool y_categorical, int32_t y_groups, const std::optional<Matrix2>& covariates) {
    // Past this check, y_design alone tells whether there is a second target, and y_target can be
    // read without a test of its own.
    if (y_design.has_value() != y_target.has_value())
        throw std::invalid_argument(
            "generalized_means_rotation: y_design and y_target come together (neither for the SVD second axis)");
    return py::rotation_dict(released([&] {
        kova::GmrArgs args;
        args.x_model = with_covariates(py::matrix_from_array(x_design), covariates);
        // The width comes from x_design, not from the joined model, so covariates are left out of
        // the target columns. With 2 design columns and 3 covariates, x_model has 5 columns and
        // x1_cols is {0, 1}.
        args.x1_cols = leading_columns(x_design.shape(1));
        args.x_target = py::vector_from_array(x_target);
        args.x_categorical = x_categorical;
        args.x_n_groups = x_groups;
        args.has_y = y_design.has_value();
        // Without a second target the y fields keep their defaults, and y_categorical and y_groups
        // are ignored. With one, the same covariates are joined to its model too.
        if (args.has_y) {
            args.y_model = with_covariates(py::matrix_from_array(*y_design), covariates);
            args.y1_cols = leading_columns(y_design->shape(1));
            args.y_target = py::vector_from_array(*y_target);
            args.y_categorical = y_categorical;
            args.y_n_groups = y_groups;
        }
        args.n_lambda = n_lambda;
        args.k_folds = k_folds;
        return kova::generalized_means_rotation(py::matrix_from_array(points), args);
    }));
}

}  // namespace kova::engine
