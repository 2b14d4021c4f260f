"""The rank-based fit (Spearman's rho of the pair differences, exact at 3,000 units) against
scipy.stats.spearmanr on the explicit pair differences, axis by axis."""

from __future__ import annotations

import numpy as np
from scipy import stats

from harness import Case
from kova import _engine

N_UNITS, N_AXES = 3000, 6


def scipy_spearman(points, centroids):
    i, j = np.triu_indices(len(points), 1)
    return np.array(
        [
            stats.spearmanr(points[i, d] - points[j, d], centroids[i, d] - centroids[j, d]).statistic
            for d in range(points.shape[1])
        ]
    )


def cases():
    rng = np.random.default_rng(11)
    points = rng.normal(size=(N_UNITS, N_AXES))
    centroids = points + rng.normal(scale=0.7, size=(N_UNITS, N_AXES))

    def ours():
        return _engine.pair_difference_spearman(points, centroids, 0.95, N_UNITS, 0)["table"][:, 0]

    gap = float(np.abs(ours() - scipy_spearman(points, centroids)).max())
    yield Case(
        "kova fit_quality_ rho",
        f"{N_UNITS:,} units × {N_AXES} axes ({N_UNITS * (N_UNITS - 1) // 2:,} pairs)",
        ours,
        lambda: scipy_spearman(points, centroids),
        "scipy.stats.spearmanr on the pair differences",
        repeat=1,
        note=f"largest |rho difference| {gap:.1e}",
    )
