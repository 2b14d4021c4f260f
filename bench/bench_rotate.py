"""Rotations against what a user would otherwise write: numpy.linalg.svd for the SVD
rotation, and the same steps in NumPy for the means rotation."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import numpy as np

import _libkova
from harness import Case


def numpy_means_rotation(points: np.ndarray, group_pairs: list) -> dict:
    """Centre, one deflated mean-difference axis per pair, QR of the axes, SVD fill."""
    n, p = points.shape
    d = points - points.mean(axis=0)
    axes = np.zeros((p, len(group_pairs)))
    for i, (a, b) in enumerate(group_pairs):
        diff = d[a].mean(axis=0) - d[b].mean(axis=0)
        axis = diff / np.sqrt(diff @ diff)
        d -= np.outer(d @ axis, axis)
        axes[:, i] = axis
    k = axes.shape[1]
    q, _ = np.linalg.qr(axes, mode="complete")
    _, s, vt = np.linalg.svd(d @ q[:, k:], full_matrices=False)
    rotation = np.empty((p, p))
    rotation[:, :k] = q[:, :k]
    rotation[:, k:] = q[:, k:] @ vt.T
    eigenvalues = np.zeros(p)
    eigenvalues[k:] = s**2 / (n - 1)
    return {"rotation": rotation, "eigenvalues": eigenvalues}


def peak_growth_mib(call: str, n: int, p: int) -> float:
    """Peak resident memory of a fresh process during one call, above what it held
    just before the call (the input included)."""
    # VmHWM, not ru_maxrss: the latter survives exec and would report the parent's peak.
    script = textwrap.dedent(
        f"""
        import numpy as np, _libkova

        def status_kib(field):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

        x = np.random.default_rng(0).normal(size=({n}, {p}))
        before_kib = status_kib("VmRSS")
        {call}
        print((status_kib("VmHWM") - before_kib) / 1024.0)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def cases():
    rng = np.random.default_rng(42)

    tall = rng.normal(size=(100_000, 50))
    tall -= tall.mean(axis=0)
    ours_mib = peak_growth_mib("_libkova.kova_svd(x)", 100_000, 50)
    peer_mib = peak_growth_mib("np.linalg.svd(x, full_matrices=False)", 100_000, 50)
    yield Case(
        "kova_svd",
        "100,000 x 50",
        ours=lambda: _libkova.kova_svd(tall),
        peer=lambda: np.linalg.svd(tall, full_matrices=False),
        peer_name="numpy.linalg.svd(full_matrices=False)",
        note=f"peak memory growth {ours_mib:.0f} MiB (peer {peer_mib:.0f} MiB; input {tall.nbytes / 2**20:.0f} MiB)",
    )

    square = rng.normal(size=(2_000, 400))
    yield Case(
        "kova_svd",
        "2,000 x 400",
        ours=lambda: _libkova.kova_svd(square),
        peer=lambda: np.linalg.svd(square, full_matrices=False),
        peer_name="numpy.linalg.svd(full_matrices=False)",
    )

    wide = rng.normal(size=(200, 1_000))
    yield Case(
        "kova_svd",
        "200 x 1,000",
        ours=lambda: _libkova.kova_svd(wide),
        peer=lambda: np.linalg.svd(wide, full_matrices=True),
        peer_name="numpy.linalg.svd(full_matrices=True)",
        note="n < p: full V (1,000 x 1,000) on both sides",
    )

    points = rng.normal(size=(50_000, 60))
    labels = rng.integers(0, 6, size=50_000)
    groups = [np.flatnonzero(labels == g) for g in range(6)]
    pairs = [(groups[0], groups[1]), (groups[2], groups[3]), (groups[4], groups[5])]
    yield Case(
        "means_rotation",
        "50,000 x 60, 3 group pairs",
        ours=lambda: _libkova.means_rotation(points, pairs),
        peer=lambda: numpy_means_rotation(points, pairs),
        peer_name="NumPy, same steps",
    )
