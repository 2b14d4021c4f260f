"""Rotations: kova_svd, deflate, orthogonal_svd, complete_rotation, means_rotation.

Decompositions are compared with numpy.linalg up to a sign per column; the means
rotation with a NumPy implementation of the same steps written here.
"""
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import _libkova
from _libkova import complete_rotation, deflate, kova_svd, means_rotation, orthogonal_svd

ROTATIONS_WITH_NAMED_AXES = [orthogonal_svd, complete_rotation]


def centred(rng, n, p, scales=None):
    x = rng.normal(size=(n, p))
    if scales is not None:
        x *= scales
    return x - x.mean(axis=0) if n > 0 else x


def assert_orthonormal(rotation, atol=1e-12):
    p = rotation.shape[1]
    assert_allclose(rotation.T @ rotation, np.eye(p), atol=atol)


def assert_same_up_to_sign(actual, expected, atol=1e-10):
    """Columns equal up to one sign each."""
    assert actual.shape == expected.shape
    for j in range(expected.shape[1]):
        sign = 1.0 if actual[:, j] @ expected[:, j] >= 0 else -1.0
        assert_allclose(actual[:, j], sign * expected[:, j], atol=atol, err_msg=f"column {j}")


def svd_labels(first, p):
    return [f"SVD{j + 1}" for j in range(first, p)]


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


# ---------------------------------------------------------------- kova_svd


@pytest.mark.parametrize("n, p", [(60, 5), (400, 12), (7, 7), (3, 6), (2, 9)])
def test_kova_svd_matches_numpy_decomposition(rng, n, p):
    # Distinct scales keep the singular values apart, so the axes are determined up to sign.
    x = centred(rng, n, p, scales=np.linspace(3.0, 0.5, p))
    result = kova_svd(x)
    rotation, eigenvalues = result["rotation"], result["eigenvalues"]

    assert list(result) == ["rotation", "eigenvalues", "column_names"]
    assert result["column_names"] == svd_labels(0, p)
    assert rotation.shape == (p, p) and eigenvalues.shape == (p,)
    assert_orthonormal(rotation)

    _, s, vt = np.linalg.svd(x)
    rank = min(n, p)
    expected = np.zeros(p)
    expected[:rank] = s**2 / (n - 1)
    assert_allclose(eigenvalues, expected, rtol=1e-10, atol=1e-12)
    # For centred data with n <= p the last singular value is zero and its axis not unique.
    determined = rank if n > p else rank - 1
    assert_same_up_to_sign(rotation[:, :determined], vt.T[:, :determined])

    # The eigenvalues are the sample variances of the scores and add up to the total.
    scores = x @ rotation
    assert_allclose(eigenvalues, scores.var(axis=0, ddof=1), rtol=1e-9, atol=1e-12)
    assert_allclose(eigenvalues.sum(), x.var(axis=0, ddof=1).sum(), rtol=1e-10)
    if n <= p:
        assert np.all(eigenvalues[n:] == 0.0)


def test_kova_svd_single_row_uses_divisor_one(rng):
    row = rng.normal(size=(1, 4))
    result = kova_svd(row)
    assert result["eigenvalues"][0] == pytest.approx(float(np.sum(row**2)), rel=1e-12)
    assert np.all(result["eigenvalues"][1:] == 0.0)
    assert_orthonormal(result["rotation"])
    assert_allclose(abs(result["rotation"][:, 0] @ row[0]), np.linalg.norm(row), rtol=1e-12)


@pytest.mark.parametrize(
    "shape, rotation",
    [((0, 3), np.eye(3)), ((5, 0), np.zeros((0, 0))), ((0, 0), np.zeros((0, 0)))],
)
def test_kova_svd_empty_shapes(shape, rotation):
    result = kova_svd(np.zeros(shape))
    assert_array_equal(result["rotation"], rotation)
    assert result["rotation"].shape == rotation.shape
    assert_array_equal(result["eigenvalues"], np.zeros(shape[1]))
    assert result["column_names"] == svd_labels(0, shape[1])


def test_kova_svd_does_not_centre(rng):
    mean = np.array([5.0, -3.0, 1.0, 2.0])
    x = mean + 0.1 * rng.normal(size=(200, 4))
    axis = kova_svd(x)["rotation"][:, 0]
    assert abs(axis @ mean) / np.linalg.norm(mean) > 0.999
    assert_allclose(kova_svd(x)["eigenvalues"].sum(), (x**2).sum() / 199, rtol=1e-10)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_kova_svd_reports_non_finite_points_by_name(rng, bad):
    x = rng.normal(size=(6, 3))
    x[4, 1] = bad
    with pytest.raises(ValueError) as error:
        kova_svd(x)
    assert str(error.value) == (
        "points contains NaN or Inf \u2014 filter or impute rows with non-finite values before calling"
    )


def test_routine_check_reports_its_own_message(rng):
    # Reached through another rotation, the routine's own check speaks.
    x = rng.normal(size=(6, 3))
    x[0, 0] = np.nan
    for rotation in ROTATIONS_WITH_NAMED_AXES:
        with pytest.raises(ValueError, match=r"^kova_svd: input matrix must not contain NaN or Inf$"):
            rotation(x, np.zeros((3, 0)), [])


def test_result_dict_owns_fresh_arrays(rng):
    x = centred(rng, 10, 3)
    copy = x.copy()
    result = kova_svd(x)
    assert_array_equal(x, copy)
    for key in ("rotation", "eigenvalues"):
        array = result[key]
        assert array.dtype == np.float64 and array.flags.c_contiguous and array.flags.writeable
        assert not np.shares_memory(array, x)
    result["rotation"][:] = 0.0
    assert np.any(kova_svd(x)["rotation"] != 0.0)
    assert all(type(name) is str for name in result["column_names"])


@pytest.mark.slow
def test_kova_svd_memory_stays_linear_in_units():
    # 200,000 units: an n x n factor would need 320 GB. The peak must stay near a few
    # copies of the 64 MB input.
    script = textwrap.dedent(
        """
        import resource, numpy as np, _libkova
        x = np.random.default_rng(1).normal(size=(200_000, 40))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = _libkova.kova_svd(x)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert result["rotation"].shape == (40, 40)
        print((after - before) / 1024.0)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    growth_mib = float(out.stdout.strip())
    assert growth_mib < 600.0, growth_mib


# ---------------------------------------------------------------- deflate


def test_deflate_by_unit_axis_removes_it(rng):
    data = rng.normal(size=(30, 5))
    axis = rng.normal(size=5)
    axis /= np.linalg.norm(axis)
    result = deflate(data, axis)
    assert result.shape == data.shape
    assert_allclose(result, data - np.outer(data @ axis, axis), atol=1e-13)
    assert_allclose(result @ axis, 0.0, atol=1e-12)


def test_deflate_leaves_axis_unnormalised(rng):
    data = rng.normal(size=(30, 4))
    a = np.array([1.0, 2.0, -0.5, 0.3])
    assert_allclose(deflate(data, a) @ a, (1.0 - a @ a) * (data @ a), rtol=1e-12, atol=1e-12)


def test_deflate_empty_and_mismatched_shapes(rng):
    assert deflate(np.zeros((0, 3)), np.ones(3)).shape == (0, 3)
    with pytest.raises(RuntimeError, match=r"^matrix multiplication: incompatible matrix dimensions: "):
        deflate(rng.normal(size=(4, 3)), np.ones(2))


# ---------------------------------------------------------------- named axes


def orthonormal_axes(rng, p, k):
    q, _ = np.linalg.qr(rng.normal(size=(p, k)))
    return q


@pytest.mark.parametrize("rotation", ROTATIONS_WITH_NAMED_AXES)
def test_no_named_axes_is_kova_svd(rng, rotation):
    x = centred(rng, 25, 4)
    result = rotation(x, np.zeros((4, 0)), [])
    expected = kova_svd(x)
    assert_array_equal(result["rotation"], expected["rotation"])
    assert_array_equal(result["eigenvalues"], expected["eigenvalues"])
    assert result["column_names"] == expected["column_names"]


@pytest.mark.parametrize("rotation", ROTATIONS_WITH_NAMED_AXES)
@pytest.mark.parametrize("n, p, k", [(80, 6, 1), (80, 6, 2), (40, 9, 3), (3, 6, 2)])
def test_named_axes_then_svd_of_the_complement(rng, rotation, n, p, k):
    x = centred(rng, n, p, scales=np.linspace(4.0, 0.5, p))
    w = orthonormal_axes(rng, p, k)
    labels = [f"N{i}" for i in range(k)]
    result = rotation(x, w, labels)
    r, ev = result["rotation"], result["eigenvalues"]

    assert result["column_names"] == labels + svd_labels(k, p)
    assert_orthonormal(r)
    if rotation is complete_rotation:
        assert_array_equal(r[:, :k], w)
    else:
        assert_same_up_to_sign(r[:, :k], w, atol=1e-12)
    assert np.all(ev[:k] == 0.0)

    # The fill is the SVD of the data with the named axes removed.
    removed = x - x @ w @ w.T
    _, s, vt = np.linalg.svd(removed)
    rank = min(n - 1, p - k)  # centred data lose one dimension
    assert_allclose(ev[k:k + rank], s[:rank] ** 2 / (n - 1), rtol=1e-9)
    assert_same_up_to_sign(r[:, k:k + rank], vt.T[:, :rank], atol=1e-8)
    assert_allclose(ev[k + rank:], 0.0, atol=1e-12 * s[0] ** 2)


def test_complete_rotation_stays_orthonormal_on_rank_deficient_data(rng):
    # A connection that no unit has: the null space of the deflated data is spanned by
    # the named axis and that connection, and the SVD may return any basis of it. The
    # fill must keep the connection's direction and not reintroduce the named axis.
    x = centred(rng, 50, 7)
    x[:, 3] = 0.0
    w = np.zeros((7, 1))
    w[[0, 1, 5], 0] = [0.6, 0.48, 0.64]
    result = complete_rotation(x, w, ["GMR1"])
    r, ev = result["rotation"], result["eigenvalues"]
    assert_array_equal(r[:, 0], w[:, 0])
    assert_orthonormal(r)
    assert_allclose(w[:, 0] @ r[:, 1:], 0.0, atol=1e-12)
    null = np.flatnonzero(ev[1:] <= 1e-14 * ev.max()) + 1
    assert null.tolist() == [6]  # one survivor, filled last, with its own small eigenvalue
    assert_allclose(abs(r[3, 6]), 1.0, atol=1e-12)
    assert result["column_names"] == ["GMR1"] + svd_labels(1, 7)


def test_complete_rotation_with_more_dimensions_than_units(rng):
    x = centred(rng, 4, 10)
    w = orthonormal_axes(rng, 10, 2)
    result = complete_rotation(x, w, ["GMR1", "GMR2"])
    assert_orthonormal(result["rotation"])
    assert_array_equal(result["rotation"][:, :2], w)


def test_complete_rotation_keeps_non_orthogonal_axes_and_deflates_in_parallel(rng):
    x = centred(rng, 40, 5, scales=np.linspace(3.0, 1.0, 5))
    w = np.array([[1.0, 0.6], [0.0, 0.8], [0.0, 0.0], [0.0, 0.0], [0.0, 0.0]])
    result = complete_rotation(x, w, ["A", "B"])
    assert_array_equal(result["rotation"][:, :2], w)
    parallel = x - (x @ w) @ w.T
    s = np.linalg.svd(parallel, compute_uv=False)
    assert_allclose(result["eigenvalues"][2], s[0] ** 2 / 39, rtol=1e-10)


def test_complete_rotation_uses_axes_of_any_norm(rng):
    x = centred(rng, 30, 3)
    w = np.array([[2.0], [0.0], [0.0]])
    result = complete_rotation(x, w, ["A"])
    assert_array_equal(result["rotation"][:, 0], w[:, 0])
    s = np.linalg.svd(x - x @ w @ w.T, compute_uv=False)
    assert_allclose(result["eigenvalues"][1:], s[:2] ** 2 / 29, rtol=1e-10)


@pytest.mark.parametrize(
    "w, expected",
    [
        ([0.6, 0.8, 0.0], [-0.6, -0.8, 0.0]),  # positive leading entry: reflected
        ([-0.6, 0.0, 0.8], [-0.6, 0.0, 0.8]),  # negative leading entry: kept
        ([3.0, 0.0, 0.0], [1.0, 0.0, 0.0]),  # nothing below the lead: the unit vector
        ([-2.0, 0.0, 0.0], [1.0, 0.0, 0.0]),
    ],
)
def test_orthogonal_svd_first_column_follows_householder_sign(rng, w, expected):
    x = centred(rng, 20, 3)
    w = np.array(w)[:, None]
    assert_allclose(orthogonal_svd(x, w, ["A"])["rotation"][:, 0], expected, atol=1e-15)
    if np.isclose(np.linalg.norm(w), 1.0):
        assert_array_equal(complete_rotation(x, w, ["A"])["rotation"][:, 0], w[:, 0])


@pytest.mark.parametrize("rotation", ROTATIONS_WITH_NAMED_AXES)
def test_as_many_named_axes_as_dimensions(rng, rotation):
    x = centred(rng, 12, 3)
    w = orthonormal_axes(rng, 3, 3)
    result = rotation(x, w, ["A", "B", "C"])
    assert result["column_names"] == ["A", "B", "C"]
    assert_array_equal(result["eigenvalues"], np.zeros(3))
    if rotation is complete_rotation:
        assert_array_equal(result["rotation"], w)
    else:
        q, _ = np.linalg.qr(w, mode="complete")
        assert_same_up_to_sign(result["rotation"], q, atol=1e-13)
        assert_orthonormal(result["rotation"])


def test_orthogonal_svd_with_no_units_fills_with_the_complement(rng):
    w = orthonormal_axes(rng, 5, 2)
    result = orthogonal_svd(np.zeros((0, 5)), w, ["A", "B"])
    q, _ = np.linalg.qr(w, mode="complete")
    assert_orthonormal(result["rotation"])
    assert_same_up_to_sign(result["rotation"], q, atol=1e-13)
    assert_array_equal(result["eigenvalues"], np.zeros(5))


def test_complete_rotation_runs_its_svd_even_with_all_axes_named(rng):
    x = rng.normal(size=(5, 2))
    x[1, 1] = np.inf
    with pytest.raises(ValueError, match=r"^kova_svd: "):
        complete_rotation(x, np.eye(2), ["A", "B"])
    # ... and before the copy of the axes, so too many axes still report the data.
    with pytest.raises(ValueError, match=r"^kova_svd: "):
        complete_rotation(x, np.ones((2, 3)), ["A", "B", "C"])
    # orthogonal_svd runs no SVD when every axis is named.
    assert orthogonal_svd(x, np.eye(2), ["A", "B"])["column_names"] == ["A", "B"]


@pytest.mark.parametrize("rotation", ROTATIONS_WITH_NAMED_AXES)
def test_named_axes_failures(rng, rotation):
    name = rotation.__name__
    axes = "weights" if rotation is orthogonal_svd else "named_axes"
    x = rng.normal(size=(6, 3))
    rows = f"{name}: data.n_cols must equal {axes}.n_rows"
    labels = f"{name}: named_labels.size() must equal {axes}.n_cols"
    with pytest.raises(RuntimeError) as error:
        rotation(x, np.ones((4, 1)), ["A"])
    assert str(error.value) == rows
    with pytest.raises(RuntimeError) as error:
        rotation(x, np.ones((4, 1)), ["A", "B"])  # rows are checked first
    assert str(error.value) == rows
    with pytest.raises(RuntimeError) as error:
        rotation(x, np.ones((3, 1)), [])
    assert str(error.value) == labels
    with pytest.raises(IndexError) as error:
        rotation(x, np.eye(3, 4), ["A", "B", "C", "D"])
    assert str(error.value) == "Mat::cols(): indices out of bounds or incorrectly used"
    with pytest.raises(TypeError):
        rotation(x, np.ones((3, 2)), "AB")  # a str is not a sequence of labels here


# ---------------------------------------------------------------- means_rotation


def numpy_means_rotation(points, group_pairs):
    """The same steps in NumPy: centre, one deflated mean-difference axis per pair,
    Householder QR of the axes, SVD of the data in their complement."""
    d = points - points.mean(axis=0)
    p = points.shape[1]
    axes = []
    for a, b in group_pairs:
        diff = d[list(a)].mean(axis=0) - d[list(b)].mean(axis=0)
        axis = diff / np.sqrt(np.sum(diff**2))
        d = d - np.outer(d @ axis, axis)
        axes.append(axis)
    w = np.column_stack(axes)
    k = w.shape[1]
    q, _ = np.linalg.qr(w, mode="complete")
    rotation = np.zeros((p, p))
    eigenvalues = np.zeros(p)
    rotation[:, :k] = q[:, :k]
    _, s, vt = np.linalg.svd(d @ q[:, k:], full_matrices=True)
    rotation[:, k:] = q[:, k:] @ vt.T
    eigenvalues[k:k + len(s)] = s**2 / (points.shape[0] - 1)
    return rotation, eigenvalues, w


@pytest.fixture
def units(rng):
    x = rng.normal(size=(60, 6)) * np.linspace(2.0, 0.7, 6)
    x[:20] += [1.5, -0.5, 0.0, 0.3, 0.0, 0.2]
    x[20:40] += [0.0, 1.0, -1.0, 0.0, 0.4, 0.0]
    return x


PAIRS = {
    "one pair": [(list(range(20)), list(range(20, 40)))],
    "two pairs": [(list(range(20)), list(range(20, 40))), (list(range(40, 60)), list(range(0, 40, 3)))],
    "three pairs, overlapping": [
        (list(range(30)), list(range(30, 60))),
        (list(range(0, 60, 2)), list(range(1, 60, 2))),
        ([5, 5, 5, 9, 12], [40, 41, 42, 43, 44, 7]),
    ],
}


@pytest.mark.parametrize("case", PAIRS)
def test_means_rotation_matches_numpy_steps(units, case):
    pairs = PAIRS[case]
    k = len(pairs)
    result = means_rotation(units, pairs)
    rotation, eigenvalues, axes = numpy_means_rotation(units, pairs)
    assert result["column_names"] == [f"MR{i + 1}" for i in range(k)] + svd_labels(k, 6)
    assert_orthonormal(result["rotation"])
    assert_same_up_to_sign(result["rotation"], rotation, atol=1e-9)
    assert_allclose(result["eigenvalues"], eigenvalues, rtol=1e-9, atol=1e-13)
    assert np.all(result["eigenvalues"][:k] == 0.0)
    # Each named column is its pair's axis, its sign set by the QR convention.
    for i in range(k):
        assert_allclose(abs(result["rotation"][:, i] @ axes[:, i]), 1.0, atol=1e-12)
    first = axes[:, 0]
    assert_allclose(result["rotation"][:, 0], -np.sign(first[0]) * first, atol=1e-12)


def test_means_rotation_ignores_a_shift_of_every_row(units):
    pairs = PAIRS["two pairs"]
    shifted = units + np.array([10.0, -3.0, 7.0, 0.5, 100.0, -42.0])
    a, b = means_rotation(units, pairs), means_rotation(shifted, pairs)
    assert_same_up_to_sign(b["rotation"], a["rotation"], atol=1e-9)
    assert_allclose(b["eigenvalues"], a["eigenvalues"], rtol=1e-9)


def test_repeated_index_counts_twice(units):
    doubled = means_rotation(units, [([0, 0, 1], [2, 3])])["rotation"][:, 0]
    d = units - units.mean(axis=0)
    diff = (2 * d[0] + d[1]) / 3 - (d[2] + d[3]) / 2
    assert_allclose(abs(doubled @ diff) / np.linalg.norm(diff), 1.0, atol=1e-12)
    once = means_rotation(units, [([0, 1], [2, 3])])["rotation"][:, 0]
    assert abs(once @ doubled) < 1 - 1e-6


def test_group_forms_accepted(units):
    expected = means_rotation(units, [([0, 1, 2], [3, 4])])
    forms = [(np.array([0, 1, 2]), np.array([3, 4])), ((0, 1, 2), range(3, 5)), [[np.int32(0), 1, 2], [3, np.int64(4)]]]
    for pair in forms:
        result = means_rotation(units, [pair])
        assert_array_equal(result["rotation"], expected["rotation"])

    class Pairs(list):
        pass

    assert_array_equal(means_rotation(units, Pairs([([0, 1, 2], [3, 4])]))["rotation"], expected["rotation"])


def test_equal_group_means(units):
    with pytest.raises(ValueError, match=r"^kova_svd: input matrix must not contain NaN or Inf$"):
        means_rotation(units, [([1, 2], [2, 1])])
    # With as many pairs as dimensions no SVD runs: the NaN axis comes back as it is.
    two = units[:, :2]
    result = means_rotation(two, [([0], [0]), ([1], [2])])
    assert np.isnan(result["rotation"][:, 0]).all()
    assert_array_equal(result["eigenvalues"], [0.0, 0.0])
    assert result["column_names"] == ["MR1", "MR2"]


class RaisingLength:
    def __getitem__(self, i):
        return [0]

    def __len__(self):
        raise ZeroDivisionError("no length here")


FAILURES = [
    ([], RuntimeError, "Unable to rotate without 2 groups."),
    ([(1, 2, 3)], RuntimeError, "group_pairs[0] must be a length-2 sequence (a, b)"),
    ([([0], [1]), ([2],)], RuntimeError, "group_pairs[1] must be a length-2 sequence (a, b)"),
    ([([99], [1]), ([0], [1], [2])], RuntimeError, "group_pairs[1] must be a length-2 sequence (a, b)"),
    (["ab"], RuntimeError, "std::bad_cast"),
    ([5], RuntimeError, "std::bad_cast"),
    ([([0], 7)], RuntimeError, "std::bad_cast"),
    ([([0.0], [1])], RuntimeError, "std::bad_cast"),
    ([([-1], [1])], RuntimeError, "std::bad_cast"),
    ([([], [1])], RuntimeError, "Mat::init(): requested size is not compatible with row vector layout"),
    ([([], [99])], RuntimeError, "Mat::init(): requested size is not compatible with row vector layout"),
    ([([60], [])], IndexError, "Mat::elem(): index out of bounds"),
    ([([0], [1])] * 7, IndexError, "Mat::cols(): indices out of bounds or incorrectly used"),
]


@pytest.mark.parametrize("group_pairs, exception, message", FAILURES)
def test_means_rotation_failures(units, group_pairs, exception, message):
    with pytest.raises(exception) as error:
        means_rotation(units, group_pairs)
    assert str(error.value) == message


def test_means_rotation_failures_outside_the_table(units):
    with pytest.raises(TypeError):
        means_rotation(units, (([0], [1]),))  # a tuple is not a list
    with pytest.raises(ZeroDivisionError, match="no length here"):
        means_rotation(units, [RaisingLength()])
    with pytest.raises(RuntimeError, match=r"^each_row\(\): incompatible size; expected 1x"):
        means_rotation(np.zeros((0, 6)), [([0], [1])])
    with pytest.raises(RuntimeError) as error:  # the empty list is found before the missing rows
        means_rotation(np.zeros((0, 6)), [])
    assert str(error.value) == "Unable to rotate without 2 groups."
    nan_units = units.copy()
    nan_units[3, 2] = np.nan
    with pytest.raises(ValueError, match=r"^kova_svd: input matrix must not contain NaN or Inf$"):
        means_rotation(nan_units, [([0, 1], [2, 3])])
    # Units without dimensions: every pair is more than the dimensions.
    with pytest.raises(IndexError, match=r"^Mat::cols\(\): indices out of bounds"):
        means_rotation(np.zeros((3, 0)), [([0], [1])])


# ---------------------------------------------------------------- docstrings


def body(function):
    return function.__doc__.split("\n\n", 1)[1]


def test_docstrings():
    assert body(deflate) == (
        "Project `data` onto the hyperplane orthogonal to a unit-norm axis:\n"
        "  data - (data @ axis) @ axis.T\n\nCaller is responsible for normalizing `axis`.\n\n"
        "Returns a matrix of the same shape as `data`."
    )
    assert "Caller is responsible for centering upstream." in body(kova_svd)
    assert "points : ndarray (n_units \u00d7 n_dims)" in body(kova_svd)
    assert "Returns RotationResult with column_names = ['SVD1', ..., 'SVDp']." in body(kova_svd)
    assert "A deterministic sign rule may be added later." in body(kova_svd)
    assert body(orthogonal_svd).startswith("Orthonormalize named axes via QR, fill the rest from SVD.")
    assert body(orthogonal_svd).endswith(
        "Returns RotationResult with column_names = named_labels + ['SVD{k+1}'..'SVDp']."
    )
    assert body(complete_rotation).startswith(
        "Keep named axes verbatim, fill remaining axes from an SVD of the\n"
        "data deflated by all named axes in parallel:\n"
        "  defA = data - data @ named_axes @ named_axes.T"
    )
    assert (
        "group_pairs : list of length k; each element is (a, b) where a and\n"
        "              b are 0-based integer index sequences into `points`."
    ) in body(means_rotation)
    assert _libkova.kova_svd.__doc__.startswith("kova_svd(points: ndarray[dtype=float64, shape=(*, *)")
    assert "group_pairs: list" in means_rotation.__doc__.split("\n", 1)[0]
