"""kova._engine's routines against _libkova's on the same inputs, its CoreError, the quiet
node fit, and the interpreter released while it computes."""
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from numpy.testing import assert_array_equal

import _libkova
from kova import _engine

N_CODES = 5
UNDIRECTED = [k.tolist() for k in _libkova.undirected_connection_key(N_CODES)]
DIRECTED = [k.tolist() for k in _libkova.directed_connection_key(N_CODES)]
EMPTY_MODEL, EMPTY_TARGET = np.zeros((0, 0)), np.zeros(0)


def make_data():
    rng = np.random.default_rng(20240611)
    n = 40
    lines = rng.random((n, len(UNDIRECTED[0]))) * (rng.random((n, len(UNDIRECTED[0]))) < 0.7)
    directed = rng.random((n, len(DIRECTED[0])))
    centred = lines - lines.mean(axis=0)
    groups = np.arange(n) % 3  # three groups of units
    # Targets that the points follow, and covariates partly explained by them.
    numeric = centred @ rng.normal(size=centred.shape[1]) + 0.3 * rng.normal(size=n)
    second = centred @ rng.normal(size=centred.shape[1]) + 0.3 * rng.normal(size=n)
    covariates = np.column_stack([numeric + rng.normal(size=n), rng.normal(size=n)])
    indicators = (groups[:, None] == np.arange(1, 3)[None, :]).astype(float)
    points = np.ascontiguousarray((centred @ _libkova.kova_svd(centred)["rotation"])[:, :3])
    fit = _libkova.node_positions_by_key(lines, points, 3, *UNDIRECTED, N_CODES)
    return dict(lines=lines, directed=directed, centred=centred, groups=groups.astype(float), numeric=numeric,
                second=second, covariates=covariates, indicators=indicators, points=points, nodes=fit["nodes"],
                centroids=fit["centroids"], pairs=[(np.flatnonzero(groups == 0).tolist(),
                                                    np.flatnonzero(groups == 1).tolist()),
                                                   (np.flatnonzero(groups == 2).tolist(), [0, 1, 2, 3])])


D = make_data()
# Conversations of 30, 12, 55 and 4 lines whose lines answer the line before.
CONVERSATIONS = [(np.random.default_rng(n).random((n, N_CODES)) < 0.3).astype(float) for n in (30, 12, 55, 4)]
for _conversation in CONVERSATIONS:
    _conversation[1:, 1] = np.maximum(_conversation[1:, 1], _conversation[:-1, 0])
WITH_EMPTY = CONVERSATIONS[:2] + [CONVERSATIONS[2][:0], CONVERSATIONS[3]]


def stacked(conversations):
    """All lines in one matrix, and where each conversation starts in it."""
    return np.vstack(conversations), np.cumsum([0] + [len(c) for c in conversations]).astype(np.int64)


def libkova_gmr(x_design, x_target, x_categorical, x_groups, y_design=None, y_target=None, y_categorical=False,
                y_groups=0, covariates=None):
    """The same rotation through _libkova: the covariates after the target columns."""
    def model(design):
        return design if covariates is None else np.column_stack([design, covariates])

    has_y = y_design is not None
    y_args = ((model(y_design), y_target, list(range(y_design.shape[1])), y_categorical, y_groups) if has_y
              else (EMPTY_MODEL, EMPTY_TARGET, [], False, 0))
    return _libkova.generalized_means_rotation(D["centred"], model(x_design), x_target,
                                               list(range(x_design.shape[1])), x_categorical, x_groups, [], has_y,
                                               *y_args, n_lambda=12, k_folds=4)


def engine_gmr(**kw):
    return _engine.generalized_means_rotation(D["centred"], n_lambda=12, k_folds=4, **kw)


numeric_x = dict(x_design=D["numeric"][:, None], x_target=D["numeric"], x_categorical=False, x_groups=0)
categorical_x = dict(x_design=D["indicators"], x_target=D["groups"], x_categorical=True, x_groups=3)
numeric_y = dict(y_design=D["second"][:, None], y_target=D["second"])
categorical_y = dict(y_design=D["indicators"], y_target=D["groups"], y_categorical=True, y_groups=3)
key_arrays = [np.asarray(k, dtype=np.int64) for k in UNDIRECTED]

# (engine call, the same through _libkova)
CASES = {
    "undirected key": (lambda: _engine.undirected_connection_key(7), lambda: _libkova.undirected_connection_key(7)),
    "directed key": (lambda: _engine.directed_connection_key(7), lambda: _libkova.directed_connection_key(7)),
    "svd": (lambda: _engine.kova_svd(D["centred"]), lambda: _libkova.kova_svd(D["centred"])),
    "means rotation": (lambda: _engine.means_rotation(D["centred"], D["pairs"]),
                       lambda: _libkova.means_rotation(D["centred"], D["pairs"])),
    "gmr svd second axis": (lambda: engine_gmr(**numeric_x), lambda: libkova_gmr(**numeric_x)),
    "gmr covariates, numeric y": (
        lambda: engine_gmr(**numeric_x, **numeric_y, covariates=D["covariates"]),
        lambda: libkova_gmr(**numeric_x, **numeric_y, covariates=D["covariates"])),
    "gmr categorical x and y, covariates": (
        lambda: engine_gmr(**categorical_x, **categorical_y, covariates=D["covariates"][:, 1:]),
        lambda: libkova_gmr(**categorical_x, **categorical_y, covariates=D["covariates"][:, 1:])),
    "gmr categorical x, numeric y": (lambda: engine_gmr(**categorical_x, **numeric_y),
                                     lambda: libkova_gmr(**categorical_x, **numeric_y)),
    "node weights": (lambda: _engine.node_weights_by_key(D["lines"], *UNDIRECTED, N_CODES),
                     lambda: _libkova.node_weights_by_key(D["lines"], *UNDIRECTED, N_CODES)),
    "node weights, int64 keys, directed": (
        lambda: _engine.node_weights_by_key(D["directed"], *[np.asarray(k) for k in DIRECTED], N_CODES),
        lambda: _libkova.node_weights_by_key(D["directed"], *DIRECTED, N_CODES)),
    "node positions": (lambda: _engine.node_positions_by_key(D["lines"], D["points"], 3, *UNDIRECTED, N_CODES),
                       lambda: _libkova.node_positions_by_key(D["lines"], D["points"], 3, *UNDIRECTED, N_CODES)),
    "node positions, int64 keys, first two dims": (
        lambda: _engine.node_positions_by_key(D["lines"], D["points"], 2, *key_arrays, N_CODES),
        lambda: _libkova.node_positions_by_key(D["lines"], D["points"], 2, *UNDIRECTED, N_CODES)),
    "node positions, directed": (
        lambda: _engine.node_positions_by_key(D["directed"], D["points"], 3, *DIRECTED, N_CODES),
        lambda: _libkova.node_positions_by_key(D["directed"], D["points"], 3, *DIRECTED, N_CODES)),
    "unit circle equal": (
        lambda: _engine.move_nodes_to_unit_circle_by_key(D["lines"], D["nodes"], 0, 1, "equal", *UNDIRECTED),
        lambda: _libkova.move_nodes_to_unit_circle_by_key(D["lines"], D["nodes"], 0, 1, "equal", *UNDIRECTED)),
    "unit circle radial, axes 2 and 0": (
        lambda: _engine.move_nodes_to_unit_circle_by_key(D["lines"], D["nodes"], 2, 0, "radial", *key_arrays),
        lambda: _libkova.move_nodes_to_unit_circle_by_key(D["lines"], D["nodes"], 2, 0, "radial", *UNDIRECTED)),
    "correlation": (lambda: _engine.kova_correlation(D["points"], D["centroids"], 0.9),
                    lambda: _libkova.kova_correlation(D["points"], D["centroids"], 0.9)),
    # One matrix of all lines and where each conversation starts, against the list of blocks.
    "ccd window": (lambda: _engine.ccd_window(*stacked(CONVERSATIONS), 20, 10),
                   lambda: _libkova.ccd_window(CONVERSATIONS, 20, 10)),
    "ccd window, an empty and a short conversation, small overlap": (
        lambda: _engine.ccd_window(*stacked(WITH_EMPTY), 6, 2), lambda: _libkova.ccd_window(WITH_EMPTY, 6, 2)),
    "ccd window, no conversation long enough": (lambda: _engine.ccd_window(*stacked(CONVERSATIONS), 8, 100),
                                                lambda: _libkova.ccd_window(CONVERSATIONS, 8, 100)),
}

# What the engine returns of each dict, in order (the node fit keeps two of _libkova's four).
KEYS = {"svd": ["rotation", "eigenvalues", "column_names"], "node": ["nodes", "centroids"],
        "unit circle": ["nodes", "centroids"]}


def assert_same(actual, expected):
    if isinstance(expected, dict):
        for key in actual:
            assert_same(actual[key], expected[key])
    elif isinstance(expected, (tuple, list)):
        assert type(actual) is type(expected) and len(actual) == len(expected)
        for a, e in zip(actual, expected, strict=True):
            assert_same(a, e)
    elif isinstance(expected, np.ndarray):
        assert isinstance(actual, np.ndarray) and actual.dtype == expected.dtype
        assert_array_equal(actual, expected, strict=True)
    else:
        assert actual == expected


@pytest.mark.parametrize("name", CASES)
def test_same_result_as_libkova(name):
    engine_call, libkova_call = CASES[name]
    actual, expected = engine_call(), libkova_call()
    if isinstance(expected, dict):
        rotation = ["rotation", "eigenvalues", "column_names"]
        kept = ["nodes", "centroids"] if "nodes" in expected else rotation
        assert list(actual) == (list(expected) if "window_size" in expected else kept)
    assert_same(actual, expected)


GMR_FAILURES = [
    # (arguments in the engine's terms, reason, message)
    (dict(x_design=np.ones((40, 1)), x_target=np.full(40, 2.0)), "target_zero_variance",
     "gmr_direction: target has zero variance after centering"),
    # A constant target column, screened out by the lasso: the adjusted fit is zero.
    (dict(x_design=np.ones((40, 1)), x_target=D["numeric"], covariates=D["covariates"]), "direction_zero_norm",
     "gmr_direction: resulting direction has zero norm"),
    # One connection: nothing is left for a second axis.
    (dict(points=D["centred"][:, :1], x_design=D["numeric"][:, None], x_target=D["numeric"]),
     "second_axis_zero_norm", "generalized_means_rotation: y_vector has zero norm after orthogonalization"),
]


@pytest.mark.parametrize("args, reason, message", GMR_FAILURES, ids=[r for _, r, _ in GMR_FAILURES])
def test_degenerate_rotation_raises_core_error_with_its_reason(args, reason, message):
    args = dict(args)
    points = args.pop("points", D["centred"])
    with pytest.raises(_engine.CoreError) as info:
        _engine.generalized_means_rotation(points, x_categorical=False, x_groups=0, n_lambda=12, k_folds=4,
                                           **args)
    assert isinstance(info.value, RuntimeError)
    assert info.value.reason == reason
    assert str(info.value) == message
    # _libkova raises a plain RuntimeError with the same message, the engine loaded or not.
    covariates = args.pop("covariates", None)
    model = args["x_design"] if covariates is None else np.column_stack([args["x_design"], covariates])
    with pytest.raises(RuntimeError) as info:
        _libkova.generalized_means_rotation(points, model, args["x_target"], [0], False, 0, [], False, EMPTY_MODEL,
                                            EMPTY_TARGET, [], False, 0, n_lambda=12, k_folds=4)
    assert type(info.value) is RuntimeError
    assert str(info.value) == message


@pytest.mark.parametrize("call, error, message", [
    (lambda: _engine.kova_svd(np.array([[1.0, np.nan], [0.0, 1.0]])), ValueError, "points contains NaN or Inf"),
    (lambda: engine_gmr(**numeric_x, y_design=D["second"][:, None]), ValueError,
     "generalized_means_rotation: y_design and y_target come together"),
    (lambda: engine_gmr(**numeric_x, covariates=D["covariates"][:5]), RuntimeError,
     "join_rows() / join_horiz(): number of rows must be the same"),
    (lambda: engine_gmr(**dict(categorical_x, x_groups=1)), RuntimeError,
     "gmr_direction: x_n_groups must be >= 2 for categorical target"),
    (lambda: _engine.means_rotation(D["centred"], [([0, 1], [40])]), IndexError, "Mat::elem(): index out of bounds"),
    (lambda: _engine.undirected_connection_key(-1), ValueError, "undirected_connection_key: n_codes must not be"),
    (lambda: _engine.node_weights_by_key(D["lines"], [0, 1], [1], N_CODES), ValueError,
     "from and to must have the same length"),
    (lambda: _engine.node_weights_by_key(D["lines"], np.array([0, 2**40]), np.array([1, 2]), N_CODES), TypeError,
     "node_weights_by_key(): incompatible function arguments"),
    (lambda: _engine.node_positions_by_key(D["lines"], D["points"], 3, [0, -1], [1, 2], N_CODES), ValueError,
     "key indices must be >= 0"),
    (lambda: _engine.node_positions_by_key(D["lines"], D["points"][:30], 3, *UNDIRECTED, N_CODES), RuntimeError,
     "matrix multiplication: incompatible matrix dimensions"),
    (lambda: _engine.move_nodes_to_unit_circle_by_key(D["lines"], D["nodes"], 0, 1, "square", *UNDIRECTED),
     ValueError, "unit_circle_mode: mode must be"),
    (lambda: _engine.kova_correlation(D["points"], D["centroids"][:, :2], 0.95), IndexError,
     "Mat::operator(): index out of bounds"),
    (lambda: _engine.ccd_window(np.vstack(CONVERSATIONS), np.array([0, 30, 100]), 20, 10), ValueError,
     "ccd_window: conversation_starts must run from 0 to the number of lines (101)"),
    (lambda: _engine.ccd_window(np.vstack(CONVERSATIONS), np.array([0, 50, 42, 101]), 20, 10), ValueError,
     "ccd_window: conversation_starts must not decrease"),
    (lambda: _engine.ccd_window(np.vstack(CONVERSATIONS), np.array([], dtype=np.int64), 20, 10), ValueError,
     "ccd_window: conversation_starts must run from 0"),
    (lambda: _engine.number_joined([np.array([0, 1]), np.array([2, 3])], [2, 3], np.empty(2, dtype=np.int64)),
     ValueError, "number_joined: part 1 holds 3, outside 0 .. size - 1"),
    (lambda: _engine.number_joined([np.array([0, 1])], [2, 3], np.empty(2, dtype=np.int64)), ValueError,
     "number_joined: give one size per part"),
])
def test_what_the_core_refuses_raises(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert not isinstance(info.value, _engine.CoreError)
    assert str(info.value).startswith(message)


def test_singular_node_fit_is_quiet_in_the_engine_only():
    """Standard error of a fresh interpreter, read at its file descriptor."""
    script = textwrap.dedent("""
        import sys, numpy as np, _libkova
        from kova import _engine
        module = _engine if sys.argv[1] == "engine" else _libkova
        key = _libkova.undirected_connection_key(4)
        lines = np.random.default_rng(1).random((12, 6))
        lines[:, (key[0] == 3) | (key[1] == 3)] = 0.0  # code 3 in no connection: a singular system
        points = np.random.default_rng(2).normal(size=(12, 2))
        fit = module.node_positions_by_key(lines, points, 2, key[0].tolist(), key[1].tolist(), 4)
        print(abs(fit["nodes"][3]).max())
    """)
    runs = {module: subprocess.run([sys.executable, "-c", script, module], capture_output=True, text=True,
                                   check=True) for module in ["engine", "libkova"]}
    assert runs["engine"].stderr == ""
    assert runs["libkova"].stderr == "\nwarning: solve(): system is singular; attempting approx solution\n" * 2
    assert float(runs["engine"].stdout) == float(runs["libkova"].stdout) == 0.0


@pytest.mark.parametrize("module, releases", [(_engine, True), (_libkova, False)], ids=["engine", "libkova"])
def test_interpreter_released_during_a_large_svd(module, releases):
    """A Python thread runs through the middle of the call exactly when the call lets it."""
    points = np.random.default_rng(3).normal(size=(3000, 400))
    ticks, span, done = [], [], threading.Event()

    def rotate():
        span.append(time.perf_counter())
        module.kova_svd(points)
        span.append(time.perf_counter())
        done.set()

    worker = threading.Thread(target=rotate)
    worker.start()
    while not done.is_set():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    worker.join()
    start, end = span
    quarter = (end - start) / 4
    in_the_middle = [t for t in ticks if start + quarter < t < end - quarter]
    assert bool(in_the_middle) == releases
