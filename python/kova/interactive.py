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
weights), "edge-hover-<view>" (the hover and click targets along a view's edges; each
carries its connection's column in customdata), "key-<view>-<i>" (legend entries of a view)
and "means-<i>" (the mean point of group i, or of all units, under the time control).

Two additions make the page a way back to the data and through time:

- `lines` (the frame the model's network was accumulated from) with a `text` column: a panel
  beside the plot. Clicking an edge lists the lines behind that connection in the view shown
  (in a group's view, that group's lines): each focal line with the other lines of its
  window, their unit and conversation, and how many lines there are in all. Clicking a
  unit's point lists that unit's lines in conversation order. Every listed line is written
  into the file once, so the page grows with what it lists: at most
  (drawn edges of all views + units) x max_lines x window lines, each with its text cut
  after TEXT_LIMIT characters. `max_lines` is at most MAX_LINES.
- `trajectories` (a trajectory network of the model's layout): a slider under the plot that
  moves each group's mean point, with its interval, through the time segments. The page
  opens at the last segment (with cumulative trajectories, the whole of the work).
"""

from __future__ import annotations

import dataclasses
import html
import itertools
import json
import os
import pathlib

import numpy as np
import pandas as pd
from matplotlib.colors import to_hex

from kova import _drawing as drawing
from kova import _pandas
from kova import _validation as validation
from kova.network import Network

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
# The panel lists at most this many lines per edge and view, or per unit: each listed line is
# written into the file, and a page of some megabytes still opens quickly.
MAX_LINES = 200
# A line's text in the panel is cut after this many characters, and an ellipsis marks the cut.
TEXT_LIMIT = 500
# A group's mean point under the time control: larger than a unit's, with a dark rim.
MEAN_SIZE = 15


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


def write_html(
    model, path, *, by=None, title=None, lines=None, text=None, max_lines=20, trajectories=None
) -> pathlib.Path:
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
    lines : pandas DataFrame, optional
        The frame the model's network was accumulated from (`kova.accumulate` on the same
        frame, its index unique). The page gains a panel beside the plot: clicking an edge
        lists the lines behind its connection (`kova.connection_lines`) among the units of
        the view shown, each focal line with the other lines of its window, marked as
        focal; clicking a unit's point lists that unit's lines in conversation order. Both
        say how many lines there are in all ("20 of 57 lines").
    text : column name, optional
        The column of `lines` that holds each line's words, shown in the panel and cut
        after TEXT_LIMIT (500) characters with an ellipsis. Without it the panel shows
        each line's unit, conversation and index label only.
    max_lines : int from 1 to MAX_LINES (200)
        The most lines listed per edge and view (focal lines, each with its window) and per
        unit. Every listed line is written into the page once, so the file grows as at most
        (edges drawn in all views + units) x max_lines x window lines x the text's length:
        the window is window_back + window_forward lines.
    trajectories : Network, optional
        A trajectory network (`kova.trajectories`) with the model's codes and connections.
        A slider under the plot moves each group's mean point (all units' without `by`)
        and its 95% interval (`kova.trajectory_means`) through the time segments, in their
        order; the page opens at the last segment.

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
    max_lines = _check_lines(model, lines, text, max_lines)
    figure = network_figure(model, by=by, title=title, trajectories=trajectories)
    panel = None
    if lines is not None:
        views = _views(model, _groups(model, by))
        panel = _panel_data(model, _view_units(model, by), views, lines, text, max_lines)
    page = _page(figure, _title(model, title), panel)
    target.write_text(page, encoding="utf-8")
    return target


def network_figure(model, *, by=None, title=None, trajectories=None):
    """The plotly Figure that `write_html` writes (without the panel of lines, which is the
    page's own: its script needs the page around the figure).

    In a notebook, `.show()` it.

    Parameters
    ----------
    model : Model
        A fitted model with at least two axes.
    by : hashable, optional
        A metadata column or unit level that groups the units.
    title : str, optional
        The figure's heading.
    trajectories : Network, optional
        A trajectory network: a slider moves each group's mean point through its segments.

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
    means, slider = _time_control(model, by, groups, trajectories)
    # Edges below the units, the groups' means over them, nodes on top of everything.
    traces = list(itertools.chain(*view_traces)) + units + means + [node_trace]

    def visible(shown: int) -> list[bool]:
        flags = []
        for i, own in enumerate(view_traces):
            flags += [i == shown] * len(own)
        return flags + [True] * (len(units) + len(means) + 1)

    def marker_opacity(shown: int) -> list[float]:
        # Only the units' points change; every other trace keeps plotly's default of 1.
        faded = FADED_UNIT_OPACITY if views[shown].difference else UNIT_OPACITY
        return [1.0] * sum(map(len, view_traces)) + [faded] * len(units) + [1.0] * (len(means) + 1)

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
        margin=dict(t=130 if len(views) > 1 else 90, l=70, r=40, b=150 if slider else 60),
        annotations=_node_labels(model, nodes),
    )
    figure = go.Figure(data=traces, layout=layout)
    for trace, shown in zip(figure.data, visible(0), strict=True):
        trace.visible = shown
    if slider:
        first_mean = len(traces) - len(means) - 1
        for step in slider["steps"]:
            step["args"].append(list(range(first_mean, first_mean + len(means))))
        figure.update_layout(sliders=[slider])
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
    traces, targets, texts, colors, columns = [], [], [], [], []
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
        columns += [int(k)] * len(hover_at)
    hover_points = np.concatenate(targets) if targets else np.zeros((0, 2))
    traces.append(
        go.Scatter(
            x=hover_points[:, 0],
            y=hover_points[:, 1],
            mode="markers",
            uid=f"edge-hover-{index}",
            marker=dict(size=12, color="rgba(0,0,0,0)"),
            hovertext=texts,
            customdata=columns,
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
            customdata=[int(r) for r in rows],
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


# -- the panel of lines -----------------------------------------------------------------------------


def _check_lines(model, lines, text, max_lines) -> int:
    """The panel's arguments, checked before anything is drawn: the columns it reads are there,
    and the frame gives the model's network (each unit with as many lines as the network
    counted for it)."""
    if lines is None:
        if text is not None:
            raise ValueError(
                f"to_html: text: names a column of `lines`, but no lines were given, got text={text!r}; "
                "pass lines=<the frame the network was accumulated from> as well"
            )
        return max_lines
    if validation.is_dask_frame(lines):
        raise TypeError(
            "to_html: lines: expected a pandas DataFrame, got a Dask DataFrame; the page reads the lines "
            "in memory: pass lines.compute()"
        )
    max_lines = validation.whole_number(max_lines, "to_html: max_lines", 1)
    if max_lines > MAX_LINES:
        raise ValueError(
            f"to_html: max_lines: the page lists at most {MAX_LINES} lines per edge or unit, since it carries "
            f"every line it lists, got {max_lines:,}; give {MAX_LINES} or fewer, and read the rest with "
            "kova.connection_lines"
        )
    validation.require_frame(lines, "to_html: lines")
    if text is not None:
        validation.OneColumn("one column").check(text, "to_html: text")
        validation.require_columns(lines.columns, [text], "to_html: text")
    network = model.network_
    if not network.conversation:
        raise ValueError(
            "to_html: lines: the model's network does not say which columns name its conversations, "
            "so its lines cannot be found again; fit the model on a network made by kova.accumulate"
        )
    unit_columns = list(network.units.names)
    validation.require_columns(
        lines.columns,
        unit_columns + list(network.conversation) + list(network.codes) + list(network.order),
        "to_html: lines",
    )
    if not lines.index.is_unique:
        repeated = lines.index[lines.index.duplicated()][0]
        raise ValueError(
            f"to_html: lines: the frame's index repeats labels, got {validation.plain(repeated)!r} twice or more; "
            "give it a unique index (lines.reset_index(drop=True)) and accumulate it again"
        )
    line_units = _line_units(network, lines)
    counts = np.bincount(line_units[line_units >= 0], minlength=len(network.units))
    expected = network.line_counts.to_numpy()
    stray = np.flatnonzero(line_units < 0)
    if stray.size:
        label = lines[unit_columns].iloc[stray[0]].tolist()
        raise ValueError(
            f"to_html: lines: the frame does not give the model's network: its unit "
            f"{validation.plain(label[0] if len(label) == 1 else tuple(label))!r} is not one of the network's, "
            "got a different frame; pass the frame the network was accumulated from"
        )
    if not np.array_equal(counts, expected):
        row = int(np.flatnonzero(counts != expected)[0])
        raise ValueError(
            f"to_html: lines: the frame does not give the model's network: unit "
            f"{validation.plain(network.units[row])!r} has {counts[row]:,} lines in it and {expected[row]:,} in "
            "the network, got a different frame; pass the frame the network was accumulated from"
        )
    return max_lines


def _line_units(network, lines: pd.DataFrame) -> np.ndarray:
    """The row of each line's unit in the network, -1 for a unit it does not have."""
    names = list(network.units.names)
    labels = lines[names[0]] if len(names) == 1 else pd.MultiIndex.from_frame(lines[names])
    return network.units.get_indexer(labels)


def _view_units(model, by) -> list:
    """The units whose lines each view lists, in the order of the control: all units, each
    group, then the two groups of each pair."""
    groups = _groups(model, by)
    if groups is None:
        return [None]
    units = model.network_.units
    members = [list(units[rows]) for rows in groups.members.values()]
    pairs = [
        list(units[np.sort(np.concatenate([a, b]))]) for a, b in itertools.combinations(groups.members.values(), 2)
    ]
    return [None, *members, *pairs]


def _label_text(label) -> str:
    label = validation.plain(label)
    return " / ".join(map(str, label)) if isinstance(label, tuple) else str(label)


def _clipped(value) -> str:
    if validation.is_missing(value):
        return ""
    value = str(value)
    return value if len(value) <= TEXT_LIMIT else value[:TEXT_LIMIT] + "\u2026"


def _panel_data(model, view_units: list, views: list[_View], lines: pd.DataFrame, text, max_lines: int) -> dict:
    """What the panel lists, for the page's script: every listed line once (its index label,
    unit, conversation and text), then by reference the windows behind each drawn edge of
    each view and the first lines of each unit."""
    from kova.lines import connection_lines

    network = model.network_
    used: dict[int, int] = {}  # a line's row in `lines` -> its place in the page's table

    def listed(rows) -> list[int]:
        return [used.setdefault(int(r), len(used)) for r in rows]

    edges: dict[str, dict] = {}
    for index, (among, view) in enumerate(zip(view_units, views, strict=True)):
        own = edges[str(index)] = {}
        for k in np.flatnonzero(view.weights != 0):
            found = connection_lines(lines, network.connections[k], network=network, among=among, max_lines=max_lines)
            focal = lines.index.get_indexer(found.index.get_level_values("focal"))
            rows = lines.index.get_indexer(found.index.get_level_values("line"))
            starts = np.flatnonzero(np.concatenate([[len(focal) > 0], focal[1:] != focal[:-1]]))
            ends = [*starts[1:], len(focal)]
            is_focal = found["is_focal"].to_numpy(dtype=bool)
            windows = []
            for start, end in zip(starts, ends, strict=True):
                ids = listed(rows[start:end])
                windows.append([ids[int(np.argmax(is_focal[start:end]))], ids])
            own[str(int(k))] = {"n": int(found.attrs["total_focal_lines"]), "windows": windows}

    # Each unit's first lines in conversation order, conversations in the sorted order of
    # their labels (as the lines behind a connection come).
    line_units = _line_units(network, lines)
    sequence, starts, conversations, _ = _pandas.conversation_lines(
        lines, list(network.conversation), list(network.order)
    )
    sequence = np.arange(len(lines)) if sequence is None else sequence
    rank = np.empty(len(conversations), dtype=np.int64)
    rank[conversations.argsort(kind="stable")] = np.arange(len(conversations))
    sequence = sequence[np.argsort(np.repeat(rank, np.diff(starts)), kind="stable")]
    first = pd.Series(sequence).groupby(line_units[sequence], sort=False).head(max_lines).to_numpy()
    per_unit: list[list[int]] = [[] for _ in range(len(network.units))]
    for row in first:
        per_unit[line_units[row]].append(row)
    units = [{"n": int(n), "lines": listed(rows)} for n, rows in zip(network.line_counts, per_unit, strict=True)]

    rows = np.fromiter(used, dtype=np.int64, count=len(used))
    chosen = lines.iloc[rows]
    unit_names = [_label_text(u) for u in network.units]
    conversations = _labels(chosen, list(network.conversation))
    words = [_clipped(v) for v in chosen[text]] if text is not None else [""] * len(rows)
    table = [
        [_label_text(label), unit_names[line_units[row]], conversation, said]
        for label, row, conversation, said in zip(chosen.index, rows, conversations, words, strict=True)
    ]
    return {
        "lines": table,
        "edges": edges,
        "units": units,
        "unitNames": unit_names,
        "connections": [str(c) for c in network.connections],
        "views": [view.label for view in views],
        "text": None if text is None else str(text),
    }


def _labels(frame: pd.DataFrame, columns: list) -> list[str]:
    if len(columns) == 1:
        return [_label_text(v) for v in frame[columns[0]]]
    return [_label_text(tuple(v)) for v in frame[columns].itertuples(index=False)]


def _script_json(value) -> str:
    """JSON that a <script> element holds as data: no "<", ">" or "&" in it, so that no text
    from the data can close the element or start markup."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _page(figure, heading: str, panel: dict | None) -> str:
    """The page: the figure, with the panel of lines beside it when there is one."""
    body = figure.to_html(
        include_plotlyjs=True,
        full_html=False,
        config=CONFIG,
        default_width="100%",
        default_height="100%",
        post_script=_PANEL_SCRIPT if panel is not None else None,
    )
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en">',
        "<head>",
        '<meta charset="utf-8">',
        f"<title>{html.escape(heading)}</title>",
        f"<style>{_STYLE}</style>",
        "</head>",
        "<body>",
    ]
    if panel is not None:
        # The data and the panel come before the figure, whose script finds them as soon as
        # the plot is drawn; the panel's place on the right is the style's doing.
        parts.append(f'<script type="application/json" id="kova-line-data">{_script_json(panel)}</script>')
        parts.append(_PANEL)
    parts += [f'<main id="kova-plot">{body}</main>', "</body>", "</html>", ""]
    return "\n".join(parts)


_STYLE = """
html, body {height: 100%; margin: 0;}
body {display: flex; font-family: system-ui, -apple-system, "Segoe UI", sans-serif;}
#kova-plot {flex: 1 1 auto; min-width: 0; height: 100%;}
#kova-lines {order: 2; flex: 0 0 30%; max-width: 520px; height: 100%; overflow-y: auto; box-sizing: border-box;
  padding: 14px 16px; border-left: 1px solid #d9d9d9; font-size: 13px; color: #202020;}
#kova-lines h2 {font-size: 15px; margin: 0 0 4px;}
#kova-lines .count {color: #595959; margin: 0 0 12px;}
#kova-lines ol {list-style: none; margin: 0 0 12px; padding: 0; border-top: 1px solid #e6e6e6;}
#kova-lines li {padding: 4px 8px; border-left: 3px solid transparent; border-bottom: 1px solid #f0f0f0;}
#kova-lines li.focal {border-left-color: #1f77b4; background: #eef4fa;}
#kova-lines .where {color: #6b6b6b; font-size: 11px;}
#kova-lines li.focal .where {color: #1f4f7a; font-weight: 600;}
#kova-lines .text {white-space: pre-wrap; overflow-wrap: anywhere;}
"""

_PANEL = """<aside id="kova-lines" aria-live="polite">
<h2 class="heading">Lines</h2>
<p class="count">Click an edge to list the lines behind its connection, or a unit's point to list its lines.</p>
<div class="list"></div>
</aside>"""

# Runs once the plot is drawn. Text from the data goes into the page as textContent only,
# never as markup.
_PANEL_SCRIPT = """
const gd = document.getElementById("{plot_id}");
const data = JSON.parse(document.getElementById("kova-line-data").textContent);
const panel = document.getElementById("kova-lines");
const heading = panel.querySelector(".heading");
const count = panel.querySelector(".count");
const list = panel.querySelector(".list");
function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}
function line(id, focal) {
  const row = data.lines[id];
  const item = element("li", focal ? "line focal" : "line");
  const where = element("div", "where");
  where.append(element("span", "unit", row[1]), " \\u00b7 ", element("span", "conversation", row[2]),
               " \\u00b7 #", element("span", "label", row[0]));
  if (focal) where.append(" \\u00b7 focal");
  item.append(where);
  if (data.text !== null) item.append(element("div", "text", row[3]));
  return item;
}
function show(title, blocks, shown, total) {
  heading.textContent = title;
  count.textContent = shown + " of " + total + (total === 1 ? " line" : " lines");
  list.replaceChildren(...blocks);
  panel.scrollTop = 0;
}
gd.on("plotly_click", function (event) {
  const point = event.points[0];
  const uid = point.data.uid || "";
  const edge = /^edge-hover-(\\d+)$/.exec(uid);
  if (edge) {
    const found = (data.edges[edge[1]] || {})[point.customdata];
    if (!found) return;
    const blocks = found.windows.map(function (window) {
      const block = element("ol", "window");
      window[1].forEach(function (id) { block.append(line(id, id === window[0])); });
      return block;
    });
    show(data.connections[point.customdata] + " \\u2014 " + data.views[edge[1]], blocks,
         found.windows.length, found.n);
  } else if (/^units-\\d+$/.test(uid)) {
    const unit = data.units[point.customdata];
    const block = element("ol", "unit-lines");
    unit.lines.forEach(function (id) { block.append(line(id, false)); });
    show(data.unitNames[point.customdata], [block], unit.lines.length, unit.n);
  }
});
"""


# -- the time control -------------------------------------------------------------------------------


def _time_control(model, by, groups, trajectories) -> tuple[list, dict | None]:
    """Each group's mean point (all units' without `by`) with its interval, placed at the
    last segment, and a slider whose steps move the points through the segments."""
    if trajectories is None:
        return [], None
    if not isinstance(trajectories, Network) or trajectories.time is None:
        got = type(trajectories).__name__ if not isinstance(trajectories, Network) else "an ordinary network"
        raise TypeError(
            f"to_html: trajectories: expected a network of trajectories, got {got}; make it with "
            "kova.trajectories(data, time=..., ...) and the arguments the model's network was made with"
        )
    import plotly.graph_objects as go

    from kova.trajectories import trajectory_means

    means = trajectory_means(model, trajectories, by, dims=2)
    axes = [str(a) for a in model.points_.columns[:2]]
    time = getattr(trajectories, "time", None) or trajectories.units.names[-1]
    segments = list(means.index.get_level_values(-1).unique())
    if groups is None:
        members = [(None, "all units", drawing.GroupStyle(ALL_UNITS_COLOR, "s", "square"))]
    else:
        members = [(level, groups.name(level), groups.styles[level]) for level in groups.members]

    def at(level, segment) -> dict:
        """A group's mean at one segment, as the trace's values: nothing where no unit has one."""
        key = segment if level is None else (level, segment)
        row = means.loc[key] if key in means.index else None
        if row is None or not row["units"] or validation.is_missing(row[axes[0]]):
            return dict(x=[None], y=[None], ex=[0.0], exm=[0.0], ey=[0.0], eym=[0.0], hover=[""])
        x, y = float(row[axes[0]]), float(row[axes[1]])
        bounds = [float(row[f"{axis}_{end}"]) for axis in axes for end in ("low", "high")]
        # A group of one unit has no interval: its point is drawn without bars.
        x_low, x_high, y_low, y_high = (x, x, y, y) if np.isnan(bounds).any() else bounds
        hover = (
            f"<b>{html.escape(name)}: mean</b><br>{html.escape(str(time))} {html.escape(_label_text(segment))}"
            f"<br>{axes[0]} {x:.3f} ({bounds[0]:.3f} to {bounds[1]:.3f})"
            f"<br>{axes[1]} {y:.3f} ({bounds[2]:.3f} to {bounds[3]:.3f})"
            f"<br>{int(row['units'])} units"
        )
        return dict(
            x=[x],
            y=[y],
            ex=[x_high - x],
            exm=[x - x_low],
            ey=[y_high - y],
            eym=[y - y_low],
            hover=[hover],
        )

    traces = []
    last = len(segments) - 1
    for i, (level, name, style) in enumerate(members):
        shown = at(level, segments[last])
        traces.append(
            go.Scatter(
                x=shown["x"],
                y=shown["y"],
                mode="markers",
                uid=f"means-{i}",
                name=f"{html.escape(name)}: mean",
                hovertext=shown["hover"],
                hovertemplate="%{hovertext}<extra></extra>",
                marker=dict(
                    size=MEAN_SIZE,
                    color=style.color,
                    symbol="square" if style.symbol == "circle" else style.symbol,
                    line=dict(color="#202020", width=1.5),
                ),
                error_x=_bars(shown["ex"], shown["exm"], style.color),
                error_y=_bars(shown["ey"], shown["eym"], style.color),
            )
        )
    steps = []
    for segment in segments:
        values = [at(level, segment) for level, _, _ in members]
        steps.append(
            dict(
                label=html.escape(_label_text(segment)),
                method="restyle",
                args=[
                    {
                        "x": [v["x"] for v in values],
                        "y": [v["y"] for v in values],
                        "error_x.array": [v["ex"] for v in values],
                        "error_x.arrayminus": [v["exm"] for v in values],
                        "error_y.array": [v["ey"] for v in values],
                        "error_y.arrayminus": [v["eym"] for v in values],
                        "hovertext": [v["hover"] for v in values],
                    }
                ],
            )
        )
    slider = dict(
        active=last,
        currentvalue=dict(prefix=f"{html.escape(str(time))}: ", font=dict(size=13)),
        x=0.0,
        len=1.0,
        xanchor="left",
        y=0.0,
        yanchor="top",
        pad=dict(t=70, b=10),
        steps=steps,
    )
    return traces, slider


def _bars(up: list, down: list, color: str) -> dict:
    """An interval drawn as error bars: from the mean, `up` above and `down` below."""
    return dict(type="data", symmetric=False, array=up, arrayminus=down, color=color, thickness=2, width=5)
