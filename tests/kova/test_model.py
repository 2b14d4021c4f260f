"""kova.Model against the raw module's calls on the same matrices."""
import copy

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from scipy import stats

import _libkova
import kova
from kova import _engine
from networks import network_from_weights, random_network


def scaled(network, normalize=True):
    """The unit rows at unit Euclidean length (zero rows stay zero), computed here."""
    weights = network.line_weights.to_numpy(dtype=float)
    if not normalize:
        return weights
    lengths = np.sqrt((weights ** 2).sum(axis=1))[:, None]
    return np.where(lengths > 0, weights / np.where(lengths > 0, lengths, 1.0), 0.0)


def centred(network, normalize=True):
    weights = scaled(network, normalize)
    return weights - weights.mean(axis=0)


def positions(values, label):
    return np.flatnonzero(np.asarray(values) == label)


def assert_named_columns_up_to_sign(actual, expected, k):
    for j in range(k):
        sign = np.sign(actual[:, j] @ expected[:, j])
        assert_allclose(actual[:, j], sign * expected[:, j], atol=1e-10)


# -- rotations against the core ----------------------------------------------------------------

def test_svd_is_kova_svd_of_the_centred_normalised_matrix(network):
    # Equal up to each axis's sign: the fit turns every axis by its own rule (test_fit.py).
    model = kova.Model(dims=5).fit(network)
    expected = _libkova.kova_svd(centred(network))
    rotation = model.rotation_.to_numpy()
    assert_named_columns_up_to_sign(rotation, expected["rotation"], 5)
    assert_allclose(model.eigenvalues_.to_numpy(), expected["eigenvalues"][:5], rtol=1e-10)
    assert list(model.points_.columns) == expected["column_names"][:5] == ["SVD1", "SVD2", "SVD3", "SVD4", "SVD5"]
    assert_allclose(model.points_.to_numpy(), centred(network) @ rotation, atol=1e-12)


def test_means_rotation_is_the_core_means_rotation_turned_towards_a(network):
    condition = network.metadata["condition"]
    model = kova.Model(kova.MeansRotation("condition", 1, 0)).fit(network)
    a, b = positions(condition, 1), positions(condition, 0)
    expected = _libkova.means_rotation(centred(network), [(a.tolist(), b.tolist())])
    rotation = model.rotation_.to_numpy()
    assert_named_columns_up_to_sign(rotation, expected["rotation"], 1)
    assert_allclose(rotation[:, 1:], expected["rotation"][:, 1:], atol=1e-10)
    assert list(model.points_.columns) == expected["column_names"]
    assert_array_equal(model.eigenvalues_.to_numpy(), expected["eigenvalues"])
    first = model.points_["MR1"]
    assert first.iloc[a].mean() > first.iloc[b].mean()
    # The other way round turns only the named axis.
    swapped = kova.Model(kova.MeansRotation("condition", 0, 1)).fit(network)
    assert_allclose(swapped.rotation_["MR1"], -model.rotation_["MR1"], atol=1e-12)
    assert_allclose(swapped.rotation_.iloc[:, 1:], model.rotation_.iloc[:, 1:], atol=1e-12)


def test_several_means_rotations_give_one_axis_per_pair_in_order():
    network = random_network(seed=3, n_units=36, n_codes=6)
    pairs = [kova.MeansRotation("group", "a", "b"), kova.MeansRotation("flag", 1, 0)]
    model = kova.Model(pairs, dims=4).fit(network)
    group, flag = network.metadata["group"], network.metadata["flag"]
    expected = _libkova.means_rotation(centred(network), [
        (positions(group, "a").tolist(), positions(group, "b").tolist()),
        (positions(flag, 1).tolist(), positions(flag, 0).tolist())])
    assert list(model.points_.columns) == ["MR1", "MR2", "SVD3", "SVD4"]
    assert_named_columns_up_to_sign(model.rotation_.to_numpy(), expected["rotation"], 2)
    assert_allclose(model.rotation_.to_numpy()[:, 2:], expected["rotation"][:, 2:4], atol=1e-10)


def test_by_may_name_a_level_of_the_unit_labels():
    plain = random_network(seed=4)
    labels = pd.MultiIndex.from_arrays([plain.metadata["group"].to_numpy(), plain.units],
                                       names=["team", "person"])
    levelled = random_network(seed=4, units=labels)
    by_column = kova.Model(kova.MeansRotation("group", "a", "c")).fit(plain)
    by_level = kova.Model(kova.MeansRotation("team", "a", "c")).fit(levelled)
    assert_allclose(by_level.points_.to_numpy(), by_column.points_.to_numpy(), atol=1e-12)
    assert by_level.points_.index.equals(labels)


def gmr_expected(network, model_matrix, target, target_cols, categorical, n_groups, y=None):
    y_args = y if y is not None else (np.zeros((0, 0)), np.zeros(0), [], False, 0)
    return _libkova.generalized_means_rotation(centred(network), model_matrix, target, target_cols,
                                               categorical, n_groups, [], y is not None, *y_args)


def test_generalized_means_rotation_with_covariates(undirected):
    metadata = undirected.metadata
    covariates = ["experience", "moderator", "words_per_line"]
    model = kova.Model(kova.GeneralizedMeansRotation("score", covariates), dims=4).fit(undirected)
    score = metadata["score"].to_numpy(dtype=float)
    matrix = np.column_stack([score] + [metadata[c].to_numpy(dtype=float) for c in covariates])
    expected = gmr_expected(undirected, matrix, score, [0], False, 0)
    assert list(model.points_.columns) == ["GMR1", "SVD2", "SVD3", "SVD4"]
    assert_named_columns_up_to_sign(model.rotation_.to_numpy(), expected["rotation"], 1)
    assert_allclose(model.rotation_.to_numpy()[:, 1:], expected["rotation"][:, 1:4], atol=1e-10)
    assert np.corrcoef(model.points_["GMR1"], score)[0, 1] > 0  # turned to rise with the target


def test_generalized_means_rotation_categorical_x_with_y():
    network = random_network(seed=5, n_units=36, n_codes=6)
    metadata = network.metadata
    model = kova.Model(kova.GeneralizedMeansRotation("group", ["age"], y="score", x_categorical=True),
                       dims=3).fit(network)
    codes = metadata["group"].map({"a": 0, "b": 1, "c": 2}).to_numpy(dtype=float)
    age, score = metadata["age"].to_numpy(dtype=float), metadata["score"].to_numpy(dtype=float)
    x_matrix = np.column_stack([codes == 1, codes == 2, age]).astype(float)
    y_matrix = np.column_stack([score, age])
    expected = gmr_expected(network, x_matrix, codes, [0, 1], True, 3,
                            y=(y_matrix, score, [0], False, 0))
    assert model.categories_ == {"group": {"a": 0, "b": 1, "c": 2}}
    assert list(model.points_.columns) == ["GMR1", "GMR2", "SVD3"]
    assert_named_columns_up_to_sign(model.rotation_.to_numpy(), expected["rotation"], 2)
    assert_allclose(model.rotation_.to_numpy()[:, 2], expected["rotation"][:, 2], atol=1e-10)


def test_categories_follow_a_pandas_categorical_order():
    network = random_network(seed=6)
    metadata = network.metadata.assign(group=pd.Categorical(network.metadata["group"],
                                                            categories=["c", "a", "b"]))
    network = network_from_weights(network.line_weights, network.codes, metadata=metadata,
                                   units=network.units)
    model = kova.Model(kova.GeneralizedMeansRotation("group", x_categorical=True)).fit(network)
    assert model.categories_ == {"group": {"c": 0, "a": 1, "b": 2}}


# -- nodes, fit and variance -------------------------------------------------------------------

def test_nodes_are_the_core_node_fit_in_the_kept_axes(network):
    model = kova.Model(kova.MeansRotation("condition", 1, 0), dims=3).fit(network)
    weights, points = scaled(network), model.points_.to_numpy()
    frm, to = network.connection_key
    fit = _libkova.node_positions_by_key(weights, points, 3, frm.tolist(), to.tolist(), len(network.codes))
    assert_allclose(model.nodes_.to_numpy(), fit["nodes"], atol=1e-12)
    assert_allclose(model.centroids_.to_numpy(), fit["centroids"], atol=1e-12)
    layout_fit = (_libkova.directed_node_positions(weights, points, 3) if network.ordered
                  else _libkova.node_positions(weights, points, 3))
    assert_allclose(model.nodes_.to_numpy(), layout_fit["nodes"], atol=1e-9)
    assert list(model.nodes_.index) == list(network.codes)


def test_circle_moves_the_nodes_and_recomputes_the_centroids(network):
    plain = kova.Model(dims=3).fit(network)
    model = kova.Model(dims=3, circle=True).fit(network)
    frm, to = network.connection_key
    moved = _libkova.move_nodes_to_unit_circle_by_key(scaled(network), plain.nodes_.to_numpy(), 0, 1,
                                                      "equal", frm.tolist(), to.tolist())
    assert_allclose(model.nodes_.to_numpy(), moved["nodes"], atol=1e-12)
    assert_allclose(model.centroids_.to_numpy(), moved["centroids"], atol=1e-12)
    centroids = _libkova.node_centroids_by_key(scaled(network), model.nodes_.to_numpy(), frm.tolist(), to.tolist())
    assert_allclose(model.centroids_.to_numpy(), centroids, atol=1e-12)
    radii = np.hypot(model.nodes_.iloc[:, 0], model.nodes_.iloc[:, 1])
    assert_allclose(radii, radii.max())


@pytest.mark.parametrize("conf_level", [0.95, 0.8])
def test_fit_quality_is_kova_correlation_of_points_and_centroids(undirected, conf_level):
    model = kova.Model(kova.MeansRotation("condition", 1, 0), dims=4, circle=True,
                       conf_level=conf_level).fit(undirected)
    expected = _libkova.kova_correlation(model.points_.to_numpy(), model.centroids_.to_numpy(), conf_level)
    assert_array_equal(model.fit_quality_[["r", "ci_low", "ci_high"]].to_numpy(), expected)
    assert list(model.fit_quality_.columns) == ["r", "ci_low", "ci_high", "rho", "rho_low", "rho_high"]
    assert list(model.fit_quality_.index) == list(model.points_.columns)


def spearman_by_scipy(points, centroids, conf_level):
    """Spearman's rho of the explicit pair differences, and its Bonett-Wright interval."""
    i, j = np.triu_indices(len(points), 1)
    rows = []
    for d in range(points.shape[1]):
        rho = stats.spearmanr(points[i, d] - points[j, d], centroids[i, d] - centroids[j, d]).statistic
        half = stats.norm.ppf(0.5 + conf_level / 2) * np.sqrt((1 + rho ** 2 / 2) / (len(i) - 3))
        rows.append([rho, np.tanh(np.arctanh(rho) - half), np.tanh(np.arctanh(rho) + half)])
    return np.array(rows)


@pytest.mark.parametrize("conf_level", [0.95, 0.8])
def test_fit_quality_rho_is_spearman_of_the_pair_differences(undirected, conf_level):
    model = kova.Model(kova.MeansRotation("condition", 1, 0), dims=4, circle=True,
                       conf_level=conf_level).fit(undirected)
    model.set_params(conf_level=0.5)  # the table, computed when first read, keeps the fitted level
    expected = spearman_by_scipy(model.points_.to_numpy(), model.centroids_.to_numpy(), conf_level)
    # The normal quantile is the engine's rational approximation (relative error below 1.2e-9).
    assert_allclose(model.fit_quality_["rho"], expected[:, 0], rtol=1e-12)
    assert_allclose(model.fit_quality_[["rho_low", "rho_high"]], expected[:, 1:], rtol=1e-8)
    assert model.fit_quality_.attrs == {"rank_pairs": 24 * 23 // 2, "rank_sampled": False}


@pytest.mark.parametrize("n_units", [2, 3, 40])
def test_engine_spearman_with_ties_and_few_units(n_units):
    rng = np.random.default_rng(n_units)
    points = rng.normal(size=(n_units, 3))
    centroids = np.round(points + rng.normal(size=(n_units, 3)))  # many tied differences
    centroids[:, 2] = 1.0  # no spread at all
    got = _engine.pair_difference_spearman(points, centroids, 0.95, 3000, 0)
    assert (got["pairs"], got["sampled"]) == (n_units * (n_units - 1) // 2, False)
    if n_units > 2:
        i, j = np.triu_indices(n_units, 1)
        for d in range(2):
            assert_allclose(got["table"][d, 0],
                            stats.spearmanr(points[i, d] - points[j, d], centroids[i, d] - centroids[j, d]).statistic,
                            rtol=1e-12)
    assert np.isnan(got["table"][2]).all()  # constant centroids: no rank correlation
    if n_units <= 3:
        assert np.isnan(got["table"][:, 1:]).all()  # too few pairs for an interval


def test_sampled_spearman_is_close_to_the_exact_one_and_says_so():
    rng = np.random.default_rng(7)
    points = rng.normal(size=(400, 2))
    centroids = points + rng.normal(scale=[0.5, 2.0], size=(400, 2))
    exact = _engine.pair_difference_spearman(points, centroids, 0.95, 400, 0)
    sampled = _engine.pair_difference_spearman(points, centroids, 0.95, 150, 3)
    assert (exact["sampled"], sampled["sampled"], sampled["pairs"]) == (False, True, 150 * 149 // 2)
    # Within the sampled interval, and the same for the same seed.
    assert ((sampled["table"][:, 1] < exact["table"][:, 0]) & (exact["table"][:, 0] < sampled["table"][:, 2])).all()
    assert_array_equal(_engine.pair_difference_spearman(points, centroids, 0.95, 150, 3)["table"], sampled["table"])
    assert not np.array_equal(_engine.pair_difference_spearman(points, centroids, 0.95, 150, 4)["table"],
                              sampled["table"])


def test_variance_share_is_each_axis_share_of_the_total_variance(undirected):
    data = centred(undirected)
    total = data.var(axis=0, ddof=1).sum()
    for rotation in ("svd", kova.MeansRotation("condition", 1, 0)):
        model = kova.Model(rotation).fit(undirected)
        assert_allclose(model.variance_share_.to_numpy(), model.points_.var(axis=0, ddof=1) / total)
        assert model.variance_share_.sum() == pytest.approx(1.0)
    named = kova.Model(kova.MeansRotation("condition", 1, 0)).fit(undirected)
    assert named.eigenvalues_["MR1"] == 0.0 and named.variance_share_["MR1"] > 0.05
    svd = kova.Model().fit(undirected)
    assert_allclose(svd.variance_share_, svd.eigenvalues_ / total, rtol=1e-10, atol=1e-15)


def test_normalize_false_rotates_the_raw_line_weights(undirected):
    model = kova.Model(normalize=False, dims=3).fit(undirected)
    expected = _libkova.kova_svd(centred(undirected, normalize=False))
    assert_allclose(np.abs(model.rotation_.to_numpy()), np.abs(expected["rotation"][:, :3]), atol=1e-10)
    assert_allclose(model.means_.to_numpy(), undirected.line_weights.mean().to_numpy())


def test_a_unit_without_connections_stays_at_zero_before_centring():
    network = random_network(seed=7)
    weights = network.line_weights.copy()
    weights.iloc[4] = 0.0
    network = network_from_weights(weights, network.codes, metadata=network.metadata, units=network.units)
    model = kova.Model(dims=2).fit(network)
    assert_allclose(model.points_.iloc[4].to_numpy(), -model.means_.to_numpy() @ model.rotation_.to_numpy(),
                    atol=1e-12)


def test_labels_follow_the_network(network):
    model = kova.Model(dims=2).fit(network)
    assert model.points_.index.equals(network.units)
    assert model.centroids_.index.equals(network.units)
    assert model.rotation_.index.equals(network.connections)
    assert list(model.rotation_.columns) == ["SVD1", "SVD2"]
    assert model.network_ is network


def test_dims_none_keeps_every_axis(undirected):
    model = kova.Model().fit(undirected)
    n = undirected.line_weights.shape[1]
    assert model.points_.shape == (len(undirected.units), n)
    assert model.rotation_.shape == (n, n) and model.nodes_.shape == (len(undirected.codes), n)


# -- transform ---------------------------------------------------------------------------------

@pytest.mark.parametrize("normalize", [True, False])
def test_transform_reproduces_the_points(network, normalize):
    model = kova.Model(kova.MeansRotation("condition", 1, 0), normalize=normalize, dims=4).fit(network)
    assert_allclose(model.transform(network).to_numpy(), model.points_.to_numpy(), atol=1e-12)
    assert model.transform(network).index.equals(network.units)


def test_transform_places_other_units_with_the_fitted_means_and_rotation():
    network = random_network(seed=8, n_units=40)
    first, later = network.units[:30], network.units[30:]
    fitted = network_from_weights(network.line_weights.loc[first], network.codes,
                                  metadata=network.metadata.loc[first], units=first)
    new = network_from_weights(network.line_weights.loc[later], network.codes,
                               metadata=network.metadata.loc[later], units=later)
    model = kova.Model(dims=3).fit(fitted)
    weights = scaled(new)
    expected = (weights - model.means_.to_numpy()) @ model.rotation_.to_numpy()
    assert_allclose(model.transform(new).to_numpy(), expected, atol=1e-12)


def test_fit_transform_returns_the_points(undirected):
    model = kova.Model(dims=2)
    points = model.fit_transform(undirected)
    assert_array_equal(points.to_numpy(), model.points_.to_numpy())


# -- missing codes and underdetermined nodes ------------------------------------------------------

def test_a_code_no_unit_connects_stays_at_the_origin_without_a_matrix_library_line(capfd):
    # Connections 0, 1 and 3 of the undirected layout are C0&C1, C0&C2, C0&C3; with C0&C4
    # (column 6) they are all of C0's.
    network = random_network(seed=9, n_units=30, n_codes=5, zero_columns=(0, 1, 3, 6))
    with pytest.warns(UserWarning, match=r"no unit connects code\(s\) \['C0'\]"):
        model = kova.Model(dims=3).fit(network)
    assert capfd.readouterr().err == ""
    assert_array_equal(model.nodes_.loc["C0"].to_numpy(), 0.0)
    # The core's own answer for the whole key: the same nodes, with the library's line.
    frm, to = network.connection_key
    core = _libkova.node_positions_by_key(scaled(network), model.points_.to_numpy(), 3, frm.tolist(),
                                          to.tolist(), 5)
    assert "solve(): system is singular" in capfd.readouterr().err
    assert_allclose(model.nodes_.to_numpy(), core["nodes"], atol=1e-9)
    assert_allclose(model.centroids_.to_numpy(), core["centroids"], atol=1e-9)


def test_fewer_units_than_codes_warn_in_python_only(capfd):
    network = random_network(seed=10, n_units=4, n_codes=6)
    with pytest.warns(UserWarning, match="span only 4 of the 6 connected codes"):
        model = kova.Model(dims=2).fit(network)
    assert capfd.readouterr().err == ""
    assert np.isfinite(model.nodes_.to_numpy()).all()


# -- the user's objects ----------------------------------------------------------------------------

def snapshot(network):
    return {name: copy.deepcopy(getattr(network, name)) for name in
            ("line_weights", "metadata", "line_counts", "codes", "ordered")} | {
        "key": tuple(np.array(k, copy=True) for k in network.connection_key)}


def assert_unchanged(network, before):
    pd.testing.assert_frame_equal(network.line_weights, before["line_weights"])
    assert network.connections.name == before["line_weights"].columns.name
    pd.testing.assert_frame_equal(network.metadata, before["metadata"])
    pd.testing.assert_series_equal(network.line_counts, before["line_counts"])
    assert network.codes == before["codes"] and network.ordered == before["ordered"]
    for k, k0 in zip(network.connection_key, before["key"], strict=True):
        assert_array_equal(k, k0)


def test_the_network_is_left_unchanged(network):
    before = snapshot(network)
    for rotation in ("svd", kova.MeansRotation("condition", 1, 0),
                     kova.GeneralizedMeansRotation("score", ["experience"])):
        model = kova.Model(rotation, dims=3, circle=True).fit(network)
        model.transform(network)
        model.compare("condition", 1, 0)
        model.plot_network(units=network.metadata["condition"] == 1)
        model.plot_points("condition")
        model.plot_difference("condition", 1, 0)
        assert_unchanged(network, before)
        # Changing a result leaves the network alone too.
        model.points_.iloc[0, 0] = 99.0
        model.rotation_.iloc[0, 0] = 99.0
        model.points_.index.name = "renamed"
        model.rotation_.index.name = "renamed"
        model.transform(network).index.name = "renamed"
        model.mean_network().index.name = "renamed"
        assert_unchanged(network, before)
        assert network.units.name == before["line_weights"].index.name
    import matplotlib.pyplot as plt
    plt.close("all")


# -- estimator conventions -------------------------------------------------------------------------

def test_parameters_are_stored_unchanged_and_fit_returns_the_model(undirected):
    rotation = [kova.MeansRotation("condition", 1, 0)]
    model = kova.Model(rotation, normalize=False, dims=2, circle=True, conf_level=0.9)
    assert model.get_params() == {"rotation": rotation, "normalize": False, "dims": 2, "circle": True,
                                  "conf_level": 0.9}
    assert model.rotation is rotation
    assert kova.Model(dims="many").dims == "many"  # checked in fit, not here
    assert model.fit(undirected) is model
    assert model.set_params(dims=3) is model and model.dims == 3
    assert repr(model) == ("Model([MeansRotation(by='condition', a=1, b=0)], normalize=False, dims=3, "
                           "circle=True, conf_level=0.9)")
    assert repr(kova.Model()) == "Model()"


def test_set_params_after_fit_does_not_change_transform(undirected):
    model = kova.Model(dims=2).fit(undirected)
    points = model.points_.to_numpy()
    model.set_params(normalize=False)
    assert_allclose(model.transform(undirected).to_numpy(), points, atol=1e-12)


def test_means_rotation_by_a_unit_level_of_accumulated_units(lines, undirected):
    # Units named by condition and speaker: "condition" is then a level of the unit labels.
    network = kova.accumulate(lines, units=["condition", "speaker"], conversation="conversation",
                              codes=list(undirected.codes), window_back=4)
    assert list(network.metadata.columns) == []
    by_level = kova.Model(kova.MeansRotation("condition", 1, 0), dims=2).fit(network)
    by_column = kova.Model(kova.MeansRotation("condition", 1, 0), dims=2).fit(undirected)
    assert by_level.points_.index.names == ["condition", "speaker"]
    speakers = by_level.points_.index.get_level_values("speaker")
    assert_allclose(by_level.points_["MR1"], by_column.points_.loc[speakers, "MR1"], atol=1e-12)
    assert_allclose(by_level.points_["SVD2"].abs(), by_column.points_.loc[speakers, "SVD2"].abs(), atol=1e-12)


@pytest.mark.parametrize("select", [
    lambda network: network.metadata["condition"] == 1,                       # boolean Series
    lambda network: (network.metadata["condition"] == 1).tolist(),            # boolean list
    lambda network: list(network.units[network.metadata["condition"].to_numpy() == 1]),  # labels
])
def test_mean_network_of_selected_units(undirected, select):
    model = kova.Model(dims=2).fit(undirected)
    chosen = undirected.metadata["condition"].to_numpy() == 1
    expected = scaled(undirected)[chosen].mean(axis=0)
    mean = model.mean_network(select(undirected))
    assert_allclose(mean.to_numpy(), expected)
    assert mean.index.equals(undirected.connections)
    assert_allclose(model.mean_network().to_numpy(), scaled(undirected).mean(axis=0))
