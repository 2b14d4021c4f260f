"""The network space of a fitted model as one interactive HTML page: the mean network at the
nodes' positions, the units as points, and with `by` a control that switches between all
units, each group's mean network and the difference of each pair of groups.

The page carries plotly.js inline and fetches nothing, so it opens offline: a file to mail
or to attach to a paper's supplement. Edge widths, each group's colour and marker, the grey "<by>
missing" points and the difference colouring are those of the static pictures (`kova.plot`).
In the difference views the units' points fade, so that the edges stay readable; each view's
key says what its edge widths measure and on what scale.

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

# The control holds each group and each pair of groups: ten groups make 56 views already, and
# the views (and the page's size) grow with the square of the groups.
MAX_GROUPS = 10
# Up to this many views the control is a row of buttons, all visible at once; beyond, a dropdown.
MAX_BUTTONS = 6
# The static pictures give widths in points; the page draws in CSS pixels.
PX_PER_POINT = 96 / 72
NODE_SIZE = 13
UNIT_SIZE = 8
UNIT_OPACITY = 0.7
# The units' points in a difference view: faint, so that the edges read through them.
FADED_UNIT_OPACITY = 0.2
# Where along an edge (as a fraction from ground to response) its hover targets sit: away from
# the nodes, whose own hover would compete at the ends.
HOVER_FRACTIONS = np.linspace(0.2, 0.8, 7)
# How far the two directions of a directed pair are set apart, as a share of the nodes' extent.
PAIR_OFFSET = 0.012
LOOP_POINTS = 40
ALL_UNITS_COLOR = "#595959"
WIDTH_KEY_COLOR = "#8c8c8c"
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
    measure: str  # what an edge's width shows
    scale: float = 1.0
    shared_by: str = ""  # the views that share `scale`, when several do
    difference: bool = False

    def width_key(self) -> str:
        """What the edge widths of this view show, the weight drawn at full width, and whether
        other views share that scale: a key that describes the view shown."""
        own = float(np.abs(self.weights).max()) if self.weights.size else 0.0
        text = f"edge width: {self.measure}<br>full width at {self.scale:.3g}"
        if self.shared_by:
            return f"{text}, shared by {self.shared_by}<br>widest here: {own:.3g}"
        return text


def write_html(model, path, *, by=None, title=None) -> pathlib.Path:
    """Write the interactive page of a fitted model to `path`.

    Parameters
    ----------
    model : Model
        A fitted model with at least two axes.
    path : str or os.PathLike
        A file in an existing folder.
    by : hashable, optional
        A metadata column or unit level that groups the units (at most MAX_GROUPS, ten,
        groups; units whose value is missing are drawn in grey as "<by> missing").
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
    views = _views(model, groups)
    nodes = model.nodes_.to_numpy()[:, :2]

    units = _unit_traces(model, groups)
    view_traces = [_view_traces(model, nodes, i, view) for i, view in enumerate(views)]
    node_trace = _node_trace(model, nodes)
    # Edges below the units, nodes on top of everything.
    traces = list(itertools.chain(*view_traces)) + units + [node_trace]

    def visible(shown: int) -> list[bool]:
        flags = []
        for i, own in enumerate(view_traces):
            flags += [i == shown] * len(own)
        return flags + [True] * (len(units) + 1)

    def marker_opacity(shown: int) -> list[float]:
        # Only the units' points change; every other trace keeps plotly's default of 1.
        faded = FADED_UNIT_OPACITY if views[shown].difference else UNIT_OPACITY
        return [1.0] * sum(map(len, view_traces)) + [faded] * len(units) + [1.0]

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
                            args=[
                                {"visible": visible(i), "marker.opacity": marker_opacity(i)},
                                {"title.text": _heading(heading, view)},
                            ],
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


def _groups(model, by):
    """The groups of `by` with the styles of the static pictures, or None without `by`."""
    if by is None:
        return None
    groups = drawing.model_groups(model, by, None, "to_html")
    if not groups.members:
        raise ValueError(f"to_html: by={by!r} is missing for every unit; name a column with values")
    if len(groups.members) > MAX_GROUPS:
        raise ValueError(
            f"to_html: by={by!r} has {len(groups.members)} distinct values; the control shows "
            f"each group and each pair of groups, so give a grouping with at most "
            f"{MAX_GROUPS} values (bin a numeric column first, e.g. with pandas.cut)"
        )
    return groups


def _title(model, title) -> str:
    if title is not None:
        return title
    n_units, n_codes = len(model.network_.units), len(model.network_.codes)
    kind = "directed" if model.network_.ordered else "undirected"
    return f"Network space of {n_units} units ({n_codes} codes, {kind})"


def _heading(title: str, view: _View) -> str:
    return f"{html.escape(title)}<br><sup>{html.escape(view.heading)}</sup>"


# -- what each view draws -------------------------------------------------------------------------


def _views(model, groups) -> list[_View]:
    """All units; then, with `by`, each group's mean network and each pair's difference. The
    mean networks share one width scale so that groups compare at a glance; the differences
    share another."""
    network = model.network_
    labels = [str(c) for c in network.connections]
    everyone = model.mean_network().to_numpy()
    n = len(network.units)
    color = ALL_UNITS_COLOR if groups else drawing.PALETTE[0]
    measure = "mean line weight"
    views = [
        _View(
            "all units",
            f"mean network of all {n} units",
            everyone,
            [color] * len(everyone),
            [f"<b>{html.escape(c)}</b><br>mean line weight {w:.4g}" for c, w in zip(labels, everyone, strict=True)],
            [],
            measure,
        )
    ]
    if groups is None:
        views[0].scale = drawing.weight_scale(everyone, None)
        return views
    group_means = {}
    for level, members in groups.members.items():
        weights = group_means[level] = drawing.mean_weights(model, members)
        name = groups.name(level)
        group_color = groups.styles[level].color
        views.append(
            _View(
                name,
                f"mean network of {groups.title(level)}",
                weights,
                [group_color] * len(weights),
                [
                    f"<b>{html.escape(c)}</b><br>mean line weight {w:.4g}<br>in {html.escape(name)}"
                    for c, w in zip(labels, weights, strict=True)
                ],
                [],
                measure,
            )
        )
    _share_scale(views, f"the {len(views)} mean networks")

    differences = []
    for a, b in itertools.combinations(groups.members, 2):
        name_a, name_b = groups.name(a), groups.name(b)
        color_a, color_b = drawing.pair_colors(groups.styles[a], groups.styles[b])
        difference, colors = drawing.subtracted_network(model, groups.members[a], groups.members[b], color_a, color_b)
        hover = []
        for c, d, wa, wb in zip(labels, difference, group_means[a], group_means[b], strict=True):
            stronger = name_a if d > 0 else name_b
            hover.append(
                f"<b>{html.escape(c)}</b><br>stronger in {html.escape(stronger)} "
                f"by {abs(d):.4g}<br>{html.escape(name_a)}: {wa:.4g}"
                f"<br>{html.escape(name_b)}: {wb:.4g}"
            )
        differences.append(
            _View(
                f"{groups.by} {drawing.level_text(a)} vs {drawing.level_text(b)}",
                f"{name_a} against {name_b}: each edge in the colour of the group that holds it more",
                difference,
                colors,
                hover,
                [(f"stronger in {name_a}", color_a), (f"stronger in {name_b}", color_b)],
                "difference of mean line weights",
                difference=True,
            )
        )
    if differences:
        _share_scale(differences, f"the {len(differences)} differences")
    return views + differences


def _share_scale(views: list[_View], which: str) -> None:
    """One width scale for `views`: the largest weight of any of them."""
    scale = drawing.weight_scale(np.concatenate([v.weights for v in views]), None)
    for view in views:
        view.scale = scale
        view.shared_by = which if len(views) > 1 else ""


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
    # The view's key: the groups' colours (in a difference), then what the widths show.
    for j, (name, color) in enumerate([*view.key, (view.width_key(), WIDTH_KEY_COLOR)]):
        traces.append(
            go.Scatter(
                x=[None],
                y=[None],
                mode="lines",
                uid=f"key-{index}-{j}",
                name=name,
                line=dict(color=color, width=5 if j < len(view.key) else 2.5),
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


def _unit_traces(model, groups) -> list:
    """The units' points: one trace per group of `by` (units without a value last, in grey),
    or one for all; a hover shows a unit's label, its metadata and its coordinates."""
    import plotly.graph_objects as go

    points = model.points_.to_numpy()[:, :2]
    hover = _unit_hover(model)
    if groups is not None:
        members = [(groups.name(level), rows, groups.styles[level]) for level, rows in groups.members.items()]
        if groups.missing.size:
            members.append((groups.missing_name, groups.missing, drawing.MISSING_STYLE))
    else:
        members = [("units", np.arange(len(points)), drawing.GroupStyle(drawing.PALETTE[0], "o", "circle"))]
    return [
        go.Scatter(
            x=points[rows, 0],
            y=points[rows, 1],
            mode="markers",
            uid=f"units-{i}",
            name=html.escape(name),
            hovertext=[hover[r] for r in rows],
            hovertemplate="%{hovertext}<extra></extra>",
            marker=dict(
                size=UNIT_SIZE,
                color=style.color,
                symbol=style.symbol,
                opacity=UNIT_OPACITY,
                line=dict(color="white", width=0.5),
            ),
        )
        for i, (name, rows, style) in enumerate(members)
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
