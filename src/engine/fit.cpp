// The numerical part of a model's fit: the units' line weights scaled, centred and reduced to
// the triangular factor R of a Householder QR of the centred matrix, in one streamed pass that
// keeps only a cache-sized block of rows besides R (fixed segments of rows are reduced side by
// side and their factors merged); then, for the SVD rotation, the SVD of the small R (its right
// singular vectors and singular values are the centred matrix's) and the points in a second
// pass. The left singular vectors are never formed.
#include "engine/engine.hpp"
#include "util/blas_threads.hpp"
#include "util/threads.hpp"

#include <algorithm>
#include <cmath>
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

// Rows per block: about 512 KiB of them, so that a block stays in cache while it is reduced.
arma::uword block_rows(arma::uword n_cols) {
    return std::max<arma::uword>(64, (arma::uword{1} << 16) / std::max<arma::uword>(n_cols, 1));
}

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

    // `block`: rows × columns, overwritten.
    void add(arma::mat& block) {
        const arma::uword rows = block.n_rows;
        if (rows == 0 || r_.n_cols == 0) return;
        const arma::rowvec block_mean = arma::mean(block, 0);
        block.each_row() -= block_mean;
        reduce(block);
        const double total = count_ + static_cast<double>(rows);
        if (count_ > 0) {
            arma::mat shift = arma::mat(block_mean - mean_.t()) * std::sqrt(count_ * static_cast<double>(rows) / total);
            reduce(shift);
        }
        mean_ += (block_mean.t() - mean_) * (static_cast<double>(rows) / total);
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
        arma::mat shift = arma::mat((other.mean_ - mean_).t()) * std::sqrt(count_ * other.count_ / total);
        reduce(shift);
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

// Pass one, over rows [first, last): each row scaled to unit length (when asked; all-zero
// rows stay zero), written to `scaled` (connections × units, i.e. the units' rows in row-major
// order) and reduced. The line weights are read in place in either order (a frame's values
// are often a column-major view). Returns each connection's largest absolute scaled weight.
arma::vec scale_and_reduce(const LineWeights& weights, arma::uword first, arma::uword last, bool normalize,
                           arma::mat& scaled, CentredQr& qr) {
    const arma::uword p = weights.shape(1);
    const double* in = weights.data();
    const int64_t row_stride = weights.stride(0), column_stride = weights.stride(1);
    const arma::uword step = block_rows(p);
    arma::mat block;
    arma::vec largest(p, arma::fill::zeros), lengths;
    bool finite = true;
    for (arma::uword begin = first; begin < last; begin += step) {
        const arma::uword rows = std::min(step, last - begin);
        block.set_size(rows, p);
        lengths.zeros(rows);
        for (arma::uword j = 0; j < p; ++j) {
            const double* column = in + static_cast<int64_t>(begin) * row_stride +
                                   static_cast<int64_t>(j) * column_stride;
            double* to = block.colptr(j);
            for (arma::uword k = 0; k < rows; ++k) {
                to[k] = column[static_cast<int64_t>(k) * row_stride];
                lengths[k] += to[k] * to[k];
            }
        }
        for (arma::uword k = 0; k < rows; ++k) lengths[k] = normalize ? std::sqrt(lengths[k]) : 1.0;
        for (arma::uword j = 0; j < p; ++j) {
            double* column = block.colptr(j);
            for (arma::uword k = 0; k < rows; ++k) {
                column[k] = lengths[k] > 0 ? column[k] / lengths[k] : 0.0;
                largest[j] = std::max(largest[j], std::abs(column[k]));
                finite &= std::isfinite(column[k]);
            }
        }
        if (!finite) throw std::invalid_argument("fit: the line weights must not contain NaN or Inf");
        scaled.cols(begin, begin + rows - 1) = block.t();
        qr.add(block);
    }
    return largest;
}

// The rows are cut into this many segments, each reduced on its own and the factors merged in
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

// Pass two: points = (scaled - mean) · axes, written row-major; the segments share the cores.
void project(const arma::mat& scaled, const arma::vec& mean, const arma::mat& axes, arma::mat& points) {
    const arma::uword n = scaled.n_cols, p = scaled.n_rows;
    if (axes.n_cols == 0) return;
    const arma::uword step = block_rows(p);
    const std::vector<arma::uword> bounds = segment_bounds(n, step);
    const unsigned threads = fit_threads();
    const SingleThreadedBlas one_blas_thread_per_call;
    run_on_threads(threads, [&](unsigned thread) {
        arma::mat centred;
        for (arma::uword s = thread; s < fit_segments; s += threads)
            for (arma::uword begin = bounds[s]; begin < bounds[s + 1]; begin += step) {
                const arma::uword rows = std::min(step, bounds[s + 1] - begin);
                centred = scaled.cols(begin, begin + rows - 1);  // connections × rows
                centred.each_col() -= mean;
                points.cols(begin, begin + rows - 1) = axes.t() * centred;
            }
    });
}

}  // namespace

nb::dict centred_fit(const LineWeights& line_weights, bool normalize, int32_t dims, bool svd) {
    const arma::uword n = line_weights.shape(0), p = line_weights.shape(1);
    if (dims < 0 || static_cast<arma::uword>(dims) > p)
        throw std::invalid_argument("centred_fit: dims must be within 0 .. " + std::to_string(p));
    const arma::uword kept = svd ? static_cast<arma::uword>(dims) : 0;
    py::RowMajorResult scaled(n, p), points(n, kept);
    arma::mat r, rotation;
    arma::vec mean, values, eigenvalues;
    arma::vec largest_scaled;
    {
        nb::gil_scoped_release interpreter_released;
        const std::vector<arma::uword> bounds = segment_bounds(n, block_rows(p));
        std::vector<CentredQr> segments(fit_segments, CentredQr(p));
        std::vector<arma::vec> largest(fit_segments);
        const unsigned threads = fit_threads();
        const SingleThreadedBlas one_blas_thread_per_call;
        run_on_threads(threads, [&](unsigned thread) {
            for (arma::uword s = thread; s < fit_segments; s += threads)
                largest[s] = scale_and_reduce(line_weights, bounds[s], bounds[s + 1], normalize,
                                              scaled.rows_as_columns(), segments[s]);
        });
        CentredQr& qr = segments[0];
        largest_scaled = largest[0];
        for (arma::uword s = 1; s < fit_segments; ++s) {
            qr.merge(segments[s]);
            largest_scaled = arma::max(largest_scaled, largest[s]);
        }
        r = arma::trimatu(qr.r());
        mean = qr.mean();
        if (svd) {
            arma::mat u;
            // R is p × p: its SVD is small beside the pass over the units.
            if (!arma::svd(u, values, rotation, r, "dc")) throw std::runtime_error("fit: the SVD of R failed");
            eigenvalues.zeros(p);
            const double divisor = n >= 2 ? static_cast<double>(n - 1) : 1.0;
            for (arma::uword j = 0; j < values.n_elem; ++j) eigenvalues[j] = values[j] * values[j] / divisor;
            // Each axis turned so that its largest-magnitude entry is positive (the first such
            // entry on a tie): the decomposition's own signs are arbitrary.
            for (arma::uword j = 0; j < rotation.n_cols; ++j) {
                const arma::uword top = arma::abs(rotation.col(j)).index_max();
                if (rotation(top, j) < 0) rotation.col(j) *= -1.0;
            }
            project(scaled.rows_as_columns(), mean, rotation.head_cols(kept), points.rows_as_columns());
        }
    }
    nb::dict result;
    result["scaled"] = scaled.release();
    result["means"] = py::array_from_vector(mean);
    result["r"] = py::array_from_matrix(r);
    result["column_largest"] = py::array_from_vector(largest_scaled);
    if (svd) {
        result["rotation"] = py::array_from_matrix(rotation);
        result["eigenvalues"] = py::array_from_vector(eigenvalues);
        result["points"] = points.release();
    }
    return result;
}

}  // namespace kova::engine
