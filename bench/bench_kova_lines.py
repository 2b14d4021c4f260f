"""kova.connection_lines (the lines behind one connection) against one kova.accumulate call on
the same frame: the search reads two code columns where the accumulation reads all twelve,
and makes the windows' rows of the frame besides."""

from __future__ import annotations

import numpy as np

import kova
from bench_kova_accumulate import CODES, N_CODES, N_LINES, N_UNITS, WINDOW_BACK, corpus
from harness import Case

CONNECTION = f"{CODES[0]} & {CODES[1]}"


def accumulated(frame):
    return kova.accumulate(
        frame, units="unit", conversation="conversation", codes=CODES, window_back=WINDOW_BACK, progress=False
    )


def lines_behind(frame, **extra):
    return kova.connection_lines(
        frame, CONNECTION, units="unit", conversation="conversation", codes=CODES, window_back=WINDOW_BACK, **extra
    )


def cases():
    frame = corpus(N_LINES)
    found = lines_behind(frame)
    focal = found[found["is_focal"].to_numpy()]
    weights = focal.groupby("unit")["weight"].sum()
    network = accumulated(frame)
    assert np.array_equal(weights.reindex(network.units, fill_value=0).to_numpy(), network.line_weights[CONNECTION])
    workload = (
        f"{N_LINES:,} lines x {N_CODES} codes, conversations of 50 lines, {N_UNITS:,} units, window_back "
        f"{WINDOW_BACK}; {CONNECTION}, all units"
    )
    yield Case(
        "kova.connection_lines",
        workload,
        lambda: lines_behind(frame),
        lambda: accumulated(frame),
        "one kova.accumulate call on the same frame",
        repeat=3,
        note=f"{len(focal):,} focal lines, {len(found):,} rows with their windows",
    )
    yield Case(
        "kova.connection_lines",
        f"{workload}, max_lines=100 (the page's panel)",
        lambda: lines_behind(frame, max_lines=100),
        lambda: accumulated(frame),
        "one kova.accumulate call on the same frame",
        repeat=3,
    )
