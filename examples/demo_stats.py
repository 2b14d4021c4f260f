"""Demo step: how well the centroids reproduce the points, and how far lines depend
on earlier lines in the conversations."""
from __future__ import annotations

import numpy as np

import _libkova


def show_stats(analysis) -> None:
    """Prints the fit correlation of each fitted dimension (needs analysis.rotated_points,
    analysis.centroids and, for the axis names, analysis.rotation) and the window
    analysis of analysis.conversations."""
    centroids = np.asarray(analysis.centroids, dtype=float)
    n_dims = centroids.shape[1]
    points = np.asarray(analysis.rotated_points, dtype=float)[:, :n_dims]
    fit = _libkova.kova_correlation(points, centroids, 0.95)
    rotation = getattr(analysis, "rotation", None)
    names = list(rotation["column_names"])[:n_dims] if rotation else [f"dim {d + 1}" for d in range(n_dims)]
    n_units = points.shape[0]
    print(f"Fit of centroids to points over all {n_units * (n_units - 1) // 2:,} pairs of {n_units} units "
          "(Pearson r of the pair differences, 95% interval):")
    for name, (r, lower, upper) in zip(names, fit):
        print(f"  {name:>6}: r = {r:.3f}  [{lower:.3f}, {upper:.3f}]")

    window = _libkova.ccd_window(list(analysis.conversations))  # lags 0 … 20, overlap >= 10 lines
    curve, peak_lag, size = window["frob_unbiased_signed"], window["peak_lag"], window["window_size"]
    print(f"Lagged dependence of codes on earlier lines, {len(analysis.conversations)} conversations "
          f"({sum(len(c) for c in analysis.conversations):,} lines); bias-corrected norm by lag:")
    shown = range(0, min(len(curve), max(size, peak_lag) + 3))
    print("  " + "  ".join(f"{lag}: {'nan' if np.isnan(curve[lag]) else f'{curve[lag]:.3f}'}" for lag in shown))
    if peak_lag == 0:
        print("  no lag after 0 rises above the noise: window size 1")
    elif curve[size] / curve[peak_lag] <= 0.5:
        print(f"  peak lag {peak_lag}; window size {size} (the first lag where it falls to half the peak)")
    else:
        print(f"  peak lag {peak_lag}; window size {size} (it never falls to half the peak: the last lag with a value)")
