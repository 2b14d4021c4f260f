/*
 * Finds the lines where one connection has a non-zero count, and records for each the focal line,
 * the first and last line of its window, and the weight. connection_lines checks its input and
 * shares runs of conversations among threads. For each conversation, sweep marks the rows worth
 * working out, gathers the codes, and lets the stanza kernels write rows through CandidateRows.
 * Every thread has its own workspace and its own result, so the sweeps need no lock.
 */
#include "accumulate/lines.hpp"

#include "accumulate/stanza_kernels.hpp"
#include "util/threads.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace kova {

namespace {

// Line j's row goes to its slot of the conversation's buffer, when line j may be focal.
struct CandidateRows {
    static constexpr bool adds = false;
    double* buffer;
    arma::uword n_columns;
    const uint8_t* wanted;  // one flag per line of the conversation
    // Null stands for a row that is not wanted. Slots are fixed by line and not packed, so an
    // unwanted line's slot keeps whatever was in it.
    double* row(arma::uword j) const { return wanted[j] ? buffer + j * n_columns : nullptr; }
};

// accumulate_units sums windows of at most this many lines besides the focal one afresh
// for each row, longer ones by sliding sums; the same choice here keeps fractional codes
// rounding as they do there.
constexpr int64_t longest_direct_window = 8;

// window_back counts the focal line itself, hence the − 1: back 4 and forward 5 give 3 + 5 = 8
// other lines, summed directly, while back 5 and forward 5 give 9 and slide. A directed row looks
// only back, so its forward window is dropped first. The sum is taken in 64 bits because an
// unbounded window is the largest int32_t.
bool short_window(int32_t window_back, int32_t window_forward, bool ordered) {
    if (ordered) window_forward = 0;
    const int64_t others = (static_cast<int64_t>(window_back) - 1) + window_forward;
    return window_back != unbounded_window && window_forward != unbounded_window && others <= longest_direct_window;
}

// Null candidates let every line be focal. Otherwise there is one flag per table line, not per
// picked position.
struct Settings {
    const uint8_t* candidates;
    int32_t window_back, window_forward;
    bool binary, ordered;
};

template <template <class> class WindowSums>
void sweep(const ConversationLines& lines, arma::uword first, arma::uword end, const Settings& settings,
           ConnectionLines& out) {
    const arma::uword n_codes = lines.codes.size();
    const arma::uword n_columns = stanza_column_count(n_codes, settings.ordered);
    // The connection's column in the layout of these one or two codes: pair (0, 1), ground
    // 0 -> response 1 (column 1·2 + 0), or the one code's self-connection.
    const arma::uword column = settings.ordered && n_codes == 2 ? 2 : 0;
    // The workspace and buffers live across conversations, so memory is allocated only when a
    // longer conversation comes along.
    StanzaWorkspace<DenseLines, WindowSums> work;
    std::vector<double> gathered, rows;
    std::vector<uint8_t> wanted;
    for (arma::uword c = first; c < end; ++c) {
        const int64_t begin = lines.conversation_starts[c];
        const auto n_rows = static_cast<arma::uword>(lines.conversation_starts[c + 1] - begin);
        wanted.assign(n_rows, 1);
        bool any = n_rows > 0;
        if (settings.candidates) {
            any = false;
            for (arma::uword j = 0; j < n_rows; ++j) {
                const int64_t picked = begin + static_cast<int64_t>(j);
                // The flag is looked up by table line, while wanted is indexed by the line's place
                // in its conversation.
                wanted[j] = settings.candidates[lines.line_order ? lines.line_order[picked] : picked] != 0;
                any |= wanted[j] != 0;
            }
        }
        // A conversation without a candidate is skipped before any of its codes are read.
        if (!any) continue;
        // The buffers grow but are never cleared or shrunk, so after a long conversation they
        // still hold its values beyond the current one's lines.
        if (gathered.size() < n_rows * n_codes) gathered.resize(n_rows * n_codes);
        if (rows.size() < n_rows * n_columns) rows.resize(n_rows * n_columns);
        gather_lines(lines.codes, lines.line_order, begin, n_rows, gathered.data());
        // Rows that are zero whatever the window holds are not worked out: a directed row
        // whose response code is 0, and, without later lines, an undirected row of a line
        // without either code (its window then joins only earlier lines' codes, which
        // the row subtracts again exactly).
        if (settings.ordered || settings.window_forward == 0) {
            any = false;
            for (arma::uword j = 0; j < n_rows; ++j) {
                const double* line = gathered.data() + j * n_codes;
                // With a single directed code, n_codes − 1 is 0 and the code is its own response.
                // The undirected case may read line[1] because check admits it only with two
                // columns. A NaN differs from 0 and so keeps its row.
                const bool can_count = settings.ordered ? line[n_codes - 1] != 0.0 : line[0] != 0.0 || line[1] != 0.0;
                wanted[j] = wanted[j] && can_count;
                any |= wanted[j] != 0;
            }
            if (!any) continue;
        }
        const DenseLines conversation(gathered.data(), n_codes, n_rows);
        CandidateRows sink{rows.data(), n_columns, wanted.data()};
        if (settings.ordered)
            accumulate_directed(conversation, settings.window_back, settings.binary, sink, work);
        else
            accumulate_undirected(conversation, settings.window_back, settings.window_forward, settings.binary, sink,
                                  work);
        const auto rows_in = static_cast<int64_t>(n_rows);
        for (int64_t j = 0; j < rows_in; ++j) {
            // Only wanted rows were written for this conversation; the others may hold values left
            // by an earlier one.
            if (!wanted[static_cast<arma::uword>(j)]) continue;
            const double value = rows[static_cast<arma::uword>(j) * n_columns + column];
            // Zero weights are left out, so the result can be much shorter than the list of
            // candidates.
            if (value == 0.0) continue;
            const int64_t last = settings.ordered
                                     ? j
                                     : window_end(j, std::max<int32_t>(settings.window_forward, 0), rows_in);
            out.focal.push_back(begin + j);
            out.first.push_back(begin + window_start(j, settings.window_back));
            out.last.push_back(begin + last);
            out.weight.push_back(value);
        }
    }
}

// The choice depends on the settings alone, so every thread sums in the same way.
void sweep(const ConversationLines& lines, arma::uword first, arma::uword end, const Settings& settings,
           ConnectionLines& out) {
    if (short_window(settings.window_back, settings.window_forward, settings.ordered))
        sweep<DirectWindowSums>(lines, first, end, settings, out);
    else
        sweep<SlidingWindowSums>(lines, first, end, settings, out);
}

// Runs before any thread starts. sweep indexes the codes, starts and order without tests of its
// own and depends on what is established here.
void check(const ConversationLines& lines, int32_t window_back, int32_t window_forward, bool ordered,
           unsigned threads) {
    if (window_back < 0 || window_forward < 0)
        throw std::invalid_argument("connection_lines: windows must not be negative");
    if (threads == 0) throw std::invalid_argument("connection_lines: threads must be at least 1");
    const arma::uword n_codes = lines.codes.size();
    // An undirected connection needs two codes, as one code has no pair column in that layout.
    if (n_codes != 2 && !(ordered && n_codes == 1))
        throw std::invalid_argument(
            "connection_lines: give the two code columns of the connection (or one, for a "
            "directed self-connection), got " +
            std::to_string(n_codes));
    for (const CodeColumn& column : lines.codes)
        if (column.data == nullptr && lines.n_lines > 0)
            throw std::invalid_argument("connection_lines: a code column has no values");
    const arma::uword n_picked = lines.line_order ? lines.n_ordered_lines : lines.n_lines;
    const int64_t* starts = lines.conversation_starts;
    // conversation_starts must have n_conversations + 1 entries. Bounding the first and last,
    // together with the test below that they do not decrease, puts every entry in range.
    if (starts == nullptr || starts[0] < 0 || starts[lines.n_conversations] > static_cast<int64_t>(n_picked))
        throw std::invalid_argument("connection_lines: conversation_starts must lie within the picked lines");
    for (arma::uword c = 0; c < lines.n_conversations; ++c)
        if (starts[c + 1] < starts[c])
            throw std::invalid_argument("connection_lines: conversation_starts must not decrease");
    // Every entry of the order is tested, even those outside all conversations. The negative test
    // comes before the cast, which would turn −1 into a huge index.
    if (lines.line_order)
        for (arma::uword i = 0; i < lines.n_ordered_lines; ++i)
            if (lines.line_order[i] < 0 || static_cast<arma::uword>(lines.line_order[i]) >= lines.n_lines)
                throw std::invalid_argument("connection_lines: line " + std::to_string(lines.line_order[i]) +
                                            " at position " + std::to_string(i) + " is out of range [0, " +
                                            std::to_string(lines.n_lines) + ")");
}

}  // namespace

ConnectionLines connection_lines(const ConversationLines& lines, const uint8_t* candidates, int32_t window_back,
                                 int32_t window_forward, bool binary, bool ordered, unsigned threads) {
    check(lines, window_back, window_forward, ordered, threads);
    const Settings settings{candidates, window_back, window_forward, binary, ordered};
    const arma::uword n_conversations = lines.n_conversations;
    // More threads than conversations would leave some with nothing to do. The outer max keeps one
    // thread when there are no conversations, and the result is then empty.
    threads = static_cast<unsigned>(std::max<arma::uword>(1, std::min<arma::uword>(threads, n_conversations)));
    ConnectionLines result;
    if (threads == 1) {
        sweep(lines, 0, n_conversations, settings, result);
        return result;
    }
    // Each thread sweeps a run of conversations; their results, appended in order, are those
    // of one sweep.
    const std::vector<arma::uword> run_starts = conversation_runs(lines, threads);
    std::vector<ConnectionLines> parts(threads);
    // Thread t writes to parts[t] alone, and parts has its full size before the threads start, so
    // no element moves.
    run_on_threads(threads, [&](unsigned t) { sweep(lines, run_starts[t], run_starts[t + 1], settings, parts[t]); });
    std::size_t total = 0;
    for (const ConnectionLines& part : parts) total += part.focal.size();
    // The total is known by now, so each vector is allocated once and the appends below never move
    // it. weight has another element type and cannot join this loop.
    for (auto* v : {&result.focal, &result.first, &result.last}) v->reserve(total);
    result.weight.reserve(total);
    // Appending in thread order keeps the focal positions ascending, since the runs follow one
    // another.
    for (const ConnectionLines& part : parts) {
        result.focal.insert(result.focal.end(), part.focal.begin(), part.focal.end());
        result.first.insert(result.first.end(), part.first.begin(), part.first.end());
        result.last.insert(result.last.end(), part.last.begin(), part.last.end());
        result.weight.insert(result.weight.end(), part.weight.begin(), part.weight.end());
    }
    return result;
}

}  // namespace kova
