"""Groups of units compared on the axes of a fitted model: two groups, or all groups of a
column at once (an omnibus test per axis and every pair, Holm-adjusted)."""

from __future__ import annotations

import dataclasses
import itertools
import warnings

import numpy as np
import pandas as pd
from scipy import stats

from kova import _validation as validation
from kova import network as lookups
from kova.exceptions import DataWarning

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


OMNIBUS_COLUMNS = ["groups", "n", "F_welch", "df1_welch", "df2_welch", "p_welch", "H", "p_kruskal"]
PAIR_COLUMNS = [*COLUMNS[:10], "p_t_holm", *COLUMNS[10:12], "p_U_holm", COLUMNS[12]]


@dataclasses.dataclass(frozen=True)
class GroupComparison:
    """All groups of a column compared on the axes of a model (`kova.compare` without `a`
    and `b`).

    Attributes
    ----------
    omnibus : DataFrame
        One row per axis: the number of groups and of units, Welch's analysis of variance
        (F, its two degrees of freedom, p) and the Kruskal–Wallis test (H, p).
    pairs : DataFrame
        One row per axis and pair of groups (index levels ``axis``, ``a``, ``b``, with `a`
        before `b` in the groups' order): the columns of the two-group comparison, and the
        Holm-adjusted p values of Welch's t (``p_t_holm``) and of Mann–Whitney's U
        (``p_U_holm``), adjusted over the pairs of each axis.

    Both tables' `attrs` hold `by`, the `groups` compared, and `left_out`: the groups of one
    unit (as {group: 1}) and the units without a group (as {None: count}) that were not
    compared.
    """

    omnibus: pd.DataFrame
    pairs: pd.DataFrame

    def __repr__(self) -> str:
        attrs = self.omnibus.attrs
        return (
            f"<kova.GroupComparison by {attrs['by']!r}: {len(attrs['groups'])} groups, "
            f"{len(self.omnibus)} axes, {len(self.pairs)} pair rows>"
        )


def compare(model, by, a=None, b=None, dims=2):
    """Groups of units compared on each of the first `dims` axes of a fitted model.

    With `a` and `b`, group `a` against group `b`; without them, every group of `by` at once.

    Parameters
    ----------
    model : Model
        A fitted model.
    by : hashable
        A metadata column or, failing that, a level of the unit labels.
    a, b : object, optional
        The values of `by` whose units make the two groups (at least two units each). Give
        both, or neither to compare all groups.
    dims : int, default 2
        How many leading axes to compare.

    Returns
    -------
    DataFrame, for `a` and `b`
        One row per axis: each group's size and mean, the difference (mean of `a` minus
        mean of `b`) with Welch's 95 % confidence interval, Welch's t test (t, its degrees
        of freedom, p), the two-sided Mann–Whitney U test (U of group `a`, p) and Cohen's d
        with the pooled standard deviation. Its `attrs` hold `by`, `a` and `b`.
    GroupComparison, without them
        `omnibus`, one row per axis: Welch's analysis of variance and the Kruskal–Wallis
        test over all groups; `pairs`, one row per axis and pair of groups (a MultiIndex
        ``axis``, ``a``, ``b``): the columns above, with Holm-adjusted p values of both
        tests over the pairs of each axis. Two tables, since an axis has one omnibus row
        and many pair rows.

    Warns
    -----
    DataWarning
        Without `a` and `b`: for groups of one unit and for units whose `by` is missing,
        which are left out of every test.
    """
    validation.require_fitted(model, "compare")
    dims = validation.validate(_CONSTRAINTS, {"dims": dims})["dims"]
    a_missing, b_missing = a is None, b is None
    if a_missing != b_missing:
        raise TypeError(
            f"compare(by={by!r}): a and b come together, got a={a!r}, b={b!r}; give both to compare two "
            f"groups, or neither to compare every group of {by!r}"
        )
    if a_missing:
        return _all_groups(model, by, dims)
    role = f"compare(by={by!r}, a={a!r}, b={b!r})"
    dims = validation.dims_within(dims, model.points_.shape[1], "dims", "the model")
    first, second = lookups.two_groups(model.network_, by, a, b, role)
    points = model.points_.iloc[:, :dims].to_numpy()
    rows = [_axis_row(points[first, d], points[second, d]) for d in range(dims)]
    table = pd.DataFrame(rows, index=model.points_.columns[:dims].copy(), columns=COLUMNS)
    table["n_a"] = table["n_a"].astype(int)
    table["n_b"] = table["n_b"].astype(int)
    table.attrs.update(by=by, a=a, b=b)
    return table


def _all_groups(model, by, dims: int) -> GroupComparison:
    role = f"compare(by={by!r})"
    dims = validation.dims_within(dims, model.points_.shape[1], "dims", "the model")
    values = lookups.unit_values(model.network_, by, role)
    missing = values.isna().to_numpy()
    present = values[~missing]
    groups = sorted((validation.plain(v) for v in pd.unique(present)), key=validation.sort_key)
    members = {group: np.flatnonzero((values.to_numpy() == group) & ~missing) for group in groups}
    single = [group for group in groups if len(members[group]) < 2]
    left_out: dict = {group: 1 for group in single}
    if missing.any():
        left_out[None] = int(missing.sum())
    if left_out:
        parts = []
        if single:
            parts.append(f"{len(single)} group(s) of one unit ({validation.shown(single, limit=5)})")
        if missing.any():
            parts.append(f"{int(missing.sum())} unit(s) whose {by!r} is missing")
        warnings.warn(
            f"{role}: leaves out {' and '.join(parts)}; a group needs at least two units for its spread. "
            "Merge small groups into others, or fill the missing values, to keep those units",
            DataWarning,
            stacklevel=3,
        )
    groups = [group for group in groups if group not in single]
    if len(groups) < 2:
        raise ValueError(
            f"{role}: {len(groups)} group(s) of at least two units, got groups "
            f"{validation.shown(sorted(members, key=validation.sort_key))}; comparing needs two or more such "
            "groups (choose another column, or merge small groups)"
        )
    points = model.points_.iloc[:, :dims]
    axes = list(points.columns)
    omnibus_rows, pair_rows, pair_index = [], [], []
    for axis in axes:
        samples = [points[axis].to_numpy()[members[group]] for group in groups]
        omnibus_rows.append(_omnibus_row(samples))
        rows = [_axis_row(samples[i], samples[j]) for i, j in itertools.combinations(range(len(groups)), 2)]
        p_t_holm = holm([row[9] for row in rows])
        p_u_holm = holm([row[11] for row in rows])
        for (i, j), row, t_holm, u_holm in zip(
            itertools.combinations(range(len(groups)), 2), rows, p_t_holm, p_u_holm, strict=True
        ):
            pair_rows.append([*row[:10], t_holm, *row[10:12], u_holm, row[12]])
            pair_index.append((axis, groups[i], groups[j]))
    omnibus = pd.DataFrame(omnibus_rows, index=pd.Index(axes, name="axis"), columns=OMNIBUS_COLUMNS)
    omnibus[["groups", "n"]] = omnibus[["groups", "n"]].astype(int)
    pairs = pd.DataFrame(
        pair_rows, index=pd.MultiIndex.from_tuples(pair_index, names=["axis", "a", "b"]), columns=PAIR_COLUMNS
    )
    pairs[["n_a", "n_b"]] = pairs[["n_a", "n_b"]].astype(int)
    for table in (omnibus, pairs):
        table.attrs.update(by=by, groups=list(groups), left_out=dict(left_out))
    return GroupComparison(omnibus=omnibus, pairs=pairs)


def _omnibus_row(samples: list[np.ndarray]) -> list:
    k = len(samples)
    n = np.array([len(x) for x in samples], dtype=float)
    means = np.array([x.mean() for x in samples])
    variances = np.array([x.var(ddof=1) for x in samples])
    with np.errstate(divide="ignore", invalid="ignore"):
        # Welch's analysis of variance: each group weighted by n / s², so that unequal
        # spreads do not bias the test (a group with no spread leaves it undefined: NaN).
        weights = n / variances
        total = weights.sum()
        grand = (weights * means).sum() / total
        between = (weights * (means - grand) ** 2).sum() / (k - 1)
        spread = ((1.0 - weights / total) ** 2 / (n - 1)).sum()
        f = between / (1.0 + 2.0 * (k - 2) / (k * k - 1) * spread)
        df2 = (k * k - 1) / (3.0 * spread)
    finite = bool(np.isfinite(f) and np.isfinite(df2))
    p_welch = float(stats.f.sf(f, k - 1, df2)) if finite else np.nan
    if not finite:
        f = df2 = np.nan
    try:
        kruskal = stats.kruskal(*samples)
        h, p_kruskal = float(kruskal.statistic), float(kruskal.pvalue)
    except ValueError:  # every value equal: no ranks to compare
        h = p_kruskal = np.nan
    return [k, int(n.sum()), float(f), float(k - 1), float(df2), p_welch, h, p_kruskal]


def holm(p_values) -> np.ndarray:
    """Holm's step-down adjustment of a family of p values (NaN values stay NaN and do not
    count in the family)."""
    p = np.asarray(p_values, dtype=float)
    adjusted = np.full(p.shape, np.nan)
    finite = np.flatnonzero(np.isfinite(p))
    m = len(finite)
    order = finite[np.argsort(p[finite], kind="stable")]
    running = 0.0
    for rank, index in enumerate(order):
        running = max(running, min(1.0, (m - rank) * p[index]))
        adjusted[index] = running
    return adjusted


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
