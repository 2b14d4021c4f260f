// The rank-based fit of centroids to points, and the conversation window analysis over a frame's lines, read in place:
// one matrix of all lines (in conversation order) and where each conversation starts in it.
#include "stats/stats.hpp"
#include "engine/engine.hpp"
#include "stats/rank_fit.hpp"

#include <stdexcept>
#include <string>

namespace kova::engine {

nb::dict ccd_window(const Matrix2& lines, const Indices& conversation_starts, int32_t max_window, int32_t min_overlap) {
    const int64_t n_lines = static_cast<int64_t>(lines.shape(0));
    const int64_t* starts = conversation_starts.data();
    const std::size_t n_starts = conversation_starts.shape(0);
    if (n_starts == 0 || starts[0] != 0 || starts[n_starts - 1] != n_lines)
        throw std::invalid_argument("ccd_window: conversation_starts must run from 0 to the number of lines (" +
                                    std::to_string(n_lines) + ")");
    for (std::size_t c = 1; c < n_starts; ++c)
        if (starts[c] < starts[c - 1]) throw std::invalid_argument("ccd_window: conversation_starts must not decrease");

    const kova::CcdWindowResult window = released([&] {
        // Codes × lines, in place: each conversation is a contiguous block of columns.
        const arma::mat all = py::transposed_matrix_view(lines);
        std::vector<arma::mat> conversations;
        conversations.reserve(n_starts - 1);
        for (std::size_t c = 0; c + 1 < n_starts; ++c) {
            const arma::uword first = static_cast<arma::uword>(starts[c]),
                              stop = static_cast<arma::uword>(starts[c + 1]);
            if (stop == first)
                conversations.emplace_back(all.n_rows, 0);
            else
                conversations.emplace_back(const_cast<double*>(all.colptr(first)), all.n_rows, stop - first, false,
                                           true);
        }
        return kova::ccd_window_lines(conversations, max_window, min_overlap);
    });
    nb::dict result;
    result["window_size"] = window.window_size;
    result["peak_lag"] = window.peak_lag;
    result["lag"] = py::array_from_vector(window.lag);
    result["frob"] = py::array_from_vector(window.frob);
    result["frob_sq_unbiased"] = py::array_from_vector(window.frob_sq_unbiased);
    result["frob_unbiased_signed"] = py::array_from_vector(window.frob_unbiased_signed);
    result["total_weight"] = py::array_from_vector(window.total_weight);
    return result;
}

nb::dict pair_difference_spearman(const Matrix2& points, const Matrix2& centroids, double conf_level,
                                  uint64_t exact_units, uint64_t seed) {
    // Units as columns: the arrays' own row-major layout, copied straight.
    const kova::RankFit fit = released([&] {
        return kova::pair_difference_spearman(py::transposed_matrix_from_array(points),
                                              py::transposed_matrix_from_array(centroids), conf_level, exact_units,
                                              seed);
    });
    nb::dict result;
    result["table"] = py::array_from_matrix(fit.table);
    result["pairs"] = fit.pairs;
    result["sampled"] = fit.sampled;
    return result;
}

}  // namespace kova::engine
