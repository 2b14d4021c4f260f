#include "stats/rank_fit.hpp"

#include "stats/stats.hpp"
#include "util/memory.hpp"
#include "util/threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace kova {

namespace {

// 12 bytes, not 16: the sorts move these records back and forth and are bound by memory.
#pragma pack(push, 4)
struct Keyed {
    uint64_t key;  // the value's bits, reordered so that unsigned order is the values' order
    uint32_t pair;
};
#pragma pack(pop)
static_assert(sizeof(Keyed) == 12);

uint64_t sortable(double value) {
    value += 0.0;  // -0.0 becomes +0.0: equal values, equal keys
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (uint64_t(1) << 63);
}

// A least-significant-digit radix sort by key, 11 bits a pass, so that the buckets stay in
// cache. Every digit's counts come from one read of the keys, and a pass whose digit is the
// same for every key is skipped. Linear time, where a comparison sort takes M log M.
void radix_sort(std::vector<Keyed>& keyed, std::vector<Keyed>& scratch) {
    constexpr int bits = 11, passes = (64 + bits - 1) / bits;
    constexpr std::size_t buckets = std::size_t(1) << bits;
    std::vector<std::size_t> count(passes * buckets, 0);
    for (const Keyed& k : keyed)
        for (int p = 0; p < passes; ++p) ++count[p * buckets + ((k.key >> (p * bits)) & (buckets - 1))];
    scratch.resize(keyed.size());
    for (int p = 0; p < passes; ++p) {
        std::size_t* digit_count = &count[p * buckets];
        const int shift = p * bits;
        if (!keyed.empty() && digit_count[(keyed[0].key >> shift) & (buckets - 1)] == keyed.size()) continue;
        std::size_t total = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t here = digit_count[b];
            digit_count[b] = total;
            total += here;
        }
        for (const Keyed& k : keyed) scratch[digit_count[(k.key >> shift) & (buckets - 1)]++] = k;
        keyed.swap(scratch);
    }
}

// Sorts the values with their pair numbers; each run of equal values shares its average
// rank (1-based), handed to `use(pair, rank)` in sorted order.
template <typename Use>
void average_ranks(std::vector<Keyed>& keyed, std::vector<Keyed>& scratch, Use&& use) {
    radix_sort(keyed, scratch);
    const std::size_t m = keyed.size();
    for (std::size_t first = 0; first < m;) {
        std::size_t stop = first + 1;
        while (stop < m && keyed[stop].key == keyed[first].key) ++stop;
        const double rank = 0.5 * static_cast<double>(first + 1 + stop);  // mean of first+1 … stop
        for (std::size_t k = first; k < stop; ++k) use(keyed[k].pair, rank);
        first = stop;
    }
}

// The memory of one thread's sorts, per pair: the records, their scratch copy, the ranks.
constexpr std::size_t bytes_per_pair_and_thread = 2 * sizeof(Keyed) + sizeof(double);

}  // namespace

RankFit pair_difference_spearman(const arma::mat& unit_points, const arma::mat& unit_centroids, double conf_level,
                                 uint64_t exact_units, uint64_t seed) {
    const arma::uword dims = unit_points.n_rows, n = unit_points.n_cols;
    if (unit_centroids.n_rows != dims || unit_centroids.n_cols != n)
        throw std::invalid_argument("pair_difference_spearman: points and centroids must have the same shape");
    if (exact_units < 2) throw std::invalid_argument("pair_difference_spearman: exact_units must be at least 2");
    RankFit fit;
    fit.sampled = n > exact_units;
    fit.pairs = fit.sampled ? pair_count(exact_units) : pair_count(n);
    if (fit.pairs > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("pair_difference_spearman: too many pairs; give a smaller exact_units");
    const std::size_t m = static_cast<std::size_t>(fit.pairs);
    require_memory(m, 2 * sizeof(uint32_t) + bytes_per_pair_and_thread);
    // The axes are independent: one thread per axis, up to the cores, as memory allows.
    unsigned threads = std::min(usable_cores(), static_cast<unsigned>(std::max<arma::uword>(dims, 1)));
    while (threads > 1 &&
           m * (2 * sizeof(uint32_t) + threads * bytes_per_pair_and_thread) > physical_memory_bytes() / 2)
        --threads;

    std::vector<uint32_t> first(m), second(m);
    if (fit.sampled) {
        std::mt19937_64 generator(seed);
        std::uniform_int_distribution<uint64_t> any(0, n - 1), other(0, n - 2);
        for (std::size_t t = 0; t < m; ++t) {
            const uint64_t i = any(generator);
            uint64_t j = other(generator);
            if (j >= i) ++j;  // uniform over the units other than i
            first[t] = static_cast<uint32_t>(std::min(i, j));
            second[t] = static_cast<uint32_t>(std::max(i, j));
        }
    } else {
        std::size_t t = 0;
        for (arma::uword i = 0; i + 1 < n; ++i)
            for (arma::uword j = i + 1; j < n; ++j, ++t) {
                first[t] = static_cast<uint32_t>(i);
                second[t] = static_cast<uint32_t>(j);
            }
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double z = inverse_normal(0.5 + conf_level / 2.0);
    fit.table.set_size(dims, 3);
    fit.table.fill(nan);
    const double middle = 0.5 * (static_cast<double>(m) + 1.0);  // the mean rank, ties or not
    run_on_threads(threads, [&](unsigned thread) {
        std::vector<Keyed> keyed(m), scratch;
        std::vector<double> point_ranks(m);
        for (arma::uword d = thread; d < dims; d += threads) {
            for (std::size_t t = 0; t < m; ++t)
                keyed[t] = {sortable(unit_points(d, first[t]) - unit_points(d, second[t])), static_cast<uint32_t>(t)};
            average_ranks(keyed, scratch, [&](uint32_t pair, double rank) { point_ranks[pair] = rank - middle; });
            for (std::size_t t = 0; t < m; ++t)
                keyed[t] = {sortable(unit_centroids(d, first[t]) - unit_centroids(d, second[t])),
                            static_cast<uint32_t>(t)};
            long double cross = 0.0L, point_squares = 0.0L, centroid_squares = 0.0L;
            average_ranks(keyed, scratch, [&](uint32_t pair, double rank) {
                const long double a = point_ranks[pair], b = rank - middle;
                cross += a * b;
                point_squares += a * a;
                centroid_squares += b * b;
            });
            if (m < 2) continue;
            const double rho = static_cast<double>(cross / std::sqrt(point_squares * centroid_squares));
            fit.table(d, 0) = rho;
            if (m > 3 && std::isfinite(rho)) {
                const double se = std::sqrt((1.0 + rho * rho / 2.0) / static_cast<double>(m - 3));
                const double centre = std::atanh(rho);
                fit.table(d, 1) = std::tanh(centre - z * se);
                fit.table(d, 2) = std::tanh(centre + z * se);
            }
        }
    });
    return fit;
}

}  // namespace kova
