// The numerical part of a model's fit, streamed over the units' line weights in fixed segments
// of rows that share the cores, each row scaled (to unit length when asked) as it is read and
// never stored whole.
//
// Pass one reduces the centred rows to a small matrix whose decomposition gives the axes: their
// centred Gram matrix, whose eigenvectors are the axes when a bound on its rounding error shows
// that they hold (see gram_axes_hold), and otherwise the triangular factor R of a Householder QR,
// whose SVD keeps the accuracy of the trailing axes. The left singular vectors are never formed.
// Pass two gives the points, the node weights and the normal equations of the nodes' fit. The
// scaling, the Gram matrix and pass two's products run in the kernels of fit_kernels.hpp.
#include "engine/engine.hpp"
#include "engine/fit_kernels.hpp"
#include "nodes/detail.hpp"
#include "util/blas_threads.hpp"
#include "util/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern "C" {
// LAPACK's QR of a triangle stacked on a rectangle, [A; B] = Q [R; 0], A overwritten by R.
void dtpqrt_(const int* m, const int* n, const int* l, const int* nb, double* a, const int* lda, double* b,
             const int* ldb, double* t, const int* ldt, double* work, int* info);
// LAPACK's eigenvalues (and vectors) of a symmetric matrix, here those of indices il … iu
// (ascending), by relatively robust representations; the last three are the lengths of the
// character arguments.
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a, const int* lda,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol, int* m, double* w,
             double* z, const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork, const int* liwork,
             int* info, std::size_t jobz_length, std::size_t range_length, std::size_t uplo_length);
}

namespace kova::engine {

namespace {

// A self-connection's share toward its code, as in the engine's other node fits.
constexpr double self_weight = 2.0;

// Rows per block of the QR: about 512 KiB of them, so that a block stays in cache while it is
// worked on.
arma::uword block_rows(arma::uword n_cols) {
    return std::max<arma::uword>(64, (arma::uword{1} << 16) / std::max<arma::uword>(n_cols, 1));
}

// Rows per block of the kernels: at most 120, fewer for long rows (about 512 KiB in all), in
// whole tiles.
arma::uword kernel_block_rows(arma::uword n_cols) {
    const arma::uword rows = (arma::uword{1} << 16) / std::max<arma::uword>(n_cols, 1);
    const arma::uword multiple = block_row_multiple;
    return std::max(multiple, std::min<arma::uword>(120, rows) / multiple * multiple);
}

arma::uword round_up(arma::uword n, arma::uword multiple) { return (n + multiple - 1) / multiple * multiple; }

// A block of scaled rows in the kernels' panels (see fit_kernels.hpp), reused block after block,
// with the kernels it is laid out for: the level is read once per call, so that a change of
// level meanwhile cannot mix two layouts.
struct Block {
    arma::uword rows = 0;    // rows held, a multiple of block_row_multiple for the tiled kernels
    arma::uword width = 0;   // panel width
    arma::uword padded = 0;  // columns, a multiple of the width
    const FitKernels* kernels = nullptr;
    std::vector<double> data;

    Block(arma::uword rows_, arma::uword width_, arma::uword padded_, const FitKernels& kernels_)
        : rows(rows_), width(width_), padded(padded_), kernels(&kernels_), data(rows_ * padded_, 0.0) {}

    // Where row 0's entry of `column` lies; row r's is r * width further.
    arma::uword offset(arma::uword column) const { return (column / width) * rows * width + column % width; }

    // Rows past `filled` back to zero, so that a short last block adds nothing of its own.
    void clear_rows_from(arma::uword filled) {
        for (arma::uword start = 0; start < padded; start += width)
            std::fill(data.begin() + static_cast<std::ptrdiff_t>(start * rows + filled * width),
                      data.begin() + static_cast<std::ptrdiff_t>((start + width) * rows), 0.0);
    }
};

// A Gram matrix that the kernels sum block after block: padded × padded, row-major, filled on
// and above the diagonal.
class PaddedGram {
public:
    PaddedGram(arma::uword n, const FitKernels& kernels)
        : kernels_(&kernels), n_(n), padded_(round_up(n, kernels.panel_width)), sums_(padded_ * padded_, 0.0) {}

    Block block(arma::uword rows) const { return Block(rows, kernels_->panel_width, padded_, *kernels_); }
    void add(const Block& block) { kernels_->add_gram(block.data.data(), block.rows, padded_, n_, sums_.data()); }
    void merge(const PaddedGram& other) {
        for (std::size_t e = 0; e < sums_.size(); ++e) sums_[e] += other.sums_[e];
    }

    // Entry (i, j), i <= j.
    double operator()(arma::uword i, arma::uword j) const { return sums_[i * padded_ + j]; }
    // The leading n × n part, both triangles.
    arma::mat leading(arma::uword n) const {
        arma::mat gram(n, n);
        for (arma::uword j = 0; j < n; ++j)
            for (arma::uword i = 0; i <= j; ++i) gram(i, j) = gram(j, i) = (*this)(i, j);
        return gram;
    }

private:
    const FitKernels* kernels_;
    arma::uword n_, padded_;
    std::vector<double> sums_;
};

// A centre that a reducer has each scaled row less as it is read, and where the shifted rows'
// sum goes (none for a reducer that centres blocks itself).
struct Shift {
    const double* centre = nullptr;
    double* sum = nullptr;
};

// R of the centred rows seen so far, with their mean and count. Each block is centred on its
// own mean and reduced into R; the shift between the block's mean and the running one enters
// as one more row, weighted by sqrt(n_a n_b / (n_a + n_b)), so R^T R is the centred Gram
// matrix of all rows without ever subtracting two large sums.
class CentredQr {
public:
    CentredQr(arma::uword n_cols, const FitKernels& kernels)
        : kernels_(&kernels),
          r_(n_cols, n_cols, arma::fill::zeros),
          mean_(n_cols, arma::fill::zeros),
          panel_(static_cast<int>(std::min<arma::uword>(std::max<arma::uword>(n_cols, 1), 16))),
          t_(static_cast<arma::uword>(panel_), std::max<arma::uword>(n_cols, 1)),
          work_(static_cast<arma::uword>(panel_) * std::max<arma::uword>(n_cols, 1)) {}

    // Blocks are centred on their own means here, and read as plain rows.
    Shift shift() { return {}; }
    Block block() const {
        return Block(block_rows(r_.n_cols), std::max<arma::uword>(r_.n_cols, 1), r_.n_cols, *kernels_);
    }

    // The block's first `rows` rows, overwritten.
    void add(Block& scaled, arma::uword rows) {
        if (rows == 0 || r_.n_cols == 0) return;
        arma::mat block(scaled.data.data(), r_.n_cols, rows, false, true);  // connections × rows
        const arma::vec block_mean = arma::mean(block, 1);
        block.each_col() -= block_mean;
        arma::mat reduced = block.t();
        reduce(reduced);
        const double total = count_ + static_cast<double>(rows);
        if (count_ > 0) {
            arma::mat between = arma::mat((block_mean - mean_).t()) *
                                std::sqrt(count_ * static_cast<double>(rows) / total);
            reduce(between);
        }
        mean_ += (block_mean - mean_) * (static_cast<double>(rows) / total);
        count_ = total;
    }

    // Takes in the rows that `other` reduced: its R, and the shift between the two means.
    void merge(const CentredQr& other) {
        if (other.count_ == 0) return;
        if (count_ == 0) {
            r_ = other.r_;
            mean_ = other.mean_;
            count_ = other.count_;
            return;
        }
        arma::mat rows = arma::trimatu(other.r_);
        reduce(rows);
        const double total = count_ + other.count_;
        arma::mat between = arma::mat((other.mean_ - mean_).t()) * std::sqrt(count_ * other.count_ / total);
        reduce(between);
        mean_ += (other.mean_ - mean_) * (other.count_ / total);
        count_ = total;
    }

    const arma::mat& r() const { return r_; }
    const arma::vec& mean() const { return mean_; }

private:
    void reduce(arma::mat& rows) {
        const int m = static_cast<int>(rows.n_rows), n = static_cast<int>(r_.n_cols), l = 0;
        const int lda = n, ldb = m, ldt = panel_;
        int info = 0;
        dtpqrt_(&m, &n, &l, &panel_, r_.memptr(), &lda, rows.memptr(), &ldb, t_.memptr(), &ldt, work_.data(), &info);
        if (info != 0) throw std::runtime_error("fit: the QR reduction failed (info " + std::to_string(info) + ")");
    }

    const FitKernels* kernels_;  // that scale the rows
    arma::mat r_;
    arma::vec mean_;
    double count_ = 0.0;
    int panel_;
    arma::mat t_;
    std::vector<double> work_;
};

// The Gram matrix of the rows seen so far less a fixed centre c, with their sum less c and their
// count: S = sum (x - c)(x - c)^T and s = sum (x - c). With the mean m = c + s / n, the centred
// Gram matrix is S - s s^T / n, which loses little to cancellation while c is near m (the fit
// takes the first rows' mean). Half the work of the QR, but it squares the condition number:
// `gram_axes_hold` decides when its axes can be trusted.
class ShiftedGram {
public:
    ShiftedGram(arma::uword n_cols, const arma::vec& centre, const FitKernels& kernels)
        : gram_(n_cols, kernels),
          sum_(n_cols, arma::fill::zeros),
          block_sum_(n_cols, arma::fill::zeros),
          centre_(centre) {}

    // Rows are shifted, and their sum kept, as they are read: a block's sum on its own, so that
    // its chain of additions is as short as the Gram matrix's.
    Shift shift() { return {centre_.memptr(), block_sum_.memptr()}; }
    Block block() const { return gram_.block(kernel_block_rows(sum_.n_elem)); }

    void add(const Block& shifted, arma::uword rows) {
        sum_ += block_sum_;
        block_sum_.zeros();
        if (rows == 0 || sum_.n_elem == 0) return;
        gram_.add(shifted);
        count_ += static_cast<double>(rows);
        ++depth_;
    }

    void merge(const ShiftedGram& other) {
        gram_.merge(other.gram_);
        sum_ += other.sum_;
        count_ += other.count_;
        depth_ = std::max(depth_, other.depth_) + 1;
    }

    arma::vec mean() const { return count_ > 0 ? arma::vec(centre_ + sum_ / count_) : centre_; }
    arma::mat centred_gram() const {
        arma::mat centred = gram_.leading(sum_.n_elem);
        if (count_ > 0) centred -= (sum_ / count_) * sum_.t();
        return centred;
    }
    // The trace of S: the sum of squares of the shifted rows, which bounds the rounding error.
    double shifted_squares() const {
        double trace = 0.0;
        for (arma::uword i = 0; i < sum_.n_elem; ++i) trace += gram_(i, i);
        return trace;
    }
    // The most partial sums that any entry passed through.
    arma::uword depth() const { return depth_; }

private:
    PaddedGram gram_;
    arma::vec sum_, block_sum_;
    arma::vec centre_;
    double count_ = 0.0;
    arma::uword depth_ = 0;
};

// Rows [begin, begin + rows) of the line weights where a kernel can read them: `in` with its
// strides, one of them 1. The weights are read in place when their rows or their columns lie one
// after another (a frame's values are often a column-major view), else through `copy`.
struct ReadableRows {
    const double* in;
    std::size_t row_stride, column_stride;
};

ReadableRows readable_rows(const LineWeights& weights, arma::uword begin, arma::uword rows, arma::mat& copy) {
    const arma::uword p = weights.shape(1);
    const int64_t row_stride = weights.stride(0), column_stride = weights.stride(1);
    const double* in = weights.data() + static_cast<int64_t>(begin) * row_stride;
    if ((column_stride == 1 && row_stride >= 0) || (row_stride == 1 && column_stride >= 0))
        return {in, static_cast<std::size_t>(row_stride), static_cast<std::size_t>(column_stride)};
    copy.set_size(p, rows);
    for (arma::uword k = 0; k < rows; ++k)
        for (arma::uword j = 0; j < p; ++j)
            copy(j, k) = in[static_cast<int64_t>(k) * row_stride + static_cast<int64_t>(j) * column_stride];
    return {copy.memptr(), p, 1};
}

// Rows [begin, begin + rows) of the line weights into `block`, each scaled to unit length when
// asked and less the shift's centre; each row's sum of squares into `squares`, and each
// connection's largest absolute scaled weight so far kept in `largest`. Returns false if a
// weight is not finite.
bool read_scaled_rows(const LineWeights& weights, arma::uword begin, arma::uword rows, bool normalize,
                      const Shift& shift, Block& block, arma::mat& copy, arma::vec& squares, arma::vec& largest) {
    const ReadableRows readable = readable_rows(weights, begin, rows, copy);
    squares.set_size(rows);
    if (rows < block.rows) block.clear_rows_from(rows);
    return block.kernels->scale_rows(readable.in, readable.row_stride, readable.column_stride, rows, weights.shape(1),
                                     normalize, shift.centre, shift.sum, largest.memptr(), squares.memptr(),
                                     block.data.data(), block.width, block.rows);
}

// What pass one learns of the rows besides their reduction.
struct RowSummary {
    arma::vec largest;     // each connection's largest absolute scaled weight
    arma::uword zero_rows = 0;
};

// Pass one over rows [first, last): the rows scaled and reduced.
template <class Reducer>
RowSummary scale_and_reduce(const LineWeights& weights, arma::uword first, arma::uword last, bool normalize,
                            Reducer& reducer) {
    const arma::uword p = weights.shape(1);
    Block block = reducer.block();
    arma::mat copy;
    arma::vec squares;
    RowSummary summary{arma::vec(p, arma::fill::zeros)};
    for (arma::uword begin = first; begin < last; begin += block.rows) {
        const arma::uword rows = std::min(block.rows, last - begin);
        if (!read_scaled_rows(weights, begin, rows, normalize, reducer.shift(), block, copy, squares, summary.largest))
            throw std::invalid_argument("fit: the line weights must not contain NaN or Inf");
        for (arma::uword k = 0; k < rows; ++k) summary.zero_rows += squares[k] == 0.0;
        reducer.add(block, rows);
    }
    return summary;
}

// The rows are cut into this many segments, each reduced on its own and the results merged in
// order: a split that depends on the rows alone, so the result is the same on any machine,
// while the segments share the cores.
constexpr arma::uword fit_segments = 8;

// Segment s of n rows, in whole blocks: [bounds[s], bounds[s + 1]).
std::vector<arma::uword> segment_bounds(arma::uword n, arma::uword step) {
    const arma::uword blocks = (n + step - 1) / step;
    std::vector<arma::uword> bounds(fit_segments + 1, n);
    for (arma::uword s = 0; s < fit_segments; ++s) bounds[s] = std::min(n, blocks * s / fit_segments * step);
    return bounds;
}

unsigned fit_threads() { return std::min<unsigned>(kova::usable_cores(), fit_segments); }

// Runs work(first, last, s) on each fixed segment s of the n rows, with BLAS held to one thread
// per call. Each thread takes the next segment left when it is free, so that a core that
// something else shares does not hold the others back.
template <class Work>
void on_segments(arma::uword n, arma::uword p, Work work) {
    const std::vector<arma::uword> bounds = segment_bounds(n, block_rows(p));
    const SingleThreadedBlas one_blas_thread_per_call;
    std::atomic<arma::uword> next{0};
    run_on_threads(fit_threads(), [&](unsigned) {
        for (arma::uword s = next++; s < fit_segments; s = next++) work(bounds[s], bounds[s + 1], s);
    });
}

// Pass one on the segments, each starting from `empty`: the reducers merged in order, and the
// rows' summary.
template <class Reducer>
Reducer reduce_rows(const LineWeights& weights, bool normalize, const Reducer& empty, RowSummary& summary) {
    const arma::uword n = weights.shape(0), p = weights.shape(1);
    std::vector<Reducer> segments(fit_segments, empty);
    std::vector<RowSummary> summaries(fit_segments);
    on_segments(n, p, [&](arma::uword first, arma::uword last, arma::uword s) {
        summaries[s] = scale_and_reduce(weights, first, last, normalize, segments[s]);
    });
    summary = summaries[0];
    for (arma::uword s = 1; s < fit_segments; ++s) {
        segments[0].merge(segments[s]);
        summary.largest = arma::max(summary.largest, summaries[s].largest);
        summary.zero_rows += summaries[s].zero_rows;
    }
    return std::move(segments[0]);
}

// A bound on the error of the computed centred Gram matrix: the standard first-order bound
// |E| <= gamma_m |X|^T |X| for sums along chains of at most m terms (a block's rows, then the
// blocks and segments merged), whose norm is at most gamma_m times the trace of S; taken four
// times, for the shifted sums and the subtraction of s s^T / n as well; plus the eigensolver's
// own backward error.
double gram_error(const ShiftedGram& gram, arma::uword p, double largest_value) {
    const double eps = std::numeric_limits<double>::epsilon();
    const double m = static_cast<double>(kernel_block_rows(p) + gram.depth() + 2);
    const double gamma = m * eps / (1.0 - m * eps);
    return 4.0 * gamma * gram.shifted_squares() + 2.0 * static_cast<double>(p) * eps * largest_value;
}

// The mean of the first block of rows: the centre of the Gram matrix's shifted sums.
arma::vec first_rows_mean(const LineWeights& weights, bool normalize, const FitKernels& kernels) {
    const arma::uword n = weights.shape(0), p = weights.shape(1);
    if (n == 0) return arma::vec(p, arma::fill::zeros);
    const arma::uword rows = std::min(n, block_rows(p));
    Block block(rows, std::max<arma::uword>(p, 1), p, kernels);
    arma::mat copy;
    arma::vec squares, largest(p, arma::fill::zeros);
    read_scaled_rows(weights, 0, rows, normalize, Shift{}, block, copy, squares, largest);
    return arma::mean(arma::mat(block.data.data(), p, rows, false, true), 1);
}

// The `count` largest eigenvalues of a symmetric matrix, descending, with their eigenvectors: the
// others are never needed, and their vectors cost most of a full decomposition.
void largest_eigenpairs(arma::mat matrix, arma::uword count, arma::vec& values, arma::mat& vectors) {
    const int n = static_cast<int>(matrix.n_rows), wanted = static_cast<int>(count);
    values.zeros(count);
    vectors.zeros(matrix.n_rows, count);
    if (wanted == 0) return;
    const int il = n - wanted + 1, iu = n;
    const double vl = 0.0, vu = 0.0, abstol = 0.0;
    int found = 0, info = 0, lwork = -1, liwork = -1, iwork_size = 0;
    double work_size = 0.0;
    std::vector<int> support(2 * static_cast<std::size_t>(wanted));
    arma::vec ascending(count);
    arma::mat ascending_vectors(matrix.n_rows, count);
    for (int query = 1; query >= 0; --query) {  // the first call asks for the work space
        std::vector<double> work(query ? 1 : static_cast<std::size_t>(lwork));
        std::vector<int> iwork(query ? 1 : static_cast<std::size_t>(liwork));
        dsyevr_("V", "I", "U", &n, matrix.memptr(), &n, &vl, &vu, &il, &iu, &abstol, &found, ascending.memptr(),
                ascending_vectors.memptr(), &n, support.data(), query ? &work_size : work.data(), &lwork,
                query ? &iwork_size : iwork.data(), &liwork, &info, 1, 1, 1);
        if (info != 0 || (!query && found != wanted))
            throw std::runtime_error("fit: the eigen decomposition of the Gram matrix failed (info " +
                                     std::to_string(info) + ")");
        if (query) {
            lwork = static_cast<int>(work_size);
            liwork = iwork_size;
        }
    }
    values = arma::reverse(ascending);
    vectors = arma::fliplr(ascending_vectors);
}

// Whether the Gram matrix's eigenvectors (values descending) give the first `kept` axes well
// enough: by the bound on its error and each axis's gap to its neighbours, every kept axis
// within an angle of 1e-8 of the exact one, and its variance, taken from its points (a
// Rayleigh quotient, whose error is of the angle's square), within relative 1e-10. Axes close
// to another or to zero fail, and the fit takes the QR instead.
bool gram_axes_hold(const arma::vec& values, arma::uword kept, double error) {
    for (arma::uword i = 0; i < kept; ++i) {
        double gap = std::numeric_limits<double>::infinity();
        if (i > 0) gap = std::min(gap, values[i - 1] - values[i]);
        if (i + 1 < values.n_elem) gap = std::min(gap, values[i] - values[i + 1]);
        const double angle = error / gap;
        if (!(gap > 0) || !(angle <= 1e-8) || !(values[0] * angle * angle <= 1e-10 * values[i])) return false;
    }
    return true;
}

// Each axis turned so that its largest-magnitude entry is positive (the first such entry on a
// tie): a decomposition's own signs are arbitrary.
void turn_largest_positive(arma::mat& rotation) {
    for (arma::uword j = 0; j < rotation.n_cols; ++j) {
        const arma::uword top = arma::abs(rotation.col(j)).index_max();
        if (rotation(top, j) < 0) rotation.col(j) *= -1.0;
    }
}

// How the connections share their weights out to the connected codes: 1 to each code of a
// connection, or the self weight to a self-connection's one code. A code is connected when some
// unit has a connection of it; the others have no node weight anywhere and are fitted apart (at
// the origin, where the minimum-norm solution puts them), so that the system of the others is
// regular. When no unit has any connection, every code is kept.
//
// Each connected code keeps its connections, ascending, and a unit's share for the code is
// summed along them: 2 additions per connection, where a product with the codes × connections
// matrix would take one multiply-add per code for the same sums in the same order (its other
// terms are zeros, and the weights, 1 and 2, multiply exactly).
struct NodeSharing {
    std::vector<arma::uword> codes;  // the connected codes, ascending
    // Code codes[k]'s connections, and the weight each gives it: entries starts[k] .. starts[k + 1].
    std::vector<std::size_t> starts, connections;
    std::vector<double> weights;

    arma::uword size() const { return codes.size(); }
};

NodeSharing node_sharing(const IndexList& from, const IndexList& to, int32_t n_codes, const arma::vec& largest) {
    const arma::uword p = largest.n_elem;
    if (from.size() != p || to.size() != p)
        throw std::invalid_argument("fit_points_and_nodes: the key has " + std::to_string(from.size()) + " and " +
                                    std::to_string(to.size()) + " codes for " + std::to_string(p) + " connections");
    for (arma::uword i = 0; i < p; ++i)
        if (from[i] < 0 || to[i] < 0 || from[i] >= n_codes || to[i] >= n_codes)
            throw std::invalid_argument("fit_points_and_nodes: key index out of range for n_codes");
    std::vector<char> connected(static_cast<std::size_t>(std::max(n_codes, 0)), 0);
    bool any = false;
    for (arma::uword i = 0; i < p; ++i)
        if (largest[i] > 0) connected[from[i]] = connected[to[i]] = any = true;
    if (!any) std::fill(connected.begin(), connected.end(), 1);
    std::vector<std::vector<std::pair<arma::uword, double>>> by_code(connected.size());
    for (arma::uword i = 0; i < p; ++i)
        if (connected[from[i]] && connected[to[i]]) {
            if (from[i] == to[i]) {
                by_code[from[i]].emplace_back(i, self_weight);
            } else {
                by_code[from[i]].emplace_back(i, 1.0);
                by_code[to[i]].emplace_back(i, 1.0);
            }
        }
    NodeSharing sharing;
    sharing.starts.push_back(0);
    for (std::size_t c = 0; c < connected.size(); ++c)
        if (connected[c]) {
            sharing.codes.push_back(c);
            for (const auto& [connection, weight] : by_code[c]) {
                sharing.connections.push_back(connection);
                sharing.weights.push_back(weight);
            }
            sharing.starts.push_back(sharing.connections.size());
        }
    return sharing;
}

// The scaled rows of a block of pass two, column by column (entry (r, j) at data[j * rows + r]),
// `rows` a multiple of block_row_multiple. A short block's rows past the real ones keep the last
// block's, and what is computed from them is never read.
struct ColumnBlock {
    arma::uword rows = 0;
    std::vector<double> data;

    ColumnBlock(arma::uword rows_, arma::uword columns) : rows(rows_), data(rows_ * columns, 0.0) {}
};

// The units' node weights from a block of their scaled rows: each connected code's share (see
// NodeSharing), over the shares' absolute sum, or over the floor when that is smaller. Held
// codes × rows, column-major like the block.
class BlockNodeWeights {
public:
    BlockNodeWeights(const NodeSharing& sharing, arma::uword rows)
        : sharing_(&sharing), weights_(rows * sharing.size()), scales_(rows) {}

    const double* operator()(const ColumnBlock& block, const FitKernels& kernels) {
        const NodeSharing& sharing = *sharing_;
        const arma::uword codes = sharing.size(), rows = block.rows;
        kernels.weighted_column_sums(block.data.data(), rows, rows, sharing.starts.data(), codes,
                                     sharing.connections.data(), sharing.weights.data(), weights_.data());
        std::fill(scales_.begin(), scales_.end(), 0.0);  // each row's absolute sum, then its scale
        for (arma::uword c = 0; c < codes; ++c)
            for (arma::uword r = 0; r < rows; ++r) scales_[r] += std::abs(weights_[c * rows + r]);
        for (double& scale : scales_) scale = 1.0 / (scale < node_weight_floor ? node_weight_floor : scale);
        for (arma::uword c = 0; c < codes; ++c)
            for (arma::uword r = 0; r < rows; ++r) weights_[c * rows + r] *= scales_[r];
        return weights_.data();
    }

private:
    const NodeSharing* sharing_;
    std::vector<double> weights_, scales_;
};

// Pass two's sums over the units, as one Gram matrix of each unit's [node weights | point | 1]:
// the normal equations of the nodes' least-squares fit (W'W and W'P), and the points' sums and
// sums of squares.
class NodeFitSums {
public:
    NodeFitSums(arma::uword n_codes, arma::uword dims, const FitKernels& kernels)
        : codes_(n_codes), dims_(dims), gram_(n_codes + dims + 1, kernels) {}

    // A block of `rows` rows; its columns' places in a row's panels are kept, for put.
    Block block(arma::uword rows) {
        Block block = gram_.block(rows);
        offsets_.resize(codes_ + dims_ + 1);
        for (arma::uword column = 0; column < offsets_.size(); ++column) offsets_[column] = block.offset(column);
        return block;
    }

    // The block's first `rows` rows: the units' node weights and points (codes × `stride` and
    // dims × `stride`, column-major), and the 1 that sums them.
    void put(Block& block, arma::uword rows, const double* weights, const double* points, arma::uword stride) const {
        const auto put_column = [&](arma::uword column, const double* values) {
            double* to = block.data.data() + offsets_[column];
            for (arma::uword k = 0; k < rows; ++k) to[k * block.width] = values == nullptr ? 1.0 : values[k];
        };
        for (arma::uword c = 0; c < codes_; ++c) put_column(c, weights + c * stride);
        for (arma::uword d = 0; d < dims_; ++d) put_column(codes_ + d, points + d * stride);
        put_column(codes_ + dims_, nullptr);
    }

    void add(const Block& block) { gram_.add(block); }
    void merge(const NodeFitSums& other) { gram_.merge(other.gram_); }

    arma::mat normal() const { return gram_.leading(codes_); }
    arma::mat rhs() const {
        arma::mat rhs(codes_, dims_);
        for (arma::uword c = 0; c < codes_; ++c)
            for (arma::uword d = 0; d < dims_; ++d) rhs(c, d) = gram_(c, codes_ + d);
        return rhs;
    }
    arma::vec point_sums() const {
        arma::vec sums(dims_);
        for (arma::uword d = 0; d < dims_; ++d) sums[d] = gram_(codes_ + d, codes_ + dims_);
        return sums;
    }
    arma::vec point_squares() const {
        arma::vec squares(dims_);
        for (arma::uword d = 0; d < dims_; ++d) squares[d] = gram_(codes_ + d, codes_ + d);
        return squares;
    }

private:
    arma::uword codes_, dims_;
    PaddedGram gram_;
    std::vector<arma::uword> offsets_;
};

}  // namespace

nb::dict centred_qr(const LineWeights& line_weights, bool normalize) {
    arma::mat r;
    arma::vec mean;
    {
        nb::gil_scoped_release interpreter_released;
        const SingleThreadedBlas one_blas_thread_per_call;  // see svd_axes
        RowSummary summary;
        const CentredQr reduced = reduce_rows(line_weights, normalize, CentredQr(line_weights.shape(1), fit_kernels()),
                                              summary);
        r = arma::trimatu(reduced.r());
        mean = reduced.mean();
    }
    nb::dict result;
    result["means"] = py::array_from_vector(mean);
    result["r"] = py::array_from_matrix(r);
    return result;
}

nb::dict svd_axes(const LineWeights& line_weights, bool normalize, int32_t dims) {
    const arma::uword n = line_weights.shape(0), p = line_weights.shape(1);
    if (dims < 0 || static_cast<arma::uword>(dims) > p)
        throw std::invalid_argument("svd_axes: dims must be within 0 .. " + std::to_string(p));
    nb::dict result;
    arma::mat rotation, decomposed;
    arma::vec values, mean;
    RowSummary summary;
    double total = 0.0, error = 0.0;
    bool gram_route = false;
    {
        nb::gil_scoped_release interpreter_released;
        // The decompositions after the pass are small: waking BLAS's own threads for them
        // would leave those threads spinning on the cores the caller needs next.
        const SingleThreadedBlas one_blas_thread_per_call;
        const FitKernels& kernels = fit_kernels();
        const ShiftedGram reduced = reduce_rows(line_weights, normalize,
                                                ShiftedGram(p, first_rows_mean(line_weights, normalize, kernels),
                                                            kernels),
                                                summary);
        const arma::mat centred_gram = reduced.centred_gram();
        // The kept axes, and the next one for the last one's gap.
        largest_eigenpairs(centred_gram, std::min<arma::uword>(p, static_cast<arma::uword>(dims) + 1), values,
                           rotation);
        error = gram_error(reduced, p, values.n_elem ? std::abs(values[0]) : 0.0);
        gram_route = gram_axes_hold(values, static_cast<arma::uword>(dims), error);
        if (gram_route) {
            decomposed = centred_gram;
            mean = reduced.mean();
            total = arma::trace(decomposed);
        } else {
            // A second pass: the QR, whose R has the centred matrix's right singular vectors.
            const CentredQr qr = reduce_rows(line_weights, normalize, CentredQr(p, kernels), summary);
            decomposed = arma::trimatu(qr.r());
            mean = qr.mean();
            total = arma::accu(arma::square(decomposed));
            arma::mat u;
            // R is p × p: its SVD is small beside the pass over the units.
            if (!arma::svd(u, values, rotation, decomposed, "dc")) throw std::runtime_error("fit: the SVD of R failed");
            values = arma::square(values);
        }
        rotation = rotation.head_cols(static_cast<arma::uword>(dims));
        values = values.head(static_cast<arma::uword>(dims));
        turn_largest_positive(rotation);
    }
    const double divisor = n >= 2 ? static_cast<double>(n - 1) : 1.0;
    result["means"] = py::array_from_vector(mean);
    result["total"] = total;
    result["column_largest"] = py::array_from_vector(summary.largest);
    result["zero_rows"] = static_cast<uint64_t>(summary.zero_rows);
    result["rotation"] = py::array_from_matrix(rotation);
    result["eigenvalues"] = py::array_from_vector(arma::clamp(values, 0.0, arma::datum::inf) / divisor);
    if (gram_route) {
        result["gram"] = py::array_from_matrix(decomposed);
        result["gram_error"] = error;
    } else {
        result["r"] = py::array_from_matrix(decomposed);
    }
    return result;
}

nb::dict fit_points_and_nodes(const LineWeights& line_weights, bool normalize, const Vector1& means,
                              const Matrix2& axes, const Vector1& column_largest, const IndexList& from_,
                              const IndexList& to, int32_t n_codes) {
    const arma::uword n = line_weights.shape(0), p = line_weights.shape(1);
    const arma::vec mean = py::vector_from_array(means), largest = py::vector_from_array(column_largest);
    const arma::mat axes_matrix = py::matrix_from_array(axes);
    if (mean.n_elem != p || largest.n_elem != p || axes_matrix.n_rows != p)
        throw std::invalid_argument(
            "fit_points_and_nodes: means, column_largest and the axes' rows must have one "
            "entry per connection (" +
            std::to_string(p) + ")");
    const arma::uword dims = axes_matrix.n_cols;
    const NodeSharing sharing = node_sharing(from_, to, n_codes, largest);
    const arma::uword n_fitted = sharing.size();
    // The points (before the mean's) come from one product with the axes, p × dims, row-major.
    const FitKernels& kernels = fit_kernels();
    std::vector<double> product(p * dims);
    for (arma::uword j = 0; j < p; ++j)
        for (arma::uword d = 0; d < dims; ++d) product[j * dims + d] = axes_matrix(j, d);
    const arma::vec mean_points = axes_matrix.t() * mean;
    py::RowMajorResult points(n, dims), centroids(n, dims);
    arma::mat nodes(static_cast<arma::uword>(n_codes), dims, arma::fill::zeros);
    arma::vec point_sums, point_squares;
    {
        nb::gil_scoped_release interpreter_released;
        const SingleThreadedBlas one_blas_thread_per_call;  // see svd_axes
        // The units' node weights, a column per code, with a tile's worth of zero rows past the
        // last unit (zeroed by the thread of the segment that ends there, which touches that
        // memory first): the centroids' product reads whole tiles.
        arma::mat weights = detail::matrix_to_fill(n + block_row_multiple, n_fitted);
        std::vector<NodeFitSums> sums(fit_segments, NodeFitSums(n_fitted, dims, kernels));
        double* point_rows = points.rows_as_columns().memptr();
        on_segments(n, p, [&](arma::uword first, arma::uword last, arma::uword s) {
            ColumnBlock block(kernel_block_rows(p), p);
            Block units = sums[s].block(block.rows);
            std::vector<double> products(block.rows * dims);
            BlockNodeWeights node_weights(sharing, block.rows);
            arma::mat copy;
            std::vector<double> squares(block.rows);
            for (arma::uword begin = first; begin < last; begin += block.rows) {
                const arma::uword rows = std::min(block.rows, last - begin);
                const ReadableRows readable = readable_rows(line_weights, begin, rows, copy);
                if (!kernels.scale_columns(readable.in, readable.row_stride, readable.column_stride, rows, p, normalize,
                                           squares.data(), block.data.data(), block.rows))
                    throw std::invalid_argument("fit: the line weights must not contain NaN or Inf");
                if (rows < units.rows) units.clear_rows_from(rows);  // a short last block's others add nothing
                kernels.column_products(block.data.data(), block.rows, block.rows, p, product.data(), dims,
                                        products.data());
                for (arma::uword d = 0; d < dims; ++d)
                    for (arma::uword k = 0; k < rows; ++k) {
                        double& point = products[d * block.rows + k];
                        point -= mean_points[d];
                        point_rows[(begin + k) * dims + d] = point;
                    }
                const double* block_weights = node_weights(block, kernels);
                for (arma::uword c = 0; c < n_fitted; ++c)
                    std::copy_n(block_weights + c * block.rows, rows, weights.colptr(c) + begin);
                sums[s].put(units, rows, block_weights, products.data(), block.rows);
                sums[s].add(units);
            }
            if (first < last && last == n) weights.tail_rows(block_row_multiple).zeros();
        });
        for (arma::uword s = 1; s < fit_segments; ++s) sums[0].merge(sums[s]);
        const arma::mat fitted = detail::solve_normal_equations(sums[0].normal(), sums[0].rhs());
        point_sums = sums[0].point_sums();
        point_squares = sums[0].point_squares();
        for (arma::uword c = 0; c < n_fitted; ++c) nodes.row(sharing.codes[c]) = fitted.row(c);
        // Each unit's centroid, on the segments' threads, in whole tiles of units: one BLAS call
        // for the whole product spent its time packing the node weights for so short an inner
        // dimension.
        std::vector<double> nodes_by_code(n_fitted * dims);  // n_fitted × dims, row-major
        for (arma::uword c = 0; c < n_fitted; ++c)
            for (arma::uword d = 0; d < dims; ++d) nodes_by_code[c * dims + d] = fitted(c, d);
        double* centroid_rows = centroids.rows_as_columns().memptr();
        on_segments(n, p, [&](arma::uword first, arma::uword last, arma::uword) {
            const arma::uword chunk = kernel_block_rows(n_fitted);
            std::vector<double> product_columns(dims * chunk);
            for (arma::uword begin = first; begin < last; begin += chunk) {
                const arma::uword rows = std::min(chunk, last - begin), tiled = round_up(rows, block_row_multiple);
                kernels.column_products(weights.memptr() + begin, weights.n_rows, tiled, n_fitted, nodes_by_code.data(),
                                        dims, product_columns.data());
                for (arma::uword k = 0; k < rows; ++k)
                    for (arma::uword d = 0; d < dims; ++d)
                        centroid_rows[(begin + k) * dims + d] = product_columns[d * tiled + k];
            }
        });
    }
    arma::vec connected(static_cast<arma::uword>(n_codes), arma::fill::zeros);
    for (const arma::uword c : sharing.codes) connected[c] = 1.0;
    nb::dict result;
    result["points"] = points.release();
    result["nodes"] = py::array_from_matrix(nodes);
    result["centroids"] = centroids.release();
    result["connected"] = py::array_from_vector(connected);
    result["point_sums"] = py::array_from_vector(point_sums);
    result["point_squares"] = py::array_from_vector(point_squares);
    return result;
}

}  // namespace kova::engine
