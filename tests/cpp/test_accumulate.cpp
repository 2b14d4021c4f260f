// The C++ form of stanza accumulation (lines × codes in, lines × connections out),
// which Python does not reach: it must agree with the in-place form the module uses.
#include "accumulate/accumulate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

TEST(AccumulateStanza, TwoLinesOfTwoCodesCountTheirCrossPair) {
    const arma::mat codes = {{1.0, 0.0}, {0.0, 1.0}};
    const arma::mat undirected = kova::accumulate_stanza(codes, 2, 0, false, false);
    ASSERT_EQ(undirected.n_rows, 2u);
    ASSERT_EQ(undirected.n_cols, 1u);
    EXPECT_EQ(undirected(0, 0), 0.0);
    EXPECT_EQ(undirected(1, 0), 1.0);

    const arma::mat directed = kova::accumulate_stanza(codes, 2, 0, false, true);
    ASSERT_EQ(directed.n_cols, 4u);
    const arma::rowvec expected = {0.0, 0.0, 1.0, 0.0};  // ground 0 -> response 1
    EXPECT_TRUE(arma::approx_equal(directed.row(1), expected, "absdiff", 0.0));
}

TEST(AccumulateStanza, ConvenienceFormMatchesInPlaceForm) {
    arma::arma_rng::set_seed(7);
    const arma::mat codes = arma::floor(3.0 * arma::randu<arma::mat>(40, 5));
    for (bool ordered : {false, true}) {
        const arma::mat lines = codes.t();
        arma::mat rows_as_columns(kova::stanza_column_count(5, ordered), 40);
        kova::accumulate_stanza_lines(lines, 4, 2, false, ordered, rows_as_columns);
        EXPECT_TRUE(arma::approx_equal(rows_as_columns.t(), kova::accumulate_stanza(codes, 4, 2, false, ordered),
                                       "absdiff", 0.0));
    }
}

TEST(StanzaColumnCount, RefusesCountsBeyondThirtyTwoBits) {
    EXPECT_EQ(kova::stanza_column_count(46341, false), 46341u * 46340u / 2u);
    EXPECT_THROW(kova::stanza_column_count(46342, false), std::logic_error);
    EXPECT_EQ(kova::stanza_column_count(65535, true), 65535u * 65535u);
    EXPECT_THROW(kova::stanza_column_count(65536, true), std::logic_error);
}
