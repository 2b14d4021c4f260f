"""kova.accumulate with text labels: units named by two text columns (a play and a speaker),
conversations by one (a scene), against the same corpus with integer labels, and against
pandas numbering the same labels alone (groupby().ngroup()). The text is held as object
arrays of str and, again, as pandas' default string dtype (Arrow-backed); a Dask frame of
the same lines shows what each partition gains.

Each pair is timed alternately, ours then the peer, over several rounds; the ratio is the
median of the rounds' ratios (the machine's speed drifts within seconds). Peak memory is
each call's growth of the resident high-water mark, in a fresh process.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd

import kova
from harness import Alternating

N_LINES = 1_000_000
N_CODES = 12
LINES_PER_CONVERSATION = 50
WINDOW_BACK = 4
ROUNDS = 7
DASK_PARTITIONS = 4


def corpus(labels: str, seed: int = 0) -> pd.DataFrame:
    """labels: "integer", "object" (Python str) or "str" (pandas' default, Arrow-backed)."""
    rng = np.random.default_rng(seed)
    codes = pd.DataFrame(rng.integers(0, 2, (N_LINES, N_CODES)), columns=[f"code{i}" for i in range(N_CODES)])
    play = rng.integers(0, 40, N_LINES)
    speaker = rng.integers(0, 100, N_LINES)
    scene = np.arange(N_LINES) // LINES_PER_CONVERSATION  # conversations in runs, as files hold them
    if labels == "integer":
        frame = pd.DataFrame({"play": play, "speaker": speaker, "scene": scene})
    else:
        plays, speakers = (
            np.array([f"play {i:02d}" for i in range(40)]),
            np.array([f"speaker {i:03d}" for i in range(100)]),
        )
        scenes = np.array([f"scene {i:05d}" for i in range(scene.max() + 1)])
        dtype = object if labels == "object" else "str"
        frame = pd.DataFrame({"play": plays[play], "speaker": speakers[speaker], "scene": scenes[scene]}, dtype=dtype)
    return pd.concat([frame, codes], axis=1)


def accumulate(frame, **options) -> kova.Network:
    codes = [name for name in frame.columns if name.startswith("code")]
    return kova.accumulate(
        frame, units=["play", "speaker"], conversation="scene", codes=codes, window_back=WINDOW_BACK, **options
    )


def ngroup(frame: pd.DataFrame) -> None:
    frame.groupby(["play", "speaker"], sort=True).ngroup()
    frame.groupby("scene", sort=False).ngroup()


def in_partitions(frame: pd.DataFrame):
    import dask.dataframe as dd

    # Partitions end between conversations, so each is summed whole by the pandas backend
    # (assume_partitioned=True). Held in memory first: Dask turns object text into Arrow text
    # as it makes the partitions, a cost of its own that would be timed with ours otherwise.
    return dd.from_pandas(frame, npartitions=DASK_PARTITIONS, sort=False).persist()


PEAK_SCRIPT = """
import json, sys
sys.path.insert(0, sys.argv[1])
import bench_kova_labels as b

def status_mib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) / 1024 for line in f if line.startswith(field + ":"))

frame = b.corpus(sys.argv[3])
before = status_mib("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restart the high-water mark from the current resident size
(b.accumulate if sys.argv[2] == "accumulate" else b.ngroup)(frame)
print(json.dumps({"before_mib": before, "growth_mib": status_mib("VmHWM") - before}))
"""


def peak(call: str, labels: str) -> dict:
    out = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, os.path.dirname(os.path.abspath(__file__)), call, labels],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)


def memory_note(ours: tuple[str, str], peer: tuple[str, str]):
    """A note of both calls' peak memory growth, each measured in a fresh process."""

    def note() -> str:
        mine, theirs = peak(*ours), peak(*peer)
        return (
            f"peak memory growth (resident high-water mark, fresh process): ours {mine['growth_mib']:.0f} MiB, "
            f"peer {theirs['growth_mib']:.0f} MiB (frame {mine['before_mib']:.0f} MiB resident before)"
        )

    return note


def same_network(got: kova.Network, expected: kova.Network) -> None:
    assert np.array_equal(got.line_weights.to_numpy(), expected.line_weights.to_numpy()), "labels change the sums"


def cases():
    text, arrow, integers = corpus("object"), corpus("str"), corpus("integer")
    expected = accumulate(integers)
    same_network(accumulate(text), expected)
    same_network(accumulate(arrow), expected)
    workload = (
        f"{N_LINES:,} lines x {N_CODES} codes, units by two text columns, conversations by one, "
        f"window_back {WINDOW_BACK}"
    )
    yield Alternating(
        "kova.accumulate",
        workload + ", text as Python str",
        lambda: accumulate(text),
        lambda: accumulate(integers),
        "the same with integer labels",
        rounds=ROUNDS,
        note=memory_note(("accumulate", "object"), ("accumulate", "integer")),
    )
    yield Alternating(
        "kova.accumulate",
        workload + ", text as Python str",
        lambda: accumulate(text),
        lambda: ngroup(text),
        "pandas groupby().ngroup() of the labels alone",
        rounds=ROUNDS,
        note=memory_note(("accumulate", "object"), ("ngroup", "object")),
    )
    yield Alternating(
        "kova.accumulate",
        workload + ", text as pandas' default str (Arrow)",
        lambda: accumulate(arrow),
        lambda: accumulate(integers),
        "the same with integer labels",
        rounds=ROUNDS,
        note=memory_note(("accumulate", "str"), ("accumulate", "integer")),
    )
    yield Alternating(
        "kova.accumulate",
        workload + ", text as pandas' default str (Arrow)",
        lambda: accumulate(arrow),
        lambda: ngroup(arrow),
        "pandas groupby().ngroup() of the labels alone",
        rounds=ROUNDS,
        note=memory_note(("accumulate", "str"), ("ngroup", "str")),
    )
    try:
        text_parts, integer_parts = in_partitions(text), in_partitions(integers)
    except ImportError:
        return
    same_network(accumulate(text_parts, assume_partitioned=True), expected)
    yield Alternating(
        "kova.accumulate",
        workload + f", text as Python str, a Dask frame of {DASK_PARTITIONS} partitions held in memory, "
        "assume_partitioned=True",
        lambda: accumulate(text_parts, assume_partitioned=True),
        lambda: accumulate(integer_parts, assume_partitioned=True),
        "the same Dask frame with integer labels",
        rounds=ROUNDS,
    )
