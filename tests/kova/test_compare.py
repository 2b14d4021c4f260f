"""kova.compare against the textbook formulas and scipy on the same numbers."""
import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose
from scipy import stats

import kova
from networks import random_network


def welch(x, y):
    """Welch's t, degrees of freedom, two-sided p and 95 % interval of mean(x) - mean(y)."""
    vx, vy = x.var(ddof=1) / len(x), y.var(ddof=1) / len(y)
    se = np.sqrt(vx + vy)
    df = (vx + vy) ** 2 / (vx ** 2 / (len(x) - 1) + vy ** 2 / (len(y) - 1))
    difference = x.mean() - y.mean()
    t = difference / se
    half = stats.t.ppf(0.975, df) * se
    return t, df, 2 * stats.t.sf(abs(t), df), difference - half, difference + half


def cohens_d(x, y):
    pooled = ((len(x) - 1) * x.var(ddof=1) + (len(y) - 1) * y.var(ddof=1)) / (len(x) + len(y) - 2)
    return (x.mean() - y.mean()) / np.sqrt(pooled)


@pytest.mark.parametrize("dims", [1, 2, 4])
def test_compare_matches_the_formulas_on_the_points(network, dims):
    model = kova.Model(kova.MeansRotation("condition", 1, 0), dims=4).fit(network)
    table = model.compare("condition", 1, 0, dims=dims)
    assert list(table.index) == list(model.points_.columns[:dims])
    assert list(table.columns) == ["n_a", "mean_a", "n_b", "mean_b", "difference", "ci_low", "ci_high",
                                   "t", "df", "p_t", "U", "p_U", "cohens_d"]
    condition = network.metadata["condition"].to_numpy()
    for axis in table.index:
        x = model.points_.loc[condition == 1, axis].to_numpy()
        y = model.points_.loc[condition == 0, axis].to_numpy()
        row = table.loc[axis]
        assert (row["n_a"], row["n_b"]) == (len(x), len(y))
        assert_allclose([row["mean_a"], row["mean_b"], row["difference"]],
                        [x.mean(), y.mean(), x.mean() - y.mean()], rtol=1e-12, atol=1e-15)
        t, df, p, low, high = welch(x, y)
        assert_allclose([row["t"], row["df"], row["p_t"], row["ci_low"], row["ci_high"]],
                        [t, df, p, low, high], rtol=1e-9, atol=1e-14)
        u = stats.mannwhitneyu(x, y, alternative="two-sided")
        assert_allclose([row["U"], row["p_U"]], [u.statistic, u.pvalue], rtol=1e-12)
        assert_allclose(row["cohens_d"], cohens_d(x, y), rtol=1e-12, atol=1e-14)
    assert table.attrs == {"by": "condition", "a": 1, "b": 0}


def test_compare_default_is_the_first_two_axes_and_the_groups_come_in_order():
    network = random_network(seed=11, n_units=30)
    model = kova.Model(kova.MeansRotation("group", "a", "b"), dims=3).fit(network)
    table = kova.compare(model, "group", "a", "b")
    assert list(table.index) == ["MR1", "SVD2"]
    assert table.loc["MR1", "difference"] > 0 and table.loc["MR1", "n_a"] == 10
    swapped = model.compare("group", "b", "a")
    assert_allclose(swapped["difference"], -table["difference"])
    assert_allclose(swapped["cohens_d"], -table["cohens_d"])
    assert_allclose(swapped["p_U"], table["p_U"])


def test_compare_by_a_level_of_the_unit_labels():
    plain = random_network(seed=12, n_units=30)
    labels = pd.MultiIndex.from_arrays([plain.metadata["group"].to_numpy(), plain.units], names=["team", "id"])
    network = random_network(seed=12, n_units=30, units=labels)
    model = kova.Model(dims=2).fit(network)
    by_level = model.compare("team", "a", "c")
    by_column = model.compare("group", "a", "c")
    assert_allclose(by_level.to_numpy(dtype=float), by_column.to_numpy(dtype=float))
    assert by_level.attrs["by"] == "team"
