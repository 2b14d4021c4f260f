// The rank-based companion of the fit correlation: Spearman's rho between the pair
// differences of points and of centroids, per dimension.
#pragma once

#include <armadillo>
#include <cstdint>

namespace kova {

struct RankFit {
    arma::mat table;         // dimensions × 3: rho, ci_lower, ci_upper
    uint64_t pairs = 0;      // the pairs ranked
    bool sampled = false;    // a uniform sample of pairs rather than all of them
};

// Per dimension d (a row of the dims × units inputs), Spearman's rho (average ranks for
// ties) between points[i] − points[j] and centroids[i] − centroids[j] over all pairs
// i < j, when there are at most `exact_units` units; beyond, over exact_units·(exact_units
// − 1)/2 pairs drawn uniformly with replacement by a generator seeded with `seed`. The
// interval is Fisher's z with the Bonett–Wright standard error √((1 + ρ²/2) / (M − 3)).
// Cost O(M) per dimension for M pairs (a radix sort), the dimensions shared among up to as
// many threads as there are cores; memory about 8 + 32 bytes per pair and thread.
RankFit pair_difference_spearman(const arma::mat& unit_points, const arma::mat& unit_centroids, double conf_level,
                                 uint64_t exact_units, uint64_t seed);

}  // namespace kova
