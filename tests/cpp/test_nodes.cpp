// The node routines called directly, as Python cannot: their own finite checks (the
// module checks its arguments first), the unit-major orientation of their matrices,
// and node counts beyond 32 bits.
#include "nodes/nodes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

const double not_a_number = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

std::string invalid_argument_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "no std::invalid_argument";
}

// Line weights of 5 units in the undirected layout of 3 codes, one unit per column.
arma::mat undirected_lines() { return {{1, 0, 2, 1, 0}, {0, 1, 1, 3, 1}, {2, 1, 0, 1, 4}}; }

}  // namespace

TEST(NodeWeights, HeldOneUnitPerColumn) {
    const arma::mat weights = kova::undirected_node_weights(arma::mat{{1.0, 0.0}, {0.0, 0.0}, {0.0, 3.0}});
    const arma::mat expected = {{0.5, 0.0}, {0.5, 0.5}, {0.0, 0.5}};  // codes × units
    EXPECT_TRUE(arma::approx_equal(weights, expected, "absdiff", 0.0));
}

TEST(LeastSquaresNodes, RecoversPlantedNodes) {
    const arma::mat weights = kova::undirected_node_weights(undirected_lines());
    const arma::mat planted = {{1.0, -2.0}, {0.5, 3.0}, {-1.5, 0.25}};
    const arma::mat points = arma::join_cols(planted.t() * weights, arma::mat(1, 5, arma::fill::ones));
    const arma::mat nodes = kova::least_squares_nodes(weights, points, 2);
    EXPECT_TRUE(arma::approx_equal(nodes, planted, "absdiff", 1e-12));
    EXPECT_THROW(kova::least_squares_nodes(weights, points, 4), std::out_of_range);
    EXPECT_EQ(invalid_argument_message([&] { kova::least_squares_nodes(weights, points, -3); }),
              "least_squares_nodes: num_dims must be >= 0, got -3");
}

TEST(NodeFits, OwnFiniteChecksComeFirst) {
    arma::mat lines = undirected_lines();
    arma::mat points(2, 5, arma::fill::ones);
    const kova::ConnectionKey key = kova::undirected_connection_key(3, false);
    const kova::ConnectionKey short_key = kova::undirected_connection_key(2, false);

    for (const double bad : {not_a_number, inf, -inf}) {
        lines(2, 4) = bad;
        EXPECT_EQ(invalid_argument_message([&] { kova::node_positions(lines, points, 2); }),
                  "node_positions: input matrices must not contain NaN or Inf");
        // Later failures (a key of the wrong length, a negative num_dims) give way to it.
        EXPECT_EQ(invalid_argument_message([&] { kova::node_positions_by_key(lines, points, 2, short_key, 3, 2.0); }),
                  "node_positions_by_key: input matrices must not contain NaN or Inf");
        EXPECT_EQ(invalid_argument_message([&] { kova::node_positions(lines, points, -1); }),
                  "node_positions: input matrices must not contain NaN or Inf");
        lines(2, 4) = 1.0;

        points(1, 0) = bad;
        EXPECT_EQ(invalid_argument_message([&] { kova::node_positions_by_key(lines, points, 2, key, 3, 2.0); }),
                  "node_positions_by_key: input matrices must not contain NaN or Inf");
        points(1, 0) = 1.0;
    }

    arma::mat directed(9, 4, arma::fill::ones);
    directed(0, 3) = inf;  // a self-connection, counted zero times
    EXPECT_EQ(invalid_argument_message(
                  [&] { kova::directed_node_positions(directed, points.cols(0, 3), 1, true, 0.0); }),
              "directed_node_positions: input matrices must not contain NaN or Inf");
    directed(0, 3) = 1.0;
    EXPECT_EQ(invalid_argument_message(
                  [&] { kova::directed_node_positions(directed, points.cols(0, 3), 1, false, -1); }),
              "directed_node_weights: self_weight must be finite and >= 0");
}

TEST(NodeFits, ResultsHeldOneUnitPerColumn) {
    const arma::mat lines = undirected_lines();
    const arma::mat points = arma::reshape(arma::linspace(-1.0, 1.0, 15), 3, 5);
    const kova::FittedNodes fit = kova::node_positions(lines, points, 2);
    EXPECT_EQ(fit.nodes.n_rows, 3u);
    EXPECT_EQ(fit.nodes.n_cols, 2u);
    EXPECT_EQ(fit.weights.n_rows, 3u);
    EXPECT_EQ(fit.weights.n_cols, 5u);
    EXPECT_TRUE(arma::approx_equal(fit.centroids, fit.nodes.t() * fit.weights, "absdiff", 1e-15));
    EXPECT_TRUE(arma::approx_equal(fit.points, points, "absdiff", 0.0));
}

TEST(NodeCentroids, NodeCountsBeyondThirtyTwoBits) {
    // A node matrix without columns may have any number of rows.
    const arma::uword rows = (arma::uword(1) << 32) + 2;
    const arma::mat nodes(rows, 0);
    EXPECT_EQ(invalid_argument_message([&] { kova::node_centroids(arma::mat(3, 1), nodes, true, 2.0); }),
              "node_centroids: line_weights has 3 columns; 4294967298 nodes need 18446744090889420804 "
              "(n_codes\u00b2, directed)");
    EXPECT_EQ(invalid_argument_message([&] { kova::node_centroids(arma::mat(3, 1), nodes, false, 2.0); }),
              "node_centroids: line_weights has 3 columns; 4294967298 nodes need 9223372043297226753 "
              "(choose(n_codes, 2), undirected)");
    // Taken as a 32-bit count the nodes are 2 codes: the product with the nodes fails.
    const kova::ConnectionKey key{arma::uvec{0}, arma::uvec{1}};
    try {
        kova::node_centroids_by_key(arma::mat(1, 3, arma::fill::ones), nodes, key, 2.0);
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "matrix multiplication: incompatible matrix dimensions: 3x2 and 4294967298x0");
    }
}
