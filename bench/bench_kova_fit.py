"""kova.Model(dims=6).fit on many units against what an analyst writes with scikit-learn:
Normalizer, PCA(n_components=6) with its default solver, the node weights and
numpy.linalg.lstsq for the nodes. Each pair is timed alternately, ours then the peer, over
several rounds; the ratio is the median of the rounds' ratios. One row times five fits one
straight after another, as a loop over groups or resamples runs them: each fit then starts
beside whatever the last one left running. Before timing, the fit is
checked against numpy.linalg.svd of the centred matrix: every axis's variance within relative
1e-9 where it is above 1e-12 of the first, the points equal up to sign to 1e-10. The peak
memory of a fit, and of reading fit_quality_ from a fitted model (its rank columns are computed
then), is read in a fresh process (the kernel's high-water mark of resident memory, reset just
before the call), as a multiple of the line weights' size."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
from sklearn.decomposition import PCA
from sklearn.preprocessing import Normalizer

import kova
from harness import Alternating, Measured
from kova import _engine

SHAPES = [(200_000, 12), (50_000, 20)]  # units, codes (66 and 190 connections)
DIMS = 6
ROUNDS = 5
IN_A_ROW = 5


def line_weights(n_units: int, n_codes: int, seed: int = 0) -> np.ndarray:
    """Counts with unit-specific rates over a few shared patterns of connections."""
    rng = np.random.default_rng(seed)
    n_connections = n_codes * (n_codes - 1) // 2
    patterns = rng.gamma(0.6, 1.0, size=(5, n_connections))
    mix = rng.dirichlet(np.ones(5), size=n_units)
    rates = rng.gamma(2.0, 1.5, size=(n_units, 1)) * (mix @ patterns)
    weights = rng.poisson(rates).astype(float)
    empty = np.flatnonzero(weights.sum(axis=1) == 0)  # every unit has some connection
    weights[empty, rng.integers(0, n_connections, len(empty))] = 1.0
    return weights


def network(weights: np.ndarray, n_codes: int) -> kova.Network:
    frm, to = (np.asarray(k, dtype=np.int64) for k in _engine.undirected_connection_key(n_codes))
    codes = tuple(f"C{i}" for i in range(n_codes))
    units = pd.Index([f"u{i}" for i in range(len(weights))], name="unit")
    connections = pd.Index([f"{codes[a]} & {codes[b]}" for a, b in zip(frm, to, strict=True)], name="connection")
    return kova.Network(
        line_weights=pd.DataFrame(weights, index=units, columns=connections),
        codes=codes,
        ordered=False,
        metadata=pd.DataFrame(index=units),
        connection_key=(frm, to),
        line_counts=pd.Series(1, index=units, name="lines"),
        window_back=1,
        window_forward=0,
        binary=True,
    )


def sharing(net: kova.Network) -> np.ndarray:
    """Connections × codes: each connection's weight goes to both its codes."""
    frm, to = net.connection_key
    matrix = np.zeros((len(frm), len(net.codes)))
    matrix[np.arange(len(frm)), frm] = 1.0
    matrix[np.arange(len(frm)), to] = 1.0
    return matrix


def scikit_learn_fit(weights: np.ndarray, share: np.ndarray):
    scaled = Normalizer().fit_transform(weights)
    points = PCA(n_components=DIMS).fit_transform(scaled)
    node_weights = scaled @ share
    node_weights /= np.maximum(np.abs(node_weights).sum(axis=1, keepdims=True), 1e-300)
    nodes = np.linalg.lstsq(node_weights, points, rcond=None)[0]
    return points, node_weights @ nodes


def numerical_fit(net: kova.Network):
    """The fit's two engine passes, as Model.fit calls them: the part that scikit-learn's
    route computes too."""
    frm, to = (k.tolist() for k in net.connection_key)
    raw = net.line_weights.to_numpy(dtype=float)
    axes = _engine.svd_axes(raw, True, DIMS)
    fit = _engine.fit_points_and_nodes(
        raw, True, axes["means"], axes["rotation"], axes["column_largest"], frm, to, len(net.codes)
    )
    return fit["points"], fit["centroids"]


def check_accuracy(model: kova.Model, weights: np.ndarray) -> str:
    scaled = weights / np.linalg.norm(weights, axis=1, keepdims=True)
    centred = scaled - scaled.mean(axis=0)
    _, values, vt = np.linalg.svd(centred, full_matrices=False)
    variances = values[:DIMS] ** 2 / (len(weights) - 1)
    kept = variances > 1e-12 * variances[0]
    variance_gap = float(np.abs(model.eigenvalues_.to_numpy()[kept] / variances[kept] - 1).max())
    expected = centred @ vt[:DIMS].T
    points = model.points_.to_numpy()
    signs = np.sign((points * expected).sum(axis=0))
    point_gap = float(np.abs(points - signs * expected).max())
    assert variance_gap <= 1e-9, f"variances off by {variance_gap:.1e}"
    assert point_gap <= 1e-10, f"points off by {point_gap:.1e}"
    return f"vs numpy.linalg.svd: variances within {variance_gap:.1e} (relative), points within {point_gap:.1e}"


_PEAK_SCRIPT = """
import json, sys, time
sys.path.insert(0, {bench!r})
from bench_kova_fit import line_weights, network, DIMS
import kova

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

# Warm-up on a small network: the modules' own allocations, without leaving a large fit's
# freed memory resident for the measured call to reuse.
kova.Model(dims=DIMS).fit(network(line_weights(4000, {n_codes}), {n_codes})).fit_quality_
weights = line_weights({n_units}, {n_codes})
net = network(weights, {n_codes})
del weights
if {what!r} == "quality":  # the table read from a model fitted before the measurement
    model = kova.Model(dims=DIMS).fit(net)
    run = lambda: model.fit_quality_
else:
    run = lambda: kova.Model(dims=DIMS).fit(net)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the high-water mark starts again from the resident size
before = status("VmRSS:")
start = time.perf_counter()
run()
seconds = time.perf_counter() - start
print(json.dumps({{"seconds": seconds, "peak": status("VmHWM:") - before, "size": net.line_weights.to_numpy().nbytes}}))
"""


def peak_memory(n_units: int, n_codes: int, what: str):
    script = _PEAK_SCRIPT.format(
        bench=os.path.dirname(os.path.abspath(__file__)), n_units=n_units, n_codes=n_codes, what=what
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    measured = json.loads(out.strip().splitlines()[-1])
    return measured["seconds"], (
        f"peak memory above what was loaded before {measured['peak'] / 2**20:.0f} MiB = "
        f"{measured['peak'] / measured['size']:.2f}x the line weights ({measured['size'] / 2**20:.0f} MiB)"
    )


def cases():
    for n_units, n_codes in SHAPES:
        weights = line_weights(n_units, n_codes)
        net = network(weights, n_codes)
        share = sharing(net)
        accuracy = check_accuracy(kova.Model(dims=DIMS).fit(net), weights)
        workload = f"{n_units:,} units × {weights.shape[1]} connections"
        peer = "scikit-learn Normalizer + PCA (default solver) + node weights + numpy.linalg.lstsq"

        def one_fit(weights=weights, share=share):
            return scikit_learn_fit(weights, share)

        rows = (
            (f"kova.Model(dims={DIMS}).fit", lambda net=net: kova.Model(dims=DIMS).fit(net), accuracy, one_fit),
            (
                "the engine part of the fit (svd_axes + fit_points_and_nodes)",
                lambda net=net: numerical_fit(net),
                "the same points and centroids as Model.fit",
                one_fit,
            ),
            (
                f"kova.Model(dims={DIMS}).fit, {IN_A_ROW} fits one straight after another",
                lambda net=net: [kova.Model(dims=DIMS).fit(net) for _ in range(IN_A_ROW)],
                f"as a loop over groups or resamples runs them; the peer's {IN_A_ROW} likewise",
                lambda weights=weights, share=share: [scikit_learn_fit(weights, share) for _ in range(IN_A_ROW)],
            ),
            (
                f"kova.Model(dims={DIMS}).fit, then fit_quality_ read",
                lambda net=net: kova.Model(dims=DIMS).fit(net).fit_quality_,
                "the rank columns of fit_quality_ rank 4.5 M sampled pairs per axis",
                one_fit,
            ),
        )
        for function, ours, note, theirs in rows:
            yield Alternating(
                function,
                workload,
                ours,
                theirs,
                peer,
                rounds=ROUNDS,
                note=note,
            )
        for what, function in (
            ("fit", f"kova.Model(dims={DIMS}).fit"),
            ("quality", "fit_quality_ read after the fit"),
        ):
            yield Measured(
                f"{function}, peak memory",
                workload,
                lambda n_units=n_units, n_codes=n_codes, what=what: peak_memory(n_units, n_codes, what),
            )
