"""What the static pictures (`kova.plot`) and the interactive page (`kova.interactive`) share,
so that both draw a model alike: the palette, edge widths and opacities, the subtracted
network of two groups, axis titles, loops and where node labels go."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from kova import _validation as validation
from kova.network import unit_mask

PALETTE = (
    "tab:blue",
    "tab:orange",
    "tab:green",
    "tab:red",
    "tab:purple",
    "tab:brown",
    "tab:pink",
    "tab:olive",
    "tab:cyan",
    "tab:gray",
)
MIN_WIDTH, MAX_WIDTH = 0.4, 7.0
NODE_COLOR = "0.15"


def weight_scale(weights: np.ndarray, max_weight: Any = None) -> float:
    """The weight drawn widest: `max_weight` when given, else the largest of `weights`."""
    chosen = validation.Positive("the largest weight shown").check(max_weight, "max_weight")
    if chosen is not None:
        return chosen
    largest = float(np.abs(weights).max()) if weights.size else 0.0
    return largest if largest > 0 else 1.0


def edge_width(weight: float, scale: float) -> float:
    """An edge's width in points: from MIN_WIDTH to MAX_WIDTH as |weight| rises to `scale`."""
    return MIN_WIDTH + (MAX_WIDTH - MIN_WIDTH) * min(abs(weight) / scale, 1.0)


def edge_alpha(weight: float, scale: float) -> float:
    return 0.25 + 0.7 * min(abs(weight) / scale, 1.0)


def group_colors(values: pd.Series, colors: Any, role: str) -> dict:
    """A colour per level of `values`, in the levels' sorted order; `colors` (a dict level ->
    colour) overrides."""
    levels = sorted(pd.unique(values.dropna()), key=validation.sort_key)
    palette = {validation.plain(level): PALETTE[i % len(PALETTE)] for i, level in enumerate(levels)}
    if colors is not None:
        if not isinstance(colors, dict):
            raise TypeError(f"{role}: expected a dict from group value to colour, got {colors!r}")
        palette.update({validation.plain(k): v for k, v in colors.items()})
    return palette


def subtracted_network(model: Any, first: np.ndarray, second: np.ndarray, color_a: Any, color_b: Any):
    """The mean line weights of the units at positions `first` less those at `second`, and
    each connection's colour: `color_a` where the first group holds it more, else `color_b`."""
    network = model.network_
    difference = (
        model.mean_network(unit_mask(network, first)).to_numpy()
        - model.mean_network(unit_mask(network, second)).to_numpy()
    )
    return difference, [color_a if d > 0 else color_b for d in difference]


def axis_title(model: Any, axis: int) -> str:
    return f"{model.points_.columns[axis]} ({model.variance_share_.iloc[axis]:.1%} of variance)"


def loop_circle(nodes: np.ndarray, node: int, extent: float) -> tuple[np.ndarray, float]:
    """Centre and radius of a self-connection's loop: through the node, just outside it,
    away from the origin."""
    outward = nodes[node] / (np.linalg.norm(nodes[node]) or 1.0)
    radius = 0.06 * extent
    return nodes[node] + outward * radius, radius


def label_sides(nodes: np.ndarray) -> list[tuple[bool, bool]]:
    """For each node, whether its label goes to the right and above it: away from the middle."""
    middle = nodes.mean(axis=0)
    return [(bool(px >= middle[0]), bool(py >= middle[1])) for px, py in nodes]
