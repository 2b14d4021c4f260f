"""generalized_means_rotation against a scikit-learn peer doing the same cross-validated
lasso: for every fold and every response column a lasso path over the same penalties with
a precomputed Gram matrix (the unpenalised target column profiled out of the training
rows first, since scikit-learn's lasso has no penalty factors), then the refit on all rows.
The peer makes one cross-validation pass at scikit-learn's default tolerance; ours makes a
coarse and a fine pass and also completes the rotation (two SVDs)."""

from __future__ import annotations

import os
import warnings

import numpy as np

from _libkova import generalized_means_rotation
from harness import Case

N_UNITS = int(os.environ.get("KOVA_BENCH_GMR_UNITS", 5_000))
N_DIMS = 40
N_DENSE, N_BINARY = 100, 100
N_LAMBDA, K_FOLDS, LASSO_EPS = 50, 5, 0.01


def workload(seed: int = 0):
    rng = np.random.default_rng(seed)
    n = N_UNITS
    target = rng.normal(size=n)
    dense = rng.normal(size=(n, N_DENSE))
    dense[:, :10] += 0.5 * target[:, None]  # a few covariates correlated with the target
    binary = (rng.random((n, N_BINARY)) < 0.05).astype(float)
    X = np.column_stack([target, dense, binary])
    V = (
        np.outer(target, rng.normal(size=N_DIMS))
        + dense[:, :8] @ rng.normal(size=(8, N_DIMS))
        + binary[:, :8] @ rng.normal(size=(8, N_DIMS))
        + 2.0 * rng.normal(size=(n, N_DIMS))
    )
    return V - V.mean(axis=0), X, target


def ours(V, X, target):
    return generalized_means_rotation(
        V,
        X,
        target,
        [0],
        False,
        0,
        [],
        False,
        np.zeros((0, 0)),
        np.zeros(0),
        [],
        False,
        0,
        N_LAMBDA,
        K_FOLDS,
        LASSO_EPS,
    )


def _profiled(Z, Y):
    """Column 0 of Z unpenalised: its least-squares part taken out of the others and of Y."""
    zu = Z[:, 0]
    zz = zu @ zu
    coef_p = (zu @ Z[:, 1:]) / zz
    coef_y = (zu @ Y) / zz
    Xr = np.asfortranarray(Z[:, 1:] - np.outer(zu, coef_p))
    Yr = Y - np.outer(zu, coef_y)
    return Xr, Yr, coef_p, coef_y


def _paths(Xr, Yr, lambdas):
    """Lasso path per response column over a shared precomputed Gram matrix: (d, q, L)."""
    from sklearn.linear_model import lasso_path

    gram = Xr.T @ Xr
    xy = Xr.T @ Yr
    out = np.empty((Yr.shape[1], Xr.shape[1], len(lambdas)))
    for k in range(Yr.shape[1]):
        _, coefs, _ = lasso_path(
            Xr,
            np.ascontiguousarray(Yr[:, k]),
            alphas=lambdas,
            precompute=gram,
            Xy=np.ascontiguousarray(xy[:, k]),
            check_input=False,
        )
        out[k] = coefs
    return out


def peer_adjusted_fit(V, X):
    n, d = V.shape
    K = max(2, min(K_FOLDS, n // 2))
    m, s = X.mean(axis=0), X.std(axis=0, ddof=1)
    Z = (X - m) / s
    Vc = V - V.mean(axis=0)
    lam_max = np.abs(Z[:, 1:].T @ Vc).max() / n
    lambdas = np.exp(np.linspace(np.log(lam_max), np.log(LASSO_EPS * lam_max), N_LAMBDA))
    err = np.zeros(N_LAMBDA)
    for f in range(K):
        test = np.arange(f, n, K)
        train = np.ones(n, bool)
        train[test] = False
        Xr, Yr, coef_p, coef_y = _profiled(Z[train], Vc[train])
        coefs = _paths(Xr, Yr, lambdas)
        for k in range(d):
            b_u = coef_y[k] - coef_p @ coefs[k]
            pred = np.outer(Z[test, 0], b_u) + Z[test, 1:] @ coefs[k]
            err += ((Vc[test, k][:, None] - pred) ** 2).sum(axis=0) / (len(test) * d)
    err /= K
    chosen = int(np.argmin(err))
    Xr, Yr, coef_p, coef_y = _profiled(Z, Vc)
    coefs = _paths(Xr, Yr, lambdas[: chosen + 1])[:, :, -1]  # (d, q)
    b_u = coef_y - coefs @ coef_p
    return np.outer(X[:, 0], b_u / s[0])


def peer_axis(V, X, target):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # convergence warnings at the smallest penalties
        F = peer_adjusted_fit(V, X)
    yc = target - target.mean()
    u = F.T @ yc
    return u / np.linalg.norm(u)


def cases():
    V, X, target = workload()
    ours_axis = ours(V, X, target)["rotation"][:, 0]
    agreement = abs(float(ours_axis @ peer_axis(V, X, target)))
    work = (
        f"{N_UNITS:,} units x {N_DIMS} dims, 1 target + {N_DENSE + N_BINARY} covariates "
        f"({N_BINARY} 0/1), {N_LAMBDA} penalties, {K_FOLDS} folds"
    )
    yield Case(
        "generalized_means_rotation",
        work,
        lambda: ours(V, X, target),
        lambda: peer_axis(V, X, target),
        "scikit-learn lasso_path (Gram)",
        repeat=5,
        note=f"GMR1 agreement abs(cos) = {agreement:.6f}",
    )
