"""generalized_means_rotation.

Axes are checked against NumPy computations written here: the simple regression without
covariates, and a cross-validated lasso solved by proximal gradient on the data rows of
each fold (not by the module's coordinate descent on subtracted Gram matrices).
"""
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from numpy.testing import assert_allclose, assert_array_equal

from _libkova import generalized_means_rotation
from fuzz_count import count

EMPTY_MODEL = np.zeros((0, 0))
EMPTY_TARGET = np.zeros(0)


def gmr(V, x_model, x_target, x1_cols, x_categorical=False, x_n_groups=0, x_subset=(), has_y=False,
        y_model=EMPTY_MODEL, y_target=EMPTY_TARGET, y1_cols=(), y_categorical=False, y_n_groups=0, **kw):
    return generalized_means_rotation(V, x_model, x_target, list(x1_cols), x_categorical, x_n_groups,
                                      list(x_subset), has_y, y_model, y_target, list(y1_cols), y_categorical,
                                      y_n_groups, **kw)


def unit(v):
    return v / np.linalg.norm(v)


def assert_parallel(actual, expected, atol=1e-10, signed=True):
    expected = unit(expected)
    if not signed and actual @ expected < 0:
        expected = -expected
    assert_allclose(actual, expected, atol=atol)


def assert_orthonormal(rotation, atol=1e-12):
    assert_allclose(rotation.T @ rotation, np.eye(rotation.shape[1]), atol=atol)


def leading_right_vector(M):
    return np.linalg.svd(M, full_matrices=True)[2][0]


def group_labels(target):
    out = np.zeros(len(target), dtype=np.int64)
    ok = np.isfinite(target) & (target > 0)
    out[ok] = np.trunc(target[ok]).astype(np.int64)
    return out


def scatter_direction(F, target, n_groups):
    """Leading eigenvector of the between-group scatter of F (sign free)."""
    labels = group_labels(target)
    m = F.mean(axis=0)
    S = np.zeros((F.shape[1], F.shape[1]))
    for g in range(n_groups):
        rows = labels == g
        if rows.any():
            delta = F[rows].mean(axis=0) - m
            S += rows.sum() * np.outer(delta, delta)
    return np.linalg.eigh(S)[1][:, -1]


# ------------------------------------------------ an independent cross-validated lasso


def lasso_rows(Z, Y, w, lam, start, iterations=4000):
    """(1/2n)||Y - Z B||^2 + lam * sum_j w_j |B_jk| for all columns of Y at once, with the
    unpenalised columns (w = 0) least-squares profiled out of the rows, by FISTA."""
    n = Z.shape[0]
    pen = w >= 1e-12
    Zu, Zp = Z[:, ~pen], Z[:, pen]
    if Zu.shape[1]:
        proj = Zu @ np.linalg.pinv(Zu)
        Zp_r, Y_r = Zp - proj @ Zp, Y - proj @ Y
    else:
        Zp_r, Y_r = Zp, Y
    B = start.copy()
    if Zp.shape[1]:
        H, C = Zp_r.T @ Zp_r / n, Zp_r.T @ Y_r / n
        step = 1.0 / max(np.linalg.eigvalsh(H).max(), 1e-300)
        thresh = (lam * w[pen] * step)[:, None]
        Yk, t = B.copy(), 1.0
        for _ in range(iterations):
            G = Yk - step * (H @ Yk - C)
            B_next = np.sign(G) * np.maximum(np.abs(G) - thresh, 0.0)
            t_next = (1 + np.sqrt(1 + 4 * t * t)) / 2
            Yk = B_next + ((t - 1) / t_next) * (B_next - B)
            if np.abs(B_next - B).max() < 1e-14:
                B = B_next
                break
            B, t = B_next, t_next
    full = np.zeros((Z.shape[1], Y.shape[1]))
    full[pen] = B
    if Zu.shape[1]:
        full[~pen] = np.linalg.lstsq(Zu, Y - Zp @ B, rcond=None)[0]
    return full, B


def reference_adjusted_fit(X, V, x1_cols, n_lambda=50, k_folds=5, lasso_eps=0.01):
    n, p = X.shape
    d = V.shape[1]
    mask = np.ones(p)
    mask[list(x1_cols)] = 0.0
    K = max(2, min(k_folds, n // 2))
    kept = []
    for j in sorted(range(p), key=lambda j: (mask[j], j)):
        col = X[:, j]
        if n < 2 or np.all(col == col[0]) or any(np.array_equal(col, X[:, k]) for k in kept):
            continue
        kept.append(j)
    kept.sort()
    if not kept:
        return np.zeros((n, d))
    Xk = X[:, kept]
    m, s = Xk.mean(axis=0), Xk.std(axis=0, ddof=1)
    s[s < 1e-12] = 1.0
    Z = (Xk - m) / s
    Vc = V - V.mean(axis=0)
    w = mask[kept]
    pen = w >= 1e-12
    lam_max = np.abs(Z[:, pen].T @ Vc).max() / n if pen.any() else 0.0
    if lam_max < 1e-12:
        return np.zeros((n, d))
    if n_lambda == 1:
        lambdas = np.array([lasso_eps * lam_max])
    else:
        lambdas = np.exp(np.linspace(np.log(lam_max), np.log(lasso_eps * lam_max), n_lambda))
    err = np.zeros(n_lambda)
    for f in range(K):
        test = np.arange(f, n, K)
        train = np.setdiff1d(np.arange(n), test)
        B = np.zeros((pen.sum(), d))
        for j, lam in enumerate(lambdas):
            full, B = lasso_rows(Z[train], Vc[train], w, lam, B)
            err[j] += np.mean((Vc[test] - Z[test] @ full) ** 2)
    err /= K
    chosen = int(np.argmin(err))
    B = np.zeros((pen.sum(), d))
    for lam in lambdas[: chosen + 1]:
        full, B = lasso_rows(Z, Vc, w, lam, B)
    Bfull = np.zeros((p, d))
    Bfull[kept] = full / s[:, None]
    cols = list(x1_cols)
    return X[:, cols] @ Bfull[cols]


def reference_x_axis(V, X, target, x1_cols, categorical=False, n_groups=0, **lasso):
    F = reference_adjusted_fit(X, V, x1_cols, **lasso)
    if categorical:
        return scatter_direction(F, target, n_groups)
    yc = target - target.mean()
    return unit(F.T @ yc)


# ------------------------------------------------ data


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def covariate_data(rng, n=160, d=6, categorical=False):
    """Points driven by a target column and by two of four covariates (one of them 0/1)."""
    target = rng.integers(0, 2, n).astype(float) if categorical else rng.normal(size=n)
    covariates = np.column_stack([
        rng.normal(size=n) + 0.4 * target,
        rng.normal(size=n),
        (rng.random(n) < 0.15).astype(float),
        rng.normal(size=n),
    ])
    X = np.column_stack([target, covariates])
    effect = rng.normal(size=d)
    V = (np.outer(target, effect) + np.outer(covariates[:, 0], rng.normal(size=d))
         + 2.0 * np.outer(covariates[:, 2], rng.normal(size=d)) + 0.8 * rng.normal(size=(n, d)))
    return V - V.mean(axis=0), X, target


# ------------------------------------------------ driver scenarios


def test_continuous_target_without_covariates_is_the_normalised_regression_slope(rng):
    V = rng.normal(size=(40, 5))
    target = rng.normal(size=40)
    X = target[:, None]
    result = gmr(V, X, target, [0])
    R = result["rotation"]
    assert list(result) == ["rotation", "eigenvalues", "column_names"]
    assert result["column_names"] == ["GMR1", "SVD2", "SVD3", "SVD4", "SVD5"]
    assert_parallel(R[:, 0], V.T @ (target - target.mean()))
    # SVD2: the leading right singular vector of the x-deflated points.
    W = V - np.outer(V @ R[:, 0], R[:, 0])
    assert_parallel(R[:, 1], leading_right_vector(W), signed=False)
    assert_orthonormal(R)
    # The rest: the SVD of the points with both named axes projected out.
    N = W - np.outer(V @ R[:, 1], R[:, 1])
    singular = np.linalg.svd(N, compute_uv=False)
    assert_array_equal(result["eigenvalues"][:2], [0.0, 0.0])
    assert_allclose(result["eigenvalues"][2:], singular[:3] ** 2 / 39, rtol=1e-10)


def test_continuous_target_with_covariates_matches_reference_lasso(rng):
    V, X, target = covariate_data(rng)
    result = gmr(V, X, target, [0])
    assert_parallel(result["rotation"][:, 0], reference_x_axis(V, X, target, [0]), atol=1e-6)
    assert_orthonormal(result["rotation"])


def test_adjustment_removes_what_a_correlated_covariate_explains(rng):
    # Without adjustment the axis leans towards the covariate's direction; with it, it
    # returns to the target's own effect.
    n = 400
    target = rng.normal(size=n)
    covariate = 0.7 * target + rng.normal(size=n)
    effect, confound = np.array([1.0, 0.0, 0.0, 0.0]), np.array([0.0, 3.0, 0.0, 0.0])
    V = np.outer(target, effect) + np.outer(covariate, confound) + 0.05 * rng.normal(size=(n, 4))
    adjusted = gmr(V, np.column_stack([target, covariate]), target, [0])["rotation"][:, 0]
    plain = gmr(V, target[:, None], target, [0])["rotation"][:, 0]
    assert abs(adjusted @ effect) > 0.99
    assert abs(plain @ effect) < 0.5


@pytest.mark.parametrize("n_lambda, k_folds", [(1, 5), (12, 0), (12, 3), (7, 1000)])
def test_path_length_and_folds_match_reference_lasso(rng, n_lambda, k_folds):
    V, X, target = covariate_data(rng, n=90, d=4)
    result = gmr(V, X, target, [0], n_lambda=n_lambda, k_folds=k_folds)
    expected = reference_x_axis(V, X, target, [0], n_lambda=n_lambda, k_folds=k_folds)
    assert_parallel(result["rotation"][:, 0], expected, atol=1e-6)


def test_folds_below_two_all_mean_two(rng):
    V, X, target = covariate_data(rng, n=60, d=3)
    results = [gmr(V, X, target, [0], n_lambda=10, k_folds=k)["rotation"] for k in (2, 1, 0, -4)]
    for other in results[1:]:
        assert_array_equal(other, results[0])


def test_categorical_target_with_covariates_matches_reference_scatter(rng):
    V, X, target = covariate_data(rng, categorical=True)
    result = gmr(V, X, target, [0], x_categorical=True, x_n_groups=2)
    expected = reference_x_axis(V, X, target, [0], categorical=True, n_groups=2)
    assert_parallel(result["rotation"][:, 0], expected, atol=1e-6, signed=False)
    assert_orthonormal(result["rotation"])


def test_categorical_target_without_covariates_is_the_continuous_axis_up_to_sign(rng):
    V = rng.normal(size=(50, 4))
    target = rng.integers(0, 3, 50).astype(float)
    categorical = gmr(V, target[:, None], target, [0], x_categorical=True, x_n_groups=3)["rotation"][:, 0]
    continuous = gmr(V, target[:, None], target, [0])["rotation"][:, 0]
    assert_parallel(categorical, continuous, signed=False)


def test_categorical_x_makes_second_axis_orthogonal_to_first_axis_and_group_contrast(rng):
    # Groups 0 and 1 differ along a direction that is not orthogonal to GMR1 (a third
    # group pulls GMR1 elsewhere), so projecting off u and then off the contrast in turn
    # would leave the second axis tilted towards u.
    n, d = 90, 5
    target = np.repeat([0.0, 1.0, 2.0], 30)
    V = rng.normal(size=(n, d))
    V[target == 1] += [1.0, 1.0, 0, 0, 0]
    V[target == 2] += [0, 4.0, 0, 0, 0]
    result = gmr(V, target[:, None], target, [0], x_categorical=True, x_n_groups=3)
    R = result["rotation"]
    u, y = R[:, 0], R[:, 1]
    contrast = unit(V[target == 0].mean(axis=0) - V[target == 1].mean(axis=0))
    assert abs(contrast @ u) > 0.1  # the case the plane projection is for
    assert abs(u @ y) < 1e-12
    assert abs(contrast @ y) < 1e-12
    assert_orthonormal(R)
    # y is SVD2 of the x-deflated points projected off the plane of u and the contrast.
    W = V - np.outer(V @ u, u)
    Q = np.linalg.qr(np.column_stack([u, contrast]))[0]
    v = leading_right_vector(W)
    assert_parallel(y, v - Q @ (Q.T @ v), signed=False)


def test_categorical_groups_with_equal_means_give_no_contrast(rng):
    base = rng.normal(size=(10, 3))
    V = np.vstack([base, base, rng.normal(size=(10, 3))])  # groups 0 and 1 have equal means
    target = np.repeat([0.0, 1.0, 2.0], 10)
    R = gmr(V, target[:, None], target, [0], x_categorical=True, x_n_groups=3)["rotation"]
    W = V - np.outer(V @ R[:, 0], R[:, 0])
    assert_parallel(R[:, 1], leading_right_vector(W), signed=False)


def test_has_y_gives_second_gmr_axis_on_the_deflated_points(rng):
    V = rng.normal(size=(60, 5))
    x_target, y_target = rng.normal(size=60), rng.normal(size=60)
    result = gmr(V, x_target[:, None], x_target, [0], has_y=True, y_model=y_target[:, None], y_target=y_target,
                 y1_cols=[0])
    R = result["rotation"]
    assert result["column_names"][:3] == ["GMR1", "GMR2", "SVD3"]
    u = R[:, 0]
    W = V - np.outer(V @ u, u)
    assert_parallel(R[:, 1], W.T @ (y_target - y_target.mean()))
    assert_orthonormal(R)


def test_has_y_with_covariates_matches_reference_lasso_on_deflated_points(rng):
    V, X, target = covariate_data(rng, n=120, d=5)
    y_target = rng.normal(size=120)
    Y = np.column_stack([y_target, X[:, 1:]])
    R = gmr(V, X[:, :1], target, [0], has_y=True, y_model=Y, y_target=y_target, y1_cols=[0],
            n_lambda=15)["rotation"]
    u = R[:, 0]
    W = V - np.outer(V @ u, u)
    expected = reference_x_axis(W, Y, y_target, [0], n_lambda=15)
    assert_parallel(R[:, 1], expected - (expected @ u) * u, atol=1e-6)


def test_x_subset_with_repeated_row_uses_it_twice_for_x_axis_only(rng):
    V = rng.normal(size=(30, 4))
    target = rng.normal(size=30)
    subset = [0, 3, 3, 7, 12, 13, 20, 29, 5]
    R = gmr(V, target[:, None], target, [0], x_subset=subset)["rotation"]
    t = target[subset]
    assert_parallel(R[:, 0], V[subset].T @ (t - t.mean()))
    W = V - np.outer(V @ R[:, 0], R[:, 0])  # all rows, not only the subset
    assert_parallel(R[:, 1], leading_right_vector(W), signed=False)


def test_two_dimensions_give_only_the_named_axes(rng):
    V = rng.normal(size=(20, 2))
    target = rng.normal(size=20)
    result = gmr(V, target[:, None], target, [0])
    assert result["column_names"] == ["GMR1", "SVD2"]
    assert_array_equal(result["eigenvalues"], [0.0, 0.0])
    assert_orthonormal(result["rotation"])


def test_target_columns_covering_the_model_mean_no_covariates(rng):
    # [0, 0] has two entries for two columns: the model matrix is not used at all.
    V = rng.normal(size=(25, 3))
    target = rng.normal(size=25)
    X = np.column_stack([rng.normal(size=25), rng.normal(size=25)])
    R = gmr(V, X, target, [0, 0])["rotation"]
    assert_parallel(R[:, 0], V.T @ (target - target.mean()))


def test_group_labels_truncate_and_send_the_rest_to_zero_or_beyond(rng):
    # The fit comes from the model matrix (with a covariate), so x_target only labels rows.
    V = rng.normal(size=(8, 3))
    raw = np.array([2.7, -1.0, np.nan, 1.2, 0.0, np.inf, 2.0, 1.9])
    read = np.array([2.0, 0.0, 0.0, 1.0, 0.0, 0.0, 2.0, 1.0])
    model = np.column_stack([read, rng.normal(size=8)])
    a = gmr(V, model, raw, [0], x_categorical=True, x_n_groups=3)
    b = gmr(V, model, read, [0], x_categorical=True, x_n_groups=3)
    assert_array_equal(a["rotation"], b["rotation"])
    # A value too large for a label is beyond every group, like a label of n_groups.
    huge = np.where(read == 2.0, 1e300, read)
    beyond = np.where(read == 2.0, 3.0, read)
    c = gmr(V, model, huge, [0], x_categorical=True, x_n_groups=3)
    d = gmr(V, model, beyond, [0], x_categorical=True, x_n_groups=3)
    assert_array_equal(c["rotation"], d["rotation"])


def test_largest_group_count_on_few_rows_visits_only_groups_present(rng):
    V = rng.normal(size=(6, 3))
    target = np.array([0.0, 1.0, 1.0, 0.0, 5.0, 2147483646.0])
    R = gmr(V, target[:, None], target, [0], x_categorical=True, x_n_groups=2147483647)["rotation"]
    yc = target - target.mean()
    F = np.outer(yc, yc @ V) / (yc @ yc)
    m = F.mean(axis=0)
    S = np.zeros((3, 3))
    for g in np.unique(target):
        delta = F[target == g].mean(axis=0) - m
        S += (target == g).sum() * np.outer(delta, delta)
    assert_parallel(R[:, 0], np.linalg.eigh(S)[1][:, -1], signed=False)
    assert_orthonormal(R)


def test_equal_inputs_give_bit_identical_outputs(rng):
    V, X, target = covariate_data(rng, n=100, d=5)
    y_target = rng.normal(size=100)
    args = dict(has_y=True, y_model=X, y_target=y_target, y1_cols=[1])
    first = gmr(V, X, target, [0], **args)
    second = gmr(V.copy(), X.copy(), target.copy(), [0], **args)
    for key in ("rotation", "eigenvalues"):
        assert_array_equal(first[key], second[key])


# ------------------------------------------------ errors


DOCSTRING = """Generalized Means Rotation (GMR) with Lasso-based covariate adjustment.

The x axis is the direction
in KOVA space most explained by ``x_target`` after controlling for covariates
via Lasso (coordinate-descent, k-fold CV). The y axis is either a second GMR
axis (``has_y=True``) or the leading SVD of the x-deflated space.

All index lists (``x1_cols``, ``x_subset``, ``y1_cols``) are **0-based int**.
Pass an empty list ``[]`` for ``x_subset`` to use all rows.
Pass empty arrays/lists for all ``y_*`` arguments when ``has_y=False``.

Parameters
----------
V            : ndarray (n_units \u00d7 n_dims)   KOVA point matrix
x_model      : ndarray (n_units \u00d7 p)        model matrix for x axis
x_target     : ndarray (n_units,)            target variable
x1_cols      : list[int]  0-based target column indices in x_model
x_categorical: bool
x_n_groups   : int   number of groups (only used when x_categorical=True)
x_subset     : list[int]  0-based row indices; [] = use all rows
has_y        : bool  True \u2192 compute second GMR axis; False \u2192 SVD fallback
y_model      : ndarray (n_units \u00d7 p)  (ignored when has_y=False)
y_target     : ndarray (n_units,)     (ignored when has_y=False)
y1_cols      : list[int]              (ignored when has_y=False)
y_categorical: bool                   (ignored when has_y=False)
y_n_groups   : int                    (ignored when has_y=False)
n_lambda     : int    lambda path length (default 50)
k_folds      : int    CV folds for lambda selection (default 5)
lasso_eps    : float  lambda_min = lasso_eps * lambda_max (default 0.01)

Returns RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',
'SVD3', ..., 'SVDp']."""


def test_docstring_follows_the_signature():
    signature, doc = generalized_means_rotation.__doc__.split("\n\n", 1)
    assert signature.startswith("generalized_means_rotation(V: ndarray[dtype=float64, shape=(*, *)")
    assert signature.endswith("n_lambda: int = 50, k_folds: int = 5, lasso_eps: float = 0.01) -> dict")
    assert doc == DOCSTRING


@pytest.mark.parametrize("lasso_eps", [0.0, -0.5, float("nan"), float("inf")])
def test_lasso_eps_must_be_positive_and_finite_before_any_work(rng, lasso_eps):
    V = rng.normal(size=(10, 3))
    target = rng.normal(size=10)
    with pytest.raises(ValueError, match="^generalized_means_rotation: lasso_eps must be a positive finite number$"):
        gmr(V, target[:, None], target, [0], x_subset=[99], lasso_eps=lasso_eps)  # bad subset not reached


def make_case(rng, name):
    """Arguments for one failing call, by name."""
    V = rng.normal(size=(12, 3))
    t = rng.normal(size=12)
    X = np.column_stack([t, rng.normal(size=12)])
    cases = {
        "x groups": dict(V=V, x_model=X, x_target=t, x1_cols=[0], x_categorical=True, x_n_groups=1),
        "y groups": dict(V=V, x_model=X, x_target=t, x1_cols=[0], has_y=True, y_model=X, y_target=t,
                         y1_cols=[0], y_categorical=True, y_n_groups=-3),
        "constant target": dict(V=V, x_model=X[:, :1], x_target=np.full(12, 2.0), x1_cols=[0]),
        # The model's target column is constant and screened out: the adjusted fit is zero.
        "zero fit": dict(V=V, x_model=np.column_stack([np.ones(12), X[:, 1]]), x_target=t, x1_cols=[0]),
        "zero scatter": dict(V=V, x_model=np.column_stack([np.ones(12), X[:, 1]]),
                             x_target=(t > 0).astype(float), x1_cols=[0], x_categorical=True, x_n_groups=2),
        "one dimension": dict(V=V[:, :1], x_model=X[:, :1], x_target=t, x1_cols=[0]),
        "one dimension categorical y": dict(V=V[:, :1], x_model=X[:, :1], x_target=t, x1_cols=[0], has_y=True,
                                            y_model=X[:, :1], y_target=(t > 0).astype(float), y1_cols=[0],
                                            y_categorical=True, y_n_groups=2),
        "subset beyond": dict(V=V, x_model=X, x_target=t, x1_cols=[0], x_subset=[0, 12]),
        "negative subset": dict(V=V, x_model=X, x_target=t, x1_cols=[0], x_subset=[-1]),
        "short model": dict(V=V, x_model=X[:5], x_target=t, x1_cols=[0]),
        "short target": dict(V=V, x_model=X, x_target=t[:5], x1_cols=[0]),
        "target column beyond": dict(V=V, x_model=np.column_stack([X, X]), x_target=t, x1_cols=[0, 4]),
        "contrast row beyond": dict(V=V, x_model=X[:, :1], x_target=np.r_[t > 0, 1.0].astype(float),
                                    x1_cols=[0], x_categorical=True, x_n_groups=2),
        "empty path": dict(V=V, x_model=X, x_target=t, x1_cols=[0], n_lambda=0),
        "negative path": dict(V=V, x_model=X, x_target=t, x1_cols=[0], n_lambda=-1),
        "no rows": dict(V=np.zeros((0, 3)), x_model=np.zeros((0, 1)), x_target=EMPTY_TARGET, x1_cols=[0]),
        "nan points with covariates": dict(V=np.where(np.arange(12)[:, None] == 4, np.nan, V), x_model=X,
                                           x_target=t, x1_cols=[0]),
        "inf model with covariates": dict(V=V, x_model=np.where(X == X[3, 1], np.inf, X), x_target=t, x1_cols=[0]),
        "nan points without covariates": dict(V=np.where(np.arange(12)[:, None] == 4, np.nan, V),
                                              x_model=X[:, :1], x_target=t, x1_cols=[0]),
    }
    return cases[name]


@pytest.mark.parametrize("name, error, message", [
    ("x groups", RuntimeError, "gmr_direction: x_n_groups must be >= 2 for categorical target"),
    ("y groups", RuntimeError, "gmr_direction: x_n_groups must be >= 2 for categorical target"),
    ("constant target", RuntimeError, "gmr_direction: target has zero variance after centering"),
    ("zero fit", RuntimeError, "gmr_direction: resulting direction has zero norm"),
    ("zero scatter", RuntimeError, "gmr_direction: resulting direction has zero norm"),
    ("one dimension", RuntimeError, "generalized_means_rotation: y_vector has zero norm after orthogonalization"),
    # The y fit is zero on one dimension, so its scatter is zero: no y direction at all.
    ("one dimension categorical y", RuntimeError, "gmr_direction: resulting direction has zero norm"),
    ("subset beyond", IndexError, "Mat::elem(): index out of bounds"),
    ("negative subset", IndexError, "Mat::elem(): index out of bounds"),
    ("short model", IndexError, "Mat::elem(): index out of bounds"),
    ("short target", IndexError, "Mat::elem(): index out of bounds"),
    ("target column beyond", IndexError, "Mat::operator(): index out of bounds"),
    ("contrast row beyond", IndexError, "Mat::elem(): index out of bounds"),
    ("empty path", IndexError, "Mat::operator(): index out of bounds"),
    ("negative path", RuntimeError, "arma::memory::acquire(): requested size is too large"),
    ("no rows", RuntimeError, "mean(): object has no elements"),
    ("nan points with covariates", ValueError,
     "lasso_adjusted_fit: the points contain NaN or Inf in the rows in use; the lasso adjustment needs finite values"),
    ("inf model with covariates", ValueError,
     "lasso_adjusted_fit: the model matrix contains NaN or Inf in the rows in use; the lasso adjustment needs "
     "finite values"),
    ("nan points without covariates", ValueError, "kova_svd: input matrix must not contain NaN or Inf"),
])
def test_errors(rng, name, error, message):
    args = make_case(rng, name)
    with pytest.raises(error) as info:
        gmr(**args)
    assert str(info.value) == message


def test_non_finite_points_outside_the_subset_do_not_reach_the_lasso(rng):
    V, X, target = covariate_data(rng, n=40, d=3)
    V[39, 0] = np.nan
    with pytest.raises(ValueError, match="^kova_svd: input matrix must not contain NaN or Inf$"):
        gmr(V, X, target, [0], x_subset=list(range(39)), n_lambda=5)


@pytest.mark.parametrize("bad", [
    dict(x_categorical=1),
    dict(has_y=None),
    dict(x_n_groups=2.0),
    dict(x1_cols=[0.0]),
    dict(x_subset=[2**31]),
    dict(n_lambda="50"),
])
def test_argument_types(rng, bad):
    V = rng.normal(size=(6, 2))
    t = rng.normal(size=6)
    args = dict(V=V, x_model=t[:, None], x_target=t, x1_cols=[0], x_categorical=False, x_n_groups=0,
                x_subset=[], has_y=False, y_model=EMPTY_MODEL, y_target=EMPTY_TARGET, y1_cols=[],
                y_categorical=False, y_n_groups=0)
    args.update(bad)
    with pytest.raises(TypeError, match="^generalized_means_rotation\\(\\): incompatible function arguments"):
        generalized_means_rotation(**args)


def test_defaults_are_those_of_the_table(rng):
    V, X, target = covariate_data(rng, n=60, d=3)
    default = gmr(V, X, target, [0])
    explicit = gmr(V, X, target, [0], n_lambda=50, k_folds=5, lasso_eps=0.01)
    assert_array_equal(default["rotation"], explicit["rotation"])


def test_path_longer_than_memory_is_refused_before_it_is_written(rng):
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if physical >= 3 * (2**31 - 1) * 8:
        pytest.skip("this machine could hold the path")
    V, X, target = covariate_data(rng, n=20, d=3)
    with pytest.raises(MemoryError):
        gmr(V, X, target, [0], n_lambda=2**31 - 1)


# ------------------------------------------------ fuzzing

FUZZ_EXAMPLES = int(os.environ.get("KOVA_FUZZ_EXAMPLES", "60"))
SPECIAL = [0.0, -0.0, 1.0, -1.0, 2.0, 0.5, np.nan, np.inf, -np.inf, 1e308, -1e308, 5e-324, 1e-300, 2.7, 1e300]
fuzz_values = st.one_of(st.sampled_from(SPECIAL), st.floats(allow_nan=True, allow_infinity=True),
                        st.integers(-3, 3).map(float))
small_ints = st.one_of(st.integers(-2, 6), st.sampled_from([2**31 - 1, -(2**31)]))


def fuzz_matrix(max_rows=7, max_cols=4):
    shapes = st.tuples(st.integers(0, max_rows), st.integers(0, max_cols))
    return shapes.flatmap(lambda s: hnp.arrays(np.float64, s, elements=fuzz_values))


def fuzz_vector(max_len=8):
    return st.integers(0, max_len).flatmap(lambda n: hnp.arrays(np.float64, (n,), elements=fuzz_values))


@settings(max_examples=FUZZ_EXAMPLES, deadline=None, database=None, derandomize=True,
          suppress_health_check=list(HealthCheck))
@given(V=fuzz_matrix(), x_model=fuzz_matrix(), x_target=fuzz_vector(), x1_cols=st.lists(small_ints, max_size=3),
       x_categorical=st.booleans(), x_n_groups=small_ints, x_subset=st.lists(small_ints, max_size=5),
       has_y=st.booleans(), y_model=fuzz_matrix(), y_target=fuzz_vector(), y1_cols=st.lists(small_ints, max_size=3),
       y_categorical=st.booleans(), y_n_groups=small_ints, n_lambda=st.sampled_from([-1, 0, 1, 2, 7]),
       k_folds=small_ints, lasso_eps=st.one_of(st.sampled_from([0.01, 0.5, 2.0, 0.0, -1.0, np.nan, np.inf, 1e-300]),
                                               st.floats(allow_nan=True, allow_infinity=True)))
def test_fuzz_returns_a_rotation_or_a_documented_error(V, x_model, x_target, x1_cols, x_categorical, x_n_groups,
                                                       x_subset, has_y, y_model, y_target, y1_cols, y_categorical,
                                                       y_n_groups, n_lambda, k_folds, lasso_eps):
    count(generalized_means_rotation)
    try:
        result = generalized_means_rotation(V, x_model, x_target, x1_cols, x_categorical, x_n_groups, x_subset,
                                            has_y, y_model, y_target, y1_cols, y_categorical, y_n_groups, n_lambda,
                                            k_folds, lasso_eps)
    except (ValueError, IndexError, RuntimeError, MemoryError) as error:
        assert str(error)
        return
    d = V.shape[1]
    assert list(result) == ["rotation", "eigenvalues", "column_names"]
    assert result["rotation"].shape == (d, d)
    assert result["eigenvalues"].shape == (d,)
    assert result["column_names"][:2] == ["GMR1", "GMR2" if has_y else "SVD2"]
    assert result["column_names"][2:] == [f"SVD{j + 1}" for j in range(2, d)]
