"""Pictures of a fitted model: the mean network of some units, the units' points with the
group means, and the subtracted network of two groups. Each function returns its Axes.

Edges are drawn with the gid "edge:<connection label>", node labels with "node:<code>", so
that a picture can be inspected. Keys (edge widths, groups) sit to the right of the plot;
when you pass your own `ax`, give its figure a constrained layout (or save it with
bbox_inches="tight") so that they stay inside.
"""

from __future__ import annotations

import numpy as np
from scipy import stats

from kova import _validation as validation
from kova import network as lookups
from kova._drawing import (
    MAX_WIDTH,
    MIN_WIDTH,
    NODE_COLOR,
    PALETTE,
    axis_title,
    edge_alpha,
    edge_width,
    group_colors,
    label_sides,
    loop_circle,
    subtracted_network,
    weight_scale,
)

__all__ = ["MAX_WIDTH", "MIN_WIDTH", "PALETTE", "plot_difference", "plot_network", "plot_points"]


# -- the three pictures -------------------------------------------------------------------------


def plot_network(
    model, ax=None, units=None, *, axes=(0, 1), color="tab:blue", max_weight=None, points=False, title=None
):
    """The mean network of the selected units.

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
        The units (None: all).
    axes : pair of int or str, default (0, 1)
        The plane drawn: two axes by position or name.
    color : matplotlib colour, default "tab:blue"
        The edges' colour.
    max_weight : float, optional
        The weight drawn widest (by default the largest shown).
    points : bool, default False
        Draw the selected units' points and their mean (a square) as well.
    title : str, optional
        The title (by default, how many units are drawn).

    Returns
    -------
    matplotlib Axes
    """
    validation.require_fitted(model, "plot_network")
    x, y = _plane(model, axes)
    chosen = lookups.selected_units(model.network_, units, "plot_network: units")
    ax = _axes(ax)
    weights = model.mean_network(units=lookups.unit_mask(model.network_, chosen)).to_numpy()
    scale = weight_scale(weights, max_weight)
    nodes = model.nodes_.to_numpy()[:, [x, y]]
    _draw_edges(ax, model, nodes, weights, [color] * len(weights), scale)
    if points:
        plane = model.points_.to_numpy()[chosen][:, [x, y]]
        ax.scatter(
            plane[:, 0],
            plane[:, 1],
            s=18,
            color=color,
            alpha=0.6,
            edgecolors="white",
            linewidths=0.5,
            zorder=3,
            label="units",
        )
        ax.scatter(*plane.mean(axis=0), s=80, marker="s", color=color, edgecolors="black", zorder=5, label="their mean")
    labels = _draw_nodes(ax, model, nodes)
    if title is None:
        title = f"mean network of {len(chosen)} unit{'s' if len(chosen) != 1 else ''}"
    _finish(ax, model, x, y, title, labels, _width_key(scale, color, "mean line\nweight"))
    return ax


def plot_points(model, by=None, *, axes=(0, 1), ax=None, colors=None, nodes=False, title=None):
    """The units' points and each group's mean with its 95 % confidence interval.

    The intervals are Student's t, on both axes.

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
        The title.

    Returns
    -------
    matplotlib Axes
    """
    validation.require_fitted(model, "plot_points")
    x, y = _plane(model, axes)
    ax = _axes(ax)
    points = model.points_.to_numpy()[:, [x, y]]
    if by is None:
        groups = [("all units", np.arange(len(points)), PALETTE[0] if colors is None else colors)]
    else:
        values = lookups.unit_values(model.network_, by, "plot_points: by")
        palette = group_colors(values, colors, "plot_points: colors")
        groups = [(f"{by} = {level}", np.flatnonzero(values.to_numpy() == level), palette[level]) for level in palette]
    for label, members, color in groups:
        ax.scatter(
            points[members, 0],
            points[members, 1],
            s=22,
            color=color,
            alpha=0.65,
            edgecolors="white",
            linewidths=0.5,
            zorder=3,
            label=label,
        )
        _draw_mean(ax, points[members], color)
    labels = _draw_nodes(ax, model, model.nodes_.to_numpy()[:, [x, y]]) if nodes else []
    if title is None:
        title = "units and group means (95 % intervals)" if by is not None else "units and their mean (95 % interval)"
    _finish(ax, model, x, y, title, labels, _points_key(ax))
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
        The title.

    Returns
    -------
    matplotlib Axes
    """
    validation.require_fitted(model, "plot_difference")
    x, y = _plane(model, axes)
    role = f"plot_difference(by={by!r}, a={a!r}, b={b!r})"
    first, second = lookups.two_groups(model.network_, by, a, b, role)
    values = lookups.unit_values(model.network_, by, role)
    palette = group_colors(values, colors, f"{role}: colors")
    color_a, color_b = palette[validation.plain(a)], palette[validation.plain(b)]
    ax = _axes(ax)
    difference, edge_colors = subtracted_network(model, first, second, color_a, color_b)
    scale = weight_scale(difference, max_weight)
    nodes = model.nodes_.to_numpy()[:, [x, y]]
    _draw_edges(ax, model, nodes, difference, edge_colors, scale)
    if points:
        plane = model.points_.to_numpy()[:, [x, y]]
        for members, color, label in ((first, color_a, a), (second, color_b, b)):
            _draw_mean(ax, plane[members], color, label=f"mean of {by} = {label}")
    labels = _draw_nodes(ax, model, nodes)
    if title is None:
        title = f"{by} = {a} minus {by} = {b}"
    groups_key = [(f"stronger in {by} = {a}", color_a), (f"stronger in {by} = {b}", color_b)]
    _finish(ax, model, x, y, title, labels, _width_key(scale, "0.35", "difference of\nmean line weights", groups_key))
    return ax


# -- drawing ----------------------------------------------------------------------------------


def _axes(ax):
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    _, ax = plt.subplots(figsize=(7.5, 6), layout="constrained")
    return ax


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
        text = ax.annotate(
            code,
            (px, py),
            textcoords="offset points",
            xytext=(5 if right else -5, 5 if up else -5),
            ha="left" if right else "right",
            va="bottom" if up else "top",
            fontsize=9,
            bbox=dict(boxstyle="round,pad=0.15", facecolor="white", edgecolor="none", alpha=0.75),
            zorder=7,
        )
        text.set_gid(f"node:{code}")
        labels.append(text)
    return labels


def _draw_mean(ax, points: np.ndarray, color, label=None) -> None:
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
        fmt="s",
        markersize=8,
        color=color,
        markeredgecolor="black",
        ecolor=color,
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


def _points_key(ax) -> dict:
    handles, labels = ax.get_legend_handles_labels()
    return dict(handles=handles, labels=labels)


def _finish(ax, model, x: int, y: int, title: str, labels: list, key: dict) -> None:
    ax.set_xlabel(axis_title(model, x))
    ax.set_ylabel(axis_title(model, y))
    ax.set_title(title)
    ax.axhline(0, color="0.88", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.88", linewidth=0.8, zorder=0)
    ax.set_aspect("equal", adjustable="box")
    ax.legend(
        **key,
        loc="upper left",
        bbox_to_anchor=(1.02, 1.0),
        fontsize=8,
        title_fontsize=8,
        frameon=False,
        alignment="left",
    )
    ax.autoscale_view()
    if labels:
        ax.set_axes_locator(_RoomForLabels(labels))


class _RoomForLabels:
    """An axes locator that, whenever the axes is laid out, widens its data limits until the
    node labels lie inside it: a label is set in points, so the room it needs in data units
    depends on the axes' final size, known only at drawing time. Limits set by hand after the
    picture is drawn become the new starting point."""

    def __init__(self, labels: list, margin: float = 0.03):
        self.labels, self.margin, self.base, self.last = labels, margin, None, None

    def __call__(self, ax, renderer):
        position = ax.get_position(original=True)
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
