#include "accumulate/whole_number_units.hpp"
#include "accumulate/stanza_kernels.hpp"
#include "util/simd.hpp"
#include "util/threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace kova {

namespace {

// Counts are computed in blocks of this many lanes: one AVX2 vector of 32-bit integers.
constexpr arma::uword lanes = 8;

constexpr arma::uword round_up(arma::uword n, arma::uword to) { return (n + to - 1) / to * to; }

// Where a unit's counts lie. The pairs (a, c), a < c, of the undirected layout are
// counted in blocks of lanes: block b holds codes a = b·lanes … of one row c > b·lanes,
// so that every row is a few whole vectors and no lane needs a test of its own (the
// lanes a ≥ c are counted too, from the same bounded sums, and never read). The blocks
// of b follow one another, row after row, from block_offset[b]. A unit's counts take
// whole cache lines, and a line's codes `line_width` lanes, those past the codes zero.
struct CountLayout {
    arma::uword n_codes = 0, line_width = 0, unit_width = 0;
    std::vector<arma::uword> block_offset;

    explicit CountLayout(arma::uword codes) : n_codes(codes), line_width(round_up(codes, lanes)) {
        arma::uword offset = 0;
        for (arma::uword a = 0; a + 1 < n_codes; a += lanes) {
            block_offset.push_back(offset);
            offset += (n_codes - 1 - a) * lanes;
        }
        unit_width = round_up(offset, 64 / sizeof(int32_t));
    }
    // Where pair (a, c), a < c, is counted.
    arma::uword at(arma::uword a, arma::uword c) const {
        const arma::uword first = a / lanes * lanes;
        return block_offset[a / lanes] + (c - first - 1) * lanes + (a - first);
    }
};

// Zeroed 32-bit counts that start on a cache line.
class AlignedCounts {
public:
    void zeros(arma::uword n) {
        storage_.assign(n + 64 / sizeof(int32_t), 0);
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
        data_ = storage_.data() + (64 - address % 64) % 64 / sizeof(int32_t);
    }
    int32_t* data() { return data_; }
    const int32_t* data() const { return data_; }

private:
    std::vector<int32_t> storage_;
    int32_t* data_ = nullptr;
};

// One block of lanes as a vector, which the compiler keeps in one register where it can.
using Block = int32_t __attribute__((vector_size(lanes * sizeof(int32_t))));

// Widths are whole blocks of lanes.
template <bool Subtract>
inline void add_line(int32_t* sum, const int32_t* line, arma::uword width) {
    for (arma::uword k = 0; k < width; k += lanes) {
        Block total, value;
        std::memcpy(&total, sum + k, sizeof(Block));
        std::memcpy(&value, line + k, sizeof(Block));
        total = Subtract ? total - value : total + value;
        std::memcpy(sum + k, &total, sizeof(Block));
    }
}

// The rows of one conversation's lines (line j's codes at lines[j·line_width …]), line j's
// row added to the counts at rows[j]. The window sums before and after the focal line run
// along the conversation, each line added once on entering and subtracted once on
// leaving, which integers allow. Pair (a, c) gets whole[a]·whole[c] − earlier[a]·earlier[c]
// − later[a]·later[c]; binarising a whole number is min(r, 1).
template <bool Later, bool Binary>
KOVA_WIDE_SIMD void count_conversation(const int32_t* __restrict lines, int64_t n_rows, const CountLayout& layout,
                                       int32_t window_back, int32_t window_forward, int32_t* const* rows,
                                       int32_t* __restrict earlier, int32_t* __restrict later,
                                       int32_t* __restrict whole) {
    const arma::uword width = layout.line_width, n_codes = layout.n_codes;
    std::fill(earlier, earlier + width, 0);
    std::fill(later, later + width, 0);
    int64_t earlier_begin = 0, earlier_end = 0, later_begin = 0, later_end = 0;
    for (int64_t j = 0; j < n_rows; ++j) {
        const int64_t start = window_start(j, window_back);
        for (; earlier_end < j; ++earlier_end) add_line<false>(earlier, lines + earlier_end * width, width);
        for (; earlier_begin < start; ++earlier_begin) add_line<true>(earlier, lines + earlier_begin * width, width);
        if constexpr (Later) {
            const int64_t end = window_end(j, window_forward, n_rows);
            for (; later_end <= end; ++later_end) add_line<false>(later, lines + later_end * width, width);
            for (; later_begin <= j; ++later_begin) add_line<true>(later, lines + later_begin * width, width);
        }
        std::fill(whole, whole + width, 0);
        add_line<false>(whole, lines + j * width, width);
        add_line<false>(whole, earlier, width);
        if constexpr (Later) add_line<false>(whole, later, width);
        // Block b (codes a = b·lanes …) of every row c > b·lanes, with that block of the
        // sums held in registers across the rows.
        int32_t* out = rows[j];
        const Block one = Block{} + 1;
        for (arma::uword a = 0; a + 1 < n_codes; a += lanes) {
            Block whole_a, earlier_a, later_a{};
            std::memcpy(&whole_a, whole + a, sizeof(Block));
            std::memcpy(&earlier_a, earlier + a, sizeof(Block));
            if constexpr (Later) std::memcpy(&later_a, later + a, sizeof(Block));
            for (arma::uword c = a + 1; c < n_codes; ++c, out += lanes) {
                Block r = whole[c] * whole_a - earlier[c] * earlier_a;
                if constexpr (Later) r -= later[c] * later_a;
                if constexpr (Binary) r = r < one ? r : one;
                Block sum;
                std::memcpy(&sum, out, sizeof(Block));
                sum += r;
                std::memcpy(out, &sum, sizeof(Block));
            }
        }
    }
}

using ConversationCounter = void (*)(const int32_t*, int64_t, const CountLayout&, int32_t, int32_t, int32_t* const*,
                                     int32_t*, int32_t*, int32_t*);

ConversationCounter conversation_counter(bool later, bool binary) {
    if (later) return binary ? count_conversation<true, true> : count_conversation<true, false>;
    return binary ? count_conversation<false, true> : count_conversation<false, false>;
}

// The largest code magnitude whose counts stay within 32 bits: every window sum is at
// most window_lines·largest in magnitude, so a row's value is at most 3·(window sum)²,
// and a unit's count at most its lines times that.
int32_t largest_exact_code(arma::uword most_unit_rows, int64_t window_lines) {
    const uint64_t budget = std::numeric_limits<int32_t>::max();
    const uint64_t rows = std::max<uint64_t>(most_unit_rows, 1);
    if (rows > budget / 3) return -1;
    const uint64_t per_product = budget / (3 * rows);  // (window sum)² may reach this
    auto window_sum = static_cast<uint64_t>(std::sqrt(static_cast<double>(per_product)));
    while (window_sum * window_sum > per_product) --window_sum;
    while ((window_sum + 1) * (window_sum + 1) <= per_product) ++window_sum;
    return static_cast<int32_t>(window_sum / static_cast<uint64_t>(std::max<int64_t>(window_lines, 1)));
}

// Sweeps conversations first … end − 1 into `counts`; false when a code is beyond ±limit.
bool count_conversations(const ConversationLines& lines, arma::uword first, arma::uword end, const CountLayout& layout,
                         int32_t window_back, int32_t window_forward, bool binary, int32_t limit, int32_t* counts) {
    const ConversationCounter count = conversation_counter(window_forward > 0, binary);
    AlignedCounts gathered, sums;
    arma::uword gathered_size = 0;
    const arma::uword width = layout.line_width;
    sums.zeros(3 * width);
    std::vector<int32_t*> rows;
    for (arma::uword c = first; c < end; ++c) {
        const int64_t begin = lines.conversation_starts[c];
        const auto n_rows = static_cast<arma::uword>(lines.conversation_starts[c + 1] - begin);
        if (n_rows == 0) continue;
        if (gathered_size < n_rows * width) {
            // Grown zeroed: the lanes past the codes are never written.
            gathered_size = std::max(n_rows * width, 2 * gathered_size);
            gathered.zeros(gathered_size);
        }
        if (!gather_whole_lines(lines.codes, lines.line_order, begin, n_rows, width, limit, gathered.data()))
            return false;
        rows.resize(n_rows);
        for (arma::uword j = 0; j < n_rows; ++j) {
            const int64_t i = begin + static_cast<int64_t>(j);
            const int64_t line = lines.line_order ? lines.line_order[i] : i;
            rows[j] = counts + static_cast<arma::uword>(lines.line_units[line]) * layout.unit_width;
        }
        count(gathered.data(), static_cast<int64_t>(n_rows), layout, window_back, window_forward, rows.data(),
              sums.data(), sums.data() + width, sums.data() + 2 * width);
    }
    return true;
}

}  // namespace

bool accumulate_whole_number_units(const ConversationLines& lines, int32_t window_back, int32_t window_forward,
                                   bool binary, unsigned threads, const std::vector<arma::uword>& unit_rows,
                                   arma::mat& unit_sums) {
    for (const CodeColumn& column : lines.codes)
        if (!holds_integers(column)) return false;
    const arma::uword n_units = unit_sums.n_cols, n_conversations = lines.n_conversations;
    if (n_units == 0 || n_conversations == 0) return true;
    const CountLayout layout(lines.codes.size());

    int64_t longest = 0;
    for (arma::uword c = 0; c < n_conversations; ++c)
        longest = std::max(longest, lines.conversation_starts[c + 1] - lines.conversation_starts[c]);
    const int64_t reach = static_cast<int64_t>(window_back) + 1 + static_cast<int64_t>(window_forward);
    const int32_t limit = largest_exact_code(*std::max_element(unit_rows.begin(), unit_rows.end()),
                                             std::min(longest, reach));
    if (limit < 0) return false;
    // Whole-number counts below 2^31 added once to sums of multiples of ½ below 2^50 stay exact.
    const double held = unit_sums.is_empty() ? 0.0 : arma::max(arma::abs(arma::vectorise(unit_sums)));
    if (!(held <= std::ldexp(1.0, 50))) return false;

    threads = static_cast<unsigned>(std::min<arma::uword>(threads, n_conversations));
    const double count_bytes = static_cast<double>(n_units) * static_cast<double>(layout.unit_width) * sizeof(int32_t);
    const double result_bytes = static_cast<double>(unit_sums.n_elem) * sizeof(double);
    if (threads * count_bytes > std::max(result_bytes, 64.0 * 1024 * 1024)) return false;

    const std::vector<arma::uword> run_starts = conversation_runs(lines, threads);

    std::vector<AlignedCounts> counts(threads);
    std::vector<char> exact(threads, 0);
    run_on_threads(threads, [&](unsigned me) {
        counts[me].zeros(n_units * layout.unit_width);
        exact[me] = count_conversations(lines, run_starts[me], run_starts[me + 1], layout, window_back, window_forward,
                                        binary, limit, counts[me].data());
    });
    if (std::find(exact.begin(), exact.end(), 0) != exact.end()) return false;

    for (arma::uword unit = 0; unit < n_units; ++unit) {
        double* out = unit_sums.colptr(unit);
        for (arma::uword c = 1; c < layout.n_codes; ++c)
            for (arma::uword a = 0; a < c; ++a) {
                const arma::uword at = unit * layout.unit_width + layout.at(a, c);
                // Each thread's count, and so their total, is below 2^31 in magnitude.
                int64_t total = 0;
                for (const AlignedCounts& mine : counts) total += mine.data()[at];
                out[c * (c - 1) / 2 + a] += static_cast<double>(total);
            }
    }
    return true;
}

}  // namespace kova
