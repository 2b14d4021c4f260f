"""kova.trajectories (every unit's cumulative network at each of 20 segments, from one
accumulation keyed by unit and segment) against what an analyst writes without it: one
kova.accumulate call on the lines up to each segment."""

from __future__ import annotations

import os

import numpy as np
import pandas as pd

import kova
from harness import Case

N_LINES = int(os.environ.get("KOVA_BENCH_TRAJECTORY_LINES", 2_000_000))
N_SEGMENTS = 20
LINES_PER_CONVERSATION = 50
N_UNITS = 4_000
SPEAKERS_PER_CONVERSATION = 5
N_CODES = 12
CODES = [f"code{i:02d}" for i in range(N_CODES)]
WINDOW_BACK = 4
ARGS = dict(units="unit", conversation="conversation", codes=CODES, window_back=WINDOW_BACK, progress=False)


def corpus(n_lines: int, seed: int = 0) -> pd.DataFrame:
    """Conversations of 50 lines among 5 of the units each, 0/1 int8 codes; conversation i
    lies in segment i * 20 // n_conversations, so that every unit speaks in most segments
    and no conversation's segments go back."""
    rng = np.random.default_rng(seed)
    n_conversations = n_lines // LINES_PER_CONVERSATION
    conversation = np.repeat(np.arange(n_conversations), LINES_PER_CONVERSATION)
    speakers = rng.integers(0, N_UNITS, (n_conversations, SPEAKERS_PER_CONVERSATION))
    unit = speakers[conversation, rng.integers(0, SPEAKERS_PER_CONVERSATION, len(conversation))]
    segment = conversation * N_SEGMENTS // n_conversations
    frame = pd.DataFrame({"conversation": conversation, "unit": unit, "segment": segment})
    codes = (rng.random((len(conversation), N_CODES)) < 0.3).astype(np.int8)
    return pd.concat([frame, pd.DataFrame(codes, columns=CODES)], axis=1)


def ours(frame: pd.DataFrame) -> kova.Network:
    return kova.trajectories(frame, time="segment", **ARGS)


def prefixes(frame: pd.DataFrame) -> list[kova.Network]:
    segments = frame["segment"].to_numpy()
    return [kova.accumulate(frame[segments <= s], **ARGS) for s in range(N_SEGMENTS)]


def assert_equal(trajectories: kova.Network, networks: list[kova.Network]) -> None:
    segment = trajectories.units.get_level_values(-1).to_numpy()
    weights = trajectories.line_weights.to_numpy()
    for s, network in enumerate(networks):
        rows = segment == s
        assert trajectories.units[rows].droplevel(-1).equals(network.units), f"segment {s}: units differ"
        assert np.array_equal(weights[rows], network.line_weights.to_numpy()), f"segment {s}: weights differ"


def cases():
    frame = corpus(N_LINES)
    assert_equal(ours(frame), prefixes(frame))
    yield Case(
        "kova.trajectories",
        f"{N_LINES:,} lines x {N_CODES} codes, {N_UNITS:,} units, {N_SEGMENTS} segments, cumulative, "
        f"window_back {WINDOW_BACK}",
        lambda: ours(frame),
        lambda: prefixes(frame),
        f"{N_SEGMENTS} kova.accumulate calls over the prefixes",
        repeat=2,
    )
