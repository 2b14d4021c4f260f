// The quiet least-squares node fit: the same nodes as the default fit, singular systems
// included, without the matrix library's warning on standard error.
#include "accumulate/accumulate.hpp"
#include "nodes/nodes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Node weights (codes × units) of 6 units over 4 codes; code 3 has no weight in any unit
// when `code_3_absent`, which makes the normal equations exactly singular.
arma::mat node_weights(bool code_3_absent) {
    arma::mat weights = {{0.5, 0.1, 0.3, 0.2, 0.4, 0.25},
                         {0.2, 0.4, 0.1, 0.3, 0.1, 0.25},
                         {0.1, 0.3, 0.4, 0.1, 0.3, 0.25},
                         {0.2, 0.2, 0.2, 0.4, 0.2, 0.25}};
    if (code_3_absent) weights.row(3).zeros();
    return weights;
}

const arma::mat points = {{1.0, -0.5, 0.25, -1.0, 0.75, -0.5}, {0.3, 0.2, -0.6, 0.1, -0.4, 0.4}};

struct Fit {
    arma::mat nodes;
    std::string standard_error;
};

template <typename Call>
Fit captured(Call call) {
    testing::internal::CaptureStderr();
    arma::mat nodes = call();
    return {nodes, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(QuietNodeFit, SameNodesAsTheWarnedFitAndNothingOnStandardError) {
    const std::string warning = "\nwarning: solve(): system is singular; attempting approx solution\n";
    for (const bool singular : {false, true}) {
        SCOPED_TRACE(singular ? "singular" : "regular");
        const arma::mat weights = node_weights(singular);
        const Fit loud = captured([&] { return kova::least_squares_nodes(weights, points, 2); });
        const Fit quiet = captured([&] { return kova::least_squares_nodes(weights, points, 2, false); });
        EXPECT_EQ(loud.standard_error, singular ? warning + warning : "");
        EXPECT_EQ(quiet.standard_error, "");
        ASSERT_EQ(arma::size(quiet.nodes), arma::size(loud.nodes));
        EXPECT_TRUE(arma::approx_equal(quiet.nodes, loud.nodes, "absdiff", 0.0));  // bit for bit
        if (singular) {
            // The minimum-norm solution: the absent code's node at the origin.
            EXPECT_TRUE(arma::approx_equal(quiet.nodes.row(3), arma::rowvec(2, arma::fill::zeros), "absdiff", 1e-12));
        }
    }
}

TEST(QuietNodeFit, KeyedFitPassesTheOptionOn) {
    // Line weights (connections × units) of the undirected layout of 4 codes; code 3's three
    // connections are empty in every unit.
    const kova::ConnectionKey key = kova::undirected_connection_key(4, false);
    arma::mat lines(key.from.n_elem, 6, arma::fill::zeros);
    for (arma::uword k = 0; k < key.from.n_elem; ++k)
        if (key.from(k) != 3 && key.to(k) != 3) lines.row(k) = arma::linspace<arma::rowvec>(1.0 + k, 2.0 * k, 6);
    const auto fit = [&](bool warn_singular) {
        return kova::node_positions_by_key(lines, points, 2, key, 4, 2.0, {}, warn_singular).nodes;
    };
    const Fit loud = captured([&] { return fit(true); });
    const Fit quiet = captured([&] { return fit(false); });
    EXPECT_NE(loud.standard_error, "");
    EXPECT_EQ(quiet.standard_error, "");
    EXPECT_TRUE(arma::approx_equal(quiet.nodes, loud.nodes, "absdiff", 0.0));
}
