"""kova.accumulate on a Dask frame read from Parquet, on a LocalCluster of one and of two
single-threaded workers, against the in-memory pandas path on the same lines; and the
peak memory of each worker, which depends on the partitions' size, not the corpus'.

Dask's pyarrow reader gives pyarrow every core of the machine in each worker, so a worker
of one thread still reads on two cores here. The one- and two-worker runs limit it to one
thread per worker, as their comparison means; one more run shows a single worker with
the reader's own default.

The machine's speed drifts over seconds to minutes (other tenants), so best times taken
minutes apart can compare a fast moment with a slow one. Every run is made once per round
instead, the rounds one after another, and each ratio is taken within a round: the figures
are the medians over the rounds, with their range."""

from __future__ import annotations

import dataclasses
import functools
import gc
import os
import pathlib
import statistics
import time

import numpy as np
import pandas as pd

import kova
from bench_kova_accumulate import CODES, corpus
from harness import Measured

LINES_PER_PARTITION = 1_000_000
CORPORA = [int(n) for n in os.environ.get("KOVA_BENCH_DASK_LINES", "20000000,40000000").split(",")]
DATA = pathlib.Path(os.environ.get("KOVA_BENCH_DATA", pathlib.Path(__file__).parents[1] / "build" / "bench-data"))
ROUNDS = 7
ARGS = dict(units="unit", conversation="conversation", codes=CODES, window_back=4, ordered=True)


def parquet_corpus(n_lines: int) -> pathlib.Path:
    """n_lines as Parquet files of LINES_PER_PARTITION lines, each holding whole
    conversations, written as the README recommends (columns declared not nullable); written
    once and kept for later runs."""
    folder = DATA / f"lines-{n_lines}-not-null"
    done = DATA / f"{folder.name}.complete"  # beside the folder: a reader takes every file in it
    if not done.exists():
        import pyarrow

        folder.mkdir(parents=True, exist_ok=True)
        for part in range(n_lines // LINES_PER_PARTITION):
            frame = corpus(LINES_PER_PARTITION, seed=part)
            frame["conversation"] += part * LINES_PER_PARTITION  # conversations are new in each file
            schema = pyarrow.schema(
                [field.with_nullable(False) for field in pyarrow.Schema.from_pandas(frame, preserve_index=False)]
            )
            frame.to_parquet(folder / f"part-{part:04d}.parquet", index=False, schema=schema)
        done.touch()
    return folder


def read_corpus(folder: pathlib.Path):
    """As the README recommends: pyarrow's own file system, and each column its own block
    (kova reads code columns one by one, so merging them into one block would only copy
    every partition once more)."""
    import dask.dataframe as dd

    return dd.read_parquet(folder, filesystem="arrow", arrow_to_pandas={"split_blocks": True})


def worker_peaks_mib(client) -> list[float]:
    def peak() -> float:
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) / 1024 for line in status if line.startswith("VmHWM:"))

    return sorted(client.run(peak).values())


def on_cluster(folder: pathlib.Path, n_workers: int, *, one_reader_thread: bool = True) -> tuple[float, list[float]]:
    """One timed call on a new cluster: its seconds and each worker's peak memory."""
    import dask
    import distributed

    # One task per file of LINES_PER_PARTITION lines: the reader would otherwise join files
    # that are small on disk into larger partitions.
    with (
        dask.config.set({"dataframe.parquet.minimum-partition-size": 1}),
        distributed.LocalCluster(
            n_workers=n_workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            worker_dashboard_address=None,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        # A warm cluster, as an analysis has it after its first call: the workers have
        # imported the readers and kova, and run a task of each kind.
        client.run(lambda: [__import__(module) for module in ("kova", "pyarrow.parquet", "dask.dataframe")])
        kova.accumulate(read_corpus(folder).partitions[:n_workers], assume_partitioned=True, **ARGS)
        if one_reader_thread:
            # The reader raises pyarrow's thread count to the machine's cores on its first
            # read in a worker, and only then; this lowers it again.
            client.run(lambda: __import__("pyarrow").set_cpu_count(1))
        # Built before the clock starts, as the in-memory path's frame is.
        lines = read_corpus(folder)
        network, seconds = timed(lambda: kova.accumulate(lines, assume_partitioned=True, **ARGS))
        assert int(network.line_counts.sum()) == sum(
            pd.read_parquet(f, columns=["unit"]).shape[0] for f in folder.glob("*.parquet")
        )
        if one_reader_thread:  # still so after the timed call, or the figures mean something else
            assert set(client.run(lambda: __import__("pyarrow").cpu_count()).values()) == {1}
        return seconds, worker_peaks_mib(client)


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


@dataclasses.dataclass
class Rounds:
    """Seconds of each run, one entry per round; the in-memory path is timed right after
    each one-worker run, to be compared with it."""

    one_worker: list[float] = dataclasses.field(default_factory=list)
    in_memory_after_one: list[float] = dataclasses.field(default_factory=list)
    two_workers: list[float] = dataclasses.field(default_factory=list)
    default_reader: list[float] = dataclasses.field(default_factory=list)
    in_memory_after_default: list[float] = dataclasses.field(default_factory=list)
    peaks_mib: dict[str, list[float]] = dataclasses.field(default_factory=dict)

    def add_peaks(self, run: str, peaks: list[float]) -> None:
        self.peaks_mib.setdefault(run, []).extend(peaks)


@functools.cache
def rounds(n_lines: int) -> Rounds:
    folder = parquet_corpus(n_lines)
    frame = pd.read_parquet(folder)
    in_memory = functools.partial(kova.accumulate, frame, threads=1, progress=False, **ARGS)
    in_memory()  # warm
    measured = Rounds()
    for _ in range(ROUNDS):
        seconds, peaks = on_cluster(folder, 1)
        measured.one_worker.append(seconds)
        measured.add_peaks("one", peaks)
        measured.in_memory_after_one.append(timed(in_memory)[1])
        seconds, peaks = on_cluster(folder, 2)
        measured.two_workers.append(seconds)
        measured.add_peaks("two", peaks)
        seconds, peaks = on_cluster(folder, 1, one_reader_thread=False)
        measured.default_reader.append(seconds)
        measured.add_peaks("default", peaks)
        measured.in_memory_after_default.append(timed(in_memory)[1])
    return measured


def ratio_text(numerators: list[float], denominators: list[float]) -> str:
    """The median of the rounds' ratios, and their range."""
    ratios = np.divide(numerators, denominators)
    return f"{statistics.median(ratios):.2f}x (rounds {ratios.min():.2f}x to {ratios.max():.2f}x)"


def rows(n_lines: int) -> list[tuple[float, str]]:
    """(median seconds, note) of the one-worker, two-worker and reader's-default runs."""
    r = rounds(n_lines)

    def peak(run: str) -> str:
        return f"worker peak memory {max(r.peaks_mib[run]):.0f} MiB"

    return [
        (
            statistics.median(r.one_worker),
            f"LocalCluster, 1 worker x 1 thread, reading on 1 thread; in-memory pandas path (threads=1) "
            f"{statistics.median(r.in_memory_after_one):.2f} s: "
            f"overhead {ratio_text(r.one_worker, r.in_memory_after_one)}; {peak('one')}",
        ),
        (
            statistics.median(r.two_workers),
            f"LocalCluster, 2 workers x 1 thread, reading on 1 thread each: {ratio_text(r.one_worker, r.two_workers)} "
            f"faster than 1 worker; {peak('two')}",
        ),
        (
            statistics.median(r.default_reader),
            f"LocalCluster, 1 worker x 1 thread, reading on every core (the reader's default): overhead "
            f"{ratio_text(r.default_reader, r.in_memory_after_default)} over the in-memory path; {peak('default')}",
        ),
    ]


def cases():
    for n_lines in CORPORA:
        workload = f"{n_lines:,} lines x {len(CODES)} codes, directed, Parquet files of {LINES_PER_PARTITION:,} lines"
        for row in range(3):
            yield Measured("kova.accumulate (Dask)", workload, functools.partial(lambda n, i: rows(n)[i], n_lines, row))
