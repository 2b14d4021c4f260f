#include "accumulate/accumulate.hpp"
#include "accumulate/stanza_kernels.hpp"

#include <exception>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kova {

namespace {

// Line j of a conversation adds its row where rows[j] points: its unit's sums when
// this thread owns that unit, nowhere otherwise.
struct AddToOwnedUnits {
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

// Units shared out as runs of neighbouring units with about as many rows each: a
// unit's sums are one column of the result, so threads that owned interleaved units
// would keep taking the cache lines where two columns meet from each other. Which
// thread owns a unit changes nothing in its sums, only the balance of the work.
std::vector<unsigned> share_units(const ConversationLines& lines, arma::uword n_units, unsigned threads,
                                  int64_t* unit_lines) {
    std::vector<arma::uword> rows(n_units, 0);
    const int64_t first = lines.conversation_starts[0], end = lines.conversation_starts[lines.n_conversations];
    for (int64_t i = first; i < end; ++i) ++rows[static_cast<arma::uword>(lines.line_units[picked_line(lines, i)])];
    if (unit_lines)
        for (arma::uword unit = 0; unit < n_units; ++unit) unit_lines[unit] += static_cast<int64_t>(rows[unit]);
    const arma::uword n_rows = static_cast<arma::uword>(end - first);
    std::vector<unsigned> owner(n_units, 0);
    arma::uword so_far = 0;
    for (arma::uword unit = 0; unit < n_units; ++unit) {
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

// Each conversation with a line of this thread's units is gathered into doubles, one
// line after another, and its rows are added to those units' sums.
template <template <class> class WindowSums>
void sweep_conversations(const ConversationLines& lines, int32_t window_back, int32_t window_forward, bool binary,
                         bool ordered, const unsigned* owner, unsigned me, arma::mat& unit_sums) {
    const arma::uword n_codes = lines.codes.size();
    StanzaWorkspace<DenseLines, WindowSums> work;
    std::vector<double> gathered;
    std::vector<double*> rows;
    for (arma::uword c = 0; c < lines.n_conversations; ++c) {
        const int64_t begin = lines.conversation_starts[c];
        const auto n_rows = static_cast<arma::uword>(lines.conversation_starts[c + 1] - begin);
        rows.resize(n_rows);
        bool any_owned = false;
        for (arma::uword j = 0; j < n_rows; ++j) {
            const auto unit = static_cast<arma::uword>(lines.line_units[picked_line(lines, begin + j)]);
            rows[j] = owner[unit] == me ? unit_sums.colptr(unit) : nullptr;
            any_owned |= rows[j] != nullptr;
        }
        if (!any_owned) continue;
        if (gathered.size() < n_rows * n_codes) gathered.resize(n_rows * n_codes);
        gather_lines(lines.codes, lines.line_order, begin, n_rows, gathered.data());
        const DenseLines conversation(gathered.data(), n_codes, n_rows);
        AddToOwnedUnits sink{rows.data()};
        if (ordered)
            accumulate_directed(conversation, window_back, binary, sink, work);
        else
            accumulate_undirected(conversation, window_back, window_forward, binary, sink, work);
    }
}

void sweep_conversations(const ConversationLines& lines, int32_t window_back, int32_t window_forward, bool binary,
                         bool ordered, const unsigned* owner, unsigned me, arma::mat& unit_sums) {
    if (short_window(window_back, window_forward, ordered))
        sweep_conversations<DirectWindowSums>(lines, window_back, window_forward, binary, ordered, owner, me,
                                              unit_sums);
    else
        sweep_conversations<SlidingWindowSums>(lines, window_back, window_forward, binary, ordered, owner, me,
                                               unit_sums);
}

}  // namespace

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
    const std::vector<unsigned> owner = share_units(lines, n_units, threads, unit_lines);
    if (n_columns == 0) return;
    if (threads == 1) {
        sweep_conversations(lines, window_back, window_forward, binary, ordered, owner.data(), 0, unit_sums);
        return;
    }
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                try {
                    sweep_conversations(lines, window_back, window_forward, binary, ordered, owner.data(), t,
                                        unit_sums);
                } catch (...) {
                    failures[t] = std::current_exception();
                }
            });
    } catch (...) {
        // A thread that could not be started: the started ones must end before unwinding.
        for (std::thread& thread : pool) thread.join();
        throw;
    }
    for (std::thread& thread : pool) thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace kova
