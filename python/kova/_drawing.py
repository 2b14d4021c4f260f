"""What the static pictures (`kova.plot`) and the interactive page (`kova.interactive`) share,
so that both draw a model alike: each group's colour and marker, the rule for units whose
group is missing, edge widths and opacities, the subtracted network of two groups, axis
titles, loops and where node labels go."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import pandas as pd
from matplotlib.colors import to_hex

from kova import _validation as validation
from kova.network import unit_mask, unit_values

# The groups' colours: tab10 without its grey, then tab20's lighter shades without theirs.
# Grey means "group missing" and nothing else.
PALETTE = (
    "#1f77b4",
    "#ff7f0e",
    "#2ca02c",
    "#d62728",
    "#9467bd",
    "#8c564b",
    "#e377c2",
    "#bcbd22",
    "#17becf",
    "#aec7e8",
    "#ffbb78",
    "#98df8a",
    "#ff9896",
    "#c5b0d5",
    "#c49c94",
    "#f7b6d2",
    "#dbdb8d",
    "#9edae5",
)
# Once the colours run out, the next groups take the next shape: (matplotlib, plotly) names.
MARKERS = (("o", "circle"), ("^", "triangle-up"), ("D", "diamond"), ("v", "triangle-down"), ("P", "cross"), ("X", "x"))
MISSING_COLOR = "#9e9e9e"
MIN_WIDTH, MAX_WIDTH = 0.4, 7.0
NODE_COLOR = "0.15"


@dataclasses.dataclass(frozen=True)
class GroupStyle:
    """How one group is drawn in every picture and on the page."""

    color: str  # "#rrggbb"
    marker: str  # matplotlib's name
    symbol: str  # plotly's name for the same shape

    @property
    def mean_marker(self) -> str:
        """A group's mean is a square where its units are dots, else its units' shape."""
        return "s" if self.marker == "o" else self.marker


MISSING_STYLE = GroupStyle(MISSING_COLOR, "o", "circle")


@dataclasses.dataclass(frozen=True)
class Groups:
    """The groups that `by` makes over all the model's units: each level's positions and
    style, in the order of the levels, and the positions of the units whose `by` is missing.
    Built from every unit, so that a group keeps its style whichever units are drawn."""

    by: Any
    members: dict  # level -> positions of its units
    styles: dict  # level -> GroupStyle
    missing: np.ndarray

    def name(self, level: Any) -> str:
        return f"{self.by} = {level_text(level)}"

    @property
    def missing_name(self) -> str:
        return f"{self.by} missing"

    def size(self, level: Any) -> int:
        return len(self.missing if validation.is_missing(level) else self.members[level])

    def positions(self, level: Any) -> np.ndarray:
        """The units of `level` (a missing value: the units without a group)."""
        return self.missing if validation.is_missing(level) else self.members[level]

    def style(self, level: Any) -> GroupStyle:
        return MISSING_STYLE if validation.is_missing(level) else self.styles[level]

    def title(self, level: Any) -> str:
        n = self.size(level)
        name = self.missing_name if validation.is_missing(level) else self.name(level)
        return f"{name} ({n} unit{'s' if n != 1 else ''})"

    def chosen(self, levels: Any, role: str) -> list:
        """The levels named in `levels` (None: every group, then the missing units if any),
        each a value of `by`; a missing value names the units without a group."""
        if levels is None:
            return list(self.members) + ([np.nan] if self.missing.size else [])
        if isinstance(levels, (str, bytes)) or not np.iterable(levels):
            levels = [levels]
        picked: list = []
        for level in levels:
            known = self.missing.size > 0 if validation.is_missing(level) else validation.plain(level) in self.members
            if not known:
                raise ValueError(
                    f"{role}: no unit has {self.by} == {validation.plain(level)!r}; the values of "
                    f"{self.by!r} are {validation.shown(self.members)}"
                    + (" (and missing, for the units without one)" if self.missing.size else "")
                )
            level = np.nan if validation.is_missing(level) else validation.plain(level)
            if any(_same_level(level, other) for other in picked):
                raise ValueError(f"{role}: {level!r} is listed twice")
            picked.append(level)
        if not picked:
            raise ValueError(f"{role}: name at least one value of {self.by!r}")
        return picked


def _same_level(a: Any, b: Any) -> bool:
    if validation.is_missing(a) or validation.is_missing(b):
        return validation.is_missing(a) and validation.is_missing(b)
    return type(a) is type(b) and a == b


def level_text(level: Any) -> str:
    """A group value as a label shows it; a blank string stays visible as ''."""
    level = validation.plain(level)
    return repr(level) if isinstance(level, str) and not level.strip() else str(level)


def _levels(values: pd.Series) -> list:
    """The values present, once each: a Categorical's in its category order, others sorted."""
    present = values.dropna()
    if isinstance(values.dtype, pd.CategoricalDtype):
        observed = set(present)
        return [validation.plain(c) for c in values.cat.categories if c in observed]
    return sorted((validation.plain(v) for v in pd.unique(present)), key=validation.sort_key)


def model_groups(model: Any, by: Any, colors: Any, role: str) -> Groups:
    """The groups of `by` over all the model's units, each with its style: the palette's
    colours in the levels' order, then the same colours with the next marker; `colors` (a
    dict from group value to colour) overrides colours."""
    values = unit_values(model.network_, by, f"{role}: by")
    levels = _levels(values)
    # One pass over the units: each value's level by lookup (a nullable column's missing
    # values compare as neither equal nor unequal, so they are sorted out first).
    position = {level: i for i, level in enumerate(levels)}
    codes = np.array(
        [-1 if validation.is_missing(v) else position.get(validation.plain(v), -1) for v in values.to_numpy()],
        dtype=np.int64,
    )
    members = {level: np.flatnonzero(codes == i) for i, level in enumerate(levels)}
    styles = {}
    for i, level in enumerate(levels):
        marker, symbol = MARKERS[(i // len(PALETTE)) % len(MARKERS)]
        styles[level] = GroupStyle(PALETTE[i % len(PALETTE)], marker, symbol)
    if colors is not None:
        if not isinstance(colors, dict):
            raise TypeError(f"{role}: colors: expected a dict from group value to colour, got {colors!r}")
        for key, color in colors.items():
            key = validation.plain(key)
            if key not in styles:
                raise ValueError(
                    f"{role}: colors: no unit has {by} == {key!r}; the values of {by!r} are {validation.shown(levels)}"
                )
            styles[key] = dataclasses.replace(styles[key], color=checked_color(color, f"{role}: colors[{key!r}]"))
    missing = np.flatnonzero(codes < 0)
    return Groups(by, members, styles, missing)


def checked_color(color: Any, name: str) -> str:
    """A matplotlib colour as "#rrggbb"."""
    try:
        return to_hex(color)
    except (ValueError, TypeError):
        raise ValueError(f"{name}: {color!r} is not a colour; give a name such as 'tab:red' or '#d62728'") from None


def pair_colors(first: GroupStyle, second: GroupStyle) -> tuple[str, str]:
    """The edge colours of a difference: each group's own, unless the two share a colour (past
    the palette's length), where the second group's edges turn dark grey to stay apart."""
    if first.color == second.color:
        return first.color, "#404040"
    return first.color, second.color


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


def mean_weights(model: Any, positions: np.ndarray) -> np.ndarray:
    """The mean line weights of the units at `positions`."""
    return model.mean_network(unit_mask(model.network_, positions)).to_numpy()


def subtracted_network(model: Any, first: np.ndarray, second: np.ndarray, color_a: Any, color_b: Any):
    """The mean line weights of the units at positions `first` less those at `second`, and
    each connection's colour: `color_a` where the first group holds it more, else `color_b`."""
    difference = mean_weights(model, first) - mean_weights(model, second)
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
