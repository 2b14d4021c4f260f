"""The network space of a fitted model as one interactive HTML page: the mean network at the
nodes' positions, the units as points, and with `by` a control that switches between all
units, each group's mean network and the difference of each pair of groups.

The page carries plotly.js inline and fetches nothing, so it opens offline: a file to mail
or to attach to a paper's supplement. Edge widths, colours and the difference colouring are
those of the static pictures (`kova.plot`).

Each trace has a uid that names what it draws, so that the page can be inspected: "units-<i>"
(the units of group i, or all of them), "nodes", "edge-<view>-<connection>" (an edge of the
view at that position of the control, for the connection at that column of the line
weights), "edge-hover-<view>" and "key-<view>-<i>" (legend entries of a view).
"""

from __future__ import annotations

import dataclasses
import html
import itertools
import os
import pathlib

import numpy as np
from matplotlib.colors import to_hex

from kova import _drawing as drawing
from kova import _validation as validation
from kova import network as lookups

# A group per colour of the palette: past that, colours would repeat.
MAX_GROUPS = len(drawing.PALETTE)
# Up to this many views the control is a row of buttons, all visible at once; beyond, a dropdown.
MAX_BUTTONS = 6
# The static pictures give widths in points; the page draws in CSS pixels.
PX_PER_POINT = 96 / 72
NODE_SIZE = 13
UNIT_SIZE = 8
# Where along an edge (as a fraction from ground to response) its hover targets sit: away from
# the nodes, whose own hover would compete at the ends.
HOVER_FRACTIONS = np.linspace(0.2, 0.8, 7)
# How far the two directions of a directed pair are set apart, as a share of the nodes' extent.
PAIR_OFFSET = 0.012
LOOP_POINTS = 40
ALL_UNITS_COLOR = "#595959"
# No plotly logo in the tool bar: it is a link to an outside site.
CONFIG = {"displaylogo": False, "responsive": True, "scrollZoom": True}


@dataclasses.dataclass
class _View:
    """One entry of the control: a weight per connection (0 draws no edge), the colour of
    each edge, the weight drawn widest, and what a hover over each edge says."""

    label: str
    heading: str
    weights: np.ndarray
    colors: list
    hover: list
    key: list  # legend entries: (name, colour)
    scale: float = 1.0


def write_html(model, path, *, by=None, title=None) -> pathlib.Path:
    """Write the interactive page of a fitted model to `path`.

    Parameters
    ----------
    model : Model
        A fitted model with at least two axes.
    path : str or os.PathLike
        A file in an existing folder.
    by : hashable, optional
        A metadata column or unit level that groups the units (at most ten groups).
    title : str, optional
        The page's heading.

    Returns
    -------
    pathlib.Path
        The path written.

    See Also
    --------
    Model.to_html : the same, as a method.
    """
    validation.require_fitted(model, "to_html")
    target = _check_path(path)
    figure = network_figure(model, by=by, title=title)
    page = figure.to_html(
        include_plotlyjs=True, full_html=True, config=CONFIG, default_width="100%", default_height="100%"
    )
    plain_title = html.escape(_title(model, title))
    # The browser tab shows the title; the page fills the window without a scroll bar.
    page = page.replace(
        "<head>", f"<head>\n    <title>{plain_title}</title>\n    <style>body {{margin: 0;}}</style>", 1
    )
    target.write_text(page, encoding="utf-8")
    return target


def network_figure(model, *, by=None, title=None):
    """The plotly Figure that `write_html` writes.

    In a notebook, `.show()` it.

    Parameters
    ----------
    model : Model
        A fitted model with at least two axes.
    by : hashable, optional
        A metadata column or unit level that groups the units.
    title : str, optional
        The figure's heading.

    Returns
    -------
    plotly.graph_objects.Figure
    """
    import plotly.graph_objects as go

    validation.require_fitted(model, "to_html")
    validation.Text().check(title, "to_html: title")
    if model.points_.shape[1] < 2:
        raise ValueError(
            "to_html: the model keeps 1 axis and the page draws the plane of the first "
            "two; fit it with dims=2 or more (or dims=None)"
        )
    groups = _groups(model, by)
    views = _views(model, by, groups)
    nodes = model.nodes_.to_numpy()[:, :2]

    units = _unit_traces(model, by, groups)
    view_traces = [_view_traces(model, nodes, i, view) for i, view in enumerate(views)]
    node_trace = _node_trace(model, nodes)
    # Edges below the units, nodes on top of everything.
    traces = list(itertools.chain(*view_traces)) + units + [node_trace]

    def visible(shown: int) -> list[bool]:
        flags = []
        for i, own in enumerate(view_traces):
            flags += [i == shown] * len(own)
        return flags + [True] * (len(units) + 1)

    heading = _title(model, title)
    layout = dict(
        title=dict(text=_heading(heading, views[0]), x=0.5, xanchor="center"),
        xaxis=dict(title=dict(text=drawing.axis_title(model, 0)), zeroline=True, zerolinecolor="#e0e0e0"),
        yaxis=dict(
            title=dict(text=drawing.axis_title(model, 1)),
            zeroline=True,
            zerolinecolor="#e0e0e0",
            scaleanchor="x",
            scaleratio=1,
        ),
        template="plotly_white",
        hovermode="closest",
        legend=dict(x=1.02, xanchor="left", y=1.0, yanchor="top"),
        margin=dict(t=130 if len(views) > 1 else 90, l=70, r=40, b=60),
        annotations=_node_labels(model, nodes),
    )
    figure = go.Figure(data=traces, layout=layout)
    for trace, shown in zip(figure.data, visible(0), strict=True):
        trace.visible = shown
    if len(views) > 1:
        as_buttons = len(views) <= MAX_BUTTONS
        figure.update_layout(
            updatemenus=[
                dict(
                    type="buttons" if as_buttons else "dropdown",
                    direction="right" if as_buttons else "down",
                    active=0,
                    showactive=True,
                    x=0.0,
                    xanchor="left",
                    y=1.01,
                    yanchor="bottom",
                    pad=dict(b=4),
                    buttons=[
                        dict(
                            label=html.escape(view.label),
                            method="update",
                            args=[{"visible": visible(i)}, {"title.text": _heading(heading, view)}],
                        )
                        for i, view in enumerate(views)
                    ],
                )
            ]
        )
    return figure


# -- arguments ----------------------------------------------------------------------------------


def _check_path(path) -> pathlib.Path:
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"to_html: path: expected a file name (a str or pathlib.Path), got {path!r}")
    target = pathlib.Path(path).expanduser()
    if target.is_dir():
        raise IsADirectoryError(
            f"to_html: path {str(path)!r} is a folder; give a file name in it, such as {str(target / 'network.html')!r}"
        )
    folder = target.parent
    if not folder.is_dir():
        raise FileNotFoundError(
            f"to_html: the folder {str(folder)!r} of path {str(path)!r} does not "
            f"exist; create it first (pathlib.Path({str(folder)!r}).mkdir(parents=True))"
        )
    return target


def _groups(model, by) -> dict:
    """Each group of `by` as level -> (positions of its units, colour), in the order and the
    colours of the static pictures; empty without `by`."""
    if by is None:
        return {}
    values = lookups.unit_values(model.network_, by, "to_html: by")
    palette = drawing.group_colors(values, None, "to_html: by")
    levels = list(palette)
    if not levels:
        raise ValueError(f"to_html: by={by!r} is missing for every unit; name a column with values")
    if len(levels) > MAX_GROUPS:
        raise ValueError(
            f"to_html: by={by!r} has {len(levels)} distinct values; the control shows "
            f"each group and each pair of groups, so give a grouping with at most "
            f"{MAX_GROUPS} values (bin a numeric column first, e.g. with pandas.cut)"
        )
    raw = values.to_numpy()
    return {level: (np.flatnonzero(raw == level), to_hex(palette[level])) for level in levels}


def _title(model, title) -> str:
    if title is not None:
        return title
    n_units, n_codes = len(model.network_.units), len(model.network_.codes)
    kind = "directed" if model.network_.ordered else "undirected"
    return f"Network space of {n_units} units ({n_codes} codes, {kind})"


def _heading(title: str, view: _View) -> str:
    return f"{html.escape(title)}<br><sup>{html.escape(view.heading)}</sup>"


# -- what each view draws -------------------------------------------------------------------------


def _views(model, by, groups: dict) -> list[_View]:
    """All units; then, with `by`, each group's mean network and each pair's difference. The
    mean networks share one width scale so that groups compare at a glance; the differences
    share another."""
    network = model.network_
    labels = [str(c) for c in network.connections]
    everyone = model.mean_network().to_numpy()
    n = len(network.units)
    color = ALL_UNITS_COLOR if groups else to_hex(drawing.PALETTE[0])
    views = [
        _View(
            "all units",
            f"mean network of all {n} units",
            everyone,
            [color] * len(everyone),
            [f"<b>{html.escape(c)}</b><br>mean line weight {w:.4g}" for c, w in zip(labels, everyone, strict=True)],
            [("edge width: mean line weight", color)],
        )
    ]
    group_means = {}
    for level, (members, group_color) in groups.items():
        weights = group_means[level] = model.mean_network(lookups.unit_mask(network, members)).to_numpy()
        name = f"{by} = {level}"
        views.append(
            _View(
                name,
                f"mean network of {name} ({len(members)} unit{'s' if len(members) != 1 else ''})",
                weights,
                [group_color] * len(weights),
                [
                    f"<b>{html.escape(c)}</b><br>mean line weight {w:.4g}<br>in {html.escape(name)}"
                    for c, w in zip(labels, weights, strict=True)
                ],
                [("edge width: mean line weight", group_color)],
            )
        )
    mean_scale = drawing.weight_scale(np.concatenate([v.weights for v in views]), None)
    for view in views:
        view.scale = mean_scale

    differences = []
    for a, b in itertools.combinations(groups, 2):
        (members_a, color_a), (members_b, color_b) = groups[a], groups[b]
        difference, colors = drawing.subtracted_network(model, members_a, members_b, color_a, color_b)
        hover = []
        for c, d, wa, wb in zip(labels, difference, group_means[a], group_means[b], strict=True):
            stronger = a if d > 0 else b
            hover.append(
                f"<b>{html.escape(c)}</b><br>stronger in {html.escape(f'{by} = {stronger}')} "
                f"by {abs(d):.4g}<br>{html.escape(f'{by} = {a}')}: {wa:.4g}"
                f"<br>{html.escape(f'{by} = {b}')}: {wb:.4g}"
            )
        differences.append(
            _View(
                f"{by} {a} vs {b}",
                f"{by} = {a} against {by} = {b}: each edge in the colour of the group that holds it more",
                difference,
                colors,
                hover,
                [(f"stronger in {by} = {a}", color_a), (f"stronger in {by} = {b}", color_b)],
            )
        )
    if differences:
        difference_scale = drawing.weight_scale(np.concatenate([v.weights for v in differences]), None)
        for view in differences:
            view.scale = difference_scale
    return views + differences


# -- traces ---------------------------------------------------------------------------------------


def _view_traces(model, nodes: np.ndarray, index: int, view: _View) -> list:
    """A view's edges (one trace each: plotly gives one width per trace), the hover targets
    along them, and its legend entries."""
    import plotly.graph_objects as go

    network = model.network_
    frm, to = (np.asarray(k) for k in network.connection_key)
    shown = view.weights != 0
    present = {(int(frm[k]), int(to[k])) for k in np.flatnonzero(shown)}
    extent = max(float(np.abs(nodes).max()), 1e-12)
    traces, targets, texts, colors = [], [], [], []
    for k in np.argsort(np.abs(view.weights), kind="stable"):  # the strongest on top
        if not shown[k]:
            continue
        f, t = int(frm[k]), int(to[k])
        both_ways = network.ordered and f != t and (t, f) in present
        path, hover_at = _edge_path(nodes, f, t, both_ways, extent)
        weight = view.weights[k]
        width = drawing.edge_width(weight, view.scale) * PX_PER_POINT
        edge = go.Scatter(
            x=path[:, 0],
            y=path[:, 1],
            mode="lines",
            uid=f"edge-{index}-{k}",
            name=str(network.connections[k]),
            line=dict(color=view.colors[k], width=width),
            opacity=drawing.edge_alpha(weight, view.scale),
            hoverinfo="skip",
            showlegend=False,
        )
        if network.ordered:
            # An arrowhead at the response end, pointing along the edge's last stretch and
            # held off the node so that the node does not hide it.
            sizes = [0] * (len(path) - 1) + [6 + 2.2 * width]
            edge.update(
                mode="lines+markers",
                marker=dict(
                    symbol="arrow",
                    angleref="previous",
                    size=sizes,
                    standoff=NODE_SIZE / 2 + 1,
                    color=view.colors[k],
                    line=dict(width=0),
                ),
            )
        traces.append(edge)
        targets.append(hover_at)
        texts += [view.hover[k]] * len(hover_at)
        colors += [view.colors[k]] * len(hover_at)
    hover_points = np.concatenate(targets) if targets else np.zeros((0, 2))
    traces.append(
        go.Scatter(
            x=hover_points[:, 0],
            y=hover_points[:, 1],
            mode="markers",
            uid=f"edge-hover-{index}",
            marker=dict(size=12, color="rgba(0,0,0,0)"),
            hovertext=texts,
            hovertemplate="%{hovertext}<extra></extra>",
            hoverlabel=dict(bgcolor=colors),
            showlegend=False,
        )
    )
    for j, (name, color) in enumerate(view.key):
        if j == 0 and len(view.key) == 1:
            name = f"{name} (widest: {view.scale:.3g})"
        traces.append(
            go.Scatter(
                x=[None],
                y=[None],
                mode="lines",
                uid=f"key-{index}-{j}",
                name=name,
                line=dict(color=color, width=5),
                hoverinfo="skip",
            )
        )
    return traces


def _edge_path(nodes: np.ndarray, f: int, t: int, both_ways: bool, extent: float) -> tuple[np.ndarray, np.ndarray]:
    """The points an edge is drawn through, from ground to response, and its hover targets.
    A self-connection is a loop through its node; the two directions of a directed pair each
    sit a little to their own right, so that both stay visible."""
    if f == t:
        centre, radius = drawing.loop_circle(nodes, f, extent)
        start = np.arctan2(*(nodes[f] - centre)[::-1])
        angles = start + np.linspace(0.0, 2 * np.pi, LOOP_POINTS)
        path = centre + radius * np.column_stack([np.cos(angles), np.sin(angles)])
        return path, path[np.round(HOVER_FRACTIONS * (LOOP_POINTS - 1)).astype(int)]
    ground, response = nodes[f].copy(), nodes[t].copy()
    if both_ways:
        direction = response - ground
        right = np.array([direction[1], -direction[0]]) / (np.linalg.norm(direction) or 1.0)
        ground += right * PAIR_OFFSET * extent
        response += right * PAIR_OFFSET * extent
    path = np.array([ground, response])
    return path, ground + HOVER_FRACTIONS[:, None] * (response - ground)


def _unit_traces(model, by, groups: dict) -> list:
    """The units' points: one trace per group of `by` (units without a value last, in grey),
    or one for all; a hover shows a unit's label, its metadata and its coordinates."""
    import plotly.graph_objects as go

    points = model.points_.to_numpy()[:, :2]
    hover = _unit_hover(model)
    if groups:
        members = [(f"{by} = {level}", rows, color) for level, (rows, color) in groups.items()]
        grouped = np.concatenate([rows for _, rows, _ in members])
        rest = np.setdiff1d(np.arange(len(points)), grouped)
        if rest.size:
            members.append((f"{by} missing", rest, "#9e9e9e"))
    else:
        members = [("units", np.arange(len(points)), to_hex(drawing.PALETTE[0]))]
    return [
        go.Scatter(
            x=points[rows, 0],
            y=points[rows, 1],
            mode="markers",
            uid=f"units-{i}",
            name=html.escape(name),
            hovertext=[hover[r] for r in rows],
            hovertemplate="%{hovertext}<extra></extra>",
            marker=dict(size=UNIT_SIZE, color=color, opacity=0.7, line=dict(color="white", width=0.5)),
        )
        for i, (name, rows, color) in enumerate(members)
    ]


def _unit_hover(model) -> list[str]:
    network = model.network_
    axes = [str(a) for a in model.points_.columns[:2]]
    points = model.points_.to_numpy()[:, :2]
    metadata = network.metadata
    texts = []
    for row, label in enumerate(network.units):
        name = " / ".join(map(str, label)) if isinstance(label, tuple) else str(label)
        lines = [f"<b>{html.escape(name)}</b>"]
        lines += [
            f"{html.escape(str(column))}: {html.escape(_shown_value(metadata.iat[row, j]))}"
            for j, column in enumerate(metadata.columns)
        ]
        lines.append(f"{axes[0]} {points[row, 0]:.3f}, {axes[1]} {points[row, 1]:.3f}")
        texts.append("<br>".join(lines))
    return texts


def _shown_value(value) -> str:
    if validation.is_missing(value):
        return "missing"
    value = validation.plain(value)
    if isinstance(value, float):
        return f"{value:.4g}"
    return str(value)


def _node_trace(model, nodes: np.ndarray):
    import plotly.graph_objects as go

    codes = [str(c) for c in model.network_.codes]
    axes = [str(a) for a in model.points_.columns[:2]]
    hover = [
        f"<b>{html.escape(code)}</b><br>{axes[0]} {x:.3f}, {axes[1]} {y:.3f}"
        for code, (x, y) in zip(codes, nodes, strict=True)
    ]
    return go.Scatter(
        x=nodes[:, 0],
        y=nodes[:, 1],
        mode="markers",
        uid="nodes",
        name="codes",
        hovertext=hover,
        hovertemplate="%{hovertext}<extra></extra>",
        showlegend=False,
        marker=dict(size=NODE_SIZE, color=to_hex(drawing.NODE_COLOR), line=dict(color="white", width=1)),
    )


def _node_labels(model, nodes: np.ndarray) -> list[dict]:
    """Each node's code, set off from it away from the middle on a pale box (as the static
    pictures do), so that an edge or loop under it leaves it readable."""
    return [
        dict(
            x=x,
            y=y,
            text=html.escape(str(code)),
            showarrow=False,
            xanchor="left" if right else "right",
            yanchor="bottom" if up else "top",
            xshift=6 if right else -6,
            yshift=6 if up else -6,
            font=dict(size=13, color="#202020"),
            bgcolor="rgba(255,255,255,0.75)",
            borderpad=1,
        )
        for code, (x, y), (right, up) in zip(model.network_.codes, nodes, drawing.label_sides(nodes), strict=True)
    ]
