"""kova.accumulate on a Dask frame read from Parquet, on a LocalCluster of one and of two
single-threaded workers, against the in-memory pandas path on the same lines; and the
peak memory of each worker, which depends on the partitions' size, not the corpus'.

Dask's pyarrow reader gives pyarrow every core of the machine in each worker, so a worker
of one thread still reads on two cores here. The one- and two-worker runs limit it to one
thread per worker, as their comparison means; one more run shows a single worker with
the reader's own default."""
from __future__ import annotations

import os
import pathlib

import pandas as pd

import kova
from bench_kova_accumulate import CODES, corpus
from harness import Measured, best_of

LINES_PER_PARTITION = 1_000_000
CORPORA = [int(n) for n in os.environ.get("KOVA_BENCH_DASK_LINES", "20000000,40000000").split(",")]
DATA = pathlib.Path(os.environ.get("KOVA_BENCH_DATA", pathlib.Path(__file__).parents[1] / "build" / "bench-data"))
RUNS = 3  # each timing is the best of this many runs: the machine is shared
ARGS = dict(units="unit", conversation="conversation", codes=CODES, window_back=4, ordered=True)


def parquet_corpus(n_lines: int) -> pathlib.Path:
    """n_lines as Parquet files of LINES_PER_PARTITION lines, each holding whole
    conversations; written once and kept for later runs."""
    folder = DATA / f"lines-{n_lines}"
    done = DATA / f"lines-{n_lines}.complete"  # beside the folder: a reader takes every file in it
    if not done.exists():
        folder.mkdir(parents=True, exist_ok=True)
        for part in range(n_lines // LINES_PER_PARTITION):
            frame = corpus(LINES_PER_PARTITION, seed=part)
            frame["conversation"] += part * LINES_PER_PARTITION  # conversations are new in each file
            frame.to_parquet(folder / f"part-{part:04d}.parquet", index=False)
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
    import dask
    import distributed

    # One task per file of LINES_PER_PARTITION lines: the reader would otherwise join files
    # that are small on disk into larger partitions.
    with dask.config.set({"dataframe.parquet.minimum-partition-size": 1}), \
            distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                     dashboard_address=None, worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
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
        network, seconds = best_of(lambda: kova.accumulate(lines, assume_partitioned=True, **ARGS), RUNS)
        assert int(network.line_counts.sum()) == sum(pd.read_parquet(f, columns=["unit"]).shape[0]
                                                      for f in folder.glob("*.parquet"))
        if one_reader_thread:  # still so after the timed calls, or the figures mean something else
            assert set(client.run(lambda: __import__("pyarrow").cpu_count()).values()) == {1}
        return seconds, worker_peaks_mib(client)


def in_memory(folder: pathlib.Path) -> float:
    frame = pd.read_parquet(folder)
    return best_of(lambda: kova.accumulate(frame, threads=1, progress=False, **ARGS), RUNS)[1]


def cases():
    for n_lines in CORPORA:
        folder = parquet_corpus(n_lines)
        workload = (f"{n_lines:,} lines x {len(CODES)} codes, directed, Parquet files of "
                    f"{LINES_PER_PARTITION:,} lines")
        runs = {}

        def one_worker(folder=folder, runs=runs):
            runs[1] = on_cluster(folder, 1)
            runs["pandas"] = in_memory(folder)
            return runs[1][0], (f"LocalCluster, 1 worker x 1 thread, reading on 1 thread; in-memory pandas path "
                                f"(threads=1) {runs['pandas']:.2f} s: overhead {runs[1][0] / runs['pandas']:.2f}x; "
                                f"worker peak memory {runs[1][1][0]:.0f} MiB")

        def two_workers(folder=folder, runs=runs):
            seconds, peaks = on_cluster(folder, 2)
            return seconds, (f"LocalCluster, 2 workers x 1 thread, reading on 1 thread each: "
                             f"{runs[1][0] / seconds:.2f}x faster than 1 worker; "
                             f"worker peak memory {' and '.join(f'{p:.0f}' for p in peaks)} MiB")

        def one_worker_default_reader(folder=folder, runs=runs):
            seconds, peaks = on_cluster(folder, 1, one_reader_thread=False)
            return seconds, (f"LocalCluster, 1 worker x 1 thread, reading on every core (the reader's default): "
                             f"overhead {seconds / runs['pandas']:.2f}x over the in-memory path; "
                             f"worker peak memory {peaks[0]:.0f} MiB")

        yield Measured("kova.accumulate (Dask)", workload, one_worker)
        yield Measured("kova.accumulate (Dask)", workload, two_workers)
        yield Measured("kova.accumulate (Dask)", workload, one_worker_default_reader)
