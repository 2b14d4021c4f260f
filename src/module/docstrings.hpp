// Docstrings of the module and its functions; the binding layer puts the rendered
// signature in front of each.
#pragma once

namespace kova::py::doc {

inline constexpr const char* module = "_libkova \u2014 nanobind bindings for libkova (KOVA rotations, node positions, CCD)";

inline constexpr const char* kova_correlation =
    "Pearson correlation + CI between unit points and centroids.\n"
    "Returns (n_dims \u00d7 3) array: columns are [r, ci_lower, ci_upper].";

inline constexpr const char* undirected_connection_key =
    "(from, to) code indices of the undirected columns: A & B, A & C, B & C, ...;\n"
    "with diagonal A & A, A & B, B & B, ...";

inline constexpr const char* directed_connection_key =
    "(from, to) of the ordered columns: column j*n+i is ground i -> response j.";

inline constexpr const char* accumulate_stanza =
    "Stanza-window accumulation.\n"
    "ordered=False (default): upper-tri co-occurrences, returns (n_rows \u00d7 choose_two(n_codes)).\n"
    "ordered=True: directed \u2014 focal row as response, prior window rows as ground,\n"
    "returns (n_rows \u00d7 n_codes\u00b2). window_forward is ignored when ordered=True.";

inline constexpr const char* kova_svd =
    "SVD rotation of the unit points: the right singular vectors of `points`, in\n"
    "order of decreasing singular value. No centering, no scaling and no rank\n"
    "tolerance: every axis is kept. Caller is responsible for centering upstream.\n"
    "\n"
    "Eigenvalues are stored as the squared standard deviations of the components:\n"
    "s**2 / (n_units - 1), with divisor 1 when n_units < 2.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "points : ndarray (n_units \u00d7 n_dims)\n"
    "\n"
    "Returns RotationResult with column_names = ['SVD1', ..., 'SVDp'].\n"
    "\n"
    "No sign convention is applied: the signs of the axes are those of the LAPACK SVD.\n"
    "A deterministic sign rule may be added later.";

inline constexpr const char* deflate =
    "Project `data` onto the hyperplane orthogonal to a unit-norm axis:\n"
    "  data - (data @ axis) @ axis.T\n"
    "\n"
    "Caller is responsible for normalizing `axis`.\n"
    "\n"
    "Returns a matrix of the same shape as `data`.";

inline constexpr const char* orthogonal_svd =
    "Orthonormalize named axes via QR, fill the rest from SVD.\n"
    "\n"
    "The named axes in the output are the orthonormalized Q columns of the QR\n"
    "decomposition of `weights`, not the `weights` columns themselves; use\n"
    "complete_rotation to keep the named axes verbatim. The remaining axes come from\n"
    "an SVD of `data` expressed in the orthogonal complement of the named axes.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (n_units \u00d7 n_dims)\n"
    "weights : ndarray (n_dims \u00d7 k); columns are the named axes.\n"
    "named_labels : sequence of k str, the labels of the named axes.\n"
    "\n"
    "Returns RotationResult with column_names = named_labels + ['SVD{k+1}'..'SVDp'].";

inline constexpr const char* complete_rotation =
    "Keep named axes verbatim, fill remaining axes from an SVD of the\n"
    "data deflated by all named axes in parallel:\n"
    "  defA = data - data @ named_axes @ named_axes.T\n"
    "\n"
    "Each projection is taken from the undeflated data; for mutually orthogonal axes\n"
    "this equals deflating by one axis after the other. On rank-deficient data the\n"
    "trailing axes from the null space of defA are orthogonalized against the named\n"
    "axes, so the rotation stays orthonormal.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : ndarray (n_units \u00d7 n_dims)\n"
    "named_axes : ndarray (n_dims \u00d7 k); the caller must make each column unit-norm;\n"
    "             orthonormality between the columns is not assumed.\n"
    "named_labels : sequence of k str, the labels of the named axes.\n"
    "\n"
    "Returns RotationResult with column_names = named_labels + ['SVD{k+1}'..'SVDp'];\n"
    "the conventional labels are 'GMR1', 'GMR2', then 'SVD{k+1}'..'SVDp'.";

inline constexpr const char* means_rotation =
    "Means rotation: for each group pair (a, b), one axis along the normalized\n"
    "difference of the two groups' mean points, computed on the data progressively\n"
    "deflated by the earlier axes. The rotation finishes with orthogonal_svd, which\n"
    "fills the remaining axes. The input is column-centered first.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "points : ndarray (n_units \u00d7 n_dims)\n"
    "group_pairs : list of length k; each element is (a, b) where a and\n"
    "              b are 0-based integer index sequences into `points`.\n"
    "\n"
    "Returns RotationResult with column_names =\n"
    "['MR1', ..., 'MRk', 'SVD{k+1}', ..., 'SVDp'].\n"
    "\n"
    "There is no guard against zero-norm mean-difference vectors: two groups with\n"
    "equal means give a NaN axis.";

}  // namespace kova::py::doc
