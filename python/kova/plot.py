"""Pictures of a fitted model: the mean network of some units (or of each group, side by
side), the units' points with the group means, and the subtracted network of two groups. Each
function returns its Axes.

A group keeps one colour (and, past the palette's eighteen colours, one marker) in every
picture and on the interactive page: the styles come from all the values of `by` over the
model's units, whichever units a picture draws. Units whose `by` is missing are drawn in grey
as "<by> missing", as on the page; they make no group and get no mean.

Edges are drawn with the gid "edge:<connection label>", node labels with "node:<code>", so
that a picture can be inspected. Keys (edge widths, groups) sit to the right of the plot. In a
figure with a layout engine (constrained layout, as the figures made here use) the engine
makes room for them; in a figure without one, each picture narrows its axes so that its key
stays within the axes' own slot and never covers a neighbouring plot.
"""

from __future__ import annotations

import math
import textwrap

import numpy as np
import pandas as pd
from matplotlib.layout_engine import ConstrainedLayoutEngine
from matplotlib.transforms import Bbox
from scipy import stats

from kova import _validation as validation
from kova import network as lookups
from kova._drawing import (
    MAX_WIDTH,
    MIN_WIDTH,
    MISSING_STYLE,
    NODE_COLOR,
    PALETTE,
    GroupStyle,
    axis_title,
    checked_color,
    edge_alpha,
    edge_width,
    label_sides,
    level_text,
    loop_circle,
    mean_weights,
    model_groups,
    pair_colors,
    subtracted_network,
    weight_scale,
)

__all__ = [
    "MAX_WIDTH",
    "MIN_WIDTH",
    "PALETTE",
    "plot_difference",
    "plot_group_networks",
    "plot_network",
    "plot_points",
    "plot_trajectories",
]

# Past this many entries a key of groups turns compact: a smaller font, the name of `by` as
# its title and the bare values as entries, and a new column every KEY_ROWS entries.
LONG_KEY = 12
KEY_ROWS = 20
# Key entries longer than this wrap onto further lines, so a key's width stays bounded.
KEY_LABEL_WIDTH = 30


# -- the pictures -------------------------------------------------------------------------------


def plot_network(
    model,
    ax=None,
    units=None,
    *,
    by=None,
    group=None,
    axes=(0, 1),
    color=None,
    max_weight=None,
    points=False,
    title=None,
):
    """The mean network of the selected units, or of one group.

    The nodes sit at their positions in the plane of `axes`; each connection whose mean
    line weight is not zero is an edge whose width and opacity grow with that weight, an
    arrow from ground to response in directed networks.

    Parameters
    ----------
    model : Model
        A fitted model.
    ax : matplotlib Axes, optional
        Where to draw (by default a new figure).
    units : None, boolean mask, or list of unit labels
        The units (None: all). Give either `units` or `by` and `group`.
    by : hashable, optional
        A metadata column or unit level; with `group`, draws the units whose `by` is `group`
        in that group's colour (the one every picture and the page give it).
    group : object, optional
        The value of `by` whose units are drawn (NaN: the units without one).
    axes : pair of int or str, default (0, 1)
        The plane drawn: two axes by position or name.
    color : matplotlib colour, optional
        The edges' colour (by default the group's, or the palette's first).
    max_weight : float, optional
        The weight drawn widest (by default the largest shown).
    points : bool, default False
        Draw the selected units' points and their mean (a square) as well.
    title : str, optional
        The title (by default the group and its size, or how many units are drawn).

    Returns
    -------
    matplotlib Axes

    See Also
    --------
    plot_group_networks : one panel per group, on one scale of widths.
    """
    validation.require_fitted(model, "plot_network")
    x, y = _plane(model, axes)
    if by is None:
        if group is not None:
            raise ValueError("plot_network: group: name the column it is a value of, with by=...")
        chosen = lookups.selected_units(model.network_, units, "plot_network: units")
        style = GroupStyle(PALETTE[0], "o", "circle")
        if title is None:
            title = f"mean network of {len(chosen)} unit{'s' if len(chosen) != 1 else ''}"
    else:
        if units is not None:
            raise ValueError("plot_network: give either units or by and group, not both")
        if group is None or isinstance(group, (list, tuple, set, np.ndarray, pd.Series, pd.Index)):
            raise TypeError(
                f"plot_network: group: expected one value of {by!r} (NaN for the units without one), "
                f"got {group!r}; plot_group_networks draws one panel per group"
            )
        groups = model_groups(model, by, None, "plot_network")
        [level] = groups.chosen(group, "plot_network: group")
        chosen, style = groups.positions(level), groups.style(level)
        if title is None:
            title = groups.title(level)
    if color is not None:
        style = GroupStyle(checked_color(color, "plot_network: color"), style.marker, style.symbol)
    ax = _axes(ax)
    weights = mean_weights(model, chosen)
    _network_panel(ax, model, (x, y), chosen, weights, style, weight_scale(weights, max_weight), points, title)
    return ax


def plot_group_networks(model, by, groups=None, *, axes=(0, 1), colors=None, max_weight=None, points=False, ncols=None):
    """The mean network of each group of `by`, one panel each, side by side on one scale.

    Every panel draws its edges in its group's colour and on the same width scale, so that a
    sparser group looks sparser; each title names its group and its size.

    Parameters
    ----------
    model : Model
        A fitted model.
    by : hashable
        A metadata column or unit level whose values make the panels.
    groups : list, optional
        The values of `by` to draw, in this order (by default every value, in sorted order,
        then the units whose `by` is missing, if any; name a missing value, such as None, to
        draw those).
    axes : pair of int or str, default (0, 1)
        The plane drawn: two axes by position or name.
    colors : dict, optional
        A dict from group value to colour.
    max_weight : float, optional
        The weight drawn widest in every panel (by default the largest of all the panels).
    points : bool, default False
        Draw each group's points and their mean as well.
    ncols : int, optional
        Panels per row (by default up to three in one row, else about a square grid).

    Returns
    -------
    numpy array of matplotlib Axes
        One per panel, in the order of the groups (the figure is ``axes[0].figure``).
    """
    import matplotlib.pyplot as plt

    validation.require_fitted(model, "plot_group_networks")
    role = f"plot_group_networks(by={by!r})"
    x, y = _plane(model, axes)
    found = model_groups(model, by, colors, role)
    levels = found.chosen(groups, f"{role}: groups")
    n = len(levels)
    columns = validation.Whole(1, none_means="an automatic grid").check(ncols, f"{role}: ncols")
    if columns is None:
        columns = n if n <= 3 else min(4, math.ceil(math.sqrt(n)))
    columns = min(columns, n)
    rows = math.ceil(n / columns)
    means = [mean_weights(model, found.positions(level)) for level in levels]
    # One scale for every panel: the largest weight of all of them, unless given.
    scale = weight_scale(np.concatenate(means), max_weight)
    # Each panel about as tall as the plane drawn is for its width (the axes keep equal units).
    drawn = model.nodes_.to_numpy()[:, [x, y]]
    if points:
        drawn = np.vstack([drawn, model.points_.to_numpy()[:, [x, y]]])
    spread = np.ptp(drawn, axis=0)
    shape = float(np.clip(spread[1] / spread[0], 0.5, 1.5)) if spread[0] > 0 else 1.0
    size = (5.4 * columns, (3.3 * shape + 1.2) * rows)
    fig, grid = plt.subplots(rows, columns, figsize=size, layout=_SettledLayout(), squeeze=False)
    panels = grid.ravel()
    for ax, level, weights in zip(panels, levels, means, strict=False):
        _network_panel(
            ax,
            model,
            (x, y),
            found.positions(level),
            weights,
            found.style(level),
            scale,
            points,
            textwrap.fill(found.title(level), 44),
            key_title="mean line weight,\nsame in all panels" if n > 1 else None,
        )
    for ax in panels[n:]:
        fig.delaxes(ax)
    return panels[:n]


def plot_points(model, by=None, *, axes=(0, 1), ax=None, colors=None, nodes=False, title=None):
    """The units' points and each group's mean with its 95 % confidence interval.

    The intervals are Student's t, on both axes. Units whose `by` is missing are drawn in
    grey as "<by> missing", without a mean.

    Parameters
    ----------
    model : Model
        A fitted model.
    by : hashable, optional
        A metadata column or unit level that colours the points (None: one group).
    axes : pair of int or str, default (0, 1)
        The plane drawn: two axes by position or name.
    ax : matplotlib Axes, optional
        Where to draw (by default a new figure).
    colors : dict or colour, optional
        A dict from group value to colour (one colour when `by` is None).
    nodes : bool, default False
        Draw the nodes as well.
    title : str, optional
        The title (by default, whether group means or the mean of all units are shown).

    Returns
    -------
    matplotlib Axes
    """
    validation.require_fitted(model, "plot_points")
    x, y = _plane(model, axes)
    points = model.points_.to_numpy()[:, [x, y]]
    key_title = None
    if by is None:
        color = checked_color(PALETTE[0] if colors is None else colors, "plot_points: colors")
        series = [("all units", np.arange(len(points)), GroupStyle(color, "o", "circle"), True)]
    else:
        groups = model_groups(model, by, colors, "plot_points")
        compact = len(groups.members) > LONG_KEY
        series = [
            (level_text(level) if compact else groups.name(level), rows, groups.styles[level], True)
            for level, rows in groups.members.items()
        ]
        if groups.missing.size:
            series.append(("missing" if compact else groups.missing_name, groups.missing, MISSING_STYLE, False))
        key_title = str(by) if compact else None
    ax = _axes(ax, _key_columns(len(series)))
    for label, rows, style, with_mean in series:
        _draw_units(ax, points[rows], style, label, size=22, alpha=0.65)
        if with_mean:
            _draw_mean(ax, points[rows], style)
    labels = _draw_nodes(ax, model, model.nodes_.to_numpy()[:, [x, y]]) if nodes else []
    if title is None:
        title = "units and group means (95 % intervals)" if by is not None else "units and their mean (95 % interval)"
    handles, names = ax.get_legend_handles_labels()
    _finish(ax, model, x, y, title, labels, dict(handles=handles, labels=names, title=key_title))
    return ax


def plot_difference(model, by, a, b, *, axes=(0, 1), ax=None, colors=None, max_weight=None, points=True, title=None):
    """The subtracted network of two groups.

    One edge per connection whose mean line weights differ, in the colour of the group that
    holds it more, its width and opacity growing with the difference.

    Parameters
    ----------
    model : Model
        A fitted model.
    by : hashable
        A metadata column or unit level.
    a, b : object
        The values of `by` whose units make the two groups.
    axes : pair of int or str, default (0, 1)
        The plane drawn: two axes by position or name.
    ax : matplotlib Axes, optional
        Where to draw (by default a new figure).
    colors : dict, optional
        A dict from group value to colour.
    max_weight : float, optional
        The difference drawn widest (by default the largest shown).
    points : bool, default True
        Draw each group's mean point with its 95 % confidence interval.
    title : str, optional
        The title (by default "<by> = <a> minus <by> = <b>").

    Returns
    -------
    matplotlib Axes
    """
    validation.require_fitted(model, "plot_difference")
    x, y = _plane(model, axes)
    role = f"plot_difference(by={by!r}, a={a!r}, b={b!r})"
    first, second = lookups.two_groups(model.network_, by, a, b, role)
    groups = model_groups(model, by, colors, role)
    style_a, style_b = groups.styles[validation.plain(a)], groups.styles[validation.plain(b)]
    color_a, color_b = pair_colors(style_a, style_b)
    ax = _axes(ax)
    difference, edge_colors = subtracted_network(model, first, second, color_a, color_b)
    scale = weight_scale(difference, max_weight)
    nodes = model.nodes_.to_numpy()[:, [x, y]]
    _draw_edges(ax, model, nodes, difference, edge_colors, scale)
    if points:
        plane = model.points_.to_numpy()[:, [x, y]]
        for members, style, level in ((first, style_a, a), (second, style_b, b)):
            _draw_mean(ax, plane[members], style, label=f"mean of {groups.name(level)}")
    labels = _draw_nodes(ax, model, nodes)
    if title is None:
        title = f"{groups.name(a)} minus {groups.name(b)}"
    groups_key = [(f"stronger in {groups.name(a)}", color_a), (f"stronger in {groups.name(b)}", color_b)]
    _finish(ax, model, x, y, title, labels, _width_key(scale, "0.35", "difference of\nmean line weights", groups_key))
    return ax


def plot_trajectories(
    model, trajectories, by=None, *, axes=(0, 1), ax=None, colors=None, nodes=True, intervals=True, title=None
):
    """Each group's mean point at each time segment, joined in time order by arrows.

    The means are those of `kova.trajectory_means`: each segment's point is labelled with
    the segment, and carries its 95 % interval (Student's t) on both axes. A group-segment
    of one unit has no interval.

    Parameters
    ----------
    model : Model
        A fitted model.
    trajectories : Network
        Made by `kova.trajectories`, with the model's codes.
    by : hashable, optional
        A metadata column or unit level that groups the units (None: one group). A group
        keeps the colour it has in the model's other pictures.
    axes : pair of int or str, default (0, 1)
        The plane drawn: two axes by position or name.
    ax : matplotlib Axes, optional
        Where to draw (by default a new figure).
    colors : dict or colour, optional
        A dict from group value to colour (one colour when `by` is None).
    nodes : bool, default True
        Draw the nodes, labelled, behind the paths.
    intervals : bool, default True
        Draw the intervals.
    title : str, optional
        The title (by default, what the means are over).

    Returns
    -------
    matplotlib Axes
    """
    from types import SimpleNamespace

    from matplotlib.lines import Line2D

    from kova.trajectories import trajectory_means

    validation.require_fitted(model, "plot_trajectories")
    x, y = _plane(model, axes)
    role = "plot_trajectories"
    means = trajectory_means(model, trajectories, by, dims=max(x, y) + 1)
    axis_x, axis_y = model.points_.columns[x], model.points_.columns[y]
    if by is None:
        color = checked_color(PALETTE[0] if colors is None else colors, f"{role}: colors")
        paths = [("all units", means, GroupStyle(color, "o", "circle"))]
    else:
        try:  # the groups of the model's own units, so that a group keeps its colour
            lookups.unit_values(model.network_, by, role)
            groups = model_groups(model, by, colors, role)
        except KeyError:  # a column of the segments alone, such as the time column
            groups = model_groups(SimpleNamespace(network_=trajectories), by, colors, role)
        present = set(means.index.get_level_values(0))
        paths = [
            (groups.name(level), means.xs(level, level=0), groups.styles[level])
            for level in groups.members
            if level in present
        ]
    ax = _axes(ax, _key_columns(len(paths)))
    spans = [means[[f"{a}{side}" for a in (axis_x, axis_y)]].dropna().to_numpy() for side in ("", "_low", "_high")]
    extent = np.concatenate(spans if intervals else spans[:1])
    node_points = model.nodes_.to_numpy()[:, [x, y]]
    labels = _draw_trajectory_nodes(ax, model, node_points, extent) if nodes else []
    handles = []
    for name, path, style in paths:
        points = path[[axis_x, axis_y]].to_numpy()
        if intervals:
            low = points - path[[f"{axis_x}_low", f"{axis_y}_low"]].to_numpy()
            high = path[[f"{axis_x}_high", f"{axis_y}_high"]].to_numpy() - points
            spans = np.nan_to_num(np.stack([low, high]))  # none for a lone unit
            ax.errorbar(
                points[:, 0],
                points[:, 1],
                xerr=spans[:, :, 0],
                yerr=spans[:, :, 1],
                fmt="none",
                ecolor=style.color,
                elinewidth=1.2,
                capsize=3,
                alpha=0.55,
                zorder=4,
            )
        ax.scatter(
            points[:, 0], points[:, 1], s=60, marker=style.mean_marker, color=style.color, edgecolors="black", zorder=5
        )
        for start, end in zip(points[:-1], points[1:], strict=True):
            ax.annotate(
                "",
                xy=end,
                xytext=start,
                arrowprops=dict(
                    arrowstyle="-|>", color=style.color, linewidth=2.0, mutation_scale=14, shrinkA=5, shrinkB=6
                ),
                zorder=5,
            )
        for segment, point in zip(path.index, points, strict=True):
            ax.annotate(
                level_text(segment),
                point,
                textcoords="offset points",
                xytext=(6, -9),
                fontsize=8,
                color=style.color,
                fontweight="bold",
                zorder=8,
            )
        handles.append(
            Line2D(
                [], [], color=style.color, marker=style.mean_marker, markeredgecolor="black", linewidth=2, label=name
            )
        )
    ax.update_datalim(extent)
    if title is None:
        whose = "the mean of all units" if by is None else f"each {by}'s mean"
        title = f"{whose} over {trajectories.time}" + (" (95 % intervals)" if intervals else "")
    _finish(ax, model, x, y, title, labels, dict(handles=handles))
    return ax


# -- drawing ----------------------------------------------------------------------------------


# Means that span less than this share of the nodes' extent are drawn close up, with the
# nodes beyond the view marked at its edge, in their direction.
CLOSE_UP = 0.3


def _draw_trajectory_nodes(ax, model, nodes: np.ndarray, extent: np.ndarray) -> list:
    """The nodes behind paths of means: all of them where the means spread about as far;
    otherwise a close view of the means, with each node beyond it marked by a grey
    pointer and its label where the line from the view's middle to it leaves the view."""
    low, high = extent.min(axis=0), extent.max(axis=0)
    middle, half = (low + high) / 2, (high - low) / 2
    reach = np.abs(nodes - middle).max(axis=0)
    if half.max() >= CLOSE_UP * reach.max():
        return _draw_nodes(ax, model, nodes)
    half = np.full(2, max(half.max() * 1.6, 0.08 * reach.max()))  # square, with room for the labels
    inside = (np.abs(nodes - middle) <= half).all(axis=1)
    from matplotlib.patches import FancyArrowPatch

    labels: list = []
    placed: list = []
    for code, node, within in zip(model.network_.codes, nodes, inside, strict=True):
        offset = node - middle
        if within:
            ax.scatter(*node, s=40, color=NODE_COLOR, zorder=6)
            at, right, up = node, offset[0] >= 0, offset[1] >= 0
            label = dict(xytext=(5 if right else -5, 5 if up else -5), color=NODE_COLOR)
        else:
            at = middle + offset * (half / np.abs(offset)).min()  # where it leaves the view
            pointer = FancyArrowPatch(
                tuple(at - 0.12 * half.max() * offset / np.linalg.norm(offset)),
                tuple(at),
                arrowstyle="-|>",
                mutation_scale=12,
                color="0.55",
                linewidth=1.5,
                zorder=6,
            )
            pointer.set_gid(f"node:{code}:beyond")
            ax.add_patch(pointer)
            right, up = offset[0] < 0, offset[1] < 0  # the label inward, away from the edge
            # Labels of nodes that leave the view close together step further in.
            crowd = sum(np.abs(at - other).max() < 0.3 * half.max() for other in placed)
            placed.append(at)
            step = 10 + 13 * crowd
            label = dict(xytext=(step if right else -step, step if up else -step), color="0.4", fontstyle="italic")
        labels.append(_node_label(ax, code, tuple(at), right, up, **label))
    ax.update_datalim([middle - half, middle + half])
    return labels


def _axes(ax, key_columns: int = 1):
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    # A key of several columns takes its room beside the plot, not from it.
    _, ax = plt.subplots(figsize=(7.5 + 1.6 * (key_columns - 1), 6), layout=_SettledLayout())
    return ax


def _network_panel(ax, model, plane, chosen, weights, style: GroupStyle, scale, points, title, key_title=None):
    """The mean network `weights` of the units at `chosen`, in the group's style."""
    x, y = plane
    nodes = model.nodes_.to_numpy()[:, [x, y]]
    _draw_edges(ax, model, nodes, weights, [style.color] * len(weights), scale)
    if points:
        dots = model.points_.to_numpy()[chosen][:, [x, y]]
        _draw_units(ax, dots, style, "units", size=18, alpha=0.6)
        ax.scatter(
            *dots.mean(axis=0),
            s=80,
            marker=style.mean_marker,
            color=style.color,
            edgecolors="black",
            zorder=5,
            label="their mean",
        )
    labels = _draw_nodes(ax, model, nodes)
    key = _width_key(scale, style.color, key_title or "mean line\nweight")
    _finish(ax, model, x, y, title, labels, key)


def _plane(model, axes) -> tuple[int, int]:
    return validation.axis_pair(axes, list(model.points_.columns))


def _draw_edges(ax, model, nodes: np.ndarray, weights: np.ndarray, colors, scale: float) -> None:
    from matplotlib.patches import Circle, FancyArrowPatch

    network = model.network_
    frm, to = (np.asarray(k) for k in network.connection_key)
    labels = list(network.connections)
    shown = {(int(frm[k]), int(to[k])) for k in range(len(weights)) if weights[k] != 0}
    extent = max(float(np.abs(nodes).max()), 1e-12)
    for k in np.argsort(np.abs(weights), kind="stable"):  # the strongest on top
        w = weights[k]
        if w == 0:
            continue
        f, t = int(frm[k]), int(to[k])
        style = dict(color=colors[k], alpha=edge_alpha(w, scale), linewidth=edge_width(w, scale), zorder=2)
        if not network.ordered:
            (line,) = ax.plot(nodes[[f, t], 0], nodes[[f, t], 1], solid_capstyle="round", **style)
            line.set_gid(f"edge:{labels[k]}")
        elif f == t:
            centre, radius = loop_circle(nodes, f, extent)
            loop = Circle((centre[0], centre[1]), radius, fill=False, **style)
            loop.set_gid(f"edge:{labels[k]}")
            ax.add_patch(loop)
        else:
            # Both directions present: each bends to its own side.
            bend = 0.18 if (t, f) in shown else 0.0
            arrow = FancyArrowPatch(
                nodes[f],
                nodes[t],
                arrowstyle="-|>",
                mutation_scale=6 + 2.2 * style["linewidth"],
                connectionstyle=f"arc3,rad={bend}",
                shrinkA=6,
                shrinkB=7,
                **style,
            )
            arrow.set_gid(f"edge:{labels[k]}")
            ax.add_patch(arrow)
    ax.update_datalim(nodes)


def _draw_nodes(ax, model, nodes: np.ndarray) -> list:
    """The nodes and their labels, each label set off from its node away from the middle."""
    ax.scatter(nodes[:, 0], nodes[:, 1], s=40, color=NODE_COLOR, zorder=6)
    labels = []
    for code, (px, py), (right, up) in zip(model.network_.codes, nodes, label_sides(nodes), strict=True):
        labels.append(_node_label(ax, code, (px, py), right, up, xytext=(5 if right else -5, 5 if up else -5)))
    return labels


def _node_label(ax, code: str, at: tuple, right: bool, up: bool, **style):
    """A code's label beside the point `at`, on the side that `right` and `up` give."""
    text = ax.annotate(
        code,
        at,
        textcoords="offset points",
        ha="left" if right else "right",
        va="bottom" if up else "top",
        fontsize=9,
        bbox=dict(boxstyle="round,pad=0.15", facecolor="white", edgecolor="none", alpha=0.75),
        zorder=7,
        **style,
    )
    text.set_gid(f"node:{code}")
    return text


def _draw_units(ax, points: np.ndarray, style: GroupStyle, label: str, size: float, alpha: float) -> None:
    """Units' points in their group's colour and marker, each set off by a white rim."""
    ax.scatter(
        points[:, 0],
        points[:, 1],
        s=size,
        color=style.color,
        marker=style.marker,
        alpha=alpha,
        edgecolors="white",
        linewidths=0.5,
        zorder=3,
        label=label,
    )


def _draw_mean(ax, points: np.ndarray, style: GroupStyle, label=None) -> None:
    """The mean of the points with Student's 95 % interval on each axis."""
    mean = points.mean(axis=0)
    n = len(points)
    if n > 1:
        half = stats.t.ppf(0.975, n - 1) * points.std(axis=0, ddof=1) / np.sqrt(n)
    else:
        half = np.zeros(2)
    ax.errorbar(
        mean[0],
        mean[1],
        xerr=half[0],
        yerr=half[1],
        fmt=style.mean_marker,
        markersize=8,
        color=style.color,
        markeredgecolor="black",
        ecolor=style.color,
        elinewidth=1.8,
        capsize=4,
        zorder=5,
        label=label,
    )


def _width_key(scale: float, color, title: str, groups=()) -> dict:
    from matplotlib.lines import Line2D

    handles = [Line2D([], [], color=c, linewidth=4, label=name) for name, c in groups]
    for fraction in (1.0, 0.5, 0.25):
        w = scale * fraction
        handles.append(
            Line2D([], [], color=color, alpha=edge_alpha(w, scale), linewidth=edge_width(w, scale), label=f"{w:.3g}")
        )
    return dict(handles=handles, title=title)


def _key_columns(entries: int) -> int:
    return max(1, math.ceil(entries / KEY_ROWS))


def _finish(ax, model, x: int, y: int, title: str, labels: list, key: dict) -> None:
    ax.set_xlabel(axis_title(model, x))
    ax.set_ylabel(axis_title(model, y))
    ax.set_title(title)
    ax.axhline(0, color="0.88", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.88", linewidth=0.8, zorder=0)
    ax.set_aspect("equal", adjustable="box")
    handles = key["handles"]
    names = key.get("labels") or [h.get_label() for h in handles]
    # A long key of groups packs tighter: a smaller font, less space around each entry.
    packed = dict(fontsize=7, columnspacing=1.0, handletextpad=0.4) if len(handles) > LONG_KEY else dict(fontsize=8)
    ax.legend(
        handles=handles,
        labels=[textwrap.fill(str(name), KEY_LABEL_WIDTH) for name in names],
        title=key.get("title"),
        ncols=_key_columns(len(handles)),
        loc="upper left",
        bbox_to_anchor=(1.02, 1.0),
        title_fontsize=8,
        frameon=False,
        alignment="left",
        **packed,
    )
    ax.autoscale_view()
    ax.set_axes_locator(_KeepInside(labels))


class _SettledLayout(ConstrainedLayoutEngine):
    """A constrained layout that lays the figure out twice per drawing. The pictures' axes
    locators move their data limits, and with equal units an axes can then turn from as wide
    as its slot to as tall as it, moving its axis titles; one layout (two passes) can measure
    them before the move and leave a title outside the figure."""

    def execute(self, fig):
        super().execute(fig)
        return super().execute(fig)


class _KeepInside:
    """An axes locator, run whenever the axes is laid out.

    In a figure without a layout engine it first narrows the axes so that its key, outside
    on the right, ends within the axes' own slot: the key then never covers a neighbouring
    plot (a layout engine makes that room itself). Then it widens the data limits until the
    node labels lie inside the axes: a label is set in points, so the room it needs in data
    units depends on the axes' final size, known only at drawing time. Limits set by hand
    after the picture is drawn become the new starting point."""

    def __init__(self, labels: list, margin: float = 0.03):
        self.labels, self.margin, self.base, self.last = labels, margin, None, None

    def __call__(self, ax, renderer):
        position = ax.get_position(original=True)
        if ax.figure.get_layout_engine() is None:
            position = self._room_for_key(ax, renderer, position)
        if not self.labels:
            return position
        current = (ax.get_xlim(), ax.get_ylim())
        if self.base is None or current != self.last:
            self.base = current
        ax.set_xlim(*self.base[0])
        ax.set_ylim(*self.base[1])
        for _ in range(12):
            ax.apply_aspect(position)
            if not self._widen(ax, renderer):
                break
        self.last = (ax.get_xlim(), ax.get_ylim())
        return position

    @staticmethod
    def _room_for_key(ax, renderer, slot: Bbox) -> Bbox:
        legend = ax.get_legend()
        if legend is None or not legend.get_visible():
            return slot
        # The key starts 2 % of the axes' width to its right and is as wide as its text.
        key = legend.get_window_extent(renderer).width / ax.figure.bbox.width
        width = max(slot.width * 0.98 - key - 0.005, 0.25 * slot.width)
        return Bbox.from_bounds(slot.x0, slot.y0, width, slot.height)

    def _widen(self, ax, renderer) -> bool:
        box = ax.get_window_extent(renderer)
        extents = [t.get_window_extent(renderer) for t in self.labels]
        pad_x, pad_y = self.margin * box.width, self.margin * box.height
        x0, x1 = min(e.x0 for e in extents) - pad_x, max(e.x1 for e in extents) + pad_x
        y0, y1 = min(e.y0 for e in extents) - pad_y, max(e.y1 for e in extents) + pad_y
        if x0 >= box.x0 - 0.5 and x1 <= box.x1 + 0.5 and y0 >= box.y0 - 0.5 and y1 <= box.y1 + 0.5:
            return False
        (dx0, dy0), (dx1, dy1) = ax.transData.inverted().transform([[x0, y0], [x1, y1]])
        (lx0, lx1), (ly0, ly1) = ax.get_xlim(), ax.get_ylim()
        ax.set_xlim(min(lx0, dx0), max(lx1, dx1))
        ax.set_ylim(min(ly0, dy0), max(ly1, dy1))
        return True
