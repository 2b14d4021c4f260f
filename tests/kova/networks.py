"""Networks made directly for the tests: around given line weights, or at random."""
from __future__ import annotations

import numpy as np
import pandas as pd

import _libkova
from kova.network import Network


def connection_labels(codes, frm, to, ordered):
    joint = " -> " if ordered else " & "
    return [f"{codes[f]}{joint}{codes[t]}" for f, t in zip(frm, to, strict=True)]


def network_from_weights(line_weights, codes, *, ordered=False, metadata=None, units=None,
                         line_counts=None) -> Network:
    """A Network around given line weights (units × connections in the core's layout)."""
    line_weights = np.asarray(line_weights, dtype=float)
    codes = tuple(codes)
    key = (_libkova.directed_connection_key if ordered else _libkova.undirected_connection_key)(len(codes))
    frm, to = (np.asarray(k, dtype=np.int64) for k in key)
    if units is None:
        units = pd.Index([f"u{i}" for i in range(line_weights.shape[0])], name="unit")
    frame = pd.DataFrame(line_weights, index=units,
                         columns=pd.Index(connection_labels(codes, frm, to, ordered), name="connection"))
    metadata = pd.DataFrame(index=units) if metadata is None else pd.DataFrame(metadata, index=units)
    if line_counts is None:
        line_counts = pd.Series(1, index=units, name="lines")
    return Network(line_weights=frame, codes=codes, ordered=ordered, metadata=metadata,
                   connection_key=(frm, to), line_counts=line_counts, window_back=1,
                   window_forward=0, binary=True)


def random_network(seed=0, n_units=30, n_codes=5, ordered=False, zero_columns=(), units=None):
    """Random counts with a few metadata columns: group (a/b/c), flag (0/1), score, age."""
    rng = np.random.default_rng(seed)
    n_connections = n_codes * n_codes if ordered else n_codes * (n_codes - 1) // 2
    weights = rng.poisson(3.0, size=(n_units, n_connections)).astype(float)
    group = np.array(["a", "b", "c"])[np.arange(n_units) % 3]
    weights[group == "a", 0] += 4.0  # group a leans on the first connection
    weights[:, list(zero_columns)] = 0.0
    metadata = {"group": group, "flag": np.arange(n_units) % 2,
                "score": weights[:, 0] + rng.normal(0.0, 1.0, n_units),
                "age": rng.normal(40.0, 10.0, n_units)}
    codes = [f"C{i}" for i in range(n_codes)]
    return network_from_weights(weights, codes, ordered=ordered, metadata=metadata, units=units)
