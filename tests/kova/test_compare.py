"""kova.compare against the textbook formulas and scipy on the same numbers."""
import warnings

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose
from scipy import stats

import kova
from networks import network_from_weights, random_network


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


# -- every group at once ----------------------------------------------------------------------------

def welch_anova(samples):
    """Welch's analysis of variance from its formula: F, df1, df2, p."""
    k = len(samples)
    w = [len(x) / x.var(ddof=1) for x in samples]
    total = sum(w)
    grand = sum(wi * x.mean() for wi, x in zip(w, samples, strict=True)) / total
    a = sum(wi * (x.mean() - grand) ** 2 for wi, x in zip(w, samples, strict=True)) / (k - 1)
    lam = sum((1 - wi / total) ** 2 / (len(x) - 1) for wi, x in zip(w, samples, strict=True))
    f = a / (1 + 2 * (k - 2) / (k ** 2 - 1) * lam)
    df2 = (k ** 2 - 1) / (3 * lam)
    return f, k - 1, df2, stats.f.sf(f, k - 1, df2)


def holm_by_definition(p):
    """Holm: the i-th smallest p times (m - i + 1), made non-decreasing, at most 1."""
    p = np.asarray(p, dtype=float)
    m = len(p)
    order = np.argsort(p)
    scaled = np.minimum(1.0, (m - np.arange(m)) * p[order])
    adjusted = np.empty(m)
    adjusted[order] = np.maximum.accumulate(scaled)
    return adjusted


def four_groups_network(seed=5, sizes=(9, 6, 12, 7), extra=None):
    """Four groups of unequal sizes and spreads ("w", "x", "y", "z"), plus `extra` units."""
    rng = np.random.default_rng(seed)
    labels = np.repeat(np.array(["w", "x", "y", "z"], dtype=object), sizes)
    weights = rng.poisson(3.0, size=(len(labels), 10)).astype(float)
    weights[labels == "x", 0] += 5.0
    weights[labels == "y", 1] += rng.poisson(4.0, size=(labels == "y").sum())
    if extra is not None:
        labels = np.concatenate([labels, np.array(extra, dtype=object)])
        weights = np.vstack([weights, rng.poisson(3.0, size=(len(extra), 10)).astype(float)])
    return network_from_weights(weights, [f"C{i}" for i in range(5)], metadata={"genre": labels})


def test_all_groups_match_scipy_and_the_welch_anova_formula():
    network = four_groups_network()
    model = kova.Model(kova.MeansRotation("genre", "x", "w"), dims=3).fit(network)
    result = kova.compare(model, "genre", dims=3)
    assert isinstance(result, kova.GroupComparison)
    groups = ["w", "x", "y", "z"]
    assert list(result.omnibus.index) == ["MR1", "SVD2", "SVD3"] and result.omnibus.index.name == "axis"
    assert list(result.pairs.index.names) == ["axis", "a", "b"]
    assert list(result.pairs.loc["MR1"].index) == [("w", "x"), ("w", "y"), ("w", "z"), ("x", "y"), ("x", "z"),
                                                   ("y", "z")]
    genre = network.metadata["genre"].to_numpy()
    for axis in result.omnibus.index:
        samples = [model.points_.loc[genre == g, axis].to_numpy() for g in groups]
        row = result.omnibus.loc[axis]
        assert (row["groups"], row["n"]) == (4, 34)
        assert_allclose([row["F_welch"], row["df1_welch"], row["df2_welch"], row["p_welch"]], welch_anova(samples),
                        rtol=1e-10)
        kruskal = stats.kruskal(*samples)
        assert_allclose([row["H"], row["p_kruskal"]], [kruskal.statistic, kruskal.pvalue], rtol=1e-12)
        pairs = result.pairs.loc[axis]
        p_t, p_u = [], []
        for a, b in pairs.index:
            x, y = samples[groups.index(a)], samples[groups.index(b)]
            welch_t = stats.ttest_ind(x, y, equal_var=False)
            u = stats.mannwhitneyu(x, y, alternative="two-sided")
            assert_allclose(pairs.loc[(a, b), ["t", "df", "p_t", "U", "p_U"]].to_numpy(dtype=float),
                            [welch_t.statistic, welch_t.df, welch_t.pvalue, u.statistic, u.pvalue], rtol=1e-10)
            p_t.append(welch_t.pvalue)
            p_u.append(u.pvalue)
            # Every other column as the two-group comparison gives it.
            two = model.compare("genre", a, b, dims=3).loc[axis]
            assert_allclose(pairs.loc[(a, b), list(two.index)].to_numpy(dtype=float), two.to_numpy(dtype=float))
        assert_allclose(pairs["p_t_holm"], holm_by_definition(p_t), rtol=1e-12)
        assert_allclose(pairs["p_U_holm"], holm_by_definition(p_u), rtol=1e-12)
    assert result.omnibus.loc["MR1", "p_welch"] < 0.01  # the planted difference
    for table in (result.omnibus, result.pairs):
        assert table.attrs == {"by": "genre", "groups": groups, "left_out": {}}


def test_holm_on_a_textbook_family():
    from kova.compare import holm
    assert_allclose(holm([0.01, 0.04, 0.03, 0.005]), [0.03, 0.06, 0.06, 0.02])
    assert_allclose(holm([0.5, np.nan, 0.2]), [0.5, np.nan, 0.4])  # NaN is no member of the family


def test_groups_of_one_unit_and_missing_groups_are_left_out_with_a_warning():
    network = four_groups_network(extra=["solo", None, np.nan])
    model = kova.Model(kova.MeansRotation("genre", "x", "w"), dims=2).fit(network)
    with pytest.warns(kova.DataWarning) as caught:
        result = model.compare("genre")
    assert str(caught[0].message) == (
        "compare(by='genre'): leaves out 1 group(s) of one unit (['solo']) and 2 unit(s) whose 'genre' is "
        "missing; a group needs at least two units for its spread. Merge small groups into others, or fill the "
        "missing values, to keep those units")
    assert result.omnibus.attrs["left_out"] == {"solo": 1, None: 2}
    assert result.omnibus.attrs["groups"] == ["w", "x", "y", "z"]
    assert (result.omnibus["n"] == 34).all()
    # The same numbers as on the model of those 34 units' points alone.
    genre = network.metadata["genre"]
    kept = genre.isin(["w", "x", "y", "z"]).to_numpy()
    samples = [model.points_.loc[kept & (genre == g).to_numpy(), "MR1"].to_numpy() for g in "wxyz"]
    assert_allclose(result.omnibus.loc["MR1", "H"], stats.kruskal(*samples).statistic, rtol=1e-12)


@pytest.mark.parametrize("args, error, message", [
    (dict(by="genre", a="x"), TypeError,
     "compare(by='genre'): a and b come together, got a='x', b=None; give both to compare two groups, or "
     "neither to compare every group of 'genre'"),
    (dict(by="flag"), ValueError,
     "compare(by='flag'): 1 group(s) of at least two units, got groups [0, 1]; comparing needs two or more "
     "such groups (choose another column, or merge small groups)"),
    (dict(by="nothing"), KeyError, "compare(by='nothing'): 'nothing' is neither a metadata column"),
    (dict(by="genre", dims=0), ValueError, "dims: must be at least 1, got 0"),
])
def test_all_groups_errors(args, error, message):
    network = four_groups_network()
    network.metadata["flag"] = np.r_[1, np.zeros(33, dtype=int)]
    model = kova.Model(kova.MeansRotation("genre", "x", "w"), dims=2).fit(network)
    with pytest.raises(error) as info, warnings.catch_warnings():
        warnings.simplefilter("ignore", kova.DataWarning)
        kova.compare(model, **args)
    assert message in str(info.value)
