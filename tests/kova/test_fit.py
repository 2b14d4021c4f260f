"""The SVD fit: its axes, variances and points against a full SVD of the centred matrix, the
accuracy of its trailing axes, its sign rule, and the node fit's rank warning."""

import warnings

import numpy as np
import pytest
from numpy.testing import assert_allclose

import kova
from kova import _engine
from networks import network_from_weights


def line_weights(n_units, n_codes, ordered=False, seed=0):
    """Counts with unit-specific rates and a few shared patterns, as coded talk gives them."""
    rng = np.random.default_rng(seed)
    n_connections = n_codes * n_codes if ordered else n_codes * (n_codes - 1) // 2
    patterns = rng.gamma(0.6, 1.0, size=(4, n_connections))
    mix = rng.dirichlet(np.ones(4), size=n_units)
    rates = rng.gamma(2.0, 1.5, size=(n_units, 1)) * (mix @ patterns)
    return rng.poisson(rates).astype(float)


def codes(n):
    return [f"C{i}" for i in range(n)]


def reference(weights, normalize):
    """The centred matrix and its variances and right singular vectors from a full SVD."""
    if normalize:
        lengths = np.linalg.norm(weights, axis=1, keepdims=True)
        weights = np.divide(weights, lengths, out=np.zeros_like(weights), where=lengths > 0)
    centred = weights - weights.mean(axis=0)
    _, values, vt = np.linalg.svd(centred, full_matrices=False)
    return centred, values**2 / (len(weights) - 1), vt.T


def assert_matches_full_svd(model, weights, normalize, dims):
    centred, variances, axes = reference(weights, normalize)
    eigenvalues = model.eigenvalues_.to_numpy()
    kept = variances[:dims] > 1e-12 * variances[0]
    assert_allclose(eigenvalues[kept], variances[:dims][kept], rtol=1e-9)
    expected = centred @ axes[:, :dims]
    points = model.points_.to_numpy()
    for j in np.flatnonzero(kept):
        sign = np.sign(points[:, j] @ expected[:, j])
        assert_allclose(points[:, j], sign * expected[:, j], rtol=0, atol=1e-10)


@pytest.mark.parametrize(
    "n_units, n_codes, ordered, normalize",
    [
        (3000, 12, False, True),  # several blocks of units, merged
        (9000, 20, False, True),  # every segment of units several blocks long, reduced side by side
        (700, 20, False, True),
        (500, 6, True, True),  # directed, self-connections included
        (1200, 12, False, False),
        (25, 12, False, True),  # fewer units than connections
    ],
)
def test_axes_variances_and_points_match_a_full_svd(n_units, n_codes, ordered, normalize):
    weights = line_weights(n_units, n_codes, ordered, seed=n_units)
    network = network_from_weights(weights, codes(n_codes), ordered=ordered)
    model = kova.Model(dims=6, normalize=normalize).fit(network)
    assert_matches_full_svd(model, weights, normalize, 6)
    centred, variances, _ = reference(weights, normalize)
    assert_allclose(model.variance_share_.to_numpy(), model.eigenvalues_.to_numpy() / variances.sum(), rtol=1e-9)
    assert_allclose(model.transform(network).to_numpy(), model.points_.to_numpy(), atol=1e-12)


@pytest.mark.parametrize(
    "n_codes, ordered",
    [(8, False), (5, True)],  # directed: self-connections give their one code a double share
)
def test_the_engine_passes_give_the_axes_points_and_nodes(n_codes, ordered):
    weights = line_weights(2500, n_codes, ordered, seed=3)  # several blocks of rows in each segment
    dims = 4
    key = _engine.directed_connection_key if ordered else _engine.undirected_connection_key
    frm, to = (k.tolist() for k in key(n_codes))
    centred, variances, _ = reference(weights, True)
    scaled = reference_scaled(weights)

    def fit(weights):
        axes = _engine.svd_axes(weights, True, dims)
        passed = _engine.fit_points_and_nodes(
            weights, True, axes["means"], axes["rotation"], axes["column_largest"], frm, to, n_codes
        )
        return axes, passed

    axes, passed = fit(weights)
    # Well-conditioned axes come from the centred Gram matrix, within its error bound.
    gram = centred.T @ centred
    assert np.abs(axes["gram"] - gram).max() <= axes["gram_error"] < 1e-9 * np.abs(gram).max()
    assert_allclose(axes["means"], scaled.mean(axis=0), rtol=0, atol=1e-15)
    assert_allclose(axes["total"], np.square(centred).sum(), rtol=1e-12)
    assert axes["rotation"].shape == (len(variances), dims)
    assert_allclose(axes["eigenvalues"], variances[:dims], rtol=1e-9, atol=1e-12 * variances[0])
    assert_allclose(axes["column_largest"], np.abs(scaled).max(axis=0), rtol=1e-15)
    assert axes["zero_rows"] == (~weights.any(axis=1)).sum()
    assert_allclose(passed["points"], centred @ axes["rotation"], atol=1e-13)
    core = _engine.node_positions_by_key(scaled, passed["points"], dims, frm, to, n_codes)
    assert_allclose(passed["nodes"], core["nodes"], atol=1e-12)
    assert_allclose(passed["centroids"], core["centroids"], atol=1e-12)
    assert (passed["connected"] == 1).all()
    assert_allclose(passed["point_sums"], passed["points"].sum(axis=0), rtol=0, atol=1e-11)
    assert_allclose(passed["point_squares"], np.square(passed["points"]).sum(axis=0), rtol=1e-13)
    # A frame's values are often a column-major view: read in place, to the same result; and
    # so is a view whose rows and columns both have gaps, which is read through a copy.
    for layout in (np.asfortranarray(weights), np.repeat(weights, 2, axis=1)[:, ::2]):
        for got, expected in zip(fit(layout), (axes, passed), strict=True):
            for name in expected:
                assert_allclose(got[name], expected[name], rtol=0, atol=0)
    # The QR route's factor: R'R is the centred Gram matrix.
    qr = _engine.centred_qr(weights, True)
    assert_allclose(np.tril(qr["r"], -1), 0.0, atol=0)
    assert_allclose(qr["r"].T @ qr["r"], gram, rtol=0, atol=1e-11 * np.abs(gram).max())
    assert_allclose(qr["means"], axes["means"], rtol=0, atol=1e-15)


def test_every_level_of_the_kernels_gives_the_same_fit_for_either_layout_of_the_weights():
    # 55 connections and 3001 units: neither fills the registers, and every segment holds
    # several blocks and a short last one.
    weights = line_weights(3001, 11, seed=4)
    weights[7] = 0.0  # a unit without connections
    n_codes, dims = 11, 5
    frm, to = (k.tolist() for k in _engine.undirected_connection_key(n_codes))

    def fit(weights):
        axes = _engine.svd_axes(weights, True, dims)
        passed = _engine.fit_points_and_nodes(
            weights, True, axes["means"], axes["rotation"], axes["column_largest"], frm, to, n_codes
        )
        return axes | passed

    in_use = _engine.fit_kernels()
    fits = {}
    try:
        for level in _engine.fit_kernel_levels():
            _engine.use_fit_kernels(level)
            fits[level] = (fit(weights), fit(np.asfortranarray(weights)))
    finally:
        _engine.use_fit_kernels(in_use)
    assert in_use == _engine.fit_kernel_levels()[-1]
    centred, variances, _ = reference(weights, True)
    baseline = fits["baseline"][0]
    assert "gram" in baseline
    assert_allclose(baseline["points"], centred @ baseline["rotation"], rtol=0, atol=1e-13)
    assert_allclose(baseline["eigenvalues"], variances[:dims], rtol=1e-9)
    for rows, columns in fits.values():
        for name, value in rows.items():
            np.testing.assert_array_equal(columns[name], value, err_msg=name)
            assert_allclose(value, baseline[name], rtol=1e-12, atol=1e-12, err_msg=name)
    if {"avx2", "avx512"} <= fits.keys():  # the fused levels sum alike, bit for bit
        for name, value in fits["avx2"][0].items():
            np.testing.assert_array_equal(fits["avx512"][0][name], value, err_msg=name)
    with pytest.raises(ValueError, match="fit_kernel_levels"):
        _engine.use_fit_kernels("unknown")


@pytest.mark.parametrize("rotation", ["svd", kova.MeansRotation("group", "a", "b")])
def test_rows_whose_squares_overflow_or_underflow_scale_like_any_other(rotation):
    # Their sums of squares are inf or 0: each such row must still be scaled to unit length,
    # not to zeros, in the engine's passes and in the Python of the named rotations alike.
    weights = line_weights(600, 8, seed=5)
    extreme = weights.copy()
    extreme[[1, 2, 3, 4]] *= np.array([1e160, 1e-170, 1e300, 2.0**-1000])[:, None]
    group = np.array(["a", "b"])[np.arange(600) % 2]
    fits = [
        kova.Model(rotation, dims=4).fit(network_from_weights(w, codes(8), metadata={"group": group}))
        for w in (weights, extreme)
    ]
    for name in ("points_", "nodes_", "centroids_", "eigenvalues_", "rotation_"):
        assert_allclose(getattr(fits[1], name), getattr(fits[0], name), rtol=1e-12, atol=1e-12, err_msg=name)
    network = network_from_weights(extreme[:5], codes(8), metadata={"group": group[:5]})
    assert_allclose(fits[1].transform(network), fits[0].points_.iloc[:5], rtol=1e-12, atol=1e-12)


def reference_scaled(weights):
    lengths = np.linalg.norm(weights, axis=1, keepdims=True)
    return np.divide(weights, lengths, out=np.zeros_like(weights), where=lengths > 0)


def test_trailing_axes_keep_their_accuracy_on_an_ill_conditioned_matrix():
    # Singular values from 1 down to 1e-7 (variances down to 1e-14 of the first): the axes
    # above 1e-12 of the first must hold their variances to 1e-9, which the covariance route,
    # with its squared condition number, cannot.
    rng = np.random.default_rng(5)
    n_units, n_codes = 4000, 8
    n_connections = n_codes * (n_codes - 1) // 2
    left = rng.normal(size=(n_units, n_connections))
    left, _ = np.linalg.qr(left - left.mean(axis=0))
    right, _ = np.linalg.qr(rng.normal(size=(n_connections, n_connections)))
    values = np.sqrt(n_units) * np.logspace(0, -7, n_connections)
    weights = (left * values) @ right.T
    network = network_from_weights(weights, codes(n_codes))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kova.DataWarning)
        model = kova.Model(normalize=False).fit(network)
    _, variances, _ = reference(weights, False)
    kept = variances > 1e-12 * variances[0]
    assert 5 < kept.sum() < n_connections
    assert_matches_full_svd(model, weights, False, n_connections)
    # The Gram matrix's bound cannot settle these axes: the fit took the QR.
    assert "r" in _engine.svd_axes(weights, False, n_connections)

    centred = weights - weights.mean(axis=0)
    covariance = np.linalg.eigvalsh(centred.T @ centred)[::-1] / (n_units - 1)
    assert np.abs(covariance[kept] / variances[kept] - 1).max() > 1e-9


@pytest.mark.parametrize(
    "singular_values, dims, route",
    [
        ([3.0, 2.0, 1.5, 1.0, 0.5, 0.25], 3, "gram"),
        ([3.0, 2.0, 2.0, 1.0, 0.5, 0.25], 1, "gram"),  # the tie lies beyond the kept axis
        ([3.0, 2.0, 2.0, 1.0, 0.5, 0.25], 2, "r"),  # the kept axis ties with the next
        ([3.0, 2.0, 1.5, 1.0, 1e-5, 0.0], 6, "r"),  # variance of 1e-11 of the first, and none
    ],
)
def test_the_gram_route_is_taken_only_where_its_bound_settles_the_kept_axes(singular_values, dims, route):
    rng = np.random.default_rng(11)
    n_units = 3000
    left, _ = np.linalg.qr(rng.normal(size=(n_units, 6)))
    left, _ = np.linalg.qr(left - left.mean(axis=0))
    right, _ = np.linalg.qr(rng.normal(size=(6, 6)))
    weights = 5.0 + (left * np.sqrt(n_units) * np.array(singular_values)) @ right.T
    axes = _engine.svd_axes(weights, False, dims)
    assert route in axes
    _, variances, vectors = reference(weights, False)
    above = variances[:dims] > 1e-12 * variances[0]
    assert_allclose(axes["eigenvalues"][above], variances[:dims][above], rtol=1e-9)
    if route == "gram":  # settled axes match the full SVD's, up to sign
        kept = np.abs(np.sum(axes["rotation"] * vectors[:, :dims], axis=0))
        assert_allclose(kept, 1.0, atol=1e-12)


@pytest.mark.parametrize("ordered", [False, True])
def test_each_axis_turns_its_largest_entry_positive_whatever_the_unit_order(ordered):
    weights = line_weights(400, 6, ordered, seed=8)
    model = kova.Model().fit(network_from_weights(weights, codes(6), ordered=ordered))
    rotation = model.rotation_.to_numpy()
    largest = rotation[np.abs(rotation).argmax(axis=0), np.arange(rotation.shape[1])]
    assert (largest > 0).all()
    # The decomposition of the same units in another order has its own signs; the rule
    # gives the same axes.
    order = np.random.default_rng(1).permutation(len(weights))
    shuffled = kova.Model().fit(network_from_weights(weights[order], codes(6), ordered=ordered))
    top = model.eigenvalues_.to_numpy() > 1e-9 * model.eigenvalues_.iloc[0]
    assert_allclose(shuffled.rotation_.to_numpy()[:, top], rotation[:, top], atol=1e-9)
    assert_allclose(shuffled.points_.to_numpy()[np.argsort(order)], model.points_.to_numpy(), atol=1e-9)


def sparse_weights(n_units, seed):
    """Four codes whose units connect only C0&C1, C0&C2 and C2&C3: node weights of rank 3."""
    weights = np.zeros((n_units, 6))
    weights[:, [0, 1, 5]] = np.random.default_rng(seed).poisson(3.0, size=(n_units, 3)) + 1.0
    return weights


@pytest.mark.parametrize(
    "weights, n_codes, ordered",
    [
        (sparse_weights(300, 1), 4, False),
        (line_weights(300, 4, seed=2), 4, False),
        (line_weights(300, 4, ordered=True, seed=3), 4, True),
        (line_weights(4, 5, seed=4), 5, False),  # fewer units than codes
        (line_weights(3, 6, seed=5), 6, False),
    ],
)
def test_the_rank_warning_follows_the_rank_of_the_node_weights(weights, n_codes, ordered):
    network = network_from_weights(weights, codes(n_codes), ordered=ordered)
    frm, to = network.connection_key
    scaled = reference_scaled(weights)
    expected = np.linalg.matrix_rank(_engine.node_weights_by_key(scaled, frm.tolist(), to.tolist(), n_codes))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kova.Model(dims=2).fit(network)
    spans = [str(w.message) for w in caught if "span only" in str(w.message)]
    if expected < n_codes:
        assert spans == [
            f"the units' node weights span only {expected} of the {n_codes} connected codes, so the nodes "
            "are not all determined by the data; they are the minimum-norm least-squares solution (more "
            "units, or fewer codes, determine them)"
        ]
    else:
        assert spans == []
