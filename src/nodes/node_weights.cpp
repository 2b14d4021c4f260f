#include "nodes/detail.hpp"
#include "nodes/nodes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kova {

namespace {

// How each connection is shared out: connection i adds factor[i] · value to code
// first[i] and, unless it is a self-connection (second[i] == first[i]), to code
// second[i]. All three kinds of node weights are such a table.
struct Sharing {
    arma::uword n_codes = 0;
    std::vector<arma::uword> first, second;
    std::vector<double> factor;

    void add(arma::uword a, arma::uword b, double f) {
        first.push_back(a);
        second.push_back(b);
        factor.push_back(f);
    }
};

// Two units' values side by side, added and multiplied as one.
typedef double Pair __attribute__((vector_size(16)));

// Divisor of a unit whose absolute raw weights sum to `sum`: the sum, or the floor
// when it is smaller (a NaN sum stays NaN: the comparison is false).
double normaliser(double sum) { return sum < node_weight_floor ? node_weight_floor : sum; }

// Node weights (codes × units) from line weights (connections × units): a group of
// units at a time, their raw weights summed side by side (one entry per code and
// unit of the group) so that each step serves the whole group, then normalised and
// written once. Every weight receives its contributions in ascending connection
// order, each the product factor · value, then is divided by its unit's divisor.
detail::CheckedWeights share(const arma::mat& lines, const Sharing& sharing, const ResultStorage& storage) {
    constexpr arma::uword group = 8;
    const arma::uword n_units = lines.n_cols, n_conn = lines.n_rows, n_codes = sharing.n_codes;
    // The weights and the group's sums together must fit in memory.
    if (n_codes > 0 && n_units > 0) detail::require_matrix_memory(n_codes, n_units + group);
    detail::CheckedWeights result{detail::matrix_to_fill(n_codes, n_units, storage), true};
    arma::mat& weights = result.weights;  // every entry is written below
    if (weights.n_elem == 0) return result;
    bool finite = true;
    constexpr arma::uword pairs = group / 2;
    std::vector<Pair> raw(n_codes * pairs);
    const std::vector<double> no_unit(n_conn, 0.0);  // stands in for the units after the last
    const arma::uword* first = sharing.first.data();
    const arma::uword* second = sharing.second.data();
    const double* factor = sharing.factor.data();
    for (arma::uword begin = 0; begin < n_units; begin += group) {
        const arma::uword n = std::min(group, n_units - begin);
        const double* unit[group];
        for (arma::uword u = 0; u < group; ++u) unit[u] = u < n ? lines.colptr(begin + u) : no_unit.data();
        // The next group's line weights, one cache line per connection: the group is
        // read as eight interleaved columns, which the hardware does not foresee.
        const arma::uword next = begin + group < n_units ? std::min(group, n_units - begin - group) * n_conn : 0;
        const double* next_units = next > 0 ? lines.colptr(begin + group) : nullptr;
        std::fill(raw.begin(), raw.end(), Pair{0.0, 0.0});
        for (arma::uword i = 0; i < n_conn; ++i) {
            if (i * 8 < next) __builtin_prefetch(next_units + i * 8);
            const double f = factor[i];
            Pair* a = &raw[first[i] * pairs];
            Pair* b = &raw[second[i] * pairs];
            const bool both = second[i] != first[i];
            for (arma::uword q = 0; q < pairs; ++q) {
                Pair value = {unit[2 * q][i], unit[2 * q + 1][i]};
                value *= f;
                a[q] += value;
                if (both) b[q] += value;
            }
        }
        for (arma::uword u = 0; u < n; ++u) {
            double sum = 0.0;
            for (arma::uword c = 0; c < n_codes; ++c) sum += std::abs(raw[c * pairs + u / 2][u % 2]);
            const double d = normaliser(sum);
            finite &= std::isfinite(d);
            double* w = weights.colptr(begin + u);
            for (arma::uword c = 0; c < n_codes; ++c) w[c] = raw[c * pairs + u / 2][u % 2] / d;
        }
    }
    result.finite_divisors = finite;
    return result;
}

void check_self_weight(double self_weight, const char* routine) {
    // −0.0 passes (it compares equal to 0); NaN fails every comparison.
    if (!(std::isfinite(self_weight) && self_weight >= 0.0))
        throw std::invalid_argument(std::string(routine) + ": self_weight must be finite and >= 0");
}

std::string codes_text(arma::uword n) { return std::to_string(n) + (n == 1 ? " code" : " codes"); }

// The number of codes of a layout with n_columns columns. A count that fits no layout
// is refused: the sharing step would otherwise read past the end of each unit.
arma::uword undirected_code_count(arma::uword n_columns) {
    if (n_columns == 0) return 0;  // 0 and 1 codes both have no columns; take 0
    // The n with n(n − 1)/2 ≤ n_columns < (n + 1)n/2, from the double estimate
    // corrected in integers.
    arma::uword n = static_cast<arma::uword>(std::floor((1.0 + std::sqrt(1.0 + 8.0 * double(n_columns))) / 2.0));
    while (n > 0 && n * (n - 1) / 2 > n_columns) --n;
    while ((n + 1) * n / 2 <= n_columns) ++n;
    if (n * (n - 1) / 2 != n_columns)
        throw std::invalid_argument(
            "undirected_node_weights: line_weights has " + std::to_string(n_columns) +
            " columns; an undirected layout has choose(n_codes, 2) columns: " + std::to_string(n * (n - 1) / 2) +
            " for " + codes_text(n) + ", " + std::to_string((n + 1) * n / 2) + " for " + codes_text(n + 1));
    return n;
}

arma::uword directed_code_count(arma::uword n_columns) {
    arma::uword n = static_cast<arma::uword>(std::floor(std::sqrt(double(n_columns))));
    while (n > 0 && n * n > n_columns) --n;
    while ((n + 1) * (n + 1) <= n_columns) ++n;
    if (n * n != n_columns)
        throw std::invalid_argument("directed_node_weights: line_weights has " + std::to_string(n_columns) +
                                    " columns; a directed layout has n_codes\u00b2 columns: " + std::to_string(n * n) +
                                    " for " + codes_text(n) + ", " + std::to_string((n + 1) * (n + 1)) + " for " +
                                    codes_text(n + 1));
    return n;
}

}  // namespace

namespace detail {

CheckedWeights undirected_node_weights(const arma::mat& line_weights, const ResultStorage& storage) {
    Sharing sharing;
    sharing.n_codes = undirected_code_count(line_weights.n_rows);
    // Columns A & B, A & C, B & C, A & D, …: half of each to each of its two codes.
    for (arma::uword b = 1; b < sharing.n_codes; ++b)
        for (arma::uword a = 0; a < b; ++a) sharing.add(b, a, 0.5);
    return share(line_weights, sharing, storage);
}

CheckedWeights directed_node_weights(const arma::mat& line_weights, double self_weight, const ResultStorage& storage) {
    check_self_weight(self_weight, "directed_node_weights");
    Sharing sharing;
    sharing.n_codes = directed_code_count(line_weights.n_rows);
    // Column k·n + m is ground m → response k: its full value to both codes.
    for (arma::uword k = 0; k < sharing.n_codes; ++k)
        for (arma::uword m = 0; m < sharing.n_codes; ++m) sharing.add(k, m, k == m ? self_weight : 1.0);
    return share(line_weights, sharing, storage);
}

CheckedWeights node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key, int32_t n_codes,
                                   double self_weight, const ResultStorage& storage) {
    if (key.from.n_elem != key.to.n_elem) throw std::invalid_argument("from and to must have the same length");
    if (key.from.n_elem != line_weights.n_rows)
        throw std::invalid_argument("node_weights_by_key: the key has " + std::to_string(key.from.n_elem) +
                                    " columns; line_weights has " + std::to_string(line_weights.n_rows));
    const arma::uword n = n_codes < 1 ? 0 : static_cast<arma::uword>(n_codes);
    if (n == 0 || (key.from.n_elem > 0 && std::max(key.from.max(), key.to.max()) >= n))
        throw std::invalid_argument("node_weights_by_key: key index out of range for n_codes");
    check_self_weight(self_weight, "node_weights_by_key");
    Sharing sharing;
    sharing.n_codes = n;
    for (arma::uword i = 0; i < key.from.n_elem; ++i)
        sharing.add(key.from[i], key.to[i], key.from[i] == key.to[i] ? self_weight : 1.0);
    return share(line_weights, sharing, storage);
}

}  // namespace detail

arma::mat undirected_node_weights(const arma::mat& line_weights, const ResultStorage& storage) {
    return detail::undirected_node_weights(line_weights, storage).weights;
}

arma::mat directed_node_weights(const arma::mat& line_weights, double self_weight, const ResultStorage& storage) {
    return detail::directed_node_weights(line_weights, self_weight, storage).weights;
}

arma::mat node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key, int32_t n_codes,
                              double self_weight, const ResultStorage& storage) {
    return detail::node_weights_by_key(line_weights, key, n_codes, self_weight, storage).weights;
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
