"""Least-squares node positions by key against a NumPy peer."""

from __future__ import annotations

import numpy as np

import _libkova
from harness import Case

N_UNITS, N_CODES, NUM_DIMS = 100_000, 20, 6


def numpy_node_positions_by_key(line_weights, points, num_dims, from_, to, n_codes, self_weight=2.0):
    """The same fit as a NumPy user would write it: node weights through an incidence
    matrix, the 1e-4 normalisation floor, then numpy.linalg.lstsq."""
    from_, to = np.asarray(from_), np.asarray(to)
    incidence = np.zeros((len(from_), n_codes))
    columns = np.arange(len(from_))
    self_connection = from_ == to
    np.add.at(incidence, (columns, from_), np.where(self_connection, self_weight, 1.0))
    np.add.at(incidence, (columns[~self_connection], to[~self_connection]), 1.0)
    weights = line_weights @ incidence
    sums = np.abs(weights).sum(axis=1)
    weights /= np.where(sums < 1e-4, 1e-4, sums)[:, None]
    nodes = np.linalg.lstsq(weights, points[:, :num_dims], rcond=None)[0]
    return {"nodes": nodes, "centroids": weights @ nodes, "weights": weights, "points": points.copy()}


def workload(seed: int = 0):
    rng = np.random.default_rng(seed)
    from_, to = _libkova.undirected_connection_key(N_CODES)
    # Summed stanza counts: mostly small integers, many zeros.
    line_weights = rng.poisson(0.7, size=(N_UNITS, len(from_))).astype(np.float64)
    points = rng.normal(size=(N_UNITS, 8))
    return line_weights, points, from_, to


def cases():
    line_weights, points, from_, to = workload()

    def ours():
        return _libkova.node_positions_by_key(line_weights, points, NUM_DIMS, from_, to, N_CODES)

    def peer():
        return numpy_node_positions_by_key(line_weights, points, NUM_DIMS, from_, to, N_CODES)

    a, b = ours(), peer()
    for key in ("nodes", "centroids", "weights"):
        np.testing.assert_allclose(a[key], b[key], rtol=1e-9, atol=1e-12)
    yield Case(
        "node_positions_by_key",
        f"{N_UNITS:,} units x {N_CODES} codes ({len(from_)} connections), num_dims {NUM_DIMS}",
        ours=ours,
        peer=peer,
        peer_name="NumPy (matmul + lstsq)",
        repeat=5,
        note="same nodes, centroids and weights (checked before timing)",
    )
