// Docstrings of the module and its functions; the binding layer puts the rendered
// signature in front of each.
#pragma once

namespace kova::py::doc {

inline constexpr const char* module =
    "_libkova \u2014 nanobind bindings for libkova (KOVA rotations, node positions, CCD)";

inline constexpr const char* kova_correlation =
    "Pearson correlation + CI between unit points and centroids.\n"
    "Returns (n_dims \u00d7 3) array: columns are [r, ci_lower, ci_upper].";

inline constexpr const char* node_positions = "Multiobjective least-squares node positions for undirected KOVA.";

// A self_weight of 2 reproduces row plus column sum because a diagonal entry lies in both: a
// self-connection of 5 adds 10 to its code's weight, or 5 when self_weight is 1.
inline constexpr const char* directed_node_positions =
    "Least-squares node positions for directed (ordered) KOVA.\n"
    "\n"
    "self_weight: weight of a self-connection (ground i -> response i) in its\n"
    "code's node weight -- 2 (default) = the node's row + column sum; 1 = once.";

// Bound to the same core routine as directed_node_positions, with its fourth argument true instead
// of false.
inline constexpr const char* directed_node_positions_combine_pairs =
    "Directed node positions with paired ground+response rows combined before solving.";

// With three codes, line_weights has 3 columns in the undirected layout and 9 in the directed one.
// In 'equal' mode four nodes, all of nonzero length in the plane, end up pi/2 apart. In 'radial'
// mode with radius 2, a node at (0.6, 0.8) goes to (1.2, 1.6), keeping its angle.
inline constexpr const char* move_nodes_to_unit_circle =
    "Post-fit move of the nodes onto a circle in the plane of two dimensions,\n"
    "with the centroids recomputed for the moved nodes.\n"
    "\n"
    "The circle's radius is the longest node's length in that plane. mode\n"
    "'equal' spaces the nodes 2*pi/n apart, keeping their order around the\n"
    "origin, the longest node fixed; 'radial' moves each node out along its\n"
    "own ray. Nodes of length zero in the plane, and the other dimensions,\n"
    "are unchanged.\n"
    "\n"
    "The centroids are the fit's node weights times the moved nodes.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "line_weights : ndarray (n_units \u00d7 n_connections)\n"
    "    Line weights in the undirected layout (choose(n_codes, 2) columns), or\n"
    "    in the directed layout (n_codes\u00b2 columns) when directed is True.\n"
    "nodes : ndarray (n_codes \u00d7 n_dims)\n"
    "    Fitted node positions, one row per code.\n"
    "dim_x, dim_y : int\n"
    "    0-based columns of nodes that span the plane.\n"
    "mode : str\n"
    "    'equal' or 'radial'.\n"
    "directed : bool\n"
    "    Directed layout: self-connections count self_weight times.\n"
    "\n"
    "Returns MovedNodes (nodes, centroids).";

// The diagonal form shows that pairs are grouped by their second code. Without the diagonal, a
// fourth code therefore adds A & D, B & D, C & D at the end, and the earlier columns keep their
// places.
inline constexpr const char* undirected_connection_key =
    "(from, to) code indices of the undirected columns: A & B, A & C, B & C, ...;\n"
    "with diagonal A & A, A & B, B & B, ...";

// With n = 3, column 5 is 1*3 + 2, so it connects ground 2 to response 1.
inline constexpr const char* directed_connection_key =
    "(from, to) of the ordered columns: column j*n+i is ground i -> response j.";

// For example, with A & B at 3, A & A at 1 and self_weight 2, A gets 3 + 2 = 5 and B gets 3, which
// normalise to 0.625 and 0.375.
inline constexpr const char* node_weights_by_key =
    "Layout-agnostic node weights: each column counts toward each code it connects\n"
    "(from_[k], to[k]); a self-connection (from_ == to) self_weight times; rows L1-normalised.";

// The key alone tells which codes a column joins, so its entries must follow the order of the
// line-weight columns.
inline constexpr const char* node_positions_by_key =
    "Layout-agnostic least-squares node positions with node_weights_by_key: matches\n"
    "node_positions (undirected key) and directed_node_positions (ordered key).";

// nodes needs one row per code, in the order of the key's code indices, for the product to pair
// weights with positions.
inline constexpr const char* node_centroids_by_key = "node_weights_by_key(...) @ nodes.";

// There is no directed flag here, since the key already shows which columns are self-connections;
// dim_x, dim_y and mode have no defaults in this binding.
inline constexpr const char* move_nodes_to_unit_circle_by_key =
    "move_nodes_to_unit_circle with centroids from node_centroids_by_key.";

// Four codes give 6 columns when unordered and 16 when ordered.
inline constexpr const char* accumulate_stanza =
    "Stanza-window accumulation.\n"
    "ordered=False (default): upper-tri co-occurrences, returns (n_rows \u00d7 choose_two(n_codes)).\n"
    "ordered=True: directed \u2014 focal row as response, prior window rows as ground,\n"
    "returns (n_rows \u00d7 n_codes\u00b2). window_forward is ignored when ordered=True.";

// With 5 units, a singular value of 4 gives 16 / 4 = 4. With a single unit n_units - 1 would be
// zero, hence the divisor 1.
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

// Row (3, 4) with axis (1, 0) becomes (0, 4). An axis of (2, 0) would give (-9, 4) instead,
// because its length enters twice, which is why the caller must normalise.
inline constexpr const char* deflate =
    "Project `data` onto the hyperplane orthogonal to a unit-norm axis:\n"
    "  data - (data @ axis) @ axis.T\n"
    "\n"
    "Caller is responsible for normalizing `axis`.\n"
    "\n"
    "Returns a matrix of the same shape as `data`.";

// Numbering of the filled axes continues from the named ones: with 2 named axes out of 5, the
// labels end in SVD3, SVD4, SVD5.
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

// For axes that are not orthogonal the two ways differ. Row (1, 0) with axes (1, 0) and (0.6, 0.8)
// becomes (-0.36, -0.48) when both projections use the original row, whereas deflating by one axis
// after the other gives (0, 0).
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

// The order of the pairs matters: a later axis is computed from data that has already lost the
// earlier directions, so swapping pairs can change the axes and not just their labels.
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

// The y_* arguments have no defaults in the binding and are converted even when has_y is False, so
// y_model must still be two-dimensional and y_target one-dimensional. With lasso_eps 0.01, a
// lambda_max of 2 gives a path down to 0.02.
inline constexpr const char* generalized_means_rotation =
    "Generalized Means Rotation (GMR) with Lasso-based covariate adjustment.\n"
    "\n"
    "The x axis is the direction\n"
    "in KOVA space most explained by ``x_target`` after controlling for covariates\n"
    "via Lasso (coordinate-descent, k-fold CV). The y axis is either a second GMR\n"
    "axis (``has_y=True``) or the leading SVD of the x-deflated space.\n"
    "\n"
    "All index lists (``x1_cols``, ``x_subset``, ``y1_cols``) are **0-based int**.\n"
    "Pass an empty list ``[]`` for ``x_subset`` to use all rows.\n"
    "Pass empty arrays/lists for all ``y_*`` arguments when ``has_y=False``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "V            : ndarray (n_units \u00d7 n_dims)   KOVA point matrix\n"
    "x_model      : ndarray (n_units \u00d7 p)        model matrix for x axis\n"
    "x_target     : ndarray (n_units,)            target variable\n"
    "x1_cols      : list[int]  0-based target column indices in x_model\n"
    "x_categorical: bool\n"
    "x_n_groups   : int   number of groups (only used when x_categorical=True)\n"
    "x_subset     : list[int]  0-based row indices; [] = use all rows\n"
    "has_y        : bool  True \u2192 compute second GMR axis; False \u2192 SVD fallback\n"
    "y_model      : ndarray (n_units \u00d7 p)  (ignored when has_y=False)\n"
    "y_target     : ndarray (n_units,)     (ignored when has_y=False)\n"
    "y1_cols      : list[int]              (ignored when has_y=False)\n"
    "y_categorical: bool                   (ignored when has_y=False)\n"
    "y_n_groups   : int                    (ignored when has_y=False)\n"
    "n_lambda     : int    lambda path length (default 50)\n"
    "k_folds      : int    CV folds for lambda selection (default 5)\n"
    "lasso_eps    : float  lambda_min = lasso_eps * lambda_max (default 0.01)\n"
    "\n"
    "Returns RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',\n"
    "'SVD3', ..., 'SVDp'].";

}  // namespace kova::py::doc
