"""kova.accumulate (a frame of coded lines straight into unit sums) against the paths an
analyst writes with the core module: accumulate_stanza per conversation, or once over all
lines, with the rows summed into units by numpy.add.at. Peak memory of each is measured
in a fresh process, above what it held with the input built."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd

import _libkova
import kova
from harness import Alternating, Case, Measured

N_LINES = int(os.environ.get("KOVA_BENCH_UNIT_LINES", 2_000_000))
N_LARGE = int(os.environ.get("KOVA_BENCH_LARGE_LINES", 20_000_000))
LINES_PER_CONVERSATION = 50
N_UNITS = 4_000
SPEAKERS_PER_CONVERSATION = 5
N_CODES = 12
CODES = [f"code{i:02d}" for i in range(N_CODES)]
WINDOW_BACK = 4


def corpus(n_lines: int, seed: int = 0) -> pd.DataFrame:
    """Conversations of 50 lines in a row, each among 5 of the units; 0/1 codes."""
    rng = np.random.default_rng(seed)
    n_conversations = n_lines // LINES_PER_CONVERSATION
    conversation = np.repeat(np.arange(n_conversations), LINES_PER_CONVERSATION)
    speakers = rng.integers(0, N_UNITS, (n_conversations, SPEAKERS_PER_CONVERSATION))
    unit = speakers[conversation, rng.integers(0, SPEAKERS_PER_CONVERSATION, len(conversation))]
    frame = pd.DataFrame({"conversation": conversation, "unit": unit})
    codes = (rng.random((len(conversation), N_CODES)) < 0.3).astype(np.int64)
    return pd.concat([frame, pd.DataFrame(codes, columns=CODES)], axis=1)


def corpus_random_units(n_lines: int, seed: int = 0) -> pd.DataFrame:
    """Conversations of 50 lines in a row, each line's unit drawn from all the units: every
    line's row goes to a unit of its own, far from the last one's; 0/1 codes."""
    rng = np.random.default_rng(seed)
    conversation = np.repeat(np.arange(n_lines // LINES_PER_CONVERSATION), LINES_PER_CONVERSATION)
    frame = pd.DataFrame({"conversation": conversation, "unit": rng.integers(0, N_UNITS, len(conversation))})
    codes = (rng.random((len(conversation), N_CODES)) < 0.3).astype(np.int64)
    return pd.concat([frame, pd.DataFrame(codes, columns=CODES)], axis=1)


def raw_inputs(frame: pd.DataFrame):
    """What the raw paths start from: the code matrix, the conversations' bounds and each
    line's unit number (conversations are contiguous here, so no grouping is timed)."""
    codes = frame[CODES].to_numpy(np.float64)
    bounds = np.flatnonzero(np.diff(frame["conversation"].to_numpy(), prepend=-1, append=-1))
    units = np.unique(frame["unit"].to_numpy(), return_inverse=True)[1]
    return codes, bounds, units


def n_columns(ordered: bool) -> int:
    return N_CODES * N_CODES if ordered else N_CODES * (N_CODES - 1) // 2


def per_conversation(codes, bounds, units, ordered):
    sums = np.zeros((units.max() + 1, n_columns(ordered)))
    for begin, end in zip(bounds[:-1], bounds[1:], strict=True):
        rows = _libkova.accumulate_stanza(codes[begin:end], WINDOW_BACK, 0, True, ordered)
        np.add.at(sums, units[begin:end], rows)
    return sums


def one_call(codes, bounds, units, ordered):
    """Ignores conversation boundaries: a lower bound for any path that forms per-line rows."""
    sums = np.zeros((units.max() + 1, n_columns(ordered)))
    np.add.at(sums, units, _libkova.accumulate_stanza(codes, WINDOW_BACK, 0, True, ordered))
    return sums


def ours(frame, ordered, threads=None):
    return kova.accumulate(
        frame,
        units="unit",
        conversation="conversation",
        codes=CODES,
        window_back=WINDOW_BACK,
        ordered=ordered,
        threads=threads,
        progress=False,
    )


PEAK_SCRIPT = """
import json, sys
sys.path.insert(0, sys.argv[1])
import bench_kova_accumulate as b

def status_mib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) / 1024 for line in f if line.startswith(field + ":"))

path, n_lines, ordered = sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
frame = b.corpus(n_lines)
inputs = b.raw_inputs(frame) if path != "ours" else None
before = status_mib("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restart the high-water mark from the current resident size
import time
start = time.perf_counter()
if path == "ours":
    b.ours(frame, ordered)
else:
    getattr(b, path)(*inputs, ordered)
seconds = time.perf_counter() - start
print(json.dumps({"before_mib": before, "growth_mib": status_mib("VmHWM") - before, "seconds": seconds}))
"""


def peak(path: str, n_lines: int, ordered: bool) -> dict:
    out = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, os.path.dirname(__file__), path, str(n_lines), "1" if ordered else "0"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)


def memory_note(ordered: bool, peer: str) -> str:
    mine, theirs = peak("ours", N_LINES, ordered), peak(peer, N_LINES, ordered)
    return (
        f"peak memory growth: ours {mine['growth_mib']:.0f} MiB, peer {theirs['growth_mib']:.0f} MiB "
        f"(frame {mine['before_mib']:.0f} MiB resident before)"
    )


def cases():
    frame = corpus(N_LINES)
    codes, bounds, units = raw_inputs(frame)
    n_conversations = len(bounds) - 1
    workload = (
        f"{N_LINES:,} lines x {N_CODES} codes, {n_conversations:,} conversations, {N_UNITS:,} units, "
        f"window_back {WINDOW_BACK}"
    )
    for ordered in (False, True):
        mode = "directed" if ordered else "undirected"
        expected = per_conversation(codes, bounds, units, ordered)
        assert np.array_equal(ours(frame, ordered).line_weights.to_numpy(), expected), "paths disagree"
        yield Case(
            "kova.accumulate",
            f"{workload}, {mode}",
            lambda o=ordered: ours(frame, o),
            lambda o=ordered: per_conversation(codes, bounds, units, o),
            "accumulate_stanza per conversation + numpy.add.at",
            repeat=2,
            note=memory_note(ordered, "per_conversation"),
        )
        yield Case(
            "kova.accumulate",
            f"{workload}, {mode}",
            lambda o=ordered: ours(frame, o),
            lambda o=ordered: one_call(codes, bounds, units, o),
            "one accumulate_stanza over all lines + numpy.add.at",
            repeat=2,
            note=memory_note(ordered, "one_call"),
        )
        yield Case(
            "kova.accumulate",
            f"{workload}, {mode}, threads=2",
            lambda o=ordered: ours(frame, o, threads=2),
            lambda o=ordered: ours(frame, o, threads=1),
            "kova.accumulate, threads=1",
            repeat=5,
        )
    # The same 0/1 codes held as float64, as pandas holds them after a merge or a missing value.
    floats = frame.astype({code: np.float64 for code in CODES})
    assert np.array_equal(ours(floats, False).line_weights.to_numpy(), per_conversation(codes, bounds, units, False))
    yield Case(
        "kova.accumulate",
        f"{workload}, undirected, float64 codes",
        lambda: ours(floats, False),
        lambda: per_conversation(codes, bounds, units, False),
        "accumulate_stanza per conversation + numpy.add.at",
        repeat=2,
    )
    yield from random_unit_cases()
    yield Measured(
        "kova.accumulate",
        f"{N_LARGE:,} lines x {N_CODES} codes, directed, window_back {WINDOW_BACK}",
        lambda: fresh_process_run(N_LARGE),
    )


def random_unit_cases():
    """Every line's unit drawn at random: the rows land all over the sums, with codes held
    as int64 and again as float64 (the peer gets float64 codes, made before timing)."""
    frame = corpus_random_units(N_LINES)
    floats = frame.astype({code: np.float64 for code in CODES})
    codes, bounds, units = raw_inputs(frame)
    expected = per_conversation(codes, bounds, units, False)
    workload = (
        f"{N_LINES:,} lines x {N_CODES} codes, {len(bounds) - 1:,} conversations of {LINES_PER_CONVERSATION} lines, "
        f"{N_UNITS:,} units drawn at random per line, window_back {WINDOW_BACK}, undirected"
    )
    for name, data in (("int64", frame), ("float64", floats)):
        assert np.array_equal(ours(data, False).line_weights.to_numpy(), expected), f"{name} codes disagree"
        yield Alternating(
            "kova.accumulate",
            f"{workload}, {name} codes",
            lambda d=data: ours(d, False),
            lambda: per_conversation(codes, bounds, units, False),
            "accumulate_stanza per conversation + numpy.add.at",
        )


def fresh_process_run(n_lines: int) -> tuple[float, str]:
    run = peak("ours", n_lines, True)
    return run["seconds"], (
        f"one run in a fresh process; peak memory growth {run['growth_mib']:.0f} MiB above "
        f"the {run['before_mib']:.0f} MiB holding the frame (per-line rows would take "
        f"{n_lines * N_CODES**2 * 8 / 2**30:.1f} GiB)"
    )
