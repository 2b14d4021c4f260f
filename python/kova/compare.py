"""Two groups of units compared on the axes of a fitted model."""

from __future__ import annotations

import numpy as np
import pandas as pd
from scipy import stats

from kova import _validation as validation
from kova import network as lookups

_CONSTRAINTS = {"dims": validation.Whole(1)}

COLUMNS = [
    "n_a",
    "mean_a",
    "n_b",
    "mean_b",
    "difference",
    "ci_low",
    "ci_high",
    "t",
    "df",
    "p_t",
    "U",
    "p_U",
    "cohens_d",
]


def compare(model, by, a, b, dims=2) -> pd.DataFrame:
    """Group `a` against group `b` on each of the first `dims` axes of a fitted model.

    Parameters
    ----------
    model : Model
        A fitted model.
    by : hashable
        A metadata column or, failing that, a level of the unit labels.
    a, b : object
        The values of `by` whose units make the two groups (at least two units each).
    dims : int, default 2
        How many leading axes to compare.

    Returns
    -------
    DataFrame
        One row per axis: each group's size and mean, the difference (mean of `a` minus
        mean of `b`) with Welch's 95 % confidence interval, Welch's t test (t, its degrees
        of freedom, p), the two-sided Mann–Whitney U test (U of group `a`, p) and Cohen's d
        with the pooled standard deviation. Its `attrs` hold `by`, `a` and `b`.
    """
    validation.require_fitted(model, "compare")
    role = f"compare(by={by!r}, a={a!r}, b={b!r})"
    dims = validation.validate(_CONSTRAINTS, {"dims": dims})["dims"]
    dims = validation.dims_within(dims, model.points_.shape[1], "dims", "the model")
    first, second = lookups.two_groups(model.network_, by, a, b, role)
    points = model.points_.iloc[:, :dims].to_numpy()
    rows = [_axis_row(points[first, d], points[second, d]) for d in range(dims)]
    table = pd.DataFrame(rows, index=model.points_.columns[:dims].copy(), columns=COLUMNS)
    table["n_a"] = table["n_a"].astype(int)
    table["n_b"] = table["n_b"].astype(int)
    table.attrs.update(by=by, a=a, b=b)
    return table


def _axis_row(x: np.ndarray, y: np.ndarray) -> list:
    n_x, n_y = len(x), len(y)
    mean_x, mean_y = x.mean(), y.mean()
    var_x, var_y = x.var(ddof=1), y.var(ddof=1)
    welch = stats.ttest_ind(x, y, equal_var=False)
    interval = welch.confidence_interval(0.95)
    mann_whitney = stats.mannwhitneyu(x, y, alternative="two-sided")
    pooled = np.sqrt(((n_x - 1) * var_x + (n_y - 1) * var_y) / (n_x + n_y - 2))
    with np.errstate(divide="ignore", invalid="ignore"):
        cohens_d = (mean_x - mean_y) / pooled
    return [
        n_x,
        mean_x,
        n_y,
        mean_y,
        mean_x - mean_y,
        interval.low,
        interval.high,
        welch.statistic,
        welch.df,
        welch.pvalue,
        mann_whitney.statistic,
        mann_whitney.pvalue,
        cohens_d,
    ]
