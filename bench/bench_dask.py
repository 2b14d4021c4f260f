"""kova.accumulate on a Dask frame read from Parquet, on a LocalCluster of one and of two
single-threaded workers, against the in-memory pandas path on the same lines; and the
peak memory of each worker, which depends on the partitions' size, not the corpus'."""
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
    done = folder / "_complete"
    if not done.exists():
        folder.mkdir(parents=True, exist_ok=True)
        for part in range(n_lines // LINES_PER_PARTITION):
            frame = corpus(LINES_PER_PARTITION, seed=part)
            frame["conversation"] += part * LINES_PER_PARTITION  # conversations are new in each file
            frame.to_parquet(folder / f"part-{part:04d}.parquet", index=False)
        done.touch()
    return folder


def read_corpus(folder: pathlib.Path):
    """As the README recommends: each column its own block (kova reads code columns one by
    one, so merging them into one block would only copy every partition once more)."""
    import dask.dataframe as dd

    return dd.read_parquet(folder, arrow_to_pandas={"split_blocks": True})


def worker_peaks_mib(client) -> list[float]:
    def peak() -> float:
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) / 1024 for line in status if line.startswith("VmHWM:"))

    return sorted(client.run(peak).values())


def on_cluster(folder: pathlib.Path, n_workers: int) -> tuple[float, list[float]]:
    import distributed

    with distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        # A warm cluster, as an analysis has it after its first call: the workers have
        # imported the readers and kova, and run a task of each kind.
        client.run(lambda: [__import__(module) for module in ("kova", "pyarrow.parquet", "dask.dataframe")])
        kova.accumulate(read_corpus(folder).partitions[:n_workers], assume_partitioned=True, **ARGS)
        network, seconds = best_of(lambda: kova.accumulate(read_corpus(folder), assume_partitioned=True, **ARGS), RUNS)
        assert int(network.line_counts.sum()) == sum(pd.read_parquet(f, columns=["unit"]).shape[0]
                                                      for f in folder.glob("*.parquet"))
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
            pandas_s = in_memory(folder)
            return runs[1][0], (f"LocalCluster, 1 worker x 1 thread; in-memory pandas path (threads=1) "
                                f"{pandas_s:.2f} s: overhead {runs[1][0] / pandas_s:.2f}x; "
                                f"worker peak memory {runs[1][1][0]:.0f} MiB")

        def two_workers(folder=folder, runs=runs):
            seconds, peaks = on_cluster(folder, 2)
            return seconds, (f"LocalCluster, 2 workers x 1 thread: {runs[1][0] / seconds:.2f}x faster than 1 worker; "
                             f"worker peak memory {' and '.join(f'{p:.0f}' for p in peaks)} MiB")

        yield Measured("kova.accumulate (Dask)", workload, one_worker)
        yield Measured("kova.accumulate (Dask)", workload, two_workers)
