"""accumulate_stanza against a vectorised NumPy computation of the same counts, and
against a plain write of an output of the same shape (the physical floor)."""

from __future__ import annotations

import os

import numpy as np

from _libkova import accumulate_stanza
from harness import Case

UNBOUNDED = 2**31 - 1
N_LINES = int(os.environ.get("KOVA_BENCH_LINES", 1_000_000))
N_CODES = 12


def window_starts(n_rows: int, window_back: int) -> np.ndarray:
    j = np.arange(n_rows)
    if window_back == UNBOUNDED:
        return np.zeros(n_rows, dtype=np.int64)
    return np.maximum(0, j - window_back + 1)


def sums_before(codes: np.ndarray, window_back: int) -> np.ndarray:
    """Row j: the column sums of the window's rows before line j, by prefix sums."""
    n, k = codes.shape
    prefix = np.zeros((n + 1, k))
    np.cumsum(codes, axis=0, out=prefix[1:])
    return prefix[:-1] - prefix[window_starts(n, window_back)]


def numpy_undirected(codes: np.ndarray, window_back: int) -> np.ndarray:
    k = codes.shape[1]
    before = sums_before(codes, window_back)
    whole = before + codes
    c, a = np.triu_indices(k, 1)[::-1]  # column order: c outer, a inner
    order = np.lexsort((a, c))
    a, c = a[order], c[order]
    out = whole[:, a] * whole[:, c] - before[:, a] * before[:, c]
    return np.where(out > 0, 1.0, out)


def numpy_directed(codes: np.ndarray, window_back: int) -> np.ndarray:
    n, k = codes.shape
    ground = sums_before(codes, window_back)
    m = ground[:, :, None] * codes[:, None, :] + 0.5 * codes[:, :, None] * codes[:, None, :]
    diag = np.arange(k)
    m[:, diag, diag] = ground * codes
    out = m.transpose(0, 2, 1).reshape(n, k * k)  # column m*k + i holds M[i, m]
    return np.where(out > 0, 1.0, out)


def numpy_directed_in_place(codes: np.ndarray, window_back: int) -> np.ndarray:
    """The directed counts with as few full-size temporaries as NumPy allows."""
    n, k = codes.shape
    ground = sums_before(codes, window_back)
    out = np.empty((n, k, k))  # out[line, m, i] holds M[i, m]
    np.multiply(codes[:, :, None], ground[:, None, :], out=out)
    out += codes[:, :, None] * (0.5 * codes)[:, None, :]
    diag = np.arange(k)
    out[:, diag, diag] = ground * codes
    np.copyto(out, 1.0, where=out > 0)
    return out.reshape(n, k * k)


def cases():
    rng = np.random.default_rng(0)
    codes = (rng.random((N_LINES, N_CODES)) < 0.3).astype(float)
    workload = f"{N_LINES:,} lines x {N_CODES} codes"
    for ordered, peer in [(False, numpy_undirected), (True, numpy_directed)]:
        mode = "directed" if ordered else "undirected"
        n_cols = N_CODES * N_CODES if ordered else N_CODES * (N_CODES - 1) // 2
        for window_back, label in [(4, "4"), (UNBOUNDED, "unbounded")]:

            def ours(wb=window_back, o=ordered):
                return accumulate_stanza(codes, wb, 0, True, o)

            def numpy_peer(wb=window_back, p=peer):
                return p(codes, wb)

            assert np.array_equal(ours(), numpy_peer()), "peer disagrees"
            yield Case(
                "accumulate_stanza", f"{workload}, {mode}, window_back {label}", ours, numpy_peer, "NumPy prefix sums"
            )
            if ordered:

                def in_place_peer(wb=window_back):
                    return numpy_directed_in_place(codes, wb)

                assert np.array_equal(ours(), in_place_peer()), "in-place peer disagrees"
                yield Case(
                    "accumulate_stanza",
                    f"{workload}, {mode}, window_back {label}",
                    ours,
                    in_place_peer,
                    "NumPy prefix sums, in place",
                )
            yield Case(
                "accumulate_stanza",
                f"{workload}, {mode}, window_back {label}",
                ours,
                lambda s=(N_LINES, n_cols): np.ones(s),
                "numpy.ones (write floor)",
            )
