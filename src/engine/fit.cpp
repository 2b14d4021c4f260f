// The numerical part of a model's fit, streamed over the units' line weights in fixed segments
// of rows that share the cores, each row scaled (to unit length when asked) as it is read and
// never stored whole.
//
// Pass one reduces the centred rows to a small matrix whose decomposition gives the axes: their
// centred Gram matrix, whose eigenvectors are the axes when a bound on its rounding error shows
// that they hold (see gram_axes_hold), and otherwise the triangular factor R of a Householder QR,
// whose SVD keeps the accuracy of the trailing axes. The left singular vectors are never formed.
// Pass two gives the points, the node weights and the normal equations of the nodes' fit.
#include "engine/engine.hpp"
#include "nodes/detail.hpp"
#include "util/blas_threads.hpp"
#include "util/threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// LAPACK's QR of a triangle stacked on a rectangle, [A; B] = Q [R; 0], A overwritten by R.
void dtpqrt_(const int* m, const int* n, const int* l, const int* nb, double* a, const int* lda, double* b,
             const int* ldb, double* t, const int* ldt, double* work, int* info);
}

namespace kova::engine {

namespace {

// A self-connection's share toward its code, as in the engine's other node fits.
constexpr double self_weight = 2.0;

// Rows per block: about 512 KiB of them, so that a block stays in cache while it is worked on.
arma::uword block_rows(arma::uword n_cols) {
    return std::max<arma::uword>(64, (arma::uword{1} << 16) / std::max<arma::uword>(n_cols, 1));
}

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
    explicit CentredQr(arma::uword n_cols)
        : r_(n_cols, n_cols, arma::fill::zeros),
          mean_(n_cols, arma::fill::zeros),
          panel_(static_cast<int>(std::min<arma::uword>(std::max<arma::uword>(n_cols, 1), 16))),
          t_(static_cast<arma::uword>(panel_), std::max<arma::uword>(n_cols, 1)),
          work_(static_cast<arma::uword>(panel_) * std::max<arma::uword>(n_cols, 1)) {}

    // Blocks are centred on their own means here.
    Shift shift() { return {}; }

    // `block`: connections × rows (each row a column), overwritten.
    void add(arma::mat& block) {
        const arma::uword rows = block.n_cols;
        if (rows == 0 || r_.n_cols == 0) return;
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
// takes the first rows' mean). Half the work of the QR, at BLAS speed, but it squares the
// condition number: `gram_axes_hold` decides when its axes can be trusted.
class ShiftedGram {
public:
    ShiftedGram(arma::uword n_cols, const arma::vec& centre)
        : gram_(n_cols, n_cols, arma::fill::zeros),
          sum_(n_cols, arma::fill::zeros),
          block_sum_(n_cols, arma::fill::zeros),
          centre_(centre) {}

    // Rows are shifted, and their sum kept, as they are read: a block's sum on its own, so that
    // its chain of additions is as short as the Gram matrix's.
    Shift shift() { return {centre_.memptr(), block_sum_.memptr()}; }

    // `block`: connections × rows (a row per column), shifted.
    void add(const arma::mat& block) {
        sum_ += block_sum_;
        block_sum_.zeros();
        if (block.n_cols == 0 || block.n_rows == 0) return;
        arma::syrk<false, false, true>::apply(gram_, block, 1.0, 1.0);  // gram_ += block block^T
        count_ += static_cast<double>(block.n_cols);
        ++depth_;
    }

    void merge(const ShiftedGram& other) {
        gram_ += other.gram_;
        sum_ += other.sum_;
        count_ += other.count_;
        depth_ = std::max(depth_, other.depth_) + 1;
    }

    arma::vec mean() const { return count_ > 0 ? arma::vec(centre_ + sum_ / count_) : centre_; }
    arma::mat centred_gram() const { return count_ > 0 ? arma::mat(gram_ - (sum_ / count_) * sum_.t()) : gram_; }
    // The trace of S: the sum of squares of the shifted rows, which bounds the rounding error.
    double shifted_squares() const { return arma::trace(gram_); }
    // The most partial sums that any entry passed through.
    arma::uword depth() const { return depth_; }

private:
    arma::mat gram_;
    arma::vec sum_, block_sum_;
    arma::vec centre_;
    double count_ = 0.0;
    arma::uword depth_ = 0;
};

// A row's sum of squares, in four partial sums (one chain of additions would wait on each);
// every reading of a row sums it alike.
double squares_of(const double* row, arma::uword p) {
    double partial[4] = {0.0, 0.0, 0.0, 0.0};
    arma::uword j = 0;
    for (; j + 4 <= p; j += 4)
        for (arma::uword l = 0; l < 4; ++l) partial[l] += row[j + l] * row[j + l];
    for (; j < p; ++j) partial[0] += row[j] * row[j];
    return (partial[0] + partial[1]) + (partial[2] + partial[3]);
}

// Whether the units' rows lie one after another in memory, so that a block of them can be read
// as a matrix in place.
bool rows_contiguous(const LineWeights& weights) {
    return weights.stride(1) == 1 && weights.stride(0) == static_cast<int64_t>(weights.shape(1));
}

// Rows [begin, begin + rows) of the line weights (connections × rows), read in place when they
// lie one after another, else copied into `copy` along the weights' contiguous axis (a frame's
// values are often a column-major view); each row's sum of squares into `squares`.
const double* read_block(const LineWeights& weights, arma::uword begin, arma::uword rows, arma::mat& copy,
                         arma::vec& squares) {
    const arma::uword p = weights.shape(1);
    const int64_t row_stride = weights.stride(0), column_stride = weights.stride(1);
    const double* in = weights.data() + static_cast<int64_t>(begin) * row_stride;
    const double* block = in;
    if (!rows_contiguous(weights)) {
        copy.set_size(p, rows);
        if (row_stride == 1) {
            for (arma::uword j = 0; j < p; ++j) {
                const double* column = in + static_cast<int64_t>(j) * column_stride;
                double* to = copy.memptr() + j;
                for (arma::uword k = 0; k < rows; ++k) to[k * p] = column[k];
            }
        } else {
            for (arma::uword k = 0; k < rows; ++k)
                for (arma::uword j = 0; j < p; ++j)
                    copy(j, k) = in[static_cast<int64_t>(k) * row_stride + static_cast<int64_t>(j) * column_stride];
        }
        block = copy.memptr();
    }
    squares.set_size(rows);
    for (arma::uword k = 0; k < rows; ++k) squares[k] = squares_of(block + k * p, p);
    return block;
}

// A row's divisor: its length when normalising (0 for an all-zero row, which stays zero), else 1.
double row_divisor(double squares, bool normalize) { return normalize ? std::sqrt(squares) : 1.0; }

// Rows [begin, begin + rows) into `scaled` (connections × rows), each scaled to unit length when
// asked and less the shift's centre, and each row's sum of squares into `squares`; each
// connection's largest absolute scaled weight so far kept in `largest`. One loop over each row,
// while it is in cache. Returns false if a scaled weight is not finite.
bool read_scaled_block(const LineWeights& weights, arma::uword begin, arma::uword rows, bool normalize,
                       const Shift& shift, arma::mat& scaled, arma::mat& copy, arma::vec& squares, arma::vec& largest) {
    const arma::uword p = weights.shape(1);
    const double* block = read_block(weights, begin, rows, copy, squares);
    scaled.set_size(p, rows);
    double* top = largest.memptr();
    int not_finite = 0;
    for (arma::uword k = 0; k < rows; ++k) {
        const double length = row_divisor(squares[k], normalize), *row = block + k * p;
        not_finite |= std::isnan(length);
        // One division per row, not per weight; an all-zero row stays zero.
        const double inverse = length > 0 ? 1.0 / length : 0.0;
        double* unit = scaled.colptr(k);
        for (arma::uword j = 0; j < p; ++j) {
            const double value = row[j] * inverse;
            top[j] = std::max(top[j], std::abs(value));
            not_finite |= !(std::abs(value) <= std::numeric_limits<double>::max());
            unit[j] = value;
        }
        if (shift.centre != nullptr)
            for (arma::uword j = 0; j < p; ++j) {
                unit[j] -= shift.centre[j];
                shift.sum[j] += unit[j];
            }
    }
    return !not_finite;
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
    const arma::uword step = block_rows(p);
    arma::mat block, copy;
    arma::vec squares;
    RowSummary summary{arma::vec(p, arma::fill::zeros)};
    for (arma::uword begin = first; begin < last; begin += step) {
        const arma::uword rows = std::min(step, last - begin);
        if (!read_scaled_block(weights, begin, rows, normalize, reducer.shift(), block, copy, squares, summary.largest))
            throw std::invalid_argument("fit: the line weights must not contain NaN or Inf");
        for (arma::uword k = 0; k < rows; ++k) summary.zero_rows += squares[k] == 0.0;
        reducer.add(block);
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

unsigned fit_threads() { return std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), fit_segments)); }

// Runs work(first, last, s) on each fixed segment s of the n rows, the segments sharing the
// cores, with BLAS held to one thread per call.
template <class Work>
void on_segments(arma::uword n, arma::uword p, Work work) {
    const std::vector<arma::uword> bounds = segment_bounds(n, block_rows(p));
    const unsigned threads = fit_threads();
    const SingleThreadedBlas one_blas_thread_per_call;
    run_on_threads(threads, [&](unsigned thread) {
        for (arma::uword s = thread; s < fit_segments; s += threads) work(bounds[s], bounds[s + 1], s);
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
    const double m = static_cast<double>(block_rows(p) + gram.depth() + 2);
    const double gamma = m * eps / (1.0 - m * eps);
    return 4.0 * gamma * gram.shifted_squares() + 2.0 * static_cast<double>(p) * eps * largest_value;
}

// The mean of the first block of rows: the centre of the Gram matrix's shifted sums.
arma::vec first_rows_mean(const LineWeights& weights, bool normalize) {
    const arma::uword n = weights.shape(0), p = weights.shape(1);
    if (n == 0) return arma::vec(p, arma::fill::zeros);
    arma::mat block, copy;
    arma::vec squares, largest(p, arma::fill::zeros);
    read_scaled_block(weights, 0, std::min(n, block_rows(p)), normalize, Shift{}, block, copy, squares, largest);
    return arma::mean(block, 1);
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

// How the connections share their weights out to the connected codes (codes × connections,
// the codes renumbered among themselves): 1 to each code of a connection, or the self weight
// to a self-connection's one code. A code is connected when some unit has a connection of it;
// the others have no node weight anywhere and are fitted apart (at the origin, where the
// minimum-norm solution puts them), so that the system of the others is regular. When no unit
// has any connection, every code is kept.
struct NodeSharing {
    arma::mat shares;
    std::vector<arma::uword> codes;  // the connected codes, ascending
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
    NodeSharing sharing;
    std::vector<arma::uword> number(connected.size());
    for (std::size_t c = 0; c < connected.size(); ++c)
        if (connected[c]) {
            number[c] = sharing.codes.size();
            sharing.codes.push_back(c);
        }
    sharing.shares.zeros(sharing.codes.size(), p);
    for (arma::uword i = 0; i < p; ++i)
        if (connected[from[i]] && connected[to[i]]) {
            if (from[i] == to[i])
                sharing.shares(number[from[i]], i) = self_weight;
            else
                sharing.shares(number[from[i]], i) = sharing.shares(number[to[i]], i) = 1.0;
        }
    return sharing;
}

// The normal equations of the nodes' least-squares fit, summed over rows.
struct NodeEquations {
    arma::mat normal, rhs;
    NodeEquations(arma::uword n_codes, arma::uword dims)
        : normal(n_codes, n_codes, arma::fill::zeros), rhs(n_codes, dims, arma::fill::zeros) {}
};

}  // namespace

nb::dict centred_qr(const LineWeights& line_weights, bool normalize) {
    arma::mat r;
    arma::vec mean;
    {
        nb::gil_scoped_release interpreter_released;
        const SingleThreadedBlas one_blas_thread_per_call;  // see svd_axes
        RowSummary summary;
        const CentredQr reduced = reduce_rows(line_weights, normalize, CentredQr(line_weights.shape(1)), summary);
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
        const ShiftedGram reduced = reduce_rows(line_weights, normalize,
                                                ShiftedGram(p, first_rows_mean(line_weights, normalize)), summary);
        const arma::mat centred_gram = reduced.centred_gram();
        if (!arma::eig_sym(values, rotation, centred_gram, "dc"))
            throw std::runtime_error("fit: the eigen decomposition of the Gram matrix failed");
        values = arma::reverse(values);
        rotation = arma::fliplr(rotation);
        error = gram_error(reduced, p, values.n_elem ? std::abs(values[0]) : 0.0);
        gram_route = gram_axes_hold(values, static_cast<arma::uword>(dims), error);
        if (gram_route) {
            decomposed = centred_gram;
            mean = reduced.mean();
            total = arma::trace(decomposed);
        } else {
            // A second pass: the QR, whose R has the centred matrix's right singular vectors.
            const CentredQr qr = reduce_rows(line_weights, normalize, CentredQr(p), summary);
            decomposed = arma::trimatu(qr.r());
            mean = qr.mean();
            total = arma::accu(arma::square(decomposed));
            arma::mat u;
            // R is p × p: its SVD is small beside the pass over the units.
            if (!arma::svd(u, values, rotation, decomposed, "dc")) throw std::runtime_error("fit: the SVD of R failed");
            values = arma::square(values);
        }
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
    const arma::uword n_fitted = sharing.codes.size();
    // One product gives a row's points (before the mean's) and its codes' shares: each is linear
    // in the row, so it is taken of the unscaled row, then divided by the row's length.
    const arma::mat product = arma::join_cols(axes_matrix.t(), sharing.shares);
    const arma::vec mean_points = axes_matrix.t() * mean;
    py::RowMajorResult points(n, dims), centroids(n, dims);
    arma::mat nodes(static_cast<arma::uword>(n_codes), dims, arma::fill::zeros);
    {
        nb::gil_scoped_release interpreter_released;
        const SingleThreadedBlas one_blas_thread_per_call;  // see svd_axes
        arma::mat weights = detail::matrix_to_fill(n_fitted, n);
        std::vector<NodeEquations> equations(fit_segments, NodeEquations(n_fitted, dims));
        arma::mat& point_columns = points.rows_as_columns();
        on_segments(n, p, [&](arma::uword first, arma::uword last, arma::uword s) {
            const arma::uword step = block_rows(p);
            arma::mat copy, products;
            arma::vec squares;
            for (arma::uword begin = first; begin < last; begin += step) {
                const arma::uword rows = std::min(step, last - begin);
                const double* block = read_block(line_weights, begin, rows, copy, squares);
                products = product * arma::mat(const_cast<double*>(block), p, rows, false, true);
                double* unit_points = point_columns.colptr(begin);
                double* unit_weights = weights.colptr(begin);
                for (arma::uword k = 0; k < rows; ++k) {
                    const double length = row_divisor(squares[k], normalize);
                    const double inverse = length > 0 ? 1.0 / length : 0.0;  // an all-zero row stays zero
                    const double* row = products.colptr(k);
                    double* point = unit_points + k * dims;
                    double* share = unit_weights + k * n_fitted;
                    for (arma::uword d = 0; d < dims; ++d) point[d] = row[d] * inverse - mean_points[d];
                    double sum = 0.0;
                    for (arma::uword c = 0; c < n_fitted; ++c) {
                        share[c] = row[dims + c] * inverse;
                        sum += std::abs(share[c]);
                    }
                    // Each unit's shares over their absolute sum, or over the floor when that is smaller.
                    const double scale = 1.0 / (sum < node_weight_floor ? node_weight_floor : sum);
                    for (arma::uword c = 0; c < n_fitted; ++c) share[c] *= scale;
                }
                const arma::mat block_weights(unit_weights, n_fitted, rows, false, true);
                const arma::mat block_points(unit_points, dims, rows, false, true);
                arma::syrk<false, false, true>::apply(equations[s].normal, block_weights, 1.0, 1.0);
                equations[s].rhs += block_weights * block_points.t();
            }
        });
        for (arma::uword s = 1; s < fit_segments; ++s) {
            equations[0].normal += equations[s].normal;
            equations[0].rhs += equations[s].rhs;
        }
        const arma::mat fitted = detail::solve_normal_equations(equations[0].normal, equations[0].rhs);
        for (arma::uword c = 0; c < n_fitted; ++c) nodes.row(sharing.codes[c]) = fitted.row(c);
        centroids.rows_as_columns() = fitted.t() * weights;
    }
    arma::vec connected(static_cast<arma::uword>(n_codes), arma::fill::zeros);
    for (const arma::uword c : sharing.codes) connected[c] = 1.0;
    nb::dict result;
    result["points"] = points.release();
    result["nodes"] = py::array_from_matrix(nodes);
    result["centroids"] = centroids.release();
    result["connected"] = py::array_from_vector(connected);
    return result;
}

}  // namespace kova::engine
