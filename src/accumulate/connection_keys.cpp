/*
 * Names the columns of each connection layout and counts them. Both key builders refuse a negative
 * code count and call require_memory before they allocate, then fill from and to in column order.
 * stanza_column_count allocates nothing and gives the row width for the undirected layout without
 * diagonal or the directed one.
 */
#include "accumulate/accumulate.hpp"

#include "util/memory.hpp"

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace kova {

namespace {

const char* const size_too_large = "Mat::init(): requested size is too large";

void require_non_negative(int32_t n_codes, const char* routine) {
    if (n_codes < 0)
        throw std::invalid_argument(std::string(routine) + ": n_codes must not be negative, got " +
                                    std::to_string(n_codes));
}

}  // namespace

ConnectionKey undirected_connection_key(int32_t n_codes, bool diagonal) {
    require_non_negative(n_codes, "undirected_connection_key");
    // In 64 bits the product of any int32_t count is exact. Without the diagonal, 46341 codes
    // still pass (46341·46340 = 2147441940) and 46342 do not.
    const int64_t n = n_codes;
    // The exact product must fit 32 bits; a wrapped count would be a buffer far too small.
    const int64_t product = diagonal ? n * (n + 1) : n * (n - 1);
    if (product > std::numeric_limits<int32_t>::max()) throw std::logic_error(size_too_large);
    require_memory(static_cast<std::size_t>(product / 2), 4 * sizeof(arma::uword));
    ConnectionKey key{arma::uvec(product / 2), arma::uvec(product / 2)};
    arma::uword column = 0;
    // Running a fastest within c yields the layout's order without computing an index: three codes
    // without diagonal give (0, 1), (0, 2), (1, 2). Starting at c = 0 there would wrap the
    // unsigned c − 1.
    for (arma::uword c = diagonal ? 0 : 1; c < static_cast<arma::uword>(n); ++c) {
        const arma::uword last = diagonal ? c : c - 1;
        for (arma::uword a = 0; a <= last; ++a, ++column) {
            key.from[column] = a;
            key.to[column] = c;
        }
    }
    return key;
}

ConnectionKey directed_connection_key(int32_t n_codes) {
    require_non_negative(n_codes, "directed_connection_key");
    const arma::uword n = static_cast<arma::uword>(n_codes);
    // The key and its two exported copies: four arrays of n² indices.
    require_memory(n * n, 4 * sizeof(arma::uword));
    ConnectionKey key{arma::uvec(n * n), arma::uvec(n * n)};
    for (arma::uword response = 0; response < n; ++response)
        for (arma::uword ground = 0; ground < n; ++ground) {
            key.from[response * n + ground] = ground;
            key.to[response * n + ground] = response;
        }
    return key;
}

arma::uword stanza_column_count(arma::uword n_codes, bool ordered) {
    constexpr arma::uword int32_max = std::numeric_limits<int32_t>::max();
    constexpr arma::uword uint32_max = std::numeric_limits<uint32_t>::max();
    // This bound keeps the products below within 64 bits. The directed limit is the unsigned one,
    // so 65535 codes pass and 65536 do not; the undirected limit is the signed one, applied before
    // halving.
    if (n_codes > int32_max) throw std::logic_error(size_too_large);
    if (ordered) {
        if (n_codes * n_codes > uint32_max) throw std::logic_error(size_too_large);
        return n_codes * n_codes;
    }
    if (n_codes < 2) return 0;
    if (n_codes * (n_codes - 1) > int32_max) throw std::logic_error(size_too_large);
    return n_codes * (n_codes - 1) / 2;
}

}  // namespace kova
