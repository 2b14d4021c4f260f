"""Property-based fuzzing: every call returns the documented shape and dtype or raises
one of the documented exception classes with a message, never crashes.

The number of examples per function comes from KOVA_FUZZ_EXAMPLES (`make fuzz` runs many
under the sanitizers); sizes are bounded so that no case needs much memory.
"""
from __future__ import annotations

import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _libkova as kova
from fuzz_count import count

EXAMPLES = int(os.environ.get("KOVA_FUZZ_EXAMPLES", "60"))
fuzz_settings = settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=True,
                         suppress_health_check=list(HealthCheck))

INT32_EDGES = [0, 1, 2, 3, -1, -2, 2**31 - 1, 2**31 - 2, -(2**31), -(2**31) + 1]
SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, 2.0, 0.5, np.nan, np.inf, -np.inf, 1e308, -1e308, 5e-324, -5e-324, 1e-300]

values = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(allow_nan=True, allow_infinity=True),
                   st.integers(-3, 3).map(float))
int32s = st.one_of(st.sampled_from(INT32_EDGES), st.integers(-(2**31), 2**31 - 1), st.integers(-5, 40))
# Values of the wrong type for each kind of parameter: each must be refused by the binding layer.
WRONG_TYPES = [None, "1", b"1", 1.5, object(), [[1.0]], (1, 2), {"a": 1}, np.float32(1.0)]
LIST_PARAMETERS = {"group_pairs", "conversations"}
SEQUENCE_PARAMETERS = {"from_", "to", "x1_cols", "y1_cols", "x_subset", "named_labels"}
WRONG_FOR_LIST = [None, "1", (1, 2), 1.5, object(), np.ones(2)]
WRONG_FOR_SEQUENCE = [None, "12", b"12", 1, 1.5, [1.5], [None], object()]
# A float parameter takes ints and NumPy scalars too, so only these are wrong for it.
FLOAT_PARAMETERS = {"conf_level", "self_weight", "lasso_eps"}
WRONG_FOR_FLOAT = [None, "1", b"1", object(), [[1.0]], (1, 2), {"a": 1}, np.ones(2)]
STRING_PARAMETERS = {"mode"}
WRONG_FOR_STRING = [None, b"equal", 1, 1.5, object(), ["equal"]]

def matrices(max_rows=8, max_cols=8, min_rows=0, min_cols=0):
    shapes = st.tuples(st.integers(min_rows, max_rows), st.integers(min_cols, max_cols))
    return shapes.flatmap(lambda s: hnp.arrays(np.float64, s, elements=values))


def check_outcome(call, allowed, check_result):
    """Runs call(); a result must pass check_result, an exception must be allowed."""
    try:
        result = call()
    except allowed as error:
        assert str(error), f"{type(error).__name__} without a message"
        return None
    check_result(result)
    return result


def assert_array(result, shape, dtype=np.float64):
    assert isinstance(result, np.ndarray), type(result)
    assert result.dtype == dtype and result.shape == shape, (result.dtype, result.shape, shape)


@st.composite
def maybe_wrong(draw, arguments: dict, wrong_probability=0.1):
    """With some probability replaces one argument by a value of the wrong type."""
    if arguments and draw(st.floats(0, 1)) < wrong_probability:
        name = draw(st.sampled_from(sorted(arguments)))
        if name in LIST_PARAMETERS:
            candidates = WRONG_FOR_LIST
        elif name in SEQUENCE_PARAMETERS:
            candidates = WRONG_FOR_SEQUENCE + (["ab", [1]] if name == "named_labels" else [])
        elif name in FLOAT_PARAMETERS:
            candidates = WRONG_FOR_FLOAT
        elif name in STRING_PARAMETERS:
            candidates = WRONG_FOR_STRING
        else:
            candidates = WRONG_TYPES
        arguments = dict(arguments, **{name: draw(st.sampled_from(candidates))})
        return arguments, True
    return arguments, False

def fuzz_call(function, arguments, wrong, allowed, check_result):
    count(function)
    if wrong:
        with pytest.raises(TypeError):
            function(**arguments)
        return
    check_outcome(lambda: function(**arguments), allowed, check_result)


# --- connection keys and stanza accumulation ---------------------------------------

@fuzz_settings
@given(st.data())
def test_fuzz_connection_keys(data):
    n = data.draw(st.one_of(st.integers(-3, 300), st.sampled_from([-(2**31), 2**31 - 1, 65537, 46342])))
    diagonal = data.draw(st.booleans())
    arguments, wrong = data.draw(maybe_wrong({"n_codes": n, "diagonal": diagonal}))

    def undirected_ok(key):
        count = n * (n + 1) // 2 if diagonal else n * (n - 1) // 2
        assert isinstance(key, tuple) and len(key) == 2
        for part in key:
            assert_array(part, (count,), np.int64)

    fuzz_call(kova.undirected_connection_key, arguments, wrong, (ValueError, RuntimeError, MemoryError), undirected_ok)

    def directed_ok(key):
        for part in key:
            assert_array(part, (n * n,), np.int64)

    arguments.pop("diagonal")
    fuzz_call(kova.directed_connection_key, arguments, wrong and "n_codes" in arguments and
              not isinstance(arguments["n_codes"], int), (ValueError, MemoryError), directed_ok)


@fuzz_settings
@given(st.data())
def test_fuzz_accumulate_stanza(data):
    codes = data.draw(matrices(max_rows=30, max_cols=9))
    ordered = data.draw(st.booleans())
    arguments, wrong = data.draw(maybe_wrong({
        "codes": codes, "window_back": data.draw(int32s), "window_forward": data.draw(int32s),
        "binary": data.draw(st.booleans()), "ordered": ordered}))
    k = codes.shape[1]
    columns = k * k if ordered else k * (k - 1) // 2
    fuzz_call(kova.accumulate_stanza, arguments, wrong, (IndexError,),
              lambda out: assert_array(out, (codes.shape[0], columns)))


# --- rotations ----------------------------------------------------------------------

def rotation_dict_ok(p, named=None):
    def check(result):
        assert isinstance(result, dict) and list(result) == ["rotation", "eigenvalues", "column_names"]
        # A decomposition that fails to converge leaves an empty rotation.
        assert result["rotation"].shape in [(p, p), (0, 0)] and result["rotation"].dtype == np.float64
        assert_array(result["eigenvalues"], (p,))
        names = result["column_names"]
        assert isinstance(names, list) and len(names) == p and all(isinstance(n, str) for n in names)
        if named is not None and len(named) <= p:
            assert names[:len(named)] == list(named)
    return check


labels = st.lists(st.text(max_size=4), max_size=6)


@fuzz_settings
@given(st.data())
def test_fuzz_kova_svd_and_deflate(data):
    points = data.draw(matrices(max_rows=12, max_cols=7))
    arguments, wrong = data.draw(maybe_wrong({"points": points}))
    fuzz_call(kova.kova_svd, arguments, wrong, (ValueError,), rotation_dict_ok(points.shape[1]))

    axis = data.draw(hnp.arrays(np.float64, st.integers(0, 8), elements=values))
    arguments, wrong = data.draw(maybe_wrong({"data": points, "axis": axis}))
    fuzz_call(kova.deflate, arguments, wrong, (RuntimeError,), lambda out: assert_array(out, points.shape))


@fuzz_settings
@given(st.data())
def test_fuzz_named_axis_rotations(data):
    x = data.draw(matrices(max_rows=10, max_cols=6))
    axes = data.draw(matrices(max_rows=7, max_cols=7))
    names = data.draw(labels)
    for function, axes_name in [(kova.orthogonal_svd, "weights"), (kova.complete_rotation, "named_axes")]:
        arguments, wrong = data.draw(maybe_wrong({"data": x, axes_name: axes, "named_labels": names}))
        fuzz_call(function, arguments, wrong, (RuntimeError, IndexError, ValueError),
                  rotation_dict_ok(x.shape[1], names))


group = st.one_of(st.lists(st.integers(-2, 12), max_size=6), hnp.arrays(np.int64, st.integers(0, 5),
                                                                           elements=st.integers(0, 12)))
pair_like = st.one_of(st.tuples(group, group), st.lists(group, max_size=3), st.just("ab"), st.just(3),
                      st.tuples(group, st.lists(st.floats(0, 5), max_size=2)))


@fuzz_settings
@given(st.data())
def test_fuzz_means_rotation(data):
    points = data.draw(matrices(max_rows=12, max_cols=6))
    pairs = data.draw(st.lists(pair_like, max_size=4))
    arguments, wrong = data.draw(maybe_wrong({"points": points, "group_pairs": pairs}))
    fuzz_call(kova.means_rotation, arguments, wrong, (RuntimeError, IndexError, ValueError),
              rotation_dict_ok(points.shape[1]))


# --- fit statistics and conversation windows ---------------------------------------

@fuzz_settings
@given(st.data())
def test_fuzz_kova_correlation(data):
    points = data.draw(matrices(max_rows=9, max_cols=5))
    same_shape = data.draw(st.booleans())
    centroids = (data.draw(hnp.arrays(np.float64, points.shape, elements=values)) if same_shape
                 else data.draw(matrices(max_rows=9, max_cols=5)))
    level = data.draw(st.one_of(st.sampled_from([0.95, 0.0, -0.5, 1.0, -1.0]), values))
    arguments, wrong = data.draw(maybe_wrong({"points": points, "centroids": centroids, "conf_level": level}))
    fuzz_call(kova.kova_correlation, arguments, wrong, (IndexError, RuntimeError),
              lambda out: assert_array(out, (points.shape[1], 3)))


@fuzz_settings
@given(st.data())
def test_fuzz_ccd_window(data):
    conversations = data.draw(st.lists(st.one_of(matrices(max_rows=14, max_cols=4), st.just([[1.0]]),
                                                 st.just(np.ones(3))), max_size=4))
    max_window = data.draw(st.one_of(st.integers(-3, 16), st.sampled_from([-(2**31), 2**31 - 1])))
    arguments, wrong = data.draw(maybe_wrong({"conversations": conversations, "max_window": max_window,
                                              "min_overlap": data.draw(st.one_of(st.integers(-3, 12), int32s))}))

    def window_ok(result):
        length = max(max_window, 0) + 1
        assert list(result) == ["window_size", "peak_lag", "lag", "frob", "frob_sq_unbiased",
                                "frob_unbiased_signed", "total_weight"]
        assert 1 <= result["window_size"] <= max(max_window, 1) and 0 <= result["peak_lag"] <= max(max_window, 0)
        for key in ["lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight"]:
            assert_array(result[key], (length,))

    fuzz_call(kova.ccd_window, arguments, wrong, (RuntimeError, IndexError, MemoryError), window_ok)


# --- node positions -------------------------------------------------------------------

NODE_ERRORS = (ValueError, IndexError, RuntimeError, MemoryError)
key_lists = st.lists(st.one_of(st.integers(-2, 7), st.sampled_from([2**31 - 1, -(2**31)])), max_size=12)
code_counts = st.one_of(st.integers(-2, 8), st.sampled_from([2**31 - 1, -(2**31)]))
dimension_counts = st.one_of(st.integers(-2, 5), st.sampled_from([2**31 - 1, -(2**31)]))


def fitted_nodes_ok(n_units, n_codes, num_dims, points_shape):
    def check(result):
        assert isinstance(result, dict) and list(result) == ["nodes", "centroids", "weights", "points"]
        assert_array(result["nodes"], (n_codes, num_dims))
        assert_array(result["centroids"], (n_units, num_dims))
        assert_array(result["weights"], (n_units, n_codes))
        assert_array(result["points"], points_shape)
    return check


def codes_of_layout(n_columns, directed):
    if directed:
        n = int(round(n_columns ** 0.5))
        return n if n * n == n_columns else None
    n = 0 if n_columns == 0 else int(round((1 + (1 + 8 * n_columns) ** 0.5) / 2))
    return n if n * (n - 1) // 2 == n_columns else None


@fuzz_settings
@given(st.data())
def test_fuzz_node_weights_and_fits(data):
    line_weights = data.draw(matrices(max_rows=19, max_cols=10))
    n_units, n_columns = line_weights.shape
    point_rows = data.draw(st.sampled_from([n_units, n_units, n_units, max(n_units - 1, 0), n_units + 1]))
    points = data.draw(hnp.arrays(np.float64, (point_rows, data.draw(st.integers(0, 4))), elements=values))
    from_, to, n_codes = data.draw(key_lists), data.draw(key_lists), data.draw(code_counts)
    num_dims, self_weight = data.draw(dimension_counts), data.draw(values)

    arguments, wrong = data.draw(maybe_wrong({"line_weights": line_weights, "from_": from_, "to": to,
                                              "n_codes": n_codes, "self_weight": self_weight}))
    fuzz_call(kova.node_weights_by_key, arguments, wrong, NODE_ERRORS,
              lambda out: assert_array(out, (n_units, n_codes)))

    arguments, wrong = data.draw(maybe_wrong({"line_weights": line_weights, "points": points, "num_dims": num_dims,
                                              "from_": from_, "to": to, "n_codes": n_codes,
                                              "self_weight": self_weight}))
    fuzz_call(kova.node_positions_by_key, arguments, wrong, NODE_ERRORS,
              fitted_nodes_ok(n_units, n_codes, num_dims, points.shape))

    for function, directed in [(kova.node_positions, False), (kova.directed_node_positions, True),
                               (kova.directed_node_positions_combine_pairs, True)]:
        names = ("adj_mats", "t") if function is kova.node_positions else ("line_weights", "points")
        arguments = {names[0]: line_weights, names[1]: points, "num_dims": num_dims}
        if directed:
            arguments["self_weight"] = self_weight
        arguments, wrong = data.draw(maybe_wrong(arguments))
        fuzz_call(function, arguments, wrong, NODE_ERRORS,
                  fitted_nodes_ok(n_units, codes_of_layout(n_columns, directed), num_dims, points.shape))


@fuzz_settings
@given(st.data())
def test_fuzz_unit_circle_and_centroids(data):
    line_weights = data.draw(matrices(max_rows=9, max_cols=10))
    nodes = data.draw(matrices(max_rows=6, max_cols=4))
    dims = st.one_of(st.integers(-2, 4), st.sampled_from(INT32_EDGES))
    mode = data.draw(st.sampled_from(["equal", "radial", "Equal", "", "radial\0"]))
    from_, to, self_weight = data.draw(key_lists), data.draw(key_lists), data.draw(values)

    def moved_ok(result):
        assert isinstance(result, dict) and list(result) == ["nodes", "centroids"]
        assert_array(result["nodes"], nodes.shape)
        assert_array(result["centroids"], (line_weights.shape[0], nodes.shape[1]))

    arguments, wrong = data.draw(maybe_wrong({
        "line_weights": line_weights, "nodes": nodes, "dim_x": data.draw(dims), "dim_y": data.draw(dims),
        "mode": mode, "directed": data.draw(st.booleans()), "self_weight": self_weight}))
    fuzz_call(kova.move_nodes_to_unit_circle, arguments, wrong, (ValueError,), moved_ok)

    arguments, wrong = data.draw(maybe_wrong({
        "line_weights": line_weights, "nodes": nodes, "dim_x": data.draw(dims), "dim_y": data.draw(dims),
        "mode": mode, "from_": from_, "to": to, "self_weight": self_weight}))
    fuzz_call(kova.move_nodes_to_unit_circle_by_key, arguments, wrong, (ValueError,), moved_ok)

    arguments, wrong = data.draw(maybe_wrong({"line_weights": line_weights, "nodes": nodes, "from_": from_,
                                              "to": to, "self_weight": self_weight}))
    fuzz_call(kova.node_centroids_by_key, arguments, wrong, (ValueError,),
              lambda out: assert_array(out, (line_weights.shape[0], nodes.shape[1])))
