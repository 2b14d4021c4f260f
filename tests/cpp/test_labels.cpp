// Text labels numbered from Arrow-style buffers: the same numbers as a plain map of the
// strings gives, for any chunking, either offset width, any thread count, and labels a
// byte-wise hash or comparison could get wrong.
#include "accumulate/labels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <typename Offset>
struct Column {
    std::string data;
    std::vector<Offset> offsets{0};
    explicit Column(const std::vector<std::string>& rows) {
        for (const std::string& row : rows) {
            data += row;
            offsets.push_back(static_cast<Offset>(data.size()));
        }
    }
    // Rows [first, first + length) as one chunk.
    kova::TextChunk<Offset> chunk(std::size_t first, std::size_t length) const {
        return {offsets.data() + first, length, data.data(), data.size()};
    }
};

// Numbers by a std::map: first appearance, or the map's own (byte-wise) order.
std::vector<int64_t> expected_numbers(const std::vector<std::string>& rows, bool sorted) {
    std::map<std::string, int64_t> numbers;
    std::vector<int64_t> result;
    for (const std::string& row : rows) {
        auto [it, added] = numbers.emplace(row, static_cast<int64_t>(numbers.size()));
        result.push_back(it->second);
    }
    if (sorted) {
        std::map<int64_t, int64_t> rank;
        int64_t k = 0;
        for (const auto& [text, number] : numbers) rank[number] = k++;
        for (int64_t& number : result) number = rank[number];
    }
    return result;
}

std::vector<std::string> tricky_rows(std::size_t n, bool in_runs) {
    std::vector<std::string> labels = {"",
                                       "a",
                                       "abcdefgh",
                                       "abcdefgi",
                                       "abcdefghX",
                                       "abcdefghY",
                                       "abcdefghijklmnop",
                                       "abcdefghijklmnoq",
                                       "abcdefghijklmnopq",
                                       "\xc3\xa9",
                                       "e\xcc\x81",
                                       "\xef\xbd\x9e",
                                       "\xf0\x9f\x98\x80",
                                       std::string(3, '\0'),
                                       std::string(2, '\0')};
    const std::size_t tricky = labels.size();
    // The table grows, and labels keep appearing for the first time down to the last rows.
    for (std::size_t i = 0; i < n / 40; ++i) labels.push_back("speaker " + std::to_string(i));
    std::mt19937_64 random(7);
    std::vector<std::string> rows;
    while (rows.size() < n) {
        const std::string& label = labels[random() % std::min(labels.size(), tricky + rows.size() / 20)];
        for (std::size_t r = 0; r < (in_runs ? 1 + random() % 30 : 1) && rows.size() < n; ++r) rows.push_back(label);
    }
    return rows;
}

}  // namespace

// The numbers and first rows that number_text or a TextNumbering gave, checked against the map's.
void expect_numbered_as(const std::vector<int64_t>& numbers, const std::vector<int64_t>& first_rows,
                        const std::vector<int64_t>& expected) {
    EXPECT_EQ(numbers, expected);
    ASSERT_EQ(first_rows.size(), static_cast<std::size_t>(*std::max_element(expected.begin(), expected.end()) + 1));
    for (std::size_t k = 0; k < first_rows.size(); ++k) {
        const auto row = static_cast<std::size_t>(first_rows[k]);
        EXPECT_EQ(numbers[row], static_cast<int64_t>(k));
        EXPECT_EQ(std::find(numbers.begin(), numbers.end(), static_cast<int64_t>(k)) - numbers.begin(),
                  static_cast<std::ptrdiff_t>(row));
    }
}

// Sorted or not, labels in runs or not, and the threads: 1, and counts whose runs of rows
// split the chunks and the blocks unevenly (enough rows that each thread takes a run).
class NumberText : public ::testing::TestWithParam<std::tuple<bool, bool, unsigned>> {};

TEST_P(NumberText, MatchesAMapOfTheStringsOverChunksOfEitherWidth) {
    const auto [sorted, in_runs, threads] = GetParam();
    const std::vector<std::string> rows =
        tricky_rows(5 * kova::JoinedNumbering<std::string_view, kova::ByteTraits>::min_run_rows, in_runs);
    const std::vector<int64_t> expected = expected_numbers(rows, sorted);

    const Column<int32_t> narrow(rows);
    const Column<int64_t> wide(rows);
    kova::TextChunks one, three, large;
    one.narrow.push_back(narrow.chunk(0, rows.size()));
    three.narrow = {narrow.chunk(0, 7), narrow.chunk(7, 90000), narrow.chunk(90007, rows.size() - 90007)};
    large.wide = {wide.chunk(0, 12345), wide.chunk(12345, rows.size() - 12345)};
    for (const kova::TextChunks* chunks : {&one, &three, &large}) {
        std::vector<int64_t> numbers(rows.size(), -1);
        const std::vector<int64_t> first_rows = kova::number_text(*chunks, sorted, numbers.data(), threads);
        expect_numbered_as(numbers, first_rows, expected);
    }

    // The same labels given block by block.
    const std::vector<std::string_view> views(rows.begin(), rows.end());
    kova::TextNumbering numbering(threads);
    std::vector<int64_t> numbers(rows.size(), -1);
    for (std::size_t first = 0; first < rows.size(); first += 70000) {
        const std::size_t n = std::min<std::size_t>(70000, rows.size() - first);
        numbering.add(views.data() + first, n, numbers.data() + first);
    }
    const std::vector<int64_t> first_rows = numbering.finish(sorted, numbers.data(), rows.size());
    expect_numbered_as(numbers, first_rows, expected);
}

INSTANTIATE_TEST_SUITE_P(SortedOrNotOnThreads, NumberText,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Values(1u, 3u, 4u)));

TEST(NumberText, RefusesOffsetsBeyondTheText) {
    const Column<int32_t> column(std::vector<std::string>{"ab", "cd"});
    kova::TextChunks chunks;
    chunks.narrow.push_back({column.offsets.data(), 2, column.data.data(), 3});  // the text cut short
    std::vector<int64_t> numbers(2);
    EXPECT_THROW(kova::number_text(chunks, true, numbers.data(), 1), std::invalid_argument);
    const std::vector<int32_t> backwards = {0, 3, 1};
    chunks.narrow = {{backwards.data(), 2, column.data.data(), column.data.size()}};
    EXPECT_THROW(kova::number_text(chunks, false, numbers.data(), 1), std::invalid_argument);

    // Found by a thread other than the caller's, in the last run of rows, and again when the
    // same threads number the next chunk.
    Column<int32_t> many(
        tricky_rows(4 * kova::JoinedNumbering<std::string_view, kova::ByteTraits>::min_run_rows, false));
    many.offsets[many.offsets.size() - 2] = static_cast<int32_t>(many.data.size() + 1);
    const std::size_t rows = many.offsets.size() - 1;
    numbers.resize(2 * rows);
    chunks.narrow = {many.chunk(0, rows)};
    EXPECT_THROW(kova::number_text(chunks, false, numbers.data(), 4), std::invalid_argument);
    Column<int32_t> sound(tricky_rows(rows, false));
    chunks.narrow = {sound.chunk(0, rows), many.chunk(0, rows)};
    EXPECT_THROW(kova::number_text(chunks, true, numbers.data(), 4), std::invalid_argument);
}

TEST(NumberText, AnEmptyColumnHasNoLabels) {
    kova::TextChunks chunks;
    EXPECT_TRUE(kova::number_text(chunks, true, nullptr, 4).empty());
}
