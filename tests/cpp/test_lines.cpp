// The lines behind a connection, against the per-line rows of the same conversations: the
// focal lines are those whose row for the connection is not zero, with those values.
#include "accumulate/lines.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace {

constexpr int32_t unbounded = kova::unbounded_window;

// Conversations interleaved in the table (every third line, and so on); one of a single line.
struct Corpus {
    arma::mat codes;  // lines × codes
    std::vector<int64_t> order, starts;
};

Corpus make_corpus(bool integer_codes) {
    arma::arma_rng::set_seed(23);
    const arma::uword n_lines = 151, n_codes = 4;
    Corpus corpus;
    corpus.codes = integer_codes ? arma::mat(arma::floor(2.6 * arma::randu<arma::mat>(n_lines, n_codes)))
                                 : arma::mat(0.5 * arma::floor(4.0 * arma::randu<arma::mat>(n_lines, n_codes)) - 0.25);
    corpus.starts.push_back(0);
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t l = c; l < static_cast<int64_t>(n_lines) - 1; l += 3) corpus.order.push_back(l);
        corpus.starts.push_back(static_cast<int64_t>(corpus.order.size()));
    }
    corpus.order.push_back(static_cast<int64_t>(n_lines) - 1);
    corpus.starts.push_back(static_cast<int64_t>(corpus.order.size()));
    return corpus;
}

kova::ConversationLines view(const Corpus& corpus, arma::uword a, arma::uword b, bool self) {
    kova::ConversationLines lines;
    lines.codes.push_back({corpus.codes.colptr(a), 1, kova::CodeType::float64});
    if (!self) lines.codes.push_back({corpus.codes.colptr(b), 1, kova::CodeType::float64});
    lines.n_lines = corpus.codes.n_rows;
    lines.line_order = corpus.order.data();
    lines.n_ordered_lines = corpus.order.size();
    lines.conversation_starts = corpus.starts.data();
    lines.n_conversations = corpus.starts.size() - 1;
    return lines;
}

using Settings = std::tuple<bool, bool, int32_t, int32_t, bool>;  // ordered, binary, back, forward, integers

class ConnectionLines : public ::testing::TestWithParam<Settings> {};

TEST_P(ConnectionLines, FocalLinesAreTheNonzeroRowsOfEachConversation) {
    const auto [ordered, binary, back, forward, integers] = GetParam();
    const Corpus corpus = make_corpus(integers);
    const arma::uword n_codes = corpus.codes.n_cols;
    const kova::ConnectionKey key = ordered ? kova::directed_connection_key(4)
                                            : kova::undirected_connection_key(4, false);
    std::size_t seen = 0;
    for (arma::uword k = 0; k < key.from.n_elem; ++k) {
        kova::ConnectionLines expected;
        for (std::size_t c = 0; c + 1 < corpus.starts.size(); ++c) {
            const int64_t begin = corpus.starts[c];
            const auto n = static_cast<arma::uword>(corpus.starts[c + 1] - begin);
            arma::uvec picks(n);
            for (arma::uword j = 0; j < n; ++j) picks(j) = static_cast<arma::uword>(corpus.order[begin + j]);
            const arma::mat rows = kova::accumulate_stanza(corpus.codes.rows(picks), back, forward, binary, ordered);
            for (arma::uword j = 0; j < n; ++j) {
                if (rows(j, k) == 0.0) continue;
                const int64_t at = begin + static_cast<int64_t>(j);
                expected.focal.push_back(at);
                expected.first.push_back(back == unbounded ? begin : std::max<int64_t>(begin, at - back + 1));
                const int64_t last = corpus.starts[c + 1] - 1;
                expected.last.push_back(ordered                ? at
                                        : forward == unbounded ? last
                                                               : std::min<int64_t>(last, at + forward));
                expected.weight.push_back(rows(j, k));
            }
        }
        const bool self = key.from(k) == key.to(k);
        for (unsigned threads : {1u, 3u}) {
            const kova::ConnectionLines got = kova::connection_lines(view(corpus, key.from(k), key.to(k), self),
                                                                     nullptr, back, forward, binary, ordered, threads);
            EXPECT_EQ(got.focal, expected.focal) << "connection " << k;
            EXPECT_EQ(got.first, expected.first) << "connection " << k;
            EXPECT_EQ(got.last, expected.last) << "connection " << k;
            ASSERT_EQ(got.weight.size(), expected.weight.size());
            for (std::size_t i = 0; i < got.weight.size(); ++i)
                EXPECT_NEAR(got.weight[i], expected.weight[i], 1e-12 * std::abs(expected.weight[i]));
        }
        seen += expected.focal.size();
    }
    EXPECT_GT(seen, 50u * n_codes);
}

INSTANTIATE_TEST_SUITE_P(Windows, ConnectionLines,
                         ::testing::Values(Settings{false, true, 1, 0, true}, Settings{false, true, 4, 0, true},
                                           Settings{false, false, 3, 2, true},
                                           Settings{false, false, unbounded, 0, true},
                                           Settings{false, false, 2, unbounded, false},
                                           Settings{false, false, 12, 3, false}, Settings{true, true, 3, 0, true},
                                           Settings{true, false, unbounded, 0, true},
                                           Settings{true, false, 10, 0, false}));

TEST(ConnectionLinesCandidates, OnlyFlaggedLinesAreFocal) {
    const Corpus corpus = make_corpus(true);
    const kova::ConversationLines lines = view(corpus, 0, 2, false);
    const kova::ConnectionLines all = kova::connection_lines(lines, nullptr, 3, 1, true, false, 1);
    std::vector<uint8_t> flags(corpus.codes.n_rows, 0);
    for (arma::uword l = 0; l < flags.size(); l += 2) flags[l] = 1;
    const kova::ConnectionLines some = kova::connection_lines(lines, flags.data(), 3, 1, true, false, 2);
    std::vector<int64_t> expected;
    for (int64_t at : all.focal)
        if (flags[static_cast<std::size_t>(corpus.order[static_cast<std::size_t>(at)])]) expected.push_back(at);
    EXPECT_EQ(some.focal, expected);
    EXPECT_LT(some.focal.size(), all.focal.size());
    EXPECT_FALSE(some.focal.empty());
}

TEST(ConnectionLinesChecks, RefusesWrongColumnsWindowsAndIndices) {
    Corpus corpus = make_corpus(true);
    kova::ConversationLines lines = view(corpus, 0, 1, false);
    EXPECT_THROW(kova::connection_lines(view(corpus, 0, 0, true), nullptr, 2, 0, true, false, 1),
                 std::invalid_argument);  // one column: only a directed self-connection
    EXPECT_THROW(kova::connection_lines(lines, nullptr, -1, 0, true, false, 1), std::invalid_argument);
    EXPECT_THROW(kova::connection_lines(lines, nullptr, 2, 0, true, false, 0), std::invalid_argument);
    corpus.order[5] = static_cast<int64_t>(corpus.codes.n_rows);
    lines = view(corpus, 0, 1, false);
    EXPECT_THROW(kova::connection_lines(lines, nullptr, 2, 0, true, false, 1), std::invalid_argument);
}

}  // namespace
