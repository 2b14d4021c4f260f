"""Demo step: a means rotation that puts the difference between the two conditions on
the first axis, and the variance that each axis carries."""
from __future__ import annotations

import numpy as np

import _libkova


def show_rotation(analysis, n_axes: int = 5) -> None:
    """Rotates analysis.points (column-centred unit points) by the means rotation between
    the units of condition 0 and of condition 1; sets analysis.rotation (the rotation
    dict) and analysis.rotated_points."""
    condition = np.asarray(analysis.unit_condition)
    groups = (np.flatnonzero(condition == 0), np.flatnonzero(condition == 1))
    rotation = _libkova.means_rotation(analysis.points, [groups])
    analysis.rotation = rotation
    analysis.rotated_points = analysis.points @ rotation["rotation"]

    # The named axis MR1 reports eigenvalue 0.0, so the variance is measured on the scores.
    variance = analysis.rotated_points.var(axis=0, ddof=1)
    total = variance.sum()
    first = analysis.rotated_points[:, 0]
    print(f"Means rotation: {len(groups[0])} units in condition 0, {len(groups[1])} in condition 1, "
          f"{analysis.points.shape[1]} dimensions")
    print(f"  condition means on MR1: {first[groups[0]].mean():+.3f} (0), {first[groups[1]].mean():+.3f} (1)")
    print("  axis    variance  share")
    for name, v in list(zip(rotation["column_names"], variance))[:n_axes]:
        print(f"  {name:<6} {v:9.4f}  {100.0 * v / total:5.1f}%")
