"""kova.accumulate with text labels: units named by two text columns (a play and a speaker),
conversations by one (a scene), against the same corpus with integer labels, and against
pandas numbering the same labels alone (groupby().ngroup()).

Each pair is timed alternately, ours then the peer, over several rounds; the ratio is the
median of the rounds' ratios (the machine's speed drifts within seconds).
"""

from __future__ import annotations

import statistics
import time

import numpy as np
import pandas as pd

import kova
from harness import Result

N_LINES = 1_000_000
N_CODES = 12
LINES_PER_CONVERSATION = 50
WINDOW_BACK = 4
ROUNDS = 5


def corpus(text: bool, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    codes = pd.DataFrame(rng.integers(0, 2, (N_LINES, N_CODES)), columns=[f"code{i}" for i in range(N_CODES)])
    play = rng.integers(0, 40, N_LINES)
    speaker = rng.integers(0, 100, N_LINES)
    scene = np.arange(N_LINES) // LINES_PER_CONVERSATION  # conversations in runs, as files hold them
    if text:
        plays, speakers = (
            np.array([f"play {i:02d}" for i in range(40)]),
            np.array([f"speaker {i:03d}" for i in range(100)]),
        )
        scenes = np.array([f"scene {i:05d}" for i in range(scene.max() + 1)])
        labels = pd.DataFrame({"play": plays[play], "speaker": speakers[speaker], "scene": scenes[scene]}, dtype=object)
    else:
        labels = pd.DataFrame({"play": play, "speaker": speaker, "scene": scene})
    return pd.concat([labels, codes], axis=1)


def accumulate(frame: pd.DataFrame) -> kova.Network:
    codes = [name for name in frame.columns if name.startswith("code")]
    return kova.accumulate(frame, units=["play", "speaker"], conversation="scene", codes=codes, window_back=WINDOW_BACK)


def ngroup(frame: pd.DataFrame) -> None:
    frame.groupby(["play", "speaker"], sort=True).ngroup()
    frame.groupby("scene", sort=False).ngroup()


def alternating(ours, peer) -> tuple[float, float, list[float]]:
    ours(), peer()  # warm-up
    ours_s, peer_s = [], []
    for _ in range(ROUNDS):
        for fn, times in ((ours, ours_s), (peer, peer_s)):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    ratios = [a / b for a, b in zip(ours_s, peer_s, strict=True)]
    return statistics.median(ours_s), statistics.median(peer_s), ratios


class Alternating:
    def __init__(self, workload, ours, peer, peer_name):
        self.workload, self.ours, self.peer, self.peer_name = workload, ours, peer, peer_name

    def run(self) -> Result:
        ours_s, peer_s, ratios = alternating(self.ours, self.peer)
        note = (
            f"median of {ROUNDS} alternating rounds: {statistics.median(ratios):.3g}x "
            f"(rounds {min(ratios):.3g}-{max(ratios):.3g}x)"
        )
        return Result("kova.accumulate", self.workload, self.peer_name, ours_s, peer_s, note)


def cases():
    text, integers = corpus(text=True), corpus(text=False)
    got, expected = accumulate(text), accumulate(integers)
    assert np.array_equal(got.line_weights.to_numpy(), expected.line_weights.to_numpy()), "labels change the sums"
    workload = (
        f"{N_LINES:,} lines x {N_CODES} codes, units by two text columns, conversations by one, "
        f"window_back {WINDOW_BACK}"
    )
    yield Alternating(workload, lambda: accumulate(text), lambda: accumulate(integers), "the same with integer labels")
    yield Alternating(
        workload, lambda: accumulate(text), lambda: ngroup(text), "pandas groupby().ngroup() of the labels alone"
    )
