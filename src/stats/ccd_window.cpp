#include "stats/stats.hpp"

#include "util/memory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace kova {

namespace {

// Lags whose accumulators are held at once: each conversation is then read for a
// whole run of lags while it is in cache, and the accumulators' memory stays bounded.
constexpr arma::uword accumulator_budget = arma::uword(1) << 20;  // doubles
constexpr arma::uword longest_run = 4096;                         // lags

arma::uword lags_per_run(arma::uword n_codes) {
    if (n_codes > 1024) return 1;
    return std::clamp<arma::uword>(accumulator_budget / (n_codes * n_codes), 1, longest_run);
}

std::string size_mismatch(arma::uword expected, arma::uword found) {
    const std::string a = std::to_string(expected), b = std::to_string(found);
    return "addition: incompatible matrix dimensions: " + a + "x" + a + " and " + b + "x" + b;
}

// The lags are pooled one after another over the conversations in list order, and
// the first conversation that cannot take part in a lag fails the call. Which one
// that is depends only on the sizes, so it is found before any work: a conversation
// that takes part at all does so from lag 0 up to its last lag.
void check_sizes(const std::vector<arma::mat>& lines, arma::uword n_codes, int64_t last_lag, int64_t min_overlap) {
    int64_t failing_lag = -1;
    const arma::mat* failing = nullptr;
    for (const arma::mat& conversation : lines) {
        const int64_t length = static_cast<int64_t>(conversation.n_cols);
        if (length < min_overlap) continue;  // takes part in no lag
        int64_t lag = -1;
        if (length == 0 || conversation.n_rows != n_codes)
            lag = 0;  // its first lag already fails
        else if (length <= last_lag && min_overlap <= 0)
            lag = length;  // a lag beyond its last line
        if (lag >= 0 && (failing == nullptr || lag < failing_lag)) {
            failing_lag = lag;
            failing = &conversation;
        }
        if (failing_lag == 0) break;
    }
    if (failing == nullptr) return;
    if (failing->n_cols > 0 && failing->n_rows != n_codes)
        throw std::logic_error(size_mismatch(n_codes, failing->n_rows));
    throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
}

// Per code: the mean of a set of lines and the summed squared deviations from it.
struct Moments {
    arma::vec mean;
    arma::vec squares;
    double count = 0.0;
};

// Lines first … stop − 1 of a codes × lines conversation, in two passes.
Moments line_moments(const arma::mat& conversation, arma::uword first, arma::uword stop) {
    const arma::uword n_codes = conversation.n_rows;
    Moments m;
    m.mean.zeros(n_codes);
    m.squares.zeros(n_codes);
    if (stop <= first) return m;
    m.count = static_cast<double>(stop - first);
    double* mean = m.mean.memptr();
    double* squares = m.squares.memptr();
    for (arma::uword t = first; t < stop; ++t) {
        const double* line = conversation.colptr(t);
        for (arma::uword a = 0; a < n_codes; ++a) mean[a] += line[a];
    }
    for (arma::uword a = 0; a < n_codes; ++a) mean[a] /= m.count;
    for (arma::uword t = first; t < stop; ++t) {
        const double* line = conversation.colptr(t);
        for (arma::uword a = 0; a < n_codes; ++a) squares[a] += (line[a] - mean[a]) * (line[a] - mean[a]);
    }
    return m;
}

// The moments of the union of two disjoint sets of lines. Every term is a sum of
// squares, so nothing cancels (Chan, Golub and LeVeque's update).
Moments merge(Moments a, const Moments& b) {
    if (b.count == 0.0) return a;
    if (a.count == 0.0) return b;
    const double count = a.count + b.count;
    const arma::vec step = b.mean - a.mean;
    a.mean += step * (b.count / count);
    a.squares += b.squares + arma::square(step) * (a.count * b.count / count);
    a.count = count;
    return a;
}

struct LagSums {
    arma::mat cross;      // Σ n·C over the contributing conversations
    double weight = 0.0;  // Σ n
    double noise = 0.0;   // Σ n · (ss_L / (n − 1)) · (ss_P / (n − 1))
};

// Adds one conversation's lagged cross-covariance at lags first … last. For lag ℓ
// the earlier block is lines 0 … T − 1 − ℓ and the later block lines ℓ … T − 1,
// both read in place. Lines last … T − 1 − last lie in every one of these blocks:
// their moments are taken once, and each block adds its few other lines to them.
void add_conversation(const arma::mat& conversation, arma::uword first, arma::uword last, LagSums* sums) {
    const arma::uword n_codes = conversation.n_rows, length = conversation.n_cols;
    const bool shared = length > 2 * last;
    const Moments core = shared ? line_moments(conversation, last, length - last) : Moments{};
    const auto block = [&](arma::uword begin, arma::uword end) {
        if (!shared) return line_moments(conversation, begin, end);
        return merge(merge(core, line_moments(conversation, begin, last)),
                     line_moments(conversation, length - last, end));
    };
    double* data = const_cast<double*>(conversation.memptr());  // read only
    for (arma::uword lag = first; lag <= last; ++lag) {
        const arma::uword n = length - lag;
        const arma::mat earlier(data, n_codes, n, false, true);
        const arma::mat later(data + lag * n_codes, n_codes, n, false, true);
        const Moments of_earlier = block(0, n), of_later = block(lag, length);

        LagSums& s = sums[lag - first];
        const double lines = static_cast<double>(n);
        const arma::mat covariance = (earlier * later.t()) / lines - of_earlier.mean * of_later.mean.t();
        s.cross += lines * covariance;
        s.weight += lines;
        const double dof = lines - 1.0;
        s.noise += lines * (arma::accu(of_later.squares) / dof) * (arma::accu(of_earlier.squares) / dof);
    }
}

void finish_lag(const LagSums& sums, arma::uword lag, CcdWindowResult& result) {
    if (!(sums.weight > 0.0)) return;
    const arma::mat pooled = sums.cross / sums.weight;
    const double f = arma::accu(arma::square(pooled));
    const double u = f - sums.noise / (sums.weight * sums.weight);
    result.frob[lag] = std::sqrt(f);
    result.frob_sq_unbiased[lag] = u;
    result.frob_unbiased_signed[lag] = u > 0.0 ? std::sqrt(u) : u < 0.0 ? -std::sqrt(-u) : u == 0.0 ? 0.0 : u;
    result.total_weight[lag] = sums.weight;
}

}  // namespace

WindowChoice choose_window(const arma::vec& curve, int32_t max_window) {
    WindowChoice choice;
    if (max_window < 1) return choice;
    const arma::uword last = static_cast<arma::uword>(max_window);
    arma::uword peak_lag = 0;  // lag 0 never competes, so 0 means "none yet"
    double peak = 0.0;
    for (arma::uword lag = 1; lag <= last; ++lag) {
        const double value = curve(lag);
        if (std::isfinite(value) && value > 0.0 && (peak_lag == 0 || value > peak)) {
            peak_lag = lag;
            peak = value;
        }
    }
    if (peak_lag == 0) return choice;
    choice.peak_lag = static_cast<int32_t>(peak_lag);
    for (arma::uword lag = peak_lag; lag <= last; ++lag) {
        if (curve(lag) / peak <= 0.5) {
            choice.window_size = static_cast<int32_t>(lag);
            return choice;
        }
    }
    for (arma::uword lag = last; lag >= peak_lag; --lag) {  // the peak itself is finite
        if (std::isfinite(curve(lag))) {
            choice.window_size = static_cast<int32_t>(lag);
            return choice;
        }
    }
    return choice;
}

CcdWindowResult ccd_window_lines(const std::vector<arma::mat>& lines, int32_t max_window, int32_t min_overlap) {
    const arma::uword d = static_cast<arma::uword>(std::max(max_window, 0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    require_memory(5 * (d + 1), sizeof(double));  // the result's five vectors
    CcdWindowResult result;
    result.lag = arma::regspace<arma::vec>(0.0, static_cast<double>(d));
    result.frob.set_size(d + 1);
    result.frob.fill(nan);
    result.frob_sq_unbiased.set_size(d + 1);
    result.frob_sq_unbiased.fill(nan);
    result.frob_unbiased_signed.set_size(d + 1);
    result.frob_unbiased_signed.fill(nan);
    result.total_weight.zeros(d + 1);

    const auto coded = std::find_if(lines.begin(), lines.end(), [](const arma::mat& c) { return c.n_rows > 0; });
    if (coded == lines.end()) return result;
    const arma::uword n_codes = coded->n_rows;
    check_sizes(lines, n_codes, static_cast<int64_t>(d), min_overlap);

    // A conversation of T lines takes part in lags 0 … min(d, T − min_overlap).
    const auto last_lag_of = [&](const arma::mat& conversation) {
        return std::min(static_cast<int64_t>(d), static_cast<int64_t>(conversation.n_cols) - min_overlap);
    };
    int64_t last_lag = -1;
    for (const arma::mat& conversation : lines) last_lag = std::max(last_lag, last_lag_of(conversation));

    const int64_t run = static_cast<int64_t>(lags_per_run(n_codes));
    if (last_lag >= 0) {
        // A run's accumulators and the three temporaries of one lag, n_codes² each.
        const double working = (static_cast<double>(run) + 3.0) * static_cast<double>(n_codes) * n_codes;
        if (working >= static_cast<double>(std::numeric_limits<std::size_t>::max() / sizeof(double)))
            throw std::bad_alloc();
        require_memory(static_cast<std::size_t>(working), sizeof(double));
    }
    std::vector<LagSums> sums;
    for (int64_t first = 0; first <= last_lag; first += run) {
        const int64_t stop = std::min(last_lag, first + run - 1);
        sums.assign(static_cast<std::size_t>(stop - first + 1), LagSums{});
        for (LagSums& s : sums) s.cross.zeros(n_codes, n_codes);
        for (const arma::mat& conversation : lines) {
            const int64_t top = std::min(stop, last_lag_of(conversation));
            if (top >= first)
                add_conversation(conversation, static_cast<arma::uword>(first), static_cast<arma::uword>(top),
                                 sums.data());
        }
        for (int64_t lag = first; lag <= stop; ++lag)
            finish_lag(sums[static_cast<std::size_t>(lag - first)], static_cast<arma::uword>(lag), result);
    }

    const WindowChoice choice = choose_window(result.frob_unbiased_signed, max_window);
    result.window_size = choice.window_size;
    result.peak_lag = choice.peak_lag;
    return result;
}

CcdWindowResult ccd_window(const std::vector<arma::mat>& conversations, int32_t max_window, int32_t min_overlap) {
    std::vector<arma::mat> lines;
    lines.reserve(conversations.size());
    for (const arma::mat& conversation : conversations)  // the library's transpose needs elements
        lines.push_back(conversation.n_elem > 0 ? arma::mat(conversation.t())
                                                : arma::mat(conversation.n_cols, conversation.n_rows));
    return ccd_window_lines(lines, max_window, min_overlap);
}

}  // namespace kova
