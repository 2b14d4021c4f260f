"""kova_correlation and ccd_window against NumPy implementations of the same computations."""

from __future__ import annotations

import json
import math
import subprocess
import sys

import numpy as np
from scipy import stats

import _libkova
from harness import Case


def pairwise_correlation(points, centroids, conf_level=0.95):
    """What a user would write: every pair's differences, Pearson per column, Fisher bounds."""
    n = points.shape[0]
    i, j = np.triu_indices(n, 1)
    dp = points[i] - points[j]
    dc = centroids[i] - centroids[j]
    dp -= dp.mean(axis=0)
    dc -= dc.mean(axis=0)
    r = np.einsum("ij,ij->j", dp, dc) / np.sqrt(np.einsum("ij,ij->j", dp, dp) * np.einsum("ij,ij->j", dc, dc))
    se = 1.0 / math.sqrt(len(i) - 3)
    z = stats.norm.ppf((conf_level + 1.0) / 2.0)
    return np.column_stack([r, np.tanh(np.arctanh(r) - se * z), np.tanh(np.arctanh(r) + se * z)])


def numpy_window(conversations, max_window=20, min_overlap=10):
    """The lag-by-lag pooling on views of the row blocks, and the peak and window rules."""
    d = max(max_window, 0)
    frob = np.full(d + 1, np.nan)
    unbiased = np.full(d + 1, np.nan)
    signed = np.full(d + 1, np.nan)
    weight = np.zeros(d + 1)
    n_codes = next(x.shape[1] for x in conversations if x.shape[1] > 0)
    for lag in range(d + 1):
        s, w, e = np.zeros((n_codes, n_codes)), 0.0, 0.0
        for x in conversations:
            n = x.shape[0] - lag
            if n < min_overlap:
                continue
            later, earlier = x[lag:], x[:n]
            mean_later, mean_earlier = later.mean(axis=0), earlier.mean(axis=0)
            s += earlier.T @ later - n * np.outer(mean_earlier, mean_later)
            w += n
            e += n * (((later - mean_later) ** 2).sum() / (n - 1)) * (((earlier - mean_earlier) ** 2).sum() / (n - 1))
        if w > 0:
            f = np.sum((s / w) ** 2)
            u = f - e / w**2
            frob[lag], unbiased[lag], signed[lag], weight[lag] = math.sqrt(f), u, np.sign(u) * math.sqrt(abs(u)), w
    peak_lag, window_size = 0, 1
    candidates = [lag for lag in range(1, max_window + 1) if np.isfinite(signed[lag]) and signed[lag] > 0]
    if candidates:
        peak_lag = max(candidates, key=lambda lag: (signed[lag], -lag))
        falls = [lag for lag in range(peak_lag, max_window + 1) if signed[lag] / signed[peak_lag] <= 0.5]
        finite = [lag for lag in range(peak_lag, max_window + 1) if np.isfinite(signed[lag])]
        window_size = falls[0] if falls else max(finite)
    return window_size, peak_lag, frob, unbiased, signed, weight


PEAK_MEMORY_SCRIPT = """
import json, sys
import numpy as np
import _libkova

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) / 1024 for line in f if line.startswith(field + ":"))

n, p = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(1)
points = rng.normal(size=(n, p))
centroids = 0.6 * points + rng.normal(size=(n, p))
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restart the high-water mark from the current resident size
_libkova.kova_correlation(points, centroids)
print(json.dumps({"before_mib": before, "peak_mib": status("VmHWM")}))
"""


def peak_memory(n: int, p: int) -> dict:
    """Resident memory of a fresh process holding the inputs, and its peak during one call."""
    out = subprocess.run(
        [sys.executable, "-c", PEAK_MEMORY_SCRIPT, str(n), str(p)], check=True, capture_output=True, text=True
    ).stdout
    return json.loads(out)


def cases():
    rng = np.random.default_rng(0)

    n, p = 3_000, 6
    points = rng.normal(size=(n, p))
    centroids = 0.6 * points + rng.normal(size=(n, p))
    ours = _libkova.kova_correlation(points, centroids)
    peer = pairwise_correlation(points, centroids)
    agree = np.max(np.abs(ours[:, 0] - peer[:, 0]) / np.abs(peer[:, 0]))
    yield Case(
        "kova_correlation",
        f"{n:,} units x {p} dims ({n * (n - 1) // 2:,} pairs)",
        ours=lambda: _libkova.kova_correlation(points, centroids),
        peer=lambda: pairwise_correlation(points, centroids),
        peer_name="NumPy explicit pairs",
        repeat=3,
        note=f"max relative difference of r: {agree:.1e}",
    )

    n, p = 1_000_000, 6
    big_points = rng.normal(size=(n, p))
    big_centroids = 0.6 * big_points + rng.normal(size=(n, p))
    memory = peak_memory(n, p)
    grew = memory["peak_mib"] - memory["before_mib"]
    pairs_tib = n * (n - 1) // 2 * p * 8 * 2 / 2**40
    yield Case(
        "kova_correlation",
        f"{n:,} units x {p} dims",
        ours=lambda: _libkova.kova_correlation(big_points, big_centroids),
        repeat=3,
        note=(
            f"peak memory of the call {grew:.0f} MiB above the {memory['before_mib']:.0f} MiB resident "
            f"before it (inputs 2 x {n * p * 8 / 2**20:.0f} MiB, copied once each; "
            f"the two pair-difference matrices would take {pairs_tib:,.0f} TiB)"
        ),
    )

    conversations = [(rng.random((2_000, 10)) < 0.2).astype(float) for _ in range(200)]
    ours_window = _libkova.ccd_window(conversations, 20, 10)
    peer_window = numpy_window(conversations, 20, 10)
    same_choice = (ours_window["window_size"], ours_window["peak_lag"]) == peer_window[:2]
    frob_diff = np.max(np.abs(ours_window["frob"] / peer_window[2] - 1))
    yield Case(
        "ccd_window",
        "200 conversations x 2,000 lines x 10 codes, max_window 20",
        ours=lambda: _libkova.ccd_window(conversations, 20, 10),
        peer=lambda: numpy_window(conversations, 20, 10),
        peer_name="NumPy, same algorithm",
        repeat=3,
        note=f"same peak and window: {same_choice}; max relative difference of frob: {frob_diff:.1e}",
    )
