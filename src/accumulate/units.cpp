#include "accumulate/accumulate.hpp"
#include "accumulate/stanza_kernels.hpp"
#include "accumulate/whole_number_units.hpp"
#include "util/threads.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kova {

namespace {

// Line j of a conversation adds its row where rows[j] points, or nowhere when that is null.
struct AddToRows {
    static constexpr bool adds = true;
    double* const* rows;
    double* row(arma::uword j) const { return rows[j]; }
};

void check_index_range(const int64_t* values, arma::uword count, arma::uword limit, const char* what) {
    for (arma::uword i = 0; i < count; ++i)
        if (values[i] < 0 || static_cast<arma::uword>(values[i]) >= limit)
            throw std::invalid_argument(std::string("accumulate_units: ") + what + " " + std::to_string(values[i]) +
                                        " at position " + std::to_string(i) + " is out of range [0, " +
                                        std::to_string(limit) + ")");
}

void check_lines(const ConversationLines& lines, const arma::mat& unit_sums, int32_t window_back,
                 int32_t window_forward, unsigned threads) {
    if (window_back < 0 || window_forward < 0)
        throw std::invalid_argument("accumulate_units: windows must not be negative");
    if (threads == 0) throw std::invalid_argument("accumulate_units: threads must be at least 1");
    for (const CodeColumn& column : lines.codes)
        if (column.data == nullptr && lines.n_lines > 0)
            throw std::invalid_argument("accumulate_units: a code column has no values");
    const arma::uword n_picked = lines.line_order ? lines.n_ordered_lines : lines.n_lines;
    const int64_t* starts = lines.conversation_starts;
    if (starts == nullptr || starts[0] < 0 || starts[lines.n_conversations] > static_cast<int64_t>(n_picked))
        throw std::invalid_argument("accumulate_units: conversation_starts must lie within the picked lines");
    for (arma::uword c = 0; c < lines.n_conversations; ++c)
        if (starts[c + 1] < starts[c])
            throw std::invalid_argument("accumulate_units: conversation_starts must not decrease");
    if (lines.line_order) check_index_range(lines.line_order, lines.n_ordered_lines, lines.n_lines, "line");
    check_index_range(lines.line_units, lines.n_lines, unit_sums.n_cols, "unit");
}

// The table number of picked line i.
inline arma::uword picked_line(const ConversationLines& lines, int64_t i) {
    return static_cast<arma::uword>(lines.line_order ? lines.line_order[i] : i);
}

// How many of the picked lines each unit has.
std::vector<arma::uword> count_unit_rows(const ConversationLines& lines, arma::uword n_units) {
    std::vector<arma::uword> rows(n_units, 0);
    const int64_t first = lines.conversation_starts[0], end = lines.conversation_starts[lines.n_conversations];
    for (int64_t i = first; i < end; ++i) ++rows[static_cast<arma::uword>(lines.line_units[picked_line(lines, i)])];
    return rows;
}

// Units shared out as runs of neighbouring units with about as many rows each: a
// unit's sums are one column of the result, so threads that owned interleaved units
// would keep taking the cache lines where two columns meet from each other. Which
// thread owns a unit changes nothing in its sums, only the balance of the work.
std::vector<unsigned> share_units(const std::vector<arma::uword>& rows, unsigned threads) {
    arma::uword n_rows = 0;
    for (arma::uword unit_rows : rows) n_rows += unit_rows;
    std::vector<unsigned> owner(rows.size(), 0);
    arma::uword so_far = 0;
    for (arma::uword unit = 0; unit < rows.size(); ++unit) {
        // The thread whose share of all rows this unit's first row falls in.
        const arma::uword share = so_far * threads / std::max<arma::uword>(n_rows, 1);
        owner[unit] = static_cast<unsigned>(std::min<arma::uword>(threads - 1, share));
        so_far += rows[unit];
    }
    return owner;
}

// Windows of at most this many lines besides the focal one are summed afresh for each
// row a thread writes; longer ones slide over every line.
constexpr int64_t longest_direct_window = 8;

bool short_window(int32_t window_back, int32_t window_forward, bool ordered) {
    // Directed rows have no later lines.
    if (ordered) window_forward = 0;
    const int64_t others = (static_cast<int64_t>(window_back) - 1) + window_forward;
    return window_back != unbounded_window && window_forward != unbounded_window && others <= longest_direct_window;
}

// The accumulation's settings, as every sweep needs them.
struct Stanza {
    int32_t window_back, window_forward;
    bool binary, ordered;
};

// Sweeps conversations first … end − 1, each gathered into doubles one line after
// another; line l's row is added at destination(unit of l), or nowhere when that is
// null. Returns the largest code magnitude gathered.
template <template <class> class WindowSums, class Destination>
double sweep_conversations(const ConversationLines& lines, arma::uword first, arma::uword end, const Stanza& stanza,
                           Destination destination) {
    const arma::uword n_codes = lines.codes.size();
    StanzaWorkspace<DenseLines, WindowSums> work;
    std::vector<double> gathered;
    std::vector<double*> rows;
    double largest = 0.0;
    for (arma::uword c = first; c < end; ++c) {
        const int64_t begin = lines.conversation_starts[c];
        const auto n_rows = static_cast<arma::uword>(lines.conversation_starts[c + 1] - begin);
        rows.resize(n_rows);
        bool any_row = false;
        for (arma::uword j = 0; j < n_rows; ++j) {
            rows[j] = destination(static_cast<arma::uword>(lines.line_units[picked_line(lines, begin + j)]));
            any_row |= rows[j] != nullptr;
        }
        if (!any_row) continue;
        if (gathered.size() < n_rows * n_codes) gathered.resize(n_rows * n_codes);
        largest = std::max(largest, gather_lines(lines.codes, lines.line_order, begin, n_rows, gathered.data()));
        const DenseLines conversation(gathered.data(), n_codes, n_rows);
        AddToRows sink{rows.data()};
        if (stanza.ordered)
            accumulate_directed(conversation, stanza.window_back, stanza.binary, sink, work);
        else
            accumulate_undirected(conversation, stanza.window_back, stanza.window_forward, stanza.binary, sink, work);
    }
    return largest;
}

template <class Destination>
double sweep_conversations(const ConversationLines& lines, arma::uword first, arma::uword end, const Stanza& stanza,
                           Destination destination) {
    if (short_window(stanza.window_back, stanza.window_forward, stanza.ordered))
        return sweep_conversations<DirectWindowSums>(lines, first, end, stanza, destination);
    return sweep_conversations<SlidingWindowSums>(lines, first, end, stanza, destination);
}

// Each thread owns a share of the units and sweeps every conversation, adding only its
// own units' rows: each unit's rows are added in the conversations' order, so the sums
// are the same, bit for bit, for any thread count and any codes.
void accumulate_by_units(const ConversationLines& lines, const Stanza& stanza, const std::vector<unsigned>& owner,
                         unsigned threads, arma::mat& unit_sums) {
    run_on_threads(threads, [&](unsigned me) {
        sweep_conversations(lines, 0, lines.n_conversations, stanza,
                            [&](arma::uword unit) { return owner[unit] == me ? unit_sums.colptr(unit) : nullptr; });
    });
}

// Sums of whole numbers (and, in directed rows, of halves) below 2^52 in magnitude are
// exact, so their order cannot change them. `n_lines` rows of codes of magnitude at
// most `largest`, in windows of at most `window_lines` lines, keep every window sum, row
// and unit sum below n·3·(w·largest)²; added to sums that already hold at most `held`
// (always a multiple of ½, since they too come from such codes), they must stay under
// 2^52, and 2^50 leaves room for the rounding of this bound itself.
bool sums_stay_exact(arma::uword n_lines, double window_lines, double largest, double held) {
    const double window_sum = window_lines * largest;
    return held + static_cast<double>(n_lines) * 3.0 * window_sum * window_sum <= std::ldexp(1.0, 50);
}

// Lines in the longest window of the accumulation.
double window_lines(const ConversationLines& lines, const Stanza& stanza) {
    int64_t longest = 0;
    for (arma::uword c = 0; c < lines.n_conversations; ++c)
        longest = std::max(longest, lines.conversation_starts[c + 1] - lines.conversation_starts[c]);
    const int64_t reach = static_cast<int64_t>(stanza.window_back) + 1 +
                          (stanza.ordered ? 0 : static_cast<int64_t>(stanza.window_forward));
    return static_cast<double>(std::min(longest, reach));
}

// Each thread sweeps its own run of conversations (about as many lines each) into
// sums of its own, which are then added up: no thread reads another's lines. The
// order of the additions then depends on the thread count, so this is only used where
// the sums are exact, which integer codes make them unless they are huge; it reports
// false (and adds nothing) when the codes turn out too large for that. The threads'
// sums together may take no more than the larger of the result's size and 64 MiB.
bool accumulate_by_conversations(const ConversationLines& lines, const Stanza& stanza, unsigned threads,
                                 arma::mat& unit_sums) {
    for (const CodeColumn& column : lines.codes)
        if (!holds_integers(column)) return false;
    const double result_bytes = static_cast<double>(unit_sums.n_elem) * sizeof(double);
    if (threads * result_bytes > std::max(result_bytes, 64.0 * 1024 * 1024)) return false;

    const std::vector<arma::uword> run_starts = conversation_runs(lines, threads);

    std::vector<arma::mat> partial_sums(threads);
    std::vector<double> largest(threads, 0.0);
    run_on_threads(threads, [&](unsigned me) {
        arma::mat& mine = partial_sums[me];
        mine.zeros(unit_sums.n_rows, unit_sums.n_cols);
        largest[me] = sweep_conversations(lines, run_starts[me], run_starts[me + 1], stanza,
                                          [&](arma::uword unit) { return mine.colptr(unit); });
    });
    const double held = unit_sums.is_empty() ? 0.0 : arma::max(arma::abs(arma::vectorise(unit_sums)));
    if (!sums_stay_exact(lines.n_lines, window_lines(lines, stanza), *std::max_element(largest.begin(), largest.end()),
                         held))
        return false;
    for (const arma::mat& sums : partial_sums) unit_sums += sums;
    return true;
}

}  // namespace

std::vector<arma::uword> conversation_runs(const ConversationLines& lines, unsigned threads) {
    const int64_t* starts = lines.conversation_starts;
    const int64_t first_line = starts[0], n_picked = starts[lines.n_conversations] - first_line;
    std::vector<arma::uword> runs(threads + 1, lines.n_conversations);
    for (unsigned t = 0; t < threads; ++t)
        runs[t] = static_cast<arma::uword>(
            std::lower_bound(starts, starts + lines.n_conversations, first_line + n_picked * t / threads) - starts);
    return runs;
}

void accumulate_units(const ConversationLines& lines, int32_t window_back, int32_t window_forward, bool binary,
                      bool ordered, unsigned threads, arma::mat& unit_sums, int64_t* unit_lines) {
    const arma::uword n_columns = stanza_column_count(lines.codes.size(), ordered);
    if (unit_sums.n_rows != n_columns)
        throw std::invalid_argument("accumulate_units: unit_sums has " + std::to_string(unit_sums.n_rows) +
                                    " rows, the layout " + std::to_string(n_columns));
    check_lines(lines, unit_sums, window_back, window_forward, threads);
    const arma::uword n_units = unit_sums.n_cols;
    if (n_units == 0) return;
    threads = static_cast<unsigned>(std::min<arma::uword>(threads, n_units));
    const std::vector<arma::uword> rows = count_unit_rows(lines, n_units);
    if (unit_lines)
        for (arma::uword unit = 0; unit < n_units; ++unit) unit_lines[unit] += static_cast<int64_t>(rows[unit]);
    if (n_columns == 0) return;
    // Whole-number codes are counted exactly in integers, which no order of additions changes.
    if (!ordered && accumulate_whole_number_units(lines, window_back, window_forward, binary, threads, rows, unit_sums))
        return;
    const Stanza stanza{window_back, window_forward, binary, ordered};
    if (threads > 1 && accumulate_by_conversations(lines, stanza, threads, unit_sums)) return;
    accumulate_by_units(lines, stanza, share_units(rows, threads), threads, unit_sums);
}

}  // namespace kova
