// Accumulation straight into unit sums, against the per-line rows summed by hand. Run
// under ThreadSanitizer too (make test), which checks that threads share no row.
#include "accumulate/accumulate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A corpus whose conversations interleave in the table and whose units speak in
// several conversations; one conversation has a single line.
struct Corpus {
    // Stored by column, so each code is one contiguous run of doubles that view() can hand out
    // with stride 1.
    arma::mat codes;  // lines × codes
    // order lists table lines conversation by conversation. starts holds offsets into order, one
    // more than there are conversations, so conversation c covers starts[c] up to but not
    // including starts[c + 1]. units is indexed by table line, not by position in order.
    std::vector<int64_t> order, starts, units;
    arma::uword n_units = 0;

    // Copies no data: the result points into this corpus, which must outlive it and must not have
    // its vectors resized or its matrix reallocated meanwhile. Tests that change a corpus take the
    // view afterwards.
    kova::ConversationLines view() const {
        kova::ConversationLines lines;
        for (arma::uword k = 0; k < codes.n_cols; ++k)
            lines.codes.push_back({codes.colptr(k), 1, kova::CodeType::float64});
        lines.n_lines = codes.n_rows;
        lines.line_order = order.data();
        lines.n_ordered_lines = order.size();
        lines.conversation_starts = starts.data();
        // The last offset closes the last conversation, so starts must hold at least one entry; an
        // empty vector would wrap this around.
        lines.n_conversations = starts.size() - 1;
        lines.line_units = units.data();
        return lines;
    }
};

// Draws codes and conversations from a fixed seed, then groups the lines by conversation, which
// leaves order ascending within each drawn conversation but scattered over the table. Integer
// codes are 0, 1 or 2, as 2.4 times a draw from 0 to 1 is rounded down.
Corpus make_corpus(bool integer_codes) {
    arma::arma_rng::set_seed(11);
    const arma::uword n_lines = 400, n_codes = 6, n_conversations = 9;
    Corpus corpus;
    corpus.n_units = 13;
    corpus.codes = integer_codes ? arma::mat(arma::floor(2.4 * arma::randu<arma::mat>(n_lines, n_codes)))
                                 : arma::mat(arma::randn<arma::mat>(n_lines, n_codes));
    // The upper bound is inclusive, so lines are drawn into conversations 0 to 7. The ninth is
    // made by hand at the end.
    const arma::uvec conversation_of = arma::randi<arma::uvec>(n_lines, arma::distr_param(0, n_conversations - 2));
    corpus.units.resize(n_lines);
    // A conversation gets four neighbouring units and shares one with the next: conversation 0 has
    // units 0 to 3, conversation 1 has 3 to 6. Conversations summed at the same time therefore
    // write to the same unit.
    for (arma::uword l = 0; l < n_lines; ++l)
        corpus.units[l] = static_cast<int64_t>((conversation_of(l) * 3 + l % 4) % corpus.n_units);
    corpus.starts.push_back(0);
    for (arma::uword c = 0; c + 1 < n_conversations; ++c) {
        for (arma::uword l = 0; l < n_lines; ++l)
            if (conversation_of(l) == c) corpus.order.push_back(static_cast<int64_t>(l));
        corpus.starts.push_back(static_cast<int64_t>(corpus.order.size()));
    }
    // The last conversation is one line, taken out of the third.
    const int64_t single = corpus.order[corpus.starts[3] - 1];
    // starts[3] is the end of the third conversation, so the entry before it is that
    // conversation's last line. It has to be read before the erase, which moves the later entries
    // down.
    corpus.order.erase(corpus.order.begin() + corpus.starts[3] - 1);
    // Offsets from the end of the third conversation on drop by one to follow the erase. Appending
    // the line and a new end offset then restores the total of 400 ordered lines and makes nine
    // conversations.
    for (auto s = corpus.starts.begin() + 3; s != corpus.starts.end(); ++s) --*s;
    corpus.order.push_back(single);
    corpus.starts.push_back(static_cast<int64_t>(corpus.order.size()));
    return corpus;
}

// The reference result: one accumulated row for each line, conversation by conversation, added to
// the column of that line's unit. The layout is stanza columns × units, the one accumulate_units
// fills.
arma::mat sums_by_line(const Corpus& corpus, int32_t back, int32_t forward, bool binary, bool ordered) {
    arma::mat sums(kova::stanza_column_count(corpus.codes.n_cols, ordered), corpus.n_units, arma::fill::zeros);
    for (std::size_t c = 0; c + 1 < corpus.starts.size(); ++c) {
        arma::uvec picks(static_cast<arma::uword>(corpus.starts[c + 1] - corpus.starts[c]));
        for (arma::uword j = 0; j < picks.n_elem; ++j)
            picks(j) = static_cast<arma::uword>(corpus.order[static_cast<std::size_t>(corpus.starts[c]) + j]);
        // The rows are picked in conversation order, so the window reaches over neighbours in the
        // conversation rather than neighbours in the table. Row j of the result belongs to table
        // line picks(j).
        const arma::mat rows = kova::accumulate_stanza(corpus.codes.rows(picks), back, forward, binary, ordered);
        for (arma::uword j = 0; j < picks.n_elem; ++j)
            sums.col(static_cast<arma::uword>(corpus.units[picks(j)])) += rows.row(j).t();
    }
    return sums;
}

// The cast drops fractions, so the copy equals the codes just where they are whole numbers.
std::vector<std::vector<int64_t>> as_integer_columns(const arma::mat& codes) {
    std::vector<std::vector<int64_t>> columns;
    for (arma::uword k = 0; k < codes.n_cols; ++k) {
        columns.emplace_back(codes.n_rows);
        for (arma::uword l = 0; l < codes.n_rows; ++l) columns.back()[l] = static_cast<int64_t>(codes(l, k));
    }
    return columns;
}

// Takes the view by value and swaps its codes, keeping line order, offsets and units. The new
// columns are borrowed, so the vectors must live as long as the returned view is used.
kova::ConversationLines with_columns(kova::ConversationLines lines, const std::vector<std::vector<int64_t>>& columns) {
    lines.codes.clear();
    for (const std::vector<int64_t>& column : columns) lines.codes.push_back({column.data(), 1, kova::CodeType::int64});
    return lines;
}

// One parameter set: how many lines the window reaches back and forward, the two flags passed on
// to the accumulation, and whether the corpus has integer or real codes.
struct Mode {
    int32_t back, forward;
    bool binary, ordered, integer_codes;
};

class AccumulateUnits : public ::testing::TestWithParam<Mode> {};

TEST_P(AccumulateUnits, EqualsPerLineRowsSummedForEveryThreadCount) {
    const Mode mode = GetParam();
    const Corpus corpus = make_corpus(mode.integer_codes);
    const kova::ConversationLines lines = corpus.view();
    const arma::mat expected = sums_by_line(corpus, mode.back, mode.forward, mode.binary, mode.ordered);
    arma::mat one_thread;
    // Integer codes are also given as integer columns, which threads may sum in any order.
    const std::vector<std::vector<int64_t>> integer_columns = as_integer_columns(corpus.codes);
    // The one-thread run comes first because the later ones are compared with it. 64 threads are
    // more than the 9 conversations and the 13 units, so some find no share of their own.
    for (unsigned threads : {1u, 2u, 3u, 8u, 64u}) {
        // accumulate_units adds to what the matrix holds, so each run starts from zeros.
        arma::mat sums(expected.n_rows, expected.n_cols, arma::fill::zeros);
        kova::accumulate_units(lines, mode.back, mode.forward, mode.binary, mode.ordered, threads, sums);
        if (mode.integer_codes) {
            arma::mat from_integers(expected.n_rows, expected.n_cols, arma::fill::zeros);
            kova::accumulate_units(with_columns(lines, integer_columns), mode.back, mode.forward, mode.binary,
                                   mode.ordered, threads, from_integers);
            EXPECT_TRUE(arma::approx_equal(from_integers, expected, "absdiff", 0.0)) << "threads " << threads;
        }
        if (threads == 1) {
            one_thread = sums;
            // Integer codes give exact sums; real ones may round differently in the window sums.
            if (mode.integer_codes)
                EXPECT_TRUE(arma::approx_equal(sums, expected, "absdiff", 0.0));
            else
                EXPECT_TRUE(arma::approx_equal(sums, expected, "reldiff", 1e-12));
        }
        // The tolerance is zero for real codes as well: the thread count may not change even the
        // rounding.
        EXPECT_TRUE(arma::approx_equal(sums, one_thread, "absdiff", 0.0)) << "threads " << threads;
    }
}

// Covers windows of the line alone (0, 0), back only, both ways, and unbounded on one or both
// sides, with directed and undirected layouts.
INSTANTIATE_TEST_SUITE_P(
    Modes, AccumulateUnits,
    ::testing::Values(Mode{4, 0, true, false, true}, Mode{3, 2, false, false, true}, Mode{5, 0, false, false, false},
                      Mode{12, 0, true, false, true}, Mode{4, 7, false, false, false}, Mode{20, 0, false, true, true},
                      Mode{kova::unbounded_window, kova::unbounded_window, false, false, false},
                      Mode{4, 0, true, true, true}, Mode{2, 0, false, true, false},
                      Mode{kova::unbounded_window, 0, false, true, true}, Mode{0, 0, false, false, false}),
    [](const ::testing::TestParamInfo<Mode>& info) {
        const Mode& m = info.param;
        // Test names may hold only letters, digits and underscores, so the unbounded window is
        // spelled as a word instead of printed as a number.
        auto window = [](int32_t w) { return w == kova::unbounded_window ? std::string("all") : std::to_string(w); };
        return std::string(m.ordered ? "directed" : "undirected") + "_back" + window(m.back) + "_forward" +
               window(m.forward) + (m.binary ? "_binary" : "_counts") + (m.integer_codes ? "_integer" : "_real");
    });

// Integer codes so large that their sums round, or sums that already hold too much to
// take them exactly: the threads must not split the conversations among them then, as
// the order of the additions would show.
TEST(AccumulateUnits, InexactIntegerSumsAreTheSameForEveryThreadCount) {
    const Corpus corpus = make_corpus(true);
    // Only the shape is kept from the corpus codes; the loop below replaces the values by whole
    // numbers below 2^40. Products of two such codes can pass 2^53, beyond which a double no
    // longer holds every whole number.
    std::vector<std::vector<int64_t>> huge = as_integer_columns(corpus.codes);
    arma::arma_rng::set_seed(5);
    for (std::vector<int64_t>& column : huge)
        for (int64_t& value : column) value = static_cast<int64_t>(arma::randu() * 0x1p40);
    const kova::ConversationLines lines = with_columns(corpus.view(), huge);
    for (bool ordered : {false, true}) {
        // With rounding there is no exact sum to compare with, so the one-thread result serves as
        // the reference.
        arma::mat one_thread(kova::stanza_column_count(6, ordered), corpus.n_units, arma::fill::zeros);
        kova::accumulate_units(lines, 5, 2, false, ordered, 1, one_thread);
        for (unsigned threads : {2u, 3u, 8u}) {
            arma::mat sums(one_thread.n_rows, one_thread.n_cols, arma::fill::zeros);
            kova::accumulate_units(lines, 5, 2, false, ordered, threads, sums);
            EXPECT_TRUE(arma::approx_equal(sums, one_thread, "absdiff", 0.0)) << "threads " << threads;
        }
    }
    // Small codes added to sums that are already too large to take them exactly.
    const std::vector<std::vector<int64_t>> small = as_integer_columns(corpus.codes);
    const kova::ConversationLines small_lines = with_columns(corpus.view(), small);
    arma::mat one_thread(kova::stanza_column_count(6, false), corpus.n_units);
    // From 2^53 on doubles lie 2 apart, so the order of additions shows: adding 1 twice leaves
    // 2^53, as each tie rounds to even, while adding 2 once gives 2^53 + 2.
    one_thread.fill(0x1p53);
    kova::accumulate_units(small_lines, 4, 0, false, false, 1, one_thread);
    for (unsigned threads : {2u, 3u}) {
        arma::mat sums(one_thread.n_rows, one_thread.n_cols);
        sums.fill(0x1p53);
        kova::accumulate_units(small_lines, 4, 0, false, false, threads, sums);
        EXPECT_TRUE(arma::approx_equal(sums, one_thread, "absdiff", 0.0)) << "threads " << threads;
    }
}

// Floating-point columns of whole numbers, once a scan has found them so, are summed as
// integer columns are: by conversations on several threads, to the same exact sums.
TEST(AccumulateUnits, FloatColumnsOfWholeNumbersAreSummedAsIntegers) {
    const Corpus corpus = make_corpus(true);
    kova::ConversationLines lines = corpus.view();
    for (kova::CodeColumn& column : lines.codes) {
        const kova::CodeScan scan = kova::scan_codes(column, corpus.codes.n_rows);
        EXPECT_EQ(scan.non_finite, 0u);
        EXPECT_TRUE(scan.whole_numbers);
        // The view does not mark its columns, so the scan result has to be stored here before
        // accumulate_units can treat the doubles as integers. holds_integers confirms that the
        // mark is enough.
        column.whole_numbers = scan.whole_numbers;
        EXPECT_TRUE(kova::holds_integers(column));
    }
    const std::vector<std::vector<int64_t>> integer_columns = as_integer_columns(corpus.codes);
    const kova::ConversationLines integers = with_columns(corpus.view(), integer_columns);
    for (bool ordered : {false, true}) {
        arma::mat expected(kova::stanza_column_count(6, ordered), corpus.n_units, arma::fill::zeros);
        // The true integer columns on one thread give the reference, and the marked float columns
        // must match it exactly for each thread count.
        kova::accumulate_units(integers, 4, 1, false, ordered, 1, expected);
        for (unsigned threads : {1u, 2u, 5u}) {
            arma::mat sums(expected.n_rows, expected.n_cols, arma::fill::zeros);
            kova::accumulate_units(lines, 4, 1, false, ordered, threads, sums);
            EXPECT_TRUE(arma::approx_equal(sums, expected, "absdiff", 0.0)) << "threads " << threads;
        }
    }
}

TEST(AccumulateUnits, ScanCountsNonFiniteValuesAndSeesFractions) {
    const std::vector<double> values = {1.0, 2.0, -3.0, 0.0, 1e15};
    const std::vector<float> halves = {1.0f, 0.5f, 2.0f};
    // NaN and infinity are counted together as non-finite, here 2, and they also rule out whole
    // numbers although the other values are whole.
    const std::vector<double> holes = {1.0, NAN, INFINITY, 2.0};
    const std::vector<int32_t> integers = {1, -7, 3};
    const kova::CodeScan whole = kova::scan_codes({values.data(), 1, kova::CodeType::float64}, values.size());
    EXPECT_TRUE(whole.whole_numbers);
    EXPECT_EQ(whole.non_finite, 0u);
    EXPECT_FALSE(kova::scan_codes({halves.data(), 1, kova::CodeType::float32}, halves.size()).whole_numbers);
    const kova::CodeScan with_holes = kova::scan_codes({holes.data(), 1, kova::CodeType::float64}, holes.size());
    EXPECT_EQ(with_holes.non_finite, 2u);
    EXPECT_FALSE(with_holes.whole_numbers);
    EXPECT_TRUE(kova::scan_codes({integers.data(), 1, kova::CodeType::int32}, integers.size()).whole_numbers);
    // Every other value of a strided column: the fraction between them is not read.
    const std::vector<double> strided = {1.0, 0.5, 2.0, 0.25};
    // With stride 2 and a count of 2 the scan reads entries 0 and 2, that is 1.0 and 2.0. The
    // count is of values read, not of entries in the buffer.
    EXPECT_TRUE(kova::scan_codes({strided.data(), 2, kova::CodeType::float64}, 2).whole_numbers);
    // Contiguous columns are scanned in vectors: fractions next to 2^52 (2^23 for floats),
    // above which every number is whole, ties that round to even, and a negative zero.
    const struct {
        // The runs differ in length and in where the fraction sits: last of eight, first of two,
        // first of five, last of five. A scan that skipped the head or the tail of a column would
        // miss one of them. 2.5 is a tie that rounds to the even 2, and -0.5 one that rounds to
        // -0.0.
        std::vector<double> values;
        bool whole;
    } runs[] = {{{0.0, -0.0, 3.0, 0x1p52, 0x1p53 + 2.0, -1e300, 7.0, 8.0, 9.0}, true},
                {{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 0x1p52 - 0.5}, false},
                {{2.5, 1.0}, false},
                {{-0.5, 1.0, 1.0, 1.0, 1.0}, false},
                {{1.0, 2.0, 3.0, 4.0, 1e-300}, false}};
    for (const auto& run : runs)
        EXPECT_EQ(kova::scan_codes({run.values.data(), 1, kova::CodeType::float64}, run.values.size()).whole_numbers,
                  run.whole)
            << run.values.back();
    const std::vector<float> floats_whole = {0x1p23f, 3.0f, 1e20f, -2.0f, 5.0f};
    // Below 2^23 floats lie 0.5 apart, so the last value is exact and the largest float that has a
    // fraction.
    const std::vector<float> floats_fraction = {1.0f, 2.0f, 3.0f, 4.0f, 0x1p23f - 0.5f};
    EXPECT_TRUE(kova::scan_codes({floats_whole.data(), 1, kova::CodeType::float32}, 5).whole_numbers);
    EXPECT_FALSE(kova::scan_codes({floats_fraction.data(), 1, kova::CodeType::float32}, 5).whole_numbers);
    const std::vector<double> infinite = {1.0, 2.0, -INFINITY, 4.0, NAN, 0.5, 7.0};
    const kova::CodeScan scan = kova::scan_codes({infinite.data(), 1, kova::CodeType::float64}, infinite.size());
    // Counts the -INFINITY and the NaN. The 0.5 further on is finite and adds nothing to the
    // count.
    EXPECT_EQ(scan.non_finite, 2u);
    EXPECT_FALSE(scan.whole_numbers);
}

// Columns of every number type, strided as in a frame's block, read in place.
TEST(AccumulateUnits, ReadsColumnsOfEveryTypeAndStrideInPlace) {
    const Corpus corpus = make_corpus(true);  // codes 0, 1 and 2
    const arma::uword n_lines = corpus.codes.n_rows;
    // Each column's values three apart, in a buffer of its own type.
    auto strided = [&](auto type, arma::uword k) {
        // The two entries after each value hold 99, a code that the corpus does not have, so
        // reading with a wrong stride changes the sums. The argument type is passed just for its
        // type; its value is not used.
        std::vector<decltype(type)> values(3 * n_lines, 99);
        for (arma::uword l = 0; l < n_lines; ++l) values[3 * l] = static_cast<decltype(type)>(corpus.codes(l, k));
        return values;
    };
    // The six buffers stay in named variables because the view below points into them. Codes 0 to
    // 2 fit each of these types exactly.
    const auto c0 = strided(int8_t{}, 0);
    const auto c1 = strided(uint16_t{}, 1);
    const auto c2 = strided(float{}, 2);
    const auto c3 = strided(int64_t{}, 3);
    const auto c4 = strided(uint8_t{}, 4);
    const auto c5 = strided(uint64_t{}, 5);
    kova::ConversationLines lines = corpus.view();
    lines.codes = {{c0.data(), 3, kova::CodeType::int8},    {c1.data(), 3, kova::CodeType::uint16},
                   {c2.data(), 3, kova::CodeType::float32}, {c3.data(), 3, kova::CodeType::int64},
                   {c4.data(), 3, kova::CodeType::uint8},   {c5.data(), 3, kova::CodeType::uint64}};
    for (bool ordered : {false, true}) {
        const arma::mat expected = sums_by_line(corpus, 3, 1, false, ordered);
        arma::mat sums(expected.n_rows, expected.n_cols, arma::fill::zeros);
        kova::accumulate_units(lines, 3, 1, false, ordered, 2, sums);
        EXPECT_TRUE(arma::approx_equal(sums, expected, "absdiff", 0.0)) << (ordered ? "directed" : "undirected");
    }
}

// Without a line order, conversations are runs of the table's own lines: here a batch
// of runs that starts past the first line. Each unit's lines are counted too.
TEST(AccumulateUnits, RunsOfTheTableWithoutALineOrder) {
    Corpus corpus = make_corpus(false);
    corpus.order.resize(corpus.codes.n_rows);
    for (std::size_t l = 0; l < corpus.order.size(); ++l) corpus.order[l] = static_cast<int64_t>(l);
    // Runs of 50, 1, 119, 130 and 100 lines. The batch leaves out the first, so its single-line
    // run comes first.
    corpus.starts = {0, 50, 51, 170, 300, 400};
    Corpus batch = corpus;  // the runs after the first, as the whole to compare against
    // The offsets above less 50: 51 becomes 1, 170 becomes 120, 300 becomes 250 and 400 becomes
    // 350. Erasing 50 entries of order shifts the positions to match, while the line numbers in it
    // remain those of the table, 50 to 399.
    batch.starts = {0, 1, 120, 250, 350};
    batch.order.erase(batch.order.begin(), batch.order.begin() + 50);

    kova::ConversationLines lines = corpus.view();
    // With no line order the offsets are themselves table lines, so they stay 50, 51, 170, 300,
    // 400 and the first is not zero.
    lines.line_order = nullptr;
    const std::vector<int64_t> batch_starts(corpus.starts.begin() + 1, corpus.starts.end());
    lines.conversation_starts = batch_starts.data();
    lines.n_conversations = batch_starts.size() - 1;
    for (bool ordered : {false, true}) {
        const arma::mat expected = sums_by_line(batch, 4, 2, true, ordered);
        arma::mat sums(expected.n_rows, expected.n_cols, arma::fill::zeros);
        // Starting at 1 rather than 0 shows that the line counts are added to the array and not
        // written over it.
        std::vector<int64_t> unit_lines(corpus.n_units, 1);
        kova::accumulate_units(lines, 4, 2, true, ordered, 3, sums, unit_lines.data());
        // The codes are real numbers, so the window sums may round differently from the reference
        // and a small relative difference is allowed.
        EXPECT_TRUE(arma::approx_equal(sums, expected, "reldiff", 1e-12));
        for (arma::uword u = 0; u < corpus.n_units; ++u)
            EXPECT_EQ(unit_lines[u],
                      1 + std::count(corpus.units.begin() + 50, corpus.units.end(), static_cast<int64_t>(u)));
    }
}

// Whole-number codes, counted in integers: codes enough to fill several blocks of a
// row (9 and 17), negative ones, each line's unit drawn at random, conversations in a
// shuffled order; as whole-number floats too.
Corpus random_units_corpus(arma::uword n_codes, int low, int high) {
    arma::arma_rng::set_seed(static_cast<arma::uword>(23 + n_codes));
    const arma::uword n_lines = 700, n_conversations = 12;
    Corpus corpus;
    corpus.n_units = 37;
    corpus.codes = arma::conv_to<arma::mat>::from(
        arma::randi<arma::imat>(n_lines, n_codes, arma::distr_param(low, high)));
    // The bounds are inclusive: 36 is the last unit, and it has to change together with n_units.
    const arma::uvec line_units = arma::randi<arma::uvec>(n_lines, arma::distr_param(0, 36));
    corpus.units.assign(line_units.begin(), line_units.end());
    const arma::uvec shuffled = arma::shuffle(arma::regspace<arma::uvec>(0, n_lines - 1));
    corpus.order.assign(shuffled.begin(), shuffled.end());
    // Multiplying before dividing spreads the remainder: the offsets run 0, 58, 116, 175 and so
    // on, conversations have 58 or 59 lines, and the last offset is exactly 700.
    for (arma::uword c = 0; c <= n_conversations; ++c)
        corpus.starts.push_back(static_cast<int64_t>(c * n_lines / n_conversations));
    return corpus;
}

// Holds no ordered flag, as this suite runs the undirected layout throughout.
struct WholeNumberMode {
    arma::uword n_codes;
    int32_t back, forward;
    bool binary;
};

class WholeNumberUnits : public ::testing::TestWithParam<WholeNumberMode> {};

TEST_P(WholeNumberUnits, EqualPerLineRowsSummedForEveryThreadCountAndType) {
    const WholeNumberMode mode = GetParam();
    const Corpus corpus = random_units_corpus(mode.n_codes, -2, 3);
    const arma::mat expected = sums_by_line(corpus, mode.back, mode.forward, mode.binary, false);
    // Sums that were all zero would match an accumulation that did nothing, so the test stops here
    // in that case.
    ASSERT_GT(arma::accu(arma::abs(expected)), 0.0);
    const std::vector<std::vector<int64_t>> integer_columns = as_integer_columns(corpus.codes);
    kova::ConversationLines marked = corpus.view();
    // The mark is set without a scan, which is valid because the corpus draws its codes as
    // integers.
    for (kova::CodeColumn& column : marked.codes) column.whole_numbers = true;
    const kova::ConversationLines floats = marked;
    const kova::ConversationLines integers = with_columns(corpus.view(), integer_columns);
    // The loop goes over addresses, so the failure message can tell by comparing pointers which
    // kind of column was used.
    for (const kova::ConversationLines* lines : {&integers, &floats})
        for (unsigned threads : {1u, 2u, 5u}) {
            arma::mat sums(expected.n_rows, expected.n_cols, arma::fill::zeros);
            kova::accumulate_units(*lines, mode.back, mode.forward, mode.binary, false, threads, sums);
            EXPECT_TRUE(arma::approx_equal(sums, expected, "absdiff", 0.0))
                << "threads " << threads << (lines == &floats ? ", float columns" : ", integer columns");
        }
}

// The code counts lie on both sides of a multiple of eight (8 and 9, 17) and go down to 2, a
// single pair of codes. The windows are unbounded on either side in turn, and zero on either side
// in turn.
INSTANTIATE_TEST_SUITE_P(Modes, WholeNumberUnits,
                         ::testing::Values(WholeNumberMode{9, 4, 0, true}, WholeNumberMode{17, 3, 2, false},
                                           WholeNumberMode{12, kova::unbounded_window, 1, true},
                                           WholeNumberMode{17, 0, 3, false}, WholeNumberMode{2, 1, 0, false},
                                           WholeNumberMode{8, 6, kova::unbounded_window, true}),
                         [](const ::testing::TestParamInfo<WholeNumberMode>& info) {
                             const WholeNumberMode& m = info.param;
                             auto window = [](int32_t w) {
                                 return w == kova::unbounded_window ? std::string("all") : std::to_string(w);
                             };
                             return std::to_string(m.n_codes) + "codes_back" + window(m.back) + "_forward" +
                                    window(m.forward) + (m.binary ? "_binary" : "_counts");
                         });

// Codes too large for 32-bit counts, even one of them in the last conversation: the sums
// are still the exact ones (here every sum fits a double's whole numbers).
TEST(AccumulateUnits, CodesTooLargeForIntegerCountsStillGiveExactSums) {
    Corpus corpus = random_units_corpus(9, 0, 2);
    for (const double large : {30000.0, 3.0e8}) {
        // A fresh copy for each value, so that exactly one code is large in each pass.
        Corpus changed = corpus;
        // order.back() is the last line of the last conversation, so the large code turns up at
        // the very end of the accumulation order, after smaller codes have been counted.
        changed.codes(static_cast<arma::uword>(changed.order.back()), 4) = large;
        const arma::mat expected = sums_by_line(changed, 4, 1, false, false);
        const std::vector<std::vector<int64_t>> columns = as_integer_columns(changed.codes);
        for (unsigned threads : {1u, 3u}) {
            arma::mat sums(expected.n_rows, expected.n_cols, arma::fill::zeros);
            kova::accumulate_units(with_columns(changed.view(), columns), 4, 1, false, false, threads, sums);
            EXPECT_TRUE(arma::approx_equal(sums, expected, "absdiff", 0.0)) << large << ", threads " << threads;
        }
    }
}

// The conversations in two batches, the second added to the sums of the first, as the
// package's progress bar takes them: the same sums as one call, and the lines counted.
TEST(AccumulateUnits, BatchesAddUpToOneCall) {
    const Corpus corpus = random_units_corpus(12, 0, 1);
    const std::vector<std::vector<int64_t>> columns = as_integer_columns(corpus.codes);
    const kova::ConversationLines whole = with_columns(corpus.view(), columns);
    arma::mat expected(kova::stanza_column_count(12, false), corpus.n_units, arma::fill::zeros);
    kova::accumulate_units(whole, 4, 0, true, false, 1, expected);
    arma::mat sums(expected.n_rows, expected.n_cols, arma::fill::zeros);
    std::vector<int64_t> unit_lines(corpus.n_units, 0);
    kova::ConversationLines first = whole, second = whole;
    first.n_conversations = 5;
    // Moves the borrowed pointer to the sixth offset, 5 · 700 / 12 = 291, which ends the first
    // batch and begins the second. The offsets are not rebased, because they still index the whole
    // line order.
    second.conversation_starts += 5;
    // Seven of the twelve conversations remain. Without this the second batch would read past the
    // end of the offsets.
    second.n_conversations -= 5;
    kova::accumulate_units(first, 4, 0, true, false, 2, sums, unit_lines.data());
    // Neither the sums nor the line counts are cleared between the two calls: the second has to
    // add to both.
    kova::accumulate_units(second, 4, 0, true, false, 2, sums, unit_lines.data());
    EXPECT_TRUE(arma::approx_equal(sums, expected, "absdiff", 0.0));
    for (arma::uword u = 0; u < corpus.n_units; ++u)
        EXPECT_EQ(unit_lines[u], std::count(corpus.units.begin(), corpus.units.end(), static_cast<int64_t>(u)));
}

TEST(AccumulateUnitsChecks, RefusesIndicesOutOfRangeAndBadOffsets) {
    const Corpus corpus = make_corpus(true);
    arma::mat sums(kova::stanza_column_count(6, false), corpus.n_units, arma::fill::zeros);
    // The runs share one sums matrix, taken by reference, so an addition made by any of them would
    // show in the zero check further down.
    auto run = [&](const Corpus& changed) { kova::accumulate_units(changed.view(), 4, 0, true, false, 2, sums); };
    Corpus bad_unit = corpus;
    // Units are numbered 0 to 12, so 13 is the smallest index out of range.
    bad_unit.units[5] = static_cast<int64_t>(corpus.n_units);
    EXPECT_THROW(run(bad_unit), std::invalid_argument);
    Corpus negative_line = corpus;
    negative_line.order[7] = -1;
    EXPECT_THROW(run(negative_line), std::invalid_argument);
    Corpus decreasing = corpus;
    // Exchanging two neighbouring offsets makes the third conversation end before it starts.
    std::swap(decreasing.starts[2], decreasing.starts[3]);
    EXPECT_THROW(run(decreasing), std::invalid_argument);
    Corpus long_starts = corpus;
    // The last offset becomes 401 with 400 ordered lines, one entry past the end of order.
    long_starts.starts.back() += 1;
    EXPECT_THROW(run(long_starts), std::invalid_argument);
    Corpus negative_start = corpus;
    negative_start.starts.front() = -1;
    EXPECT_THROW(run(negative_start), std::invalid_argument);
    EXPECT_TRUE(arma::all(arma::vectorise(sums) == 0.0)) << "nothing is added before the checks pass";

    const kova::ConversationLines lines = corpus.view();
    // These calls use the unchanged corpus, so it is the argument that is refused: a window of -1,
    // then zero threads.
    EXPECT_THROW(kova::accumulate_units(lines, -1, 0, true, false, 1, sums), std::invalid_argument);
    EXPECT_THROW(kova::accumulate_units(lines, 1, 0, true, false, 0, sums), std::invalid_argument);
    // Has the directed row count but is passed with ordered false, so its rows do not fit the
    // undirected layout.
    arma::mat wrong_layout(kova::stanza_column_count(6, true), corpus.n_units);
    EXPECT_THROW(kova::accumulate_units(lines, 1, 0, true, false, 1, wrong_layout), std::invalid_argument);
}

}  // namespace
