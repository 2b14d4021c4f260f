"""Node weights, least-squares node positions, centroids and the unit-circle move.

Node weights are compared with a plain NumPy sharing of the line weights written here,
the fits with numpy.linalg.lstsq and planted solutions, the unit-circle move with the
documented examples and its invariants.
"""
import math

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import _libkova as kova
from _libkova import (
    directed_node_positions,
    directed_node_positions_combine_pairs,
    move_nodes_to_unit_circle,
    move_nodes_to_unit_circle_by_key,
    node_centroids_by_key,
    node_positions,
    node_positions_by_key,
    node_weights_by_key,
)

SINGULAR_WARNING = "\nwarning: solve(): system is singular; attempting approx solution\n"
FINITE_TAIL = " contains NaN or Inf \u2014 filter or impute rows with non-finite values before calling"


# ---------------------------------------------------------------- independent references


def undirected_key(n):
    pairs = [(a, c) for c in range(1, n) for a in range(c)]
    return [a for a, _ in pairs], [c for _, c in pairs]


def directed_key(n):
    # Column r·n + g is ground g → response r.
    return [g for r in range(n) for g in range(n)], [r for r in range(n) for g in range(n)]


def reference_weights(line_weights, from_, to, n_codes, share=1.0, self_weight=2.0):
    """Each column shared out to its codes (`share` of it to each end), rows divided by
    the sum of their absolute values or by 1e-4 when that sum is smaller."""
    raw = np.zeros((line_weights.shape[0], n_codes))
    for column, (f, t) in enumerate(zip(from_, to, strict=True)):
        if f == t:
            raw[:, f] += self_weight * line_weights[:, column]
        else:
            raw[:, f] += share * line_weights[:, column]
            raw[:, t] += share * line_weights[:, column]
    sums = np.abs(raw).sum(axis=1)
    return raw / np.where(sums < 1e-4, 1e-4, sums)[:, None]


def undirected_weights(line_weights, n_codes):
    return reference_weights(line_weights, *undirected_key(n_codes), n_codes, share=0.5)


def directed_weights(line_weights, n_codes, self_weight=2.0):
    return reference_weights(line_weights, *directed_key(n_codes), n_codes, self_weight=self_weight)


def line_weights_for(rng, n_units, n_columns):
    """Summed stanza counts: small integers, an all-zero unit and one of tiny total."""
    lw = rng.poisson(0.8, size=(n_units, n_columns)).astype(float)
    if n_units >= 3 and n_columns >= 1:
        lw[1] = 0.0
        lw[2] = 0.0
        lw[2, 0] = 3e-5
    return lw


@pytest.fixture
def rng():
    return np.random.default_rng(5150)


def assert_value_error(call, message):
    with pytest.raises(ValueError) as error:
        call()
    assert str(error.value) == message


# ---------------------------------------------------------------- node weights


@pytest.mark.parametrize("n_units", [1, 7, 8, 9, 37])
@pytest.mark.parametrize("n_codes", [2, 5, 9])
def test_node_weights_by_key_match_reference(rng, n_units, n_codes):
    # Unit counts around the routine's groups of units; both standard keys and a
    # scrambled key with repeats and self-connections.
    scrambled_from = list(rng.integers(0, n_codes, size=11))
    scrambled_to = list(rng.integers(0, n_codes, size=11))
    for from_, to in [undirected_key(n_codes), directed_key(n_codes), (scrambled_from, scrambled_to)]:
        lw = line_weights_for(rng, n_units, len(from_))
        for self_weight in [2.0, 1.0, 0.0, 0.3]:
            expected = reference_weights(lw, from_, to, n_codes, self_weight=self_weight)
            assert_allclose(node_weights_by_key(lw, from_, to, n_codes, self_weight), expected, rtol=1e-14, atol=0)


def test_node_weights_documented_examples():
    assert_array_equal(node_weights_by_key(np.array([[1.0, 0, 0]]), [0, 0, 1], [1, 2, 2], 3), [[0.5, 0.5, 0]])
    # A code that no key entry names keeps a zero column.
    assert_array_equal(node_weights_by_key(np.array([[1.0, 0, 0]]), [0, 0, 1], [1, 2, 2], 4), [[0.5, 0.5, 0, 0]])
    # Undirected layout: half of each connection to each code (seen through the fit's weights).
    lw = np.array([[1.0, 0, 0], [0, 0, 3.0], [0, 0, 0]])
    assert_array_equal(node_positions(lw, np.zeros((3, 1)), 0)["weights"], [[0.5, 0.5, 0], [0, 0.5, 0.5], [0, 0, 0]])
    # Directed layout, columns A→A, B→A, A→B, B→B: raw weights (5, 1), or (3, 1) with a self weight of 1.
    lw = np.array([[2.0, 1, 0, 0]])
    assert_allclose(directed_node_positions(lw, np.zeros((1, 1)), 0)["weights"], [[5 / 6, 1 / 6]], rtol=1e-15)
    assert_array_equal(directed_node_positions(lw, np.zeros((1, 1)), 0, self_weight=1.0)["weights"], [[0.75, 0.25]])


def test_normalisation_floor():
    # Raw weights summing to 5e-5 are divided by 1e-4, ending with a sum of 0.5; at the
    # floor and above the rows sum to 1; a zero row stays zero.
    lw = np.array([[2.5e-5, 0, 0], [5e-5, 0, 0], [0.25, 0.25, 0], [0, 0, 0]])
    weights = node_weights_by_key(lw, [0, 0, 1], [1, 2, 2], 3)
    assert_allclose(np.abs(weights).sum(axis=1), [0.5, 1.0, 1.0, 0.0], rtol=1e-15)
    # Negative line weights count by their absolute value in the divisor.
    weights = node_weights_by_key(np.array([[-1.0, 3.0]]), [0, 1], [1, 2], 3)
    assert_allclose(weights, [[-1 / 6, 2 / 6, 3 / 6]], rtol=1e-15)


def test_node_weights_by_key_non_finite_values_propagate(rng):
    lw = line_weights_for(rng, 10, 6)
    lw[4, 2] = np.nan
    lw[7, 0] = np.inf
    weights = node_weights_by_key(lw, *undirected_key(4), 4)
    with np.errstate(invalid="ignore"):
        expected = reference_weights(lw, *undirected_key(4), 4)
    assert np.isnan(weights[4]).all()
    assert_array_equal(weights, expected)  # the infinite unit: NaN for codes 0 and 1, 0 elsewhere
    assert np.isfinite(np.delete(weights, [4, 7], axis=0)).all()


def test_node_weights_by_key_empty_key():
    assert_array_equal(node_weights_by_key(np.zeros((3, 0)), [], [], 2), np.zeros((3, 2)))
    assert node_weights_by_key(np.zeros((0, 3)), [0, 0, 1], [1, 2, 2], 3).shape == (0, 3)
    assert_value_error(lambda: node_weights_by_key(np.zeros((3, 0)), [], [], 0),
                       "node_weights_by_key: key index out of range for n_codes")


@pytest.mark.parametrize("from_, to, n_codes, self_weight, message", [
    ([0, 0], [1], 3, 2.0, "from and to must have the same length"),
    ([0, -1], [1], 3, 2.0, "from and to must have the same length"),
    ([0, -1, 1], [1, 2, 2], 3, 2.0, "key indices must be >= 0"),
    ([0, 0, 1], [1, 2, -2], 3, 2.0, "key indices must be >= 0"),
    ([0, 0], [1, 2], 3, 2.0, "node_weights_by_key: the key has 2 columns; line_weights has 3"),
    ([0, 0, 1], [1, 2, 3], 3, 2.0, "node_weights_by_key: key index out of range for n_codes"),
    ([0, 3, 1], [1, 2, 2], 3, 2.0, "node_weights_by_key: key index out of range for n_codes"),
    ([0, 0, 1], [1, 2, 2], 0, 2.0, "node_weights_by_key: key index out of range for n_codes"),
    ([0, 0, 1], [1, 2, 2], -4, 2.0, "node_weights_by_key: key index out of range for n_codes"),
    ([0, 0, 1], [1, 2, 2], 3, -1.0, "node_weights_by_key: self_weight must be finite and >= 0"),
    ([0, 0, 1], [1, 2, 2], 3, math.nan, "node_weights_by_key: self_weight must be finite and >= 0"),
    ([0, 0, 1], [1, 2, 2], 3, math.inf, "node_weights_by_key: self_weight must be finite and >= 0"),
    ([0, 0, 1], [1, 2, 2], 3, -1e-300, "node_weights_by_key: self_weight must be finite and >= 0"),
])
def test_node_weights_by_key_errors(from_, to, n_codes, self_weight, message):
    assert_value_error(lambda: node_weights_by_key(np.ones((2, 3)), from_, to, n_codes, self_weight), message)


def test_node_weights_by_key_accepts_negative_zero_and_subnormal_self_weight():
    lw = np.array([[1.0, 4.0]])
    assert_array_equal(node_weights_by_key(lw, [0, 0], [0, 1], 2, -0.0), [[0.5, 0.5]])
    assert_array_equal(node_weights_by_key(lw, [0, 0], [0, 1], 2, 5e-324), [[0.5, 0.5]])


def test_node_weights_by_key_key_message_names_both_counts():
    assert_value_error(lambda: node_weights_by_key(np.ones((1, 10)), *undirected_key(4), 4),
                       "node_weights_by_key: the key has 6 columns; line_weights has 10")


def test_arrays_of_other_layouts_give_the_same_weights(rng):
    lw = rng.poisson(0.8, size=(23, 10)).astype(float)
    expected = node_weights_by_key(lw, *undirected_key(5), 5)
    wide = np.zeros((23, 20))
    wide[:, ::2] = lw
    read_only = lw.copy()
    read_only.flags.writeable = False
    for variant in [np.asfortranarray(lw), wide[:, ::2], lw.astype(np.float32), lw.astype(np.int64), read_only]:
        assert_array_equal(node_weights_by_key(variant, *undirected_key(5), 5), expected)


# ---------------------------------------------------------------- least-squares fits


def fit_cases(rng, n_units=41, n_codes=5):
    """(name, call(line_weights, points, num_dims), line weights, their reference weights)."""
    und = line_weights_for(rng, n_units, n_codes * (n_codes - 1) // 2)
    dire = line_weights_for(rng, n_units, n_codes * n_codes)
    from_, to = undirected_key(n_codes)
    return [
        ("node_positions", node_positions, und, undirected_weights(und, n_codes)),
        ("directed_node_positions", directed_node_positions, dire, directed_weights(dire, n_codes)),
        ("directed_self_weight_1", lambda lw, p, k: directed_node_positions(lw, p, k, self_weight=1.0), dire,
         directed_weights(dire, n_codes, 1.0)),
        ("node_positions_by_key", lambda lw, p, k: node_positions_by_key(lw, p, k, from_, to, n_codes), und,
         reference_weights(und, from_, to, n_codes)),
    ]


def test_fits_recover_planted_nodes(rng):
    for name, fit, lw, weights in fit_cases(rng):
        planted = rng.normal(size=(weights.shape[1], 3))
        points = np.hstack([weights @ planted, rng.normal(size=(lw.shape[0], 2))])  # two columns not fitted
        result = fit(lw, points, 3)
        assert list(result) == ["nodes", "centroids", "weights", "points"], name
        assert_allclose(result["nodes"], planted, atol=1e-9, err_msg=name)
        assert_allclose(result["centroids"], points[:, :3], atol=1e-10, err_msg=name)
        assert_allclose(result["weights"], weights, rtol=1e-14, atol=0, err_msg=name)
        assert_array_equal(result["points"], points, err_msg=name)


def test_fits_match_numpy_least_squares(rng):
    for name, fit, lw, weights in fit_cases(rng):
        points = rng.normal(size=(lw.shape[0], 4))
        result = fit(lw, points, 4)
        expected = np.linalg.lstsq(weights, points, rcond=None)[0]
        assert_allclose(result["nodes"], expected, atol=1e-9, err_msg=name)
        assert_allclose(result["centroids"], result["weights"] @ result["nodes"], atol=1e-12, err_msg=name)


@pytest.mark.parametrize("num_dims", [0, 1, 2])
def test_num_dims_selects_leading_columns(rng, num_dims):
    for name, fit, lw, weights in fit_cases(rng):
        points = rng.normal(size=(lw.shape[0], 3))
        result = fit(lw, points, num_dims)
        assert result["nodes"].shape == (weights.shape[1], num_dims), name
        assert result["centroids"].shape == (lw.shape[0], num_dims), name
        assert_allclose(result["weights"], weights, rtol=1e-14, atol=0, err_msg=name)
        assert_array_equal(result["points"], points, err_msg=name)
        if num_dims:
            expected = np.linalg.lstsq(weights, points[:, :num_dims], rcond=None)[0]
            assert_allclose(result["nodes"], expected, atol=1e-9, err_msg=name)


def test_results_are_independent_copies(rng):
    lw = line_weights_for(rng, 12, 6)
    points = rng.normal(size=(12, 2))
    keep_lw, keep_points = lw.copy(), points.copy()
    result = node_positions(lw, points, 2)
    result["points"][:] = 7.0
    result["weights"][:] = 7.0
    assert_array_equal(lw, keep_lw)
    assert_array_equal(points, keep_points)
    assert not np.shares_memory(result["centroids"], result["weights"])
    assert (result["centroids"] != 7.0).any()


def test_by_key_equals_directed_fit_with_the_directed_key(rng):
    lw = line_weights_for(rng, 30, 16)
    points = rng.normal(size=(30, 3))
    for self_weight in [2.0, 1.0, 0.0]:
        ours = node_positions_by_key(lw, points, 3, *directed_key(4), 4, self_weight)
        directed = directed_node_positions(lw, points, 3, self_weight)
        for key in ours:
            assert_allclose(ours[key], directed[key], rtol=1e-12, atol=1e-12, err_msg=key)


def test_by_key_equals_undirected_fit_except_where_the_floor_acts(rng):
    lw = line_weights_for(rng, 30, 6)
    lw[3] = 0.0
    lw[3, 1] = 6e-5  # undirected raw sum 6e-5 (floored), keyed raw sum 1.2e-4 (not floored)
    points = rng.normal(size=(30, 2))
    keyed = node_positions_by_key(lw, points, 2, *undirected_key(4), 4)["weights"]
    undirected = node_positions(lw, points, 2)["weights"]
    others = np.arange(30) > 3  # unit 1 is all zero, unit 2 is floored in both (raw sums 3e-5 and 6e-5)
    assert_allclose(keyed[others], undirected[others], rtol=1e-15)
    assert_array_equal(keyed[:2], undirected[:2])
    assert_allclose(keyed[2], undirected[2] * 2, rtol=1e-15)
    assert_allclose(keyed[3], undirected[3] / 0.6, rtol=1e-12)
    # Without the floored units the fits agree as well.
    lw[2, 0] = lw[3, 1] = 1.0
    keyed_fit = node_positions_by_key(lw, points, 2, *undirected_key(4), 4)
    undirected_fit = node_positions(lw, points, 2)
    for key in keyed_fit:
        assert_allclose(keyed_fit[key], undirected_fit[key], rtol=1e-12, atol=1e-12, err_msg=key)


def test_singular_system_warns_once_per_dimension_and_uses_minimum_norm(rng, capfd):
    lw = line_weights_for(rng, 25, 6)
    lw[:, [3, 4, 5]] = 0.0  # code 3 (columns A & D, B & D, C & D) absent from every unit
    points = rng.normal(size=(25, 3))
    result = node_positions(lw, points, 3)
    assert capfd.readouterr().err == SINGULAR_WARNING * 3
    assert_allclose(result["nodes"][3], 0.0, atol=1e-12)
    weights = undirected_weights(lw, 4)
    assert_allclose(result["nodes"], np.linalg.lstsq(weights, points, rcond=None)[0], atol=1e-9)

    directed_node_positions(np.zeros((4, 9)), np.ones((4, 2)), 2)  # no weight at all: every node zero
    assert capfd.readouterr().err == SINGULAR_WARNING * 2


def test_fits_with_no_units_or_no_codes():
    empty = node_positions(np.zeros((0, 3)), np.zeros((0, 2)), 2)
    assert empty["nodes"].shape == (3, 2) and empty["centroids"].shape == (0, 2)
    no_codes = node_positions(np.ones((4, 0)), np.ones((4, 2)), 2)
    assert no_codes["nodes"].shape == (0, 2) and no_codes["weights"].shape == (4, 0)
    assert_array_equal(no_codes["centroids"], np.zeros((4, 2)))
    # No units and more point columns than the fit uses: nothing to read, zero nodes.
    wide = directed_node_positions(np.zeros((0, 4)), np.zeros((0, 5)), 1)
    assert_array_equal(wide["nodes"], np.zeros((2, 1)))


FITS_BY_NAME = {
    "node_positions": lambda lw, p, k, **kw: node_positions(lw, p, k),
    "directed_node_positions": lambda lw, p, k, **kw: directed_node_positions(lw, p, k, **kw),
    "directed_node_positions_combine_pairs": lambda lw, p, k, **kw: directed_node_positions_combine_pairs(
        lw, p, k, **kw),
    "node_positions_by_key": lambda lw, p, k, **kw: node_positions_by_key(lw, p, k, *undirected_key(3), 3, **kw),
}


def fit_input(name, n_units=4):
    n_columns = 9 if name.startswith("directed") else 3
    return np.arange(n_units * n_columns, dtype=float).reshape(n_units, n_columns) % 5


@pytest.mark.parametrize("name", ["node_positions", "directed_node_positions", "node_positions_by_key"])
@pytest.mark.parametrize("num_dims", [3, 4, 2**31 - 1])
def test_num_dims_beyond_points_columns(name, num_dims):
    # The earlier dimensions are solved first; nothing is allocated by num_dims.
    with pytest.raises(IndexError, match=r"^Mat::col\(\): index out of bounds$"):
        FITS_BY_NAME[name](fit_input(name), np.ones((4, 2)), num_dims)


@pytest.mark.parametrize("name", ["node_positions", "directed_node_positions", "node_positions_by_key"])
def test_points_with_other_row_count(name):
    with pytest.raises(RuntimeError) as error:
        FITS_BY_NAME[name](fit_input(name, 4), np.ones((5, 2)), 1)
    assert str(error.value) == "matrix multiplication: incompatible matrix dimensions: 3x4 and 5x1"
    # Without any dimension to fit there is no product and no error.
    assert FITS_BY_NAME[name](fit_input(name, 4), np.ones((5, 2)), 0)["points"].shape == (5, 2)
    # A missing first column is found before the product.
    with pytest.raises(IndexError, match="^Mat::col"):
        FITS_BY_NAME[name](fit_input(name, 4), np.ones((5, 0)), 1)


@pytest.mark.parametrize("name", list(FITS_BY_NAME))
def test_negative_num_dims_is_refused(name):
    assert_value_error(lambda: FITS_BY_NAME[name](fit_input(name), np.ones((4, 2)), -1),
                       f"{name.replace('_combine_pairs', '')}: num_dims must be >= 0, got -1")


@pytest.mark.parametrize("name, n_columns, message", [
    ("node_positions", 2, "undirected_node_weights: line_weights has 2 columns; an undirected layout has "
                          "choose(n_codes, 2) columns: 1 for 2 codes, 3 for 3 codes"),
    ("node_positions", 5, "undirected_node_weights: line_weights has 5 columns; an undirected layout has "
                          "choose(n_codes, 2) columns: 3 for 3 codes, 6 for 4 codes"),
    ("node_positions", 9, "undirected_node_weights: line_weights has 9 columns; an undirected layout has "
                          "choose(n_codes, 2) columns: 6 for 4 codes, 10 for 5 codes"),
    ("directed_node_positions", 2, "directed_node_weights: line_weights has 2 columns; a directed layout has "
                                   "n_codes\u00b2 columns: 1 for 1 code, 4 for 2 codes"),
    ("directed_node_positions", 8, "directed_node_weights: line_weights has 8 columns; a directed layout has "
                                   "n_codes\u00b2 columns: 4 for 2 codes, 9 for 3 codes"),
    ("directed_node_positions_combine_pairs", 5, "directed_node_weights: line_weights has 5 columns; a directed "
                                                 "layout has n_codes\u00b2 columns: 4 for 2 codes, 9 for 3 codes"),
])
def test_line_weights_fitting_no_layout_are_refused(name, n_columns, message):
    # The sharing step would otherwise read past the end of every unit's line weights.
    assert_value_error(lambda: FITS_BY_NAME[name](np.ones((4, n_columns)), np.ones((4, 2)), 2), message)


# ---------------------------------------------------------------- the paired fit


def test_paired_fit_sums_consecutive_rows(rng):
    lw = line_weights_for(rng, 6, 9)
    points = rng.normal(size=(6, 2))
    result = directed_node_positions_combine_pairs(lw, points, 2)
    weights = directed_weights(lw, 3)
    summed_weights = weights[0::2] + weights[1::2]
    summed_points = points[0::2] + points[1::2]
    expected = np.linalg.lstsq(summed_weights, summed_points, rcond=None)[0]
    assert_allclose(result["nodes"], expected, atol=1e-9)
    assert_allclose(result["weights"], weights, rtol=1e-14)  # the unpaired weights, one row per unit
    assert_allclose(result["centroids"], weights @ result["nodes"], atol=1e-12)
    assert_array_equal(result["points"], points)


@pytest.mark.parametrize("n_lines, n_points", [(5, 5), (1, 1), (6, 5), (6, 4), (6, 1)])
def test_paired_fit_incomplete_pairs(n_lines, n_points):
    with pytest.raises(IndexError, match=r"^Mat::row\(\): index out of bounds$"):
        directed_node_positions_combine_pairs(np.ones((n_lines, 4)), np.ones((n_points, 2)), 2)


def test_paired_fit_needs_points_of_exactly_num_dims_columns():
    for num_dims, n_columns in [(1, 2), (3, 2), (2**31 - 1, 2)]:
        with pytest.raises(RuntimeError) as error:
            directed_node_positions_combine_pairs(np.ones((4, 4)), np.ones((4, n_columns)), num_dims)
        assert str(error.value) == (f"copy into submatrix: incompatible matrix dimensions: 1x{num_dims} "
                                    f"and 1x{n_columns}")
    # Without any unit the points' columns are compared with num_dims all the same.
    with pytest.raises(RuntimeError, match="^copy into submatrix: incompatible matrix dimensions: 1x2 and 1x3$"):
        directed_node_positions_combine_pairs(np.ones((0, 4)), np.ones((0, 3)), 2)
    assert directed_node_positions_combine_pairs(np.ones((0, 4)), np.ones((0, 2)), 2)["nodes"].shape == (2, 2)


def test_paired_fit_refuses_points_with_more_rows():
    assert_value_error(
        lambda: directed_node_positions_combine_pairs(np.ones((4, 4)), np.ones((5, 2)), 2),
        "directed_node_positions: points has 5 rows; line_weights has 4 "
        "(the paired fit needs one row of points per row of line weights)")


# ---------------------------------------------------------------- order of checks in the fits


@pytest.mark.parametrize("name", list(FITS_BY_NAME))
def test_finite_checks_name_the_first_bad_argument(name):
    names = ("adj_mats", "t") if name == "node_positions" else ("line_weights", "points")
    fit = FITS_BY_NAME[name]
    for bad in [np.nan, np.inf, -np.inf]:
        lw, points = fit_input(name), np.ones((4, 2))
        lw[3, 1] = bad
        assert_value_error(lambda: fit(lw, points, 2), names[0] + FINITE_TAIL)
        points[0, 0] = bad
        assert_value_error(lambda: fit(lw, points, 2), names[0] + FINITE_TAIL)
        assert_value_error(lambda: fit(fit_input(name), points, 2), names[1] + FINITE_TAIL)
        # Every later failure gives way to the line weights' check.
        assert_value_error(lambda: fit(lw, points, -1), names[0] + FINITE_TAIL)
        assert_value_error(lambda: fit(lw, np.ones((9, 2)), 2), names[0] + FINITE_TAIL)
        assert_value_error(lambda: fit(lw[:, :2], np.ones((4, 2)), 2), names[0] + FINITE_TAIL)


def test_finite_check_sees_infinity_behind_a_zero_self_weight():
    lw = np.zeros((2, 4))
    lw[1, 0] = np.inf  # A → A, counted 0 times
    assert_value_error(lambda: directed_node_positions(lw, np.ones((2, 1)), 1, self_weight=0.0),
                       "line_weights" + FINITE_TAIL)
    assert_value_error(lambda: node_positions_by_key(lw, np.ones((2, 1)), 1, [0, 1, 0, 1], [0, 0, 1, 1], 2, 0.0),
                       "line_weights" + FINITE_TAIL)


def test_finite_huge_line_weights_are_not_mistaken_for_infinity():
    # Raw weights overflow to infinity although every line weight is finite: the fit
    # goes on, with the NaN weights that the sharing rule gives.
    lw = np.full((3, 4), 1.7e308)
    result = node_positions_by_key(lw, np.ones((3, 1)), 1, [0, 1, 0, 1], [0, 0, 1, 1], 2, 2.0)
    with np.errstate(over="ignore", invalid="ignore"):
        assert_array_equal(result["weights"], reference_weights(lw, [0, 1, 0, 1], [0, 0, 1, 1], 2))
    assert np.isnan(result["weights"]).all()


@pytest.mark.parametrize("name", ["directed_node_positions", "directed_node_positions_combine_pairs"])
def test_directed_self_weight_checked_after_finite_values(name):
    fit = FITS_BY_NAME[name]
    assert_value_error(lambda: fit(fit_input(name), np.ones((4, 2)), 2, self_weight=-1.0),
                       "directed_node_weights: self_weight must be finite and >= 0")
    points = np.ones((4, 2))
    points[1, 1] = np.nan
    assert_value_error(lambda: fit(fit_input(name), points, 2, self_weight=-1.0), "points" + FINITE_TAIL)


def test_by_key_fit_key_errors_follow_finite_checks():
    lw, points = fit_input("node_positions_by_key"), np.ones((4, 2))
    assert_value_error(lambda: node_positions_by_key(lw, points, 2, [0, 0], [1], 3),
                       "from and to must have the same length")
    assert_value_error(lambda: node_positions_by_key(lw, points, 2, [0, 0, -1], [1, 2, 2], 3),
                       "key indices must be >= 0")
    assert_value_error(lambda: node_positions_by_key(lw, points, 2, [0, 0], [1, 2], 3),
                       "node_weights_by_key: the key has 2 columns; line_weights has 3")
    assert_value_error(lambda: node_positions_by_key(lw, points, 2, [0, 0, 1], [1, 2, 2], 2),
                       "node_weights_by_key: key index out of range for n_codes")
    assert_value_error(lambda: node_positions_by_key(lw, points, 2, [0, 0, 1], [1, 2, 2], 3, -2.0),
                       "node_weights_by_key: self_weight must be finite and >= 0")
    points[2, 0] = np.inf
    assert_value_error(lambda: node_positions_by_key(lw, points, 2, [0, 0], [1], 3), "points" + FINITE_TAIL)


# ---------------------------------------------------------------- the unit-circle move


def moved(nodes, mode, dim_x=0, dim_y=1):
    """The nodes moved, through the undirected function with zero line weights."""
    nodes = np.asarray(nodes, dtype=float)
    n = nodes.shape[0]
    return move_nodes_to_unit_circle(np.zeros((1, max(n * (n - 1) // 2, 1))) if n >= 2 else np.zeros((1, 0)),
                                     np.asarray(nodes, dtype=float), dim_x, dim_y, mode)["nodes"]


def test_radial_example():
    assert_array_equal(moved([[3, 4], [1, 0], [0, 0]], "radial"), [[3, 4], [5, 0], [0, 0]])


def test_equal_examples():
    assert_allclose(moved([[2, 0], [0, 1], [-1, 0], [0, -1]], "equal"), [[2, 0], [0, 2], [-2, 0], [0, -2]],
                    atol=1e-15)
    # B comes first in the upper half (larger x) although A's angle is smaller; B stays.
    result = moved([[0.1, 0.1], [0.5, 2.0]], "equal")
    assert_array_equal(result[1], [0.5, 2.0])
    assert_allclose(result[0], [-0.5, -2.0], atol=1e-15)


def turned(point, angle):
    x, y = point
    return [x * math.cos(angle) - y * math.sin(angle), x * math.sin(angle) + y * math.cos(angle)]


def test_equal_anchor_is_the_first_longest_node():
    # Nodes 1 and 2 are both of length 5; node 1, the first, is the anchor. Cyclic
    # order: the upper half by x descending, 1 (x 3), 0 (x 0), 2 (x −4).
    result = moved([[0, 1], [3, 4], [-4, 3], [0, 0]], "equal")
    assert_array_equal(result[1], [3, 4])
    assert_allclose(result[0], turned((3, 4), 2 * math.pi / 3), atol=1e-14)
    assert_allclose(result[2], turned((3, 4), 4 * math.pi / 3), atol=1e-14)
    assert_array_equal(result[3], [0, 0])


def test_negative_zero_y_counts_as_upper_half():
    # Node 1 (1, −0.0) is second in the upper half (x descending: 0, 1, 2), so a
    # quarter turn after the anchor; in the lower half it would come last.
    result = moved([[2.0, 0.0], [1.0, -0.0], [-1.0, 0.5], [0.5, -1.0]], "equal")
    assert_array_equal(result[0], [2.0, 0.0])
    for node, quarter_turns in [(1, 1), (2, 2), (3, 3)]:
        assert_allclose(result[node], turned((2.0, 0.0), quarter_turns * math.pi / 2), atol=1e-15)


@pytest.mark.parametrize("mode", ["equal", "radial"])
def test_single_and_zero_nodes_stay(mode):
    assert_array_equal(moved([[0, 0], [0.3, -0.2], [0, 0]], mode), [[0, 0], [0.3, -0.2], [0, 0]])
    assert_array_equal(moved([[0, 0, 4], [0, 0, 5]], mode), [[0, 0, 4], [0, 0, 5]])


def test_equal_mode_invariants(rng):
    nodes = rng.normal(size=(9, 4))
    nodes[4, [1, 3]] = 0.0  # zero length in the (3, 1) plane
    result = moved(nodes, "equal", dim_x=3, dim_y=1)
    assert_array_equal(result[:, [0, 2]], nodes[:, [0, 2]])
    assert_array_equal(result[4], nodes[4])
    others = [j for j in range(9) if j != 4]
    lengths = np.hypot(nodes[others, 3], nodes[others, 1])
    assert_allclose(np.hypot(result[others, 3], result[others, 1]), lengths.max(), rtol=1e-14)
    # The anchor stays; in the documented cyclic order each node is 2π/8 further on.
    anchor = others[int(np.argmax(lengths))]
    assert_array_equal(result[anchor], nodes[anchor])
    upper = sorted((j for j in others if nodes[j, 1] >= 0), key=lambda j: -nodes[j, 3])
    lower = sorted((j for j in others if nodes[j, 1] < 0), key=lambda j: nodes[j, 3])
    order = upper + lower
    start = order.index(anchor)
    for k in range(8):
        j = order[(start + k) % 8]
        assert_allclose(result[j, [3, 1]], turned(nodes[anchor, [3, 1]], k * 2 * math.pi / 8), atol=1e-14)


def test_radial_mode_keeps_each_ray(rng):
    nodes = rng.normal(size=(6, 3))
    result = moved(nodes, "radial", dim_x=2, dim_y=0)
    radius = np.hypot(nodes[:, 2], nodes[:, 0]).max()
    assert_allclose(np.hypot(result[:, 2], result[:, 0]), radius, rtol=1e-14)
    assert_allclose(np.arctan2(result[:, 0], result[:, 2]), np.arctan2(nodes[:, 0], nodes[:, 2]), atol=1e-14)
    assert_array_equal(result[:, 1], nodes[:, 1])


@pytest.mark.parametrize("mode", ["equal", "radial"])
def test_move_recomputes_centroids_for_each_layout(rng, mode):
    nodes = rng.normal(size=(4, 3))
    und = line_weights_for(rng, 11, 6)
    result = move_nodes_to_unit_circle(und, nodes, mode=mode)
    assert list(result) == ["nodes", "centroids"]
    assert_allclose(result["centroids"], undirected_weights(und, 4) @ result["nodes"], atol=1e-13)
    dire = line_weights_for(rng, 11, 16)
    for self_weight in [2.0, 0.5]:
        result = move_nodes_to_unit_circle(dire, nodes, 0, 2, mode, True, self_weight)
        assert_allclose(result["centroids"], directed_weights(dire, 4, self_weight) @ result["nodes"], atol=1e-13)
        by_key = move_nodes_to_unit_circle_by_key(dire, nodes, 0, 2, mode, *directed_key(4), self_weight)
        assert_allclose(by_key["nodes"], result["nodes"], rtol=0, atol=0)
        assert_allclose(by_key["centroids"], result["centroids"], rtol=1e-13, atol=1e-14)


def test_move_defaults():
    nodes = np.array([[2.0, 0.0], [0.0, 1.0], [-1.0, 0.0]])
    lw = np.array([[1.0, 0.0, 1.0]])
    by_default = move_nodes_to_unit_circle(lw, nodes)
    explicit = move_nodes_to_unit_circle(lw, nodes, 0, 1, "equal", False, 2.0)
    for key in by_default:
        assert_array_equal(by_default[key], explicit[key])
    with pytest.raises(TypeError):
        move_nodes_to_unit_circle_by_key(lw, nodes, from_=[0, 0, 1], to=[1, 2, 2])


def test_node_centroids_by_key(rng):
    nodes = rng.normal(size=(5, 3))
    lw = line_weights_for(rng, 13, 7)
    from_, to = [0, 1, 4, 2, 2, 0, 3], [1, 1, 3, 0, 4, 4, 3]
    for self_weight in [2.0, 1.0]:
        expected = reference_weights(lw, from_, to, 5, self_weight=self_weight) @ nodes
        assert_allclose(node_centroids_by_key(lw, nodes, from_, to, self_weight), expected, rtol=1e-13, atol=1e-14)
    # The ordered key gives the directed centroids.
    dire = line_weights_for(rng, 13, 25)
    directed = move_nodes_to_unit_circle(dire, nodes, 0, 1, "radial", True, 1.5)
    assert_allclose(node_centroids_by_key(dire, directed["nodes"], *directed_key(5), 1.5), directed["centroids"],
                    rtol=1e-13, atol=1e-14)


@pytest.mark.parametrize("call, message", [
    (lambda: move_nodes_to_unit_circle(np.ones((2, 3)), np.ones((3, 2)), -1, 1, "bad"),
     "move_nodes_to_unit_circle: dimension indices must be >= 0"),
    (lambda: move_nodes_to_unit_circle(np.ones((2, 3)), np.ones((3, 2)), 0, -5),
     "move_nodes_to_unit_circle: dimension indices must be >= 0"),
    (lambda: move_nodes_to_unit_circle_by_key(np.ones((2, 3)), np.ones((3, 2)), -1, 0, "bad", [0], []),
     "move_nodes_to_unit_circle: dimension indices must be >= 0"),
    (lambda: move_nodes_to_unit_circle(np.ones((2, 3)), np.ones((3, 2)), 0, 1, "Equal"),
     'unit_circle_mode: mode must be "equal" or "radial", got "Equal"'),
    (lambda: move_nodes_to_unit_circle(np.ones((2, 3)), np.ones((3, 2)), 0, 1, "radial "),
     'unit_circle_mode: mode must be "equal" or "radial", got "radial "'),
    (lambda: move_nodes_to_unit_circle(np.ones((2, 3)), np.ones((3, 2)), 0, 1, ""),
     'unit_circle_mode: mode must be "equal" or "radial", got ""'),
    (lambda: move_nodes_to_unit_circle_by_key(np.ones((2, 3)), np.ones((3, 2)), 0, 1, "x", [0], []),
     'unit_circle_mode: mode must be "equal" or "radial", got "x"'),
    (lambda: move_nodes_to_unit_circle_by_key(np.ones((2, 3)), np.ones((3, 2)), 0, 5, "equal", [0], []),
     "from and to must have the same length"),
    (lambda: move_nodes_to_unit_circle_by_key(np.ones((2, 3)), np.ones((3, 2)), 0, 5, "equal", [0], [-1]),
     "key indices must be >= 0"),
    (lambda: move_nodes_to_unit_circle_by_key(np.ones((2, 3)), np.ones((3, 3)), 0, 3, "equal", [0], [1]),
     "unit_circle_nodes: dimension index out of range (nodes have 3 columns)"),
    (lambda: move_nodes_to_unit_circle(np.ones((2, 3)), np.ones((3, 3)), 3, 0),
     "unit_circle_nodes: dimension index out of range (nodes have 3 columns)"),
    (lambda: move_nodes_to_unit_circle(np.ones((2, 3)), np.ones((3, 0)), 0, 1),
     "unit_circle_nodes: dimension index out of range (nodes have 0 columns)"),
    (lambda: move_nodes_to_unit_circle(np.ones((2, 3)), np.ones((3, 3)), 2, 2),
     "unit_circle_nodes: the two dimensions must differ"),
    (lambda: move_nodes_to_unit_circle(np.full((2, 3), np.nan), np.array([[1.0, 0], [np.inf, 0], [0, 0]])),
     "unit_circle_nodes: nodes must not contain NaN or Inf"),
    (lambda: move_nodes_to_unit_circle(np.ones((2, 0)), np.ones((1, 2))),
     "node_centroids: undirected networks need at least 2 codes"),
    (lambda: move_nodes_to_unit_circle(np.ones((2, 3)), np.ones((0, 2))),
     "node_centroids: undirected networks need at least 2 codes"),
    (lambda: move_nodes_to_unit_circle(np.full((2, 5), np.nan), np.ones((4, 2))),
     "node_centroids: line_weights has 5 columns; 4 nodes need 6 (choose(n_codes, 2), undirected)"),
    (lambda: move_nodes_to_unit_circle(np.ones((2, 6)), np.ones((3, 2)), directed=True),
     "node_centroids: line_weights has 6 columns; 3 nodes need 9 (n_codes\u00b2, directed)"),
    (lambda: move_nodes_to_unit_circle(np.array([[1.0, np.nan, 0]]), np.ones((3, 2))),
     "node_centroids: input matrices must not contain NaN or Inf"),
    (lambda: move_nodes_to_unit_circle(np.ones((2, 4)), np.ones((2, 2)), directed=True, self_weight=-1.0),
     "directed_node_weights: self_weight must be finite and >= 0"),
    (lambda: move_nodes_to_unit_circle_by_key(np.array([[np.inf]]), np.ones((2, 2)), 0, 1, "equal", [0], [1]),
     "node_centroids_by_key: input matrices must not contain NaN or Inf"),
    (lambda: move_nodes_to_unit_circle_by_key(np.ones((1, 2)), np.ones((2, 2)), 0, 1, "equal", [0], [1]),
     "node_weights_by_key: the key has 1 columns; line_weights has 2"),
    (lambda: move_nodes_to_unit_circle_by_key(np.ones((1, 1)), np.ones((2, 2)), 0, 1, "equal", [0], [2]),
     "node_weights_by_key: key index out of range for n_codes"),
    (lambda: node_centroids_by_key(np.ones((1, 1)), np.ones((2, 2)), [0], [0], math.nan),
     "node_weights_by_key: self_weight must be finite and >= 0"),
    (lambda: node_centroids_by_key(np.ones((1, 1)), np.array([[0.0, np.nan]]), [0], [0]),
     "node_centroids_by_key: input matrices must not contain NaN or Inf"),
    (lambda: node_centroids_by_key(np.ones((1, 1)), np.ones((2, 2)), [0], []),
     "from and to must have the same length"),
])
def test_move_and_centroid_errors(call, message):
    assert_value_error(call, message)


def test_centroids_by_key_take_the_node_count_as_32_bits():
    # A node matrix without columns may have more rows than 32 bits count: taken as
    # 2 codes, its weights do not match the nodes.
    with pytest.raises(RuntimeError) as error:
        node_centroids_by_key(np.ones((3, 1)), np.zeros((2**32 + 2, 0)), [0], [1])
    assert str(error.value) == "matrix multiplication: incompatible matrix dimensions: 3x2 and 4294967298x0"
    assert_value_error(lambda: node_centroids_by_key(np.ones((3, 1)), np.zeros((2**32, 0)), [0], [1]),
                       "node_weights_by_key: key index out of range for n_codes")


def test_centroid_layout_edge_cases():
    # One node, directed: one column is a valid layout; an undirected NaN self weight is ignored.
    result = move_nodes_to_unit_circle(np.array([[2.0]]), np.array([[1.0, 1.0]]), directed=True)
    assert_array_equal(result["centroids"], [[1.0, 1.0]])
    result = move_nodes_to_unit_circle(np.array([[1.0]]), np.array([[1.0, 0], [0, 1]]), mode="radial",
                                       self_weight=math.nan)
    assert_array_equal(result["centroids"], [[0.5, 0.5]])
    # Nodes of zero length: unchanged, and the centroids still computed.
    result = move_nodes_to_unit_circle(np.array([[1.0]]), np.array([[0.0, 0.0, 2.0], [0.0, 0.0, 4.0]]))
    assert_array_equal(result["centroids"], [[0.0, 0.0, 3.0]])


# ---------------------------------------------------------------- the function table


DOCSTRINGS = {
    "node_positions": "Multiobjective least-squares node positions for undirected KOVA.",
    "directed_node_positions": "Least-squares node positions for directed (ordered) KOVA.\n\nself_weight: weight of a "
                               "self-connection (ground i -> response i) in its\ncode's node weight -- 2 (default) = "
                               "the node's row + column sum; 1 = once.",
    "directed_node_positions_combine_pairs": "Directed node positions with paired ground+response rows combined "
                                             "before solving.",
    "node_weights_by_key": "Layout-agnostic node weights: each column counts toward each code it connects\n(from_[k], "
                           "to[k]); a self-connection (from_ == to) self_weight times; rows L1-normalised.",
    "node_positions_by_key": "Layout-agnostic least-squares node positions with node_weights_by_key: matches\n"
                             "node_positions (undirected key) and directed_node_positions (ordered key).",
    "node_centroids_by_key": "node_weights_by_key(...) @ nodes.",
    "move_nodes_to_unit_circle_by_key": "move_nodes_to_unit_circle with centroids from node_centroids_by_key.",
}

SIGNATURES = {
    "node_positions": "(adj_mats: {A2}, t: {A2}, num_dims: int) -> dict",
    "directed_node_positions": "(line_weights: {A2}, points: {A2}, num_dims: int, self_weight: float = 2.0) -> dict",
    "directed_node_positions_combine_pairs": "(line_weights: {A2}, points: {A2}, num_dims: int, "
                                             "self_weight: float = 2.0) -> dict",
    "move_nodes_to_unit_circle": "(line_weights: {A2}, nodes: {A2}, dim_x: int = 0, dim_y: int = 1, "
                                 "mode: str = 'equal', directed: bool = False, self_weight: float = 2.0) -> dict",
    "node_weights_by_key": "(line_weights: {A2}, from_: {S}, to: {S}, n_codes: int, self_weight: float = 2.0) -> {R2}",
    "node_positions_by_key": "(line_weights: {A2}, points: {A2}, num_dims: int, from_: {S}, to: {S}, n_codes: int, "
                             "self_weight: float = 2.0) -> dict",
    "node_centroids_by_key": "(line_weights: {A2}, nodes: {A2}, from_: {S}, to: {S}, self_weight: float = 2.0) -> {R2}",
    "move_nodes_to_unit_circle_by_key": "(line_weights: {A2}, nodes: {A2}, dim_x: int, dim_y: int, mode: str, "
                                        "from_: {S}, to: {S}, self_weight: float = 2.0) -> dict",
}
RENDERED = dict(A2="ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']",
                R2="numpy.ndarray[dtype=float64, shape=(*, *)]", S="collections.abc.Sequence[int]")


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signatures_and_docstrings(name):
    head, _, doc = getattr(kova, name).__doc__.partition("\n\n")
    assert head == name + SIGNATURES[name].format(**RENDERED)
    if name in DOCSTRINGS:
        assert doc == DOCSTRINGS[name]


def test_move_docstring_quotes_its_rule():
    doc = move_nodes_to_unit_circle.__doc__.partition("\n\n")[2]
    assert doc.startswith("Post-fit move of the nodes onto a circle in the plane of two dimensions,\n"
                          "with the centroids recomputed for the moved nodes.")
    assert ("The circle's radius is the longest node's length in that plane. mode\n'equal' spaces the nodes 2*pi/n "
            "apart, keeping their order around the\norigin, the longest node fixed; 'radial' moves each node out "
            "along its\nown ray. Nodes of length zero in the plane, and the other dimensions,\nare unchanged.") in doc
    for parameter in ["line_weights", "nodes", "dim_x, dim_y", "mode", "directed"]:
        assert f"\n{parameter} : " in doc
    assert doc.endswith("\nReturns MovedNodes (nodes, centroids).")


def test_integer_and_flag_parameters_take_only_their_types():
    lw, nodes = np.ones((1, 3)), np.ones((3, 2))
    for bad in [dict(dim_x=0.0), dict(dim_x="0"), dict(directed=1), dict(mode=b"equal"), dict(dim_y=2**31),
                dict(self_weight="2"), dict(nodes=None)]:
        with pytest.raises(TypeError):
            move_nodes_to_unit_circle(lw, **dict(dict(nodes=nodes), **bad))
    for bad_key in [[0.0, 0, 1], ["0", 0, 1], [2**31, 0, 1], "012"]:
        with pytest.raises(TypeError):
            node_weights_by_key(lw, bad_key, [1, 2, 2], 3)
    assert_array_equal(node_weights_by_key(lw, (np.int64(0), 0, 1), [1, 2, True + 1], 3),
                       node_weights_by_key(lw, [0, 0, 1], [1, 2, 2], 3))
