#include "nodes/nodes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kova {

namespace {

// Rows are built a block at a time, so that the block of node weights being summed
// and then normalised stays in cache while the line weights stream past.
constexpr arma::uword rows_per_block = 512;

// w[u] += factor · l[u] for the rows [first, last) of one column.
void add_scaled(double* w, const double* l, double factor, arma::uword first, arma::uword last) {
    for (arma::uword u = first; u < last; ++u) w[u] += factor * l[u];
}

void add(double* w, const double* l, arma::uword first, arma::uword last) {
    for (arma::uword u = first; u < last; ++u) w[u] += l[u];
}

// Divides each row of the block by the sum of its absolute values, or by the floor
// when that sum is smaller (a NaN sum stays NaN: the comparison is false).
void normalise_rows(arma::mat& weights, arma::uword first, arma::uword last, double* sums) {
    const arma::uword n = last - first;
    std::fill(sums, sums + n, 0.0);
    for (arma::uword c = 0; c < weights.n_cols; ++c) {
        const double* w = weights.colptr(c) + first;
        for (arma::uword i = 0; i < n; ++i) sums[i] += std::abs(w[i]);
    }
    for (arma::uword i = 0; i < n; ++i)
        if (sums[i] < node_weight_floor) sums[i] = node_weight_floor;
    for (arma::uword c = 0; c < weights.n_cols; ++c) {
        double* w = weights.colptr(c) + first;
        for (arma::uword i = 0; i < n; ++i) w[i] /= sums[i];
    }
}

// n_units × n_codes node weights: `share(weights, first, last)` adds the rows
// [first, last) of the line weights into the zeroed weights, which are then normalised.
template <typename Share>
arma::mat build_node_weights(arma::uword n_units, arma::uword n_codes, Share share) {
    arma::mat weights(n_units, n_codes, arma::fill::zeros);
    if (n_codes == 0) return weights;
    double sums[rows_per_block];
    for (arma::uword first = 0; first < n_units; first += rows_per_block) {
        const arma::uword last = std::min(first + rows_per_block, n_units);
        share(weights, first, last);
        normalise_rows(weights, first, last, sums);
    }
    return weights;
}

void check_self_weight(double self_weight, const char* routine) {
    // −0.0 passes (it compares equal to 0); NaN fails every comparison.
    if (!(std::isfinite(self_weight) && self_weight >= 0.0))
        throw std::invalid_argument(std::string(routine) + ": self_weight must be finite and >= 0");
}

// The number of codes of a layout with n_columns columns; a count that fits no layout
// is refused, since the sharing loops would otherwise read past the end of each row.
arma::uword undirected_code_count(arma::uword n_columns) {
    if (n_columns == 0) return 0;  // 0 and 1 codes both have no columns; take 0
    // The n with n(n − 1)/2 ≤ n_columns < (n + 1)n/2, found from the double estimate
    // and corrected in integers.
    arma::uword n = static_cast<arma::uword>(std::floor((1.0 + std::sqrt(1.0 + 8.0 * double(n_columns))) / 2.0));
    while (n > 0 && n * (n - 1) / 2 > n_columns) --n;
    while ((n + 1) * n / 2 <= n_columns) ++n;
    if (n * (n - 1) / 2 != n_columns)
        throw std::invalid_argument("undirected_node_weights: line_weights has " + std::to_string(n_columns) +
                                    " columns, which is no undirected layout: " + std::to_string(n) +
                                    " codes need " + std::to_string(n * (n - 1) / 2) + " columns, " +
                                    std::to_string(n + 1) + " codes need " + std::to_string((n + 1) * n / 2));
    return n;
}

arma::uword directed_code_count(arma::uword n_columns) {
    arma::uword n = static_cast<arma::uword>(std::floor(std::sqrt(double(n_columns))));
    while (n > 0 && n * n > n_columns) --n;
    while ((n + 1) * (n + 1) <= n_columns) ++n;
    if (n * n != n_columns)
        throw std::invalid_argument("directed_node_weights: line_weights has " + std::to_string(n_columns) +
                                    " columns, which is no directed layout: " + std::to_string(n) +
                                    " codes need " + std::to_string(n * n) + " columns, " + std::to_string(n + 1) +
                                    " codes need " + std::to_string((n + 1) * (n + 1)));
    return n;
}

}  // namespace

arma::mat undirected_node_weights(const arma::mat& line_weights) {
    const arma::uword n_codes = undirected_code_count(line_weights.n_cols);
    return build_node_weights(line_weights.n_rows, n_codes, [&](arma::mat& weights, arma::uword first, arma::uword last) {
        // Columns in the undirected order A & B, A & C, B & C, A & D, …: half to each code.
        arma::uword column = 0;
        for (arma::uword b = 1; b < n_codes; ++b)
            for (arma::uword a = 0; a < b; ++a, ++column) {
                const double* l = line_weights.colptr(column);
                add_scaled(weights.colptr(b), l, 0.5, first, last);
                add_scaled(weights.colptr(a), l, 0.5, first, last);
            }
    });
}

arma::mat directed_node_weights(const arma::mat& line_weights, double self_weight) {
    check_self_weight(self_weight, "directed_node_weights");
    const arma::uword n_codes = directed_code_count(line_weights.n_cols);
    return build_node_weights(line_weights.n_rows, n_codes, [&](arma::mat& weights, arma::uword first, arma::uword last) {
        // Column k·n + m is ground m → response k; both codes receive its full value.
        for (arma::uword k = 0; k < n_codes; ++k)
            for (arma::uword m = 0; m < n_codes; ++m) {
                const double* l = line_weights.colptr(k * n_codes + m);
                if (k == m) {
                    add_scaled(weights.colptr(k), l, self_weight, first, last);
                } else {
                    add(weights.colptr(k), l, first, last);
                    add(weights.colptr(m), l, first, last);
                }
            }
    });
}

arma::mat node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key, int32_t n_codes,
                              double self_weight) {
    if (key.from.n_elem != key.to.n_elem) throw std::invalid_argument("from and to must have the same length");
    if (key.from.n_elem != line_weights.n_cols)
        throw std::invalid_argument("node_weights_by_key: the key has " + std::to_string(key.from.n_elem) +
                                    " columns; line_weights has " + std::to_string(line_weights.n_cols));
    const arma::uword n = n_codes < 1 ? 0 : static_cast<arma::uword>(n_codes);
    if (n == 0 || (key.from.n_elem > 0 && std::max(key.from.max(), key.to.max()) >= n))
        throw std::invalid_argument("node_weights_by_key: key index out of range for n_codes");
    check_self_weight(self_weight, "node_weights_by_key");
    return build_node_weights(line_weights.n_rows, n, [&](arma::mat& weights, arma::uword first, arma::uword last) {
        for (arma::uword i = 0; i < key.from.n_elem; ++i) {
            const arma::uword f = key.from[i], t = key.to[i];
            const double* l = line_weights.colptr(i);
            if (f == t) {
                add_scaled(weights.colptr(f), l, self_weight, first, last);
            } else {
                add(weights.colptr(f), l, first, last);
                add(weights.colptr(t), l, first, last);
            }
        }
    });
}

ConnectionKey make_connection_key(const std::vector<int32_t>& from, const std::vector<int32_t>& to) {
    if (from.size() != to.size()) throw std::invalid_argument("from and to must have the same length");
    ConnectionKey key{arma::uvec(from.size()), arma::uvec(to.size())};
    for (std::size_t k = 0; k < from.size(); ++k) {
        if (from[k] < 0 || to[k] < 0) throw std::invalid_argument("key indices must be >= 0");
        key.from[k] = static_cast<arma::uword>(from[k]);
        key.to[k] = static_cast<arma::uword>(to[k]);
    }
    return key;
}

}  // namespace kova
