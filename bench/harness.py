"""Timing and reporting shared by the bench modules."""

from __future__ import annotations

import dataclasses
import gc
import statistics
import time
from collections.abc import Callable


def best_of(fn: Callable[[], object], repeat: int) -> tuple[object, float]:
    """The result of `repeat` calls (the last) and their best wall time."""
    best, result = float("inf"), None
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def best_time(fn: Callable[[], object], repeat: int) -> float:
    """Best wall time of `repeat` calls, after one warm-up call."""
    fn()
    return best_of(fn, repeat)[1]


@dataclasses.dataclass
class Result:
    function: str
    workload: str
    peer: str
    ours_s: float
    peer_s: float | None
    note: str = ""

    @property
    def ratio(self) -> str:
        return "" if self.peer_s is None else f"{self.ours_s / self.peer_s:.3g}"

    def progress_line(self) -> str:
        peer = "" if self.peer_s is None else f" vs {self.peer} {self.peer_s:.4f}s"
        return f"{self.function} [{self.workload}]: ours {self.ours_s:.4f}s{peer}"


@dataclasses.dataclass
class Case:
    """One row: `ours` and `peer` are zero-argument callables on the same input."""

    function: str
    workload: str
    ours: Callable[[], object]
    peer: Callable[[], object] | None = None
    peer_name: str = ""
    repeat: int = 3
    note: str = ""

    def run(self) -> Result:
        ours_s = best_time(self.ours, self.repeat)
        peer_s = None if self.peer is None else best_time(self.peer, self.repeat)
        return Result(self.function, self.workload, self.peer_name, ours_s, peer_s, self.note)


def print_table(rows: list[Result]) -> None:
    print("| function | workload | peer | ours (s) | peer (s) | ours / peer | note |")
    print("|---|---|---|---:|---:|---:|---|")
    for r in rows:
        peer_s = "" if r.peer_s is None else f"{r.peer_s:.4f}"
        print(f"| {r.function} | {r.workload} | {r.peer} | {r.ours_s:.4f} | {peer_s} | {r.ratio} | {r.note} |")


@dataclasses.dataclass
class Measured:
    """A row timed once elsewhere, e.g. in a fresh process to read its peak memory:
    `measure` returns (seconds, note)."""

    function: str
    workload: str
    measure: Callable[[], tuple[float, str]]

    def run(self) -> Result:
        seconds, note = self.measure()
        return Result(self.function, self.workload, "", seconds, None, note)


# A BLAS library keeps its threads spinning for a while after each call (OpenBLAS for about
# 2**28 clock ticks, 0.1-0.15 s here): a call timed straight after the other side's would share the
# cores with them. Each timed call waits this long first, so that each starts on idle cores.
SETTLE_S = 0.3


def alternating(ours: Callable[[], object], peer: Callable[[], object], rounds: int):
    """Ours and the peer timed in turn, `rounds` times after a warm-up call of each, each call
    on settled cores (SETTLE_S): their median seconds, and each round's ratio ours / peer (the
    machine's speed drifts within seconds, so a ratio within one round is the fairer one)."""
    ours(), peer()
    ours_s: list[float] = []
    peer_s: list[float] = []
    for _ in range(rounds):
        for fn, times in ((ours, ours_s), (peer, peer_s)):
            gc.collect()
            time.sleep(SETTLE_S)
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    ratios = [o / p for o, p in zip(ours_s, peer_s, strict=True)]
    return statistics.median(ours_s), statistics.median(peer_s), ratios


@dataclasses.dataclass
class Alternating:
    """One row timed by `alternating`; its note gives the median and spread of the rounds'
    ratios, then `note` (text, or a callable run after the timing, e.g. to measure memory)."""

    function: str
    workload: str
    ours: Callable[[], object]
    peer: Callable[[], object]
    peer_name: str
    rounds: int = 5
    note: str | Callable[[], str] = ""

    def run(self) -> Result:
        ours_s, peer_s, ratios = alternating(self.ours, self.peer, self.rounds)
        note = (
            f"median of {self.rounds} alternating rounds' ours / peer: {statistics.median(ratios):.3g} "
            f"(rounds {min(ratios):.3g}-{max(ratios):.3g})"
        )
        extra = self.note() if callable(self.note) else self.note
        if extra:
            note = f"{note}; {extra}"
        return Result(self.function, self.workload, self.peer_name, ours_s, peer_s, note)
