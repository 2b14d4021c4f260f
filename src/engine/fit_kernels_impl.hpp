// The fit's kernels (see fit_kernels.hpp), written once over `Lanes`: the including file defines
// it for its instruction set, then includes this inside a namespace of its own, so that each
// level's copies stay apart. Lanes gives V (a register of `width` doubles), zero, load, store,
// broadcast, fma (a * b + c), add, sub, mul, max, abs and transpose (of `width` registers), and the
// tiles' shapes: the Gram matrix's `rows` rows by 3 registers, and pass two's `sums` registers.
//
// Every function carries KOVA_FIT_TARGET, the level's instruction set: an attribute, not a flag
// for the whole file, so that the library code the file also instantiates (std::max and the
// like, which the linker keeps one copy of) is never built for a processor that lacks it.
//
// No include guard: each level's file includes it once.

// The sum of squares of a row, in eight partial sums (one chain of additions would wait on
// each), added pairwise: the same order at every level, whatever its register width.
KOVA_FIT_TARGET inline double squares_of(const double* row, std::size_t p) {
    double partial[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t j = 0;
    for (; j + 8 <= p; j += 8)
        for (std::size_t l = 0; l < 8; ++l) partial[l] += row[j + l] * row[j + l];
    for (std::size_t l = 0; j < p; ++j, ++l) partial[l] += row[j] * row[j];
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
           ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

// The scale of a row: the inverse of its length when normalising (0 for an all-zero row, which
// stays zero), else 1. One division per row, not per entry. `entry(j)` reads the row's entries,
// needed only when its sum of squares has overflowed or lost its digits to underflow (outside
// 2^-960 … 2^960): the length is then found again from the row scaled by a power of two, which
// is exact, so that no row of finite weights is scaled to zeros. A row whose largest weight is
// subnormal has no inverse length that a double can hold, and counts as all-zero.
template <class Entry>
KOVA_FIT_TARGET inline double inverse_length(double squares, bool normalize, Entry entry, std::size_t p) {
    if (!normalize) return 1.0;
    if (squares >= 0x1p-960 && squares <= 0x1p960) return 1.0 / std::sqrt(squares);
    double largest = 0.0;
    for (std::size_t j = 0; j < p; ++j) largest = std::max(largest, std::abs(entry(j)));
    if (!(largest > 0) || !std::isfinite(largest)) return 0.0;  // all-zero, or refused as not finite
    int exponent = 0;
    std::frexp(largest, &exponent);
    double rescaled = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        const double value = std::ldexp(entry(j), -exponent);
        rescaled += value * value;
    }
    const double inverse = std::ldexp(1.0 / std::sqrt(rescaled), -exponent);
    return std::isfinite(inverse) ? inverse : 0.0;
}

// A row's sum of squares, into `squares`, and its scale (see inverse_length); `finite` is
// cleared if an entry is not.
KOVA_FIT_TARGET inline double row_scale(const double* row, std::size_t p, bool normalize, double& squares,
                                        bool& finite) {
    squares = squares_of(row, p);
    // A NaN or an infinity makes the sum of squares so; only then are the entries looked at.
    if (!std::isfinite(squares))
        for (std::size_t j = 0; j < p; ++j) finite &= std::isfinite(row[j]);
    return inverse_length(squares, normalize, [row](std::size_t j) { return row[j]; }, p);
}

// Rows whose entries lie one after another (column stride 1).
KOVA_FIT_TARGET inline bool scale_row_major(const double* in, std::size_t row_stride, std::size_t n_rows, std::size_t p,
                                            bool normalize, const double* centre, double* shifted_sum, double* largest,
                                            double* squares, double* out, std::size_t width, std::size_t panel_rows) {
    bool finite = true;
    const std::size_t panel_size = panel_rows * width;
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double* row = in + r * row_stride;
        const double inverse = row_scale(row, p, normalize, squares[r], finite);
        for (std::size_t start = 0, panel = 0; start < p; start += width, ++panel) {
            const std::size_t count = std::min(width, p - start);
            const double* __restrict from = row + start;
            double* __restrict to = out + panel * panel_size + r * width;
            double* __restrict top = largest + start;
            for (std::size_t j = 0; j < count; ++j) {
                const double value = from[j] * inverse;
                top[j] = std::max(top[j], std::abs(value));
                to[j] = value;
            }
            if (centre != nullptr) {
                const double* __restrict by = centre + start;
                double* __restrict sum = shifted_sum + start;
                for (std::size_t j = 0; j < count; ++j) {
                    to[j] -= by[j];
                    sum[j] += to[j];
                }
            }
        }
    }
    return finite;
}

// Each row's sum of squares and scale (see inverse_length) for n_rows rows of column-major
// input (row stride 1): squares_of's partial sums, a column at a time. Returns false if an
// entry is not finite.
KOVA_FIT_TARGET inline bool column_major_scales(const double* in, std::size_t column_stride, std::size_t n_rows,
                                                std::size_t p, bool normalize, double* squares, double* inverse) {
    std::vector<double> partial(8 * n_rows, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        const double* __restrict column = in + j * column_stride;
        double* __restrict sum = partial.data() + (j % 8) * n_rows;
        for (std::size_t r = 0; r < n_rows; ++r) sum[r] += column[r] * column[r];
        // The next block's part of the column: the processor's own prefetching follows only a
        // few such streams at once.
        for (std::size_t r = 0; r < n_rows; r += 8) prefetch(column, n_rows + r);
    }
    bool finite = true;
    for (std::size_t r = 0; r < n_rows; ++r) {
        const auto at = [&](std::size_t l) { return partial[l * n_rows + r]; };
        squares[r] = ((at(0) + at(1)) + (at(2) + at(3))) + ((at(4) + at(5)) + (at(6) + at(7)));
        if (!std::isfinite(squares[r]))
            for (std::size_t j = 0; j < p; ++j) finite &= std::isfinite(in[r + j * column_stride]);
        inverse[r] = inverse_length(squares[r], normalize, [&](std::size_t j) { return in[r + j * column_stride]; }, p);
    }
    return finite;
}

// Columns whose entries lie one after another (row stride 1), as a frame's values often are:
// the same sums in the same order as scale_row_major, so either gives the same block; the
// entries are turned into rows a register square at a time.
KOVA_FIT_TARGET inline bool scale_column_major(const double* in, std::size_t column_stride, std::size_t n_rows,
                                               std::size_t p, bool normalize, const double* centre, double* shifted_sum,
                                               double* largest, double* squares, double* out, std::size_t width,
                                               std::size_t panel_rows) {
    constexpr std::size_t w = Lanes::width;
    std::vector<double> inverse(n_rows);
    const bool finite = column_major_scales(in, column_stride, n_rows, p, normalize, squares, inverse.data());
    const std::size_t panel_size = panel_rows * width;
    // Each column's shifted sum is taken over the rows in order, as in scale_row_major.
    const auto put = [&](std::size_t r, std::size_t j) {
        double value = in[r + j * column_stride] * inverse[r];
        largest[j] = std::max(largest[j], std::abs(value));
        if (centre != nullptr) {
            value -= centre[j];
            shifted_sum[j] += value;
        }
        out[(j / width) * panel_size + r * width + j % width] = value;
    };
    std::size_t r = 0;
    for (; r + w <= n_rows; r += w) {
        std::size_t j = 0;
        // w columns at a time, within one panel (the width is a multiple of w, or the whole row).
        for (; j + w <= p && j % width + w <= width; j += w) {
            typename Lanes::V square[w];
            for (std::size_t c = 0; c < w; ++c) square[c] = Lanes::load(in + (j + c) * column_stride + r);
            Lanes::transpose(square);  // square[i]: row r + i, columns j … j + w - 1
            typename Lanes::V top = Lanes::load(largest + j);
            double* to = out + (j / width) * panel_size + j % width;
            for (std::size_t i = 0; i < w; ++i) {
                square[i] = Lanes::mul(square[i], Lanes::broadcast(inverse[r + i]));
                top = Lanes::max(top, Lanes::abs(square[i]));
            }
            Lanes::store(largest + j, top);
            if (centre != nullptr) {
                const typename Lanes::V by = Lanes::load(centre + j);
                typename Lanes::V sum = Lanes::load(shifted_sum + j);
                for (std::size_t i = 0; i < w; ++i) {
                    square[i] = Lanes::sub(square[i], by);
                    sum = Lanes::add(sum, square[i]);
                }
                Lanes::store(shifted_sum + j, sum);
            }
            for (std::size_t i = 0; i < w; ++i) Lanes::store(to + (r + i) * width, square[i]);
        }
        for (; j < p; ++j)
            for (std::size_t i = 0; i < w; ++i) put(r + i, j);
    }
    for (; r < n_rows; ++r)
        for (std::size_t j = 0; j < p; ++j) put(r, j);
    return finite;
}

KOVA_FIT_TARGET inline bool scale_rows(const double* in, std::size_t row_stride, std::size_t column_stride,
                                       std::size_t n_rows, std::size_t p, bool normalize, const double* centre,
                                       double* shifted_sum, double* largest, double* squares, double* out,
                                       std::size_t width, std::size_t panel_rows) {
    if (column_stride == 1)
        return scale_row_major(in, row_stride, n_rows, p, normalize, centre, shifted_sum, largest, squares, out, width,
                               panel_rows);
    return scale_column_major(in, column_stride, n_rows, p, normalize, centre, shifted_sum, largest, squares, out,
                              width, panel_rows);
}

// scale_columns from rows whose entries lie one after another: the rows scaled as scale_row_major
// scales them, then turned into columns a register square at a time.
KOVA_FIT_TARGET inline bool scale_row_major_into_columns(const double* in, std::size_t row_stride, std::size_t n_rows,
                                                         std::size_t p, bool normalize, double* squares, double* out,
                                                         std::size_t out_rows) {
    constexpr std::size_t w = Lanes::width;
    std::vector<double> inverse(n_rows);
    bool finite = true;
    for (std::size_t r = 0; r < n_rows; ++r)
        inverse[r] = row_scale(in + r * row_stride, p, normalize, squares[r], finite);
    std::size_t r = 0;
    for (; r + w <= n_rows; r += w) {
        const typename Lanes::V scale = Lanes::load(inverse.data() + r);
        std::size_t j = 0;
        for (; j + w <= p; j += w) {
            typename Lanes::V square[w];
            for (std::size_t i = 0; i < w; ++i) square[i] = Lanes::load(in + (r + i) * row_stride + j);
            Lanes::transpose(square);  // square[c]: column j + c, rows r … r + w - 1
            for (std::size_t c = 0; c < w; ++c)
                Lanes::store(out + (j + c) * out_rows + r, Lanes::mul(square[c], scale));
        }
        for (; j < p; ++j)
            for (std::size_t i = 0; i < w; ++i)
                out[j * out_rows + r + i] = in[(r + i) * row_stride + j] * inverse[r + i];
    }
    for (; r < n_rows; ++r)
        for (std::size_t j = 0; j < p; ++j) out[j * out_rows + r] = in[r * row_stride + j] * inverse[r];
    return finite;
}

// scale_columns from columns whose entries lie one after another: each column scaled as it
// stands.
KOVA_FIT_TARGET inline bool scale_column_major_into_columns(const double* in, std::size_t column_stride,
                                                            std::size_t n_rows, std::size_t p, bool normalize,
                                                            double* squares, double* out, std::size_t out_rows) {
    constexpr std::size_t w = Lanes::width;
    std::vector<double> inverse(n_rows);
    const bool finite = column_major_scales(in, column_stride, n_rows, p, normalize, squares, inverse.data());
    for (std::size_t j = 0; j < p; ++j) {
        const double* __restrict column = in + j * column_stride;
        double* __restrict to = out + j * out_rows;
        std::size_t r = 0;
        for (; r + w <= n_rows; r += w)
            Lanes::store(to + r, Lanes::mul(Lanes::load(column + r), Lanes::load(inverse.data() + r)));
        for (; r < n_rows; ++r) to[r] = column[r] * inverse[r];
    }
    return finite;
}

KOVA_FIT_TARGET inline bool scale_columns(const double* in, std::size_t row_stride, std::size_t column_stride,
                                          std::size_t n_rows, std::size_t p, bool normalize, double* squares,
                                          double* out, std::size_t out_rows) {
    if (column_stride == 1)
        return scale_row_major_into_columns(in, row_stride, n_rows, p, normalize, squares, out, out_rows);
    return scale_column_major_into_columns(in, column_stride, n_rows, p, normalize, squares, out, out_rows);
}

// out[i][j..] += the sum over k < K of a[k * a_step + i] * b[k * b_step + j..], for the tile's
// Lanes::rows values of i and tiles registers of j: each entry summed in k order, one fma at a
// time, from zero, then added to out.
template <std::size_t tiles>
KOVA_FIT_TARGET inline void add_tile(std::size_t K, const double* __restrict a, std::size_t a_step,
                                     const double* __restrict b, std::size_t b_step, double* __restrict out,
                                     std::size_t out_step) {
    constexpr std::size_t rows = Lanes::rows, w = Lanes::width;
    typename Lanes::V sum[rows][tiles];
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t t = 0; t < tiles; ++t) sum[i][t] = Lanes::zero();
    for (std::size_t k = 0; k < K; ++k) {
        typename Lanes::V column[tiles];
        for (std::size_t t = 0; t < tiles; ++t) column[t] = Lanes::load(b + k * b_step + t * w);
        for (std::size_t i = 0; i < rows; ++i) {
            const typename Lanes::V entry = Lanes::broadcast(a[k * a_step + i]);
            for (std::size_t t = 0; t < tiles; ++t) sum[i][t] = Lanes::fma(entry, column[t], sum[i][t]);
        }
    }
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t t = 0; t < tiles; ++t) {
            double* at = out + i * out_step + t * w;
            Lanes::store(at, Lanes::add(Lanes::load(at), sum[i][t]));
        }
}

constexpr std::size_t tile_registers = 3;
constexpr std::size_t panel_width = tile_registers * Lanes::width;
static_assert(panel_width % Lanes::rows == 0, "a tile's rows must lie in one panel");
static_assert(block_row_multiple % Lanes::rows == 0, "a block's rows must fill whole tiles");

// Tiles on and above the diagonal; a tile that crosses it starts at the register that holds its
// first row's diagonal entry. Registers and tiles wholly in the padding past `columns` are left
// out: their entries are never read, and the others' sums do not depend on them.
KOVA_FIT_TARGET inline void add_gram(const double* block, std::size_t rows, std::size_t padded, std::size_t columns,
                                     double* gram) {
    static_assert(Lanes::rows == Lanes::width, "a tile crossing the diagonal drops whole registers");
    const std::size_t panel_size = rows * panel_width;
    for (std::size_t j = 0; j < columns; j += panel_width) {
        const double* b = block + (j / panel_width) * panel_size;
        // The registers of this panel that hold a real column.
        const std::size_t live = std::min(tile_registers, (columns - j + Lanes::width - 1) / Lanes::width);
        for (std::size_t i = 0; i < std::min(j + live * Lanes::width, columns); i += Lanes::rows) {
            const double* a = block + (i / panel_width) * panel_size + i % panel_width;
            const std::size_t below = i > j ? (i - j) / Lanes::width : 0;  // registers left of the diagonal
            double* out = gram + i * padded + j + below * Lanes::width;
            const double* from = b + below * Lanes::width;
            switch (live - below) {
                case 3: add_tile<3>(rows, a, panel_width, from, panel_width, out, padded); break;
                case 2: add_tile<2>(rows, a, panel_width, from, panel_width, out, padded); break;
                default: add_tile<1>(rows, a, panel_width, from, panel_width, out, padded); break;
            }
        }
    }
}

// Pass two's products and sums take a block's rows tile_vectors registers at a time: whole tiles
// fill a block, and a product's tile keeps Lanes::sums registers of sums, for Lanes::sums /
// tile_vectors of its columns.
constexpr std::size_t tile_vectors = 3;
static_assert(block_row_multiple % (tile_vectors * Lanes::width) == 0, "a block's rows must fill whole tiles");

// Rows [r, r + tile_vectors * width) of out, columns [d, d + D): each summed over the block's
// columns in order, one fused multiply-add at a time, from zero.
template <std::size_t D>
KOVA_FIT_TARGET inline void column_products_tile(const double* block, std::size_t column_stride, std::size_t rows,
                                                 std::size_t p, const double* m, std::size_t q, std::size_t r,
                                                 std::size_t d, double* out) {
    constexpr std::size_t w = Lanes::width;
    typename Lanes::V sum[D][tile_vectors];
    for (std::size_t k = 0; k < D; ++k)
        for (std::size_t v = 0; v < tile_vectors; ++v) sum[k][v] = Lanes::zero();
    for (std::size_t j = 0; j < p; ++j) {
        const double* __restrict column = block + j * column_stride + r;
        typename Lanes::V entries[tile_vectors];
        for (std::size_t v = 0; v < tile_vectors; ++v) entries[v] = Lanes::load(column + v * w);
        const double* __restrict coefficients = m + j * q + d;
        for (std::size_t k = 0; k < D; ++k) {
            const typename Lanes::V coefficient = Lanes::broadcast(coefficients[k]);
            for (std::size_t v = 0; v < tile_vectors; ++v) sum[k][v] = Lanes::fma(entries[v], coefficient, sum[k][v]);
        }
    }
    for (std::size_t k = 0; k < D; ++k)
        for (std::size_t v = 0; v < tile_vectors; ++v) Lanes::store(out + (d + k) * rows + r + v * w, sum[k][v]);
}

// The tile of `count` columns, count <= D.
template <std::size_t D>
KOVA_FIT_TARGET inline void column_products_tile_of(std::size_t count, const double* block, std::size_t column_stride,
                                                    std::size_t rows, std::size_t p, const double* m, std::size_t q,
                                                    std::size_t r, std::size_t d, double* out) {
    if (count == D) {
        column_products_tile<D>(block, column_stride, rows, p, m, q, r, d, out);
    } else if constexpr (D > 1) {
        column_products_tile_of<D - 1>(count, block, column_stride, rows, p, m, q, r, d, out);
    }
}

// The columns of out in tiles of even width (six as 3 + 3 rather than 4 + 2), so that each
// tile keeps enough sums apart to hide the fused multiply-add's latency.
KOVA_FIT_TARGET inline void column_products(const double* block, std::size_t column_stride, std::size_t rows,
                                            std::size_t p, const double* m, std::size_t q, double* out) {
    constexpr std::size_t most = Lanes::sums / tile_vectors;
    if (q == 0) return;
    const std::size_t tiles = (q + most - 1) / most, each = (q + tiles - 1) / tiles;
    for (std::size_t r = 0; r < rows; r += tile_vectors * Lanes::width)
        for (std::size_t d = 0; d < q; d += each)
            column_products_tile_of<most>(std::min(each, q - d), block, column_stride, rows, p, m, q, r, d, out);
}

// Sums [s, s + 1) of weighted_column_sums over rows [r, r + tile_vectors * width).
KOVA_FIT_TARGET inline void weighted_column_sums_tile(const double* block, std::size_t column_stride, std::size_t r,
                                                      std::size_t begin, std::size_t end, const std::size_t* columns,
                                                      const double* weights, double* out) {
    constexpr std::size_t w = Lanes::width;
    typename Lanes::V sum[tile_vectors];
    for (std::size_t v = 0; v < tile_vectors; ++v) sum[v] = Lanes::zero();
    for (std::size_t e = begin; e < end; ++e) {
        const double* __restrict column = block + columns[e] * column_stride + r;
        const typename Lanes::V weight = Lanes::broadcast(weights[e]);
        for (std::size_t v = 0; v < tile_vectors; ++v) sum[v] = Lanes::fma(Lanes::load(column + v * w), weight, sum[v]);
    }
    for (std::size_t v = 0; v < tile_vectors; ++v) Lanes::store(out + r + v * w, sum[v]);
}

KOVA_FIT_TARGET inline void weighted_column_sums(const double* block, std::size_t column_stride, std::size_t rows,
                                                 const std::size_t* starts, std::size_t n_sums,
                                                 const std::size_t* columns, const double* weights, double* out) {
    for (std::size_t s = 0; s < n_sums; ++s)
        for (std::size_t r = 0; r < rows; r += tile_vectors * Lanes::width)
            weighted_column_sums_tile(block, column_stride, r, starts[s], starts[s + 1], columns, weights,
                                      out + s * rows);
}

inline FitKernels kernels(const char* name) {
    return {name, panel_width, scale_rows, scale_columns, add_gram, column_products, weighted_column_sums};
}
