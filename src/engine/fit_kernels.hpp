// The fit's inner loops over a block of units' rows, compiled for several instruction sets and
// picked once by what the processor has: BLAS spent as long packing our small blocks as
// multiplying them, and the scaling loops gain from wider registers.
//
// A block is held in panels: the entries [k w, (k + 1) w) of every row, one row after another,
// then the next k, where w is the panel width. A block of `rows` rows (a multiple of
// block_row_multiple, the rows past the real ones zero) and `width`-padded columns (zero past the
// real ones) has entry (r, j) at data[(j / w) * rows * w + r * w + j % w]. A panel as wide as
// the row is a plain row-major block. Pass two holds its blocks column by column instead,
// since its products and the codes' shares run down the columns.
//
// The Gram matrix's entries are summed alike at every level: each over a block's rows in row
// order, one fused multiply-add at a time, then added to the running sum; so the AVX2 and
// AVX-512 kernels agree bit for bit. The baseline, which has no fused multiply-add, rounds
// each product as well. The products of pass two sum each row's entries in column order, one
// fused multiply-add at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kova::engine {

// Every level's tiles of rows divide this.
constexpr std::size_t block_row_multiple = 24;

struct FitKernels {
    const char* name;
    std::size_t panel_width;  // w, a multiple of the registers' width

    // Reads n_rows rows of p entries (entry (r, j) at in[r * row_stride + j * column_stride], one
    // of the strides 1) into `out`, in panels of `width` entries (`panel_rows` rows apart), each
    // row scaled to unit length when `normalize` (an all-zero row stays zero), then, when `centre`
    // is given, less the centre, with the shifted rows' sum added to `shifted_sum`. Each row's
    // sum of squares goes to `squares`, and each column's largest absolute scaled entry is kept
    // in `largest`. Returns false if an entry is not finite. Either layout gives the same block.
    bool (*scale_rows)(const double* in, std::size_t row_stride, std::size_t column_stride, std::size_t n_rows,
                       std::size_t p, bool normalize, const double* centre, double* shifted_sum, double* largest,
                       double* squares, double* out, std::size_t width, std::size_t panel_rows);

    // Reads rows as scale_rows does, into `out` column by column (entry (r, j) at
    // out[j * out_rows + r]): the same scaled entries, with neither a centre nor the largest.
    bool (*scale_columns)(const double* in, std::size_t row_stride, std::size_t column_stride, std::size_t n_rows,
                          std::size_t p, bool normalize, double* squares, double* out, std::size_t out_rows);

    // gram (padded × padded, row-major) += the block's Gram matrix, on and above the diagonal
    // (and below it inside the tiles that cross it), for its first `columns` columns (the others
    // are padding). `padded`: the columns with padding, a multiple of w.
    void (*add_gram)(const double* block, std::size_t rows, std::size_t padded, std::size_t columns, double* gram);

    // out (q × rows, column-major: entry (r, d) at out[d * rows + r]) = the block's rows · m, for
    // a block held column by column (entry (r, j) at block[j * column_stride + r], as scale_columns
    // writes it), `rows` a multiple of block_row_multiple, and m p × q, row-major.
    void (*column_products)(const double* block, std::size_t column_stride, std::size_t rows, std::size_t p,
                            const double* m, std::size_t q, double* out);

    // out (n_sums × rows, column-major) = for each sum s and row r, the sum over the entries e in
    // [starts[s], starts[s + 1]) of weights[e] · the block's entry (r, columns[e]), for a block
    // as column_products takes it: summed in e order, one fused multiply-add at a time, from zero.
    void (*weighted_column_sums)(const double* block, std::size_t column_stride, std::size_t rows,
                                 const std::size_t* starts, std::size_t n_sums, const std::size_t* columns,
                                 const double* weights, double* out);
};

// Asks for the cache line `ahead` doubles past `from` before its use. Only a hint: an address
// past the data is harmless, and it is formed as an integer, never as a pointer out of bounds.
inline void prefetch(const double* from, std::size_t ahead) {
#if defined(__GNUC__)
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(from) + ahead * sizeof(double)));
#else
    (void)from;
    (void)ahead;
#endif
}

// The kernels for this processor, unless use_fit_kernels chose others.
const FitKernels& fit_kernels();

// The levels this processor can run, narrowest first.
std::vector<std::string> fit_kernel_levels();

// Makes the fit use the named level (for tests that compare the levels); throws
// std::invalid_argument if the processor cannot run it.
void use_fit_kernels(const std::string& name);

// The levels, each built in its own file with its own instruction set.
FitKernels baseline_fit_kernels();
#if defined(KOVA_X86_FIT_KERNELS)
FitKernels avx2_fit_kernels();
FitKernels avx512_fit_kernels();
#endif

}  // namespace kova::engine
