// The docstrings of kova._engine. nanobind puts each routine's signature before its text.
#pragma once

namespace kova::engine::doc {

constexpr const char* module = "Compiled routines of the kova package.";

// Each instance gets its `reason` in register_core_error, from kova::reason_name, so the names
// quoted here have to stay in step with what that function returns. The class itself has no
// `reason` to read.
constexpr const char* core_error =
    "A computation the data leave without an answer. `reason` names the case (\"second_axis_zero_norm\", "
    "\"direction_zero_norm\" or \"target_zero_variance\"); the message is the core's own.";

// conversation_starts has one entry more than there are conversations: [0, 3, 5] means two of
// them, positions 0 to 2 and 3 to 4. Both outputs are added to, not overwritten, so the caller
// sets their starting values. Units x connections in C order is the same memory as the connections
// × units, column-major matrix that the core sums into, so no transposing is needed.
constexpr const char* accumulate_units =
    "accumulate_units(code_columns, line_order, conversation_starts, line_units, unit_sums, line_counts, "
    "window_back, window_forward, binary, ordered, threads, whole_numbers=[])\n\n"
    "Adds to unit_sums (units x connections, C order, float64) each unit's stanza rows, and to line_counts "
    "(int64) each unit's number of lines. Line l's codes are value l of each code column (1-D, any real "
    "NumPy type and stride, read in place). Conversation c is the lines line_order[conversation_starts[c]:"
    "conversation_starts[c+1]] (with line_order None: the lines at those positions), in that order; line l "
    "belongs to unit line_units[l]. Runs on `threads` threads without the GIL. whole_numbers[k], when given, "
    "says that floating-point column k holds whole numbers only (as scan_codes finds), so that it is summed as "
    "an integer column: exactly, in any order.";

// The second value is what the caller may hand to accumulate_units as whole_numbers[k]. A column
// marked whole there without such a scan would be summed as integers although it holds fractions.
constexpr const char* scan_codes =
    "scan_codes(column)\n\n(non_finite, whole_numbers) of a 1-D column of any real NumPy type, read once: the "
    "number of NaN and infinite values (0 for integers and booleans), and whether every value is a whole number.";

// The arrays run in parallel: entry i of both names the two codes of connection i. The node fits
// read their from_ and to arguments the same way, against column i of the line weights, and an
// entry with equal codes is a self-connection.
constexpr const char* undirected_connection_key =
    "The codes (from, to) of each connection of the undirected layout of n_codes codes, as two int64 arrays.";

constexpr const char* directed_connection_key =
    "The codes (from, to) of each connection of the directed layout of n_codes codes, as two int64 arrays.";

constexpr const char* kova_svd =
    "The SVD rotation of the points (units x connections): dict(rotation, eigenvalues, column_names).";

// r is connections x connections however many units there are, and r'r is the centred Gram matrix
// of the scaled rows. The rows are reduced in a fixed number of segments merged in order, so the
// number of cores does not change the result.
constexpr const char* centred_qr =
    "The line weights (units x connections), scaled to unit rows when normalize, then centred and reduced to "
    "their upper-triangular QR factor: dict(means, r).";

// A caller has to test which of gram and r is present, since one call returns just one of them.
// eigenvalues are divided by units - 1 (by 1 below two units) but total is not: with 101 units, an
// axis's share of the variance is eigenvalue * 100 / total. dims outside 0 .. connections is
// refused.
constexpr const char* svd_axes =
    "The SVD axes of the line weights (units x connections), scaled to unit rows when normalize, then centred: "
    "dict(means, total, column_largest, zero_rows, rotation, eigenvalues) and either gram and gram_error (the "
    "centred Gram matrix, whose eigenvectors are the axes when its error bound shows that the first dims hold) "
    "or r (the QR factor whose SVD gave them). rotation (connections x dims) and eigenvalues are the first dims "
    "axes' own. total is the centred sum of squares, column_largest each "
    "connection's largest absolute scaled weight, zero_rows the count of all-zero units; each axis is turned so "
    "that its largest-magnitude entry is positive.";

// A code counts as connected when column_largest is above zero for one of its connections; if that
// holds for none, all codes are kept. A self-connection gives its code double weight: a unit with
// 3 on A-B and 1 on A-A has shares 3 + 2 = 5 for A and 3 for B, so node weights 5/8 and 3/8.
// normalize and means must match the pass that gave the axes, or the points are centred wrongly.
constexpr const char* fit_points_and_nodes =
    "The points (the scaled, centred line weights times axes) and the least-squares nodes of the codes that "
    "some unit connects (from the keyed node weights, the others at the origin), with each unit's centroid, "
    "and the points' sums and sums of squares per axis: "
    "dict(points, nodes, centroids, connected, point_sums, point_squares).";

constexpr const char* fit_kernel_levels =
    "The levels of the fit's kernels that this processor runs, narrowest first: 'baseline', then 'avx2' and "
    "'avx512' where it has them. The fit uses the widest.";

constexpr const char* fit_kernels = "The level of the fit's kernels in use.";

// The fit routines look the level up once at their start, so a call already running on another
// thread finishes with the kernels it began with, and the new level applies from the next call.
constexpr const char* use_fit_kernels =
    "Makes the fit use the kernels of the given level, one of fit_kernel_levels() (for tests and benchmarks "
    "that compare them).";

constexpr const char* means_rotation =
    "The means rotation of the points: one axis per (a, b) pair of unit-row lists, between the two groups' "
    "means, the rest from the SVD. dict(rotation, eigenvalues, column_names).";

// The undefined cases start as a kova::Failure in the core, which the module's translator turns
// into CoreError. Without the y arguments the second axis comes from the data alone.
constexpr const char* generalized_means_rotation =
    "The generalized means rotation of the points. Axis 1 follows x_target; every column of x_design is a "
    "target column, and covariates (units x k), if given, are adjusted for by a cross-validated lasso "
    "(n_lambda penalties, k_folds folds). Axis 2 follows y_target the same way, or without y_design and "
    "y_target is the leading SVD axis of what axis 1 leaves. A categorical target gives each unit's group "
    "(x_groups groups). dict(rotation, eigenvalues, column_names); raises CoreError when the data leave an "
    "axis undefined.";

constexpr const char* node_weights_by_key =
    "The units' node weights (units x n_codes) of line weights whose columns are the connections from_ -> to.";

// The minimum-norm solution puts a code that no unit connects at the origin, which agrees with
// fit_points_and_nodes, where such codes are left out of the system and keep zero rows.
constexpr const char* node_positions_by_key =
    "Least-squares nodes (n_codes x dims) for the points' first dims axes, and the units' centroids: "
    "dict(nodes, centroids). A singular system gets the minimum-norm solution, silently.";

// Centroids are node weights times node positions, so those computed for the old nodes no longer
// fit once the nodes move; the two results belong together.
constexpr const char* move_nodes_to_unit_circle_by_key =
    "The nodes moved onto a circle in the (dim_x, dim_y) plane (mode \"equal\" or \"radial\"), and the "
    "centroids for them: dict(nodes, centroids).";

// Differences cancel a constant added to an axis, so only the relative positions of the units
// matter. Four units give 4 * 3 / 2 = 6 pairs.
constexpr const char* kova_correlation =
    "Per axis, the correlation of the pairwise differences of points and centroids, with its conf_level "
    "confidence interval: an (axes x 3) array of r, low, high.";

// There is no line_order here: the rows of lines must already lie conversation by conversation, in
// order.
constexpr const char* ccd_window =
    "The lagged cross-covariance window analysis of conversations whose lines (lines x codes, in order) are "
    "lines[conversation_starts[c]:conversation_starts[c+1]], read in place: dict(window_size, peak_lag, lag, "
    "frob, frob_sq_unbiased, frob_unbiased_signed, total_weight), as _libkova.ccd_window gives for the list of "
    "those blocks.";

// The sample keeps the work bounded: with exact_units 2000, 2000 units use all 1,999,000 pairs,
// while 5000 units, which have 12,497,500, use a sample of 1,999,000.
constexpr const char* pair_difference_spearman =
    "Per axis, Spearman's rho of the pairwise differences of points and centroids (average ranks for ties), "
    "with its conf_level interval (Fisher's z, Bonett-Wright standard error): dict(table=(axes x 3) array of "
    "rho, low, high; pairs; sampled). All pairs up to exact_units units, beyond a seeded uniform sample of "
    "exact_units*(exact_units-1)/2 pairs.";

constexpr const char* connection_lines =
    "connection_lines(code_columns, line_order, conversation_starts, candidates, window_back, window_forward, "
    "binary, ordered, threads)\n\n"
    "The lines at which accumulate_units counts one connection: (focal, first, last, weight), int64 and float64 "
    "arrays of one entry per focal line, in the conversations' order. code_columns are the connection's two code "
    "columns (undirected: either order; directed: ground, then response) or, for a directed self-connection, "
    "its one column, read in place. Lines and conversations as accumulate_units takes them. A line is focal "
    "where its row value for the connection (weight) is not zero; focal, first and last are positions in the "
    "picked order (line_order, or the lines themselves when None): the focal line and its window's first and "
    "last lines. candidates (uint8, one per line, or None for all) marks the lines that may be focal. Runs on "
    "`threads` threads without the GIL.";

// For "b", "a", "b", first-appearance order writes 0, 1, 0 and returns rows [0, 1]; sorted writes
// 1, 0, 1 and returns [1, 0]. After None, numbers may be partly written and must not be used.
constexpr const char* number_text_objects =
    "number_text_objects(values, numbers, sorted, threads, in_place=True)\n\nNumbers the labels of a 1-D object array "
    "of "
    "Python str: writes each row's label number into numbers (int64, one per row) and returns the row where each label "
    "first appears, by number (int64). sorted: numbers in the labels' str order; else in first-appearance "
    "order. None, with numbers unfinished, when a value is not exactly a str (missing values included) or "
    "holds a lone surrogate. Holds the GIL throughout; with in_place and where reads_str_in_place(), the str "
    "objects are read on up to `threads` threads, else one at a time through the interpreter. The numbers are "
    "the same either way and for any count.";

constexpr const char* reads_str_in_place =
    "reads_str_in_place()\n\nWhether number_text_objects reads str objects in place, on several threads: on "
    "the CPython versions whose layout of str this module knows (else it reads them through the interpreter).";

// With sizes [3, 4], parts 2 and 1 join to 2 * 4 + 1 = 9 in a table of 12 entries. Rows joining to
// 9, 1, 9 get the numbers 1, 0, 1, and [1, 9] is returned. A part outside its range would break
// the one-to-one joining.
constexpr const char* number_joined =
    "number_joined(parts, sizes, numbers)\n\nNumbers rows by several columns' numbers at once: part k (int64, "
    "one per row) holds numbers 0 .. sizes[k] - 1; each row's parts are joined in mixed radix, the first part "
    "most significant, and the joined values numbered in their order through a table over the product of the "
    "sizes (keep it near the row count). Writes each row's number into numbers (int64) and returns the joined "
    "value of each number (int64, ascending). Runs without the GIL.";

// Offsets [0, 2, 5] cut five bytes into two labels, bytes 0 to 1 and 2 to 4, so a chunk has one
// offset more than rows. Python orders str by code point too, so sorted numbers agree with those
// of number_text_objects.
constexpr const char* number_arrow_text =
    "number_arrow_text(offsets, data, numbers, sorted, threads)\n\nNumbers the labels of a text column held as Arrow "
    "chunks, read in place without the GIL: chunk c's row i is data[c][offsets[c][i]:offsets[c][i + 1]] "
    "(offsets int32 or int64, the chunk's own offset applied; no missing values). As number_text_objects, "
    "sorted in the UTF-8 bytes' order, which is code point order; on up to `threads` threads, to the same "
    "numbers for any count.";

}  // namespace kova::engine::doc
