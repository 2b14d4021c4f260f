"""The page: its layout (one per browser tab, holding that tab's session id) and the callbacks
that turn the analyst's choices into kova's calls.

Every error that a choice causes is shown beside that choice, in kova's own words; anything
else is reported briefly in the page and in full on the server's console, never as a
traceback in the page.
"""

from __future__ import annotations

import functools
import inspect
import math
import sys
import time
import traceback
from typing import Any

import numpy as np
import pandas as pd
from dash import Input, Output, State, dcc, html, no_update, set_props
from dash.exceptions import PreventUpdate

import kova
from kova.app.analysis import Analysis, ChoiceError, Choices
from kova.app.tables import FORMATS, column_kinds

# How often the page asks how a load goes, and how often an idle page says it is still open.
FAST_POLL_MS = 250
IDLE_POLL_MS = 20_000
PREVIEW_ROWS = 8
MAX_GROUP_OPTIONS = 200
# The order column(s) of the lines, where this kova's accumulate takes them.
ORDER_COLUMNS = "order" in inspect.signature(kova.accumulate).parameters
GRAPH_CONFIG: Any = {
    "displaylogo": False,
    "scrollZoom": True,
    "toImageButtonOptions": {"format": "png", "filename": "network-space", "scale": 2},
}
# The controls that show an error beside them ("fit" is the Fit button itself).
ERROR_CONTROLS = [
    "conversation",
    "units",
    "codes",
    "metadata",
    "order",
    "window-back",
    "window-forward",
    "ordered",
    "binary",
    "rotation",
    "means",
    "gmr",
    "dims",
    "circle",
    "fit",
]
# The README's example, ready when the demo data is loaded.
DEMO_CHOICES = dict(
    conversation=["conversation"],
    units=["speaker"],
    codes=["Question", "Claim", "Evidence", "Agree", "Disagree", "Plan", "Reflect", "Humor"],
    metadata=["condition"],
    window_back=4,
    rotation="means",
    means_by="condition",
    means_a=1,
    means_b=0,
    dims=2,
    circle=["on"],
)
DOWNLOADS = [
    ("points.csv", "points (CSV)"),
    ("nodes.csv", "nodes (CSV)"),
    ("comparison.csv", "comparison (CSV)"),
    ("network.html", "interactive page (HTML)"),
    ("kova_analysis.py", "Python script"),
    ("network.png", "network (PNG)"),
    ("network.svg", "network (SVG)"),
    ("points.png", "points (PNG)"),
    ("points.svg", "points (SVG)"),
    ("difference.png", "difference (PNG)"),
    ("difference.svg", "difference (SVG)"),
]


def layout(session, *, max_upload_bytes: int, loading_at_start: bool):
    """The page of one new session."""
    accept = ",".join(sorted(FORMATS))
    return html.Div(
        id="app",
        **{"data-session": session.id, "data-max-bytes": str(max_upload_bytes), "data-accept": accept},
        children=[
            dcc.Store(id="session", data=session.id),
            dcc.Store(id="table-generation", data=0),
            dcc.Store(id="model-generation", data=0),
            dcc.Store(id="upload-event"),
            dcc.Interval(id="poll", interval=FAST_POLL_MS if loading_at_start else IDLE_POLL_MS),
            html.Header(
                className="top",
                children=[
                    html.H1("kova"),
                    html.Span("network analysis of coded discourse", className="tagline"),
                    html.Div(id="session-message", className="error"),
                ],
            ),
            html.Div(
                className="columns",
                children=[
                    html.Div(
                        className="controls",
                        children=[
                            html.Section(
                                className="card",
                                children=[
                                    html.H2("1. Load a table"),
                                    html.Div(
                                        id="drop-zone",
                                        className="drop-zone",
                                        children=[
                                            # The file input itself is the page script's (upload.js): Dash has none
                                            # that sends a file as it is, with progress.
                                            html.Button(
                                                "Choose a file…",
                                                id="choose-file",
                                                className="button",
                                                n_clicks=0,
                                            ),
                                            html.Span(" or drop it here ", className="hint"),
                                            html.Button(
                                                "Try the demo data", id="demo", className="button secondary", n_clicks=0
                                            ),
                                        ],
                                    ),
                                    html.Div(
                                        f"CSV, TSV, Excel (.xlsx) or Parquet; up to {size_text(max_upload_bytes)}.",
                                        className="hint",
                                    ),
                                    html.Progress(id="load-progress", max="1", value="0", style={"display": "none"}),
                                    html.Div(id="load-status", className="status"),
                                    html.Div(id="load-error", className="error"),
                                ],
                            ),
                            html.Section(
                                className="card",
                                children=[
                                    html.H2("2. Choose"),
                                    _field(
                                        "conversation",
                                        "Conversation column(s)",
                                        dcc.Dropdown(id="conversation", multi=True),
                                    ),
                                    _field("units", "Unit column(s)", dcc.Dropdown(id="units", multi=True)),
                                    _field(
                                        "codes",
                                        "Code columns",
                                        dcc.Dropdown(id="codes", multi=True),
                                        "numeric and true/false columns first",
                                    ),
                                    _field(
                                        "metadata",
                                        "Metadata columns",
                                        dcc.Dropdown(id="metadata", multi=True),
                                        "constant within each unit",
                                    ),
                                    _field(
                                        "order",
                                        "Order column(s)",
                                        dcc.Dropdown(id="order", multi=True),
                                        "optional: what orders a conversation's lines (else the table's rows)",
                                        shown=ORDER_COLUMNS,
                                    ),
                                    html.Div(
                                        className="row",
                                        children=[
                                            _field("window-back", "Window back (lines)", _window("window-back", 1)),
                                            _field("window-forward", "Window forward", _window("window-forward", 0)),
                                        ],
                                    ),
                                    html.Div(
                                        className="row",
                                        children=[
                                            _field(
                                                "ordered",
                                                None,
                                                _switch("ordered", "ordered (directed)"),
                                            ),
                                            _field(
                                                "binary",
                                                None,
                                                dcc.Checklist(
                                                    id="binary",
                                                    options=[{"label": "binary", "value": "on"}],
                                                    value=["on"],
                                                ),
                                            ),
                                        ],
                                    ),
                                    _field(
                                        "rotation",
                                        "Rotation",
                                        dcc.RadioItems(
                                            id="rotation",
                                            value="svd",
                                            options=[
                                                {"label": "SVD", "value": "svd"},
                                                {"label": "means rotation between two groups", "value": "means"},
                                                {"label": "generalized means rotation", "value": "gmr"},
                                            ],
                                        ),
                                    ),
                                    html.Div(
                                        id="means-box",
                                        className="subfield",
                                        children=_error_field(
                                            "means",
                                            [
                                                _labelled("Groups of", dcc.Dropdown(id="means-by")),
                                                html.Div(
                                                    className="row",
                                                    children=[
                                                        _labelled(
                                                            "group a (positive side)", dcc.Dropdown(id="means-a")
                                                        ),
                                                        _labelled("group b", dcc.Dropdown(id="means-b")),
                                                    ],
                                                ),
                                            ],
                                        ),
                                    ),
                                    html.Div(
                                        id="gmr-box",
                                        className="subfield",
                                        children=_error_field(
                                            "gmr",
                                            [
                                                _labelled(
                                                    "x: the column that explains the axis", dcc.Dropdown(id="gmr-x")
                                                ),
                                                _switch("gmr-x-categorical", "x is categorical"),
                                                _labelled("covariates", dcc.Dropdown(id="gmr-covariates", multi=True)),
                                                _labelled("y: a second axis (optional)", dcc.Dropdown(id="gmr-y")),
                                                _switch("gmr-y-categorical", "y is categorical"),
                                            ],
                                        ),
                                    ),
                                    html.Div(
                                        className="row",
                                        children=[
                                            _field(
                                                "dims",
                                                "Axes kept (dims)",
                                                dcc.Input(
                                                    id="dims", type="number", value=2, min=1, step=1, placeholder="all"
                                                ),
                                                "empty: all",
                                            ),
                                            _field(
                                                "circle",
                                                None,
                                                _switch("circle", "nodes on the circle"),
                                            ),
                                        ],
                                    ),
                                    html.Div(
                                        className="fit-row",
                                        children=[
                                            html.Button("Fit", id="fit", className="button primary", n_clicks=0),
                                            html.Span(id="fit-status", className="status"),
                                            html.Span(id="fit-count", hidden=True, children="0"),
                                        ],
                                    ),
                                    html.Div(id="fit-error", className="error"),
                                ],
                            ),
                        ],
                    ),
                    html.Main(
                        className="results",
                        children=[
                            html.Details(
                                id="preview-box",
                                className="card",
                                open=True,
                                children=[
                                    html.Summary(id="preview-summary", children="No table loaded yet."),
                                    html.Div(id="preview", className="preview"),
                                ],
                            ),
                            html.Section(
                                id="results",
                                className="card",
                                style={"display": "none"},
                                children=[
                                    html.H2("3. See"),
                                    html.Div(id="fitted-on", className="hint"),
                                    html.Div(id="fit-notices", className="notice"),
                                    html.Div(
                                        className="row",
                                        children=[
                                            _field("figure-by", "Groups in the figure", dcc.Dropdown(id="figure-by"))
                                        ],
                                    ),
                                    dcc.Loading(
                                        dcc.Graph(id="network-graph", config=GRAPH_CONFIG, style={"height": "640px"})
                                    ),
                                    html.Div(
                                        className="row",
                                        children=[
                                            html.Button(
                                                "Figure as PNG",
                                                id="figure-png",
                                                className="button secondary",
                                                n_clicks=0,
                                            ),
                                            html.Button(
                                                "Figure as SVG",
                                                id="figure-svg",
                                                className="button secondary",
                                                n_clicks=0,
                                            ),
                                            html.Span(id="figure-saved"),
                                        ],
                                    ),
                                    html.H3("Fit and variance"),
                                    html.Div(id="summary"),
                                    html.H3("Compare two groups"),
                                    *_error_field(
                                        "compare",
                                        [
                                            html.Div(
                                                className="row",
                                                children=[
                                                    _labelled("groups of", dcc.Dropdown(id="compare-by")),
                                                    _labelled("group a", dcc.Dropdown(id="compare-a")),
                                                    _labelled("group b", dcc.Dropdown(id="compare-b")),
                                                ],
                                            )
                                        ],
                                    ),
                                    html.Div(id="comparison-notices", className="notice"),
                                    html.Div(id="comparison"),
                                    html.H3("4. Take away"),
                                    html.Div(
                                        className="downloads",
                                        children=[
                                            html.A(
                                                label,
                                                id={"download": name},
                                                href=f"/kova/download/{session.id}/{name}",
                                                download=name,
                                                className="download",
                                            )
                                            for name, label in DOWNLOADS
                                        ],
                                    ),
                                ],
                            ),
                        ],
                    ),
                ],
            ),
        ],
    )


def size_text(n_bytes: int) -> str:
    return f"{n_bytes / 2**20:,.0f} MB" if n_bytes >= 2**20 else f"{n_bytes / 1024:,.0f} KB"


def _field(name: str, label, control, hint: str | None = None, shown: bool = True):
    children = ([html.Label(label, htmlFor=name)] if label else []) + [control]
    if hint:
        children.append(html.Div(hint, className="hint"))
    children.append(html.Div(id=f"{name}-error", className="error"))
    return html.Div(
        className="field", id=f"{name}-field", children=children, style={} if shown else {"display": "none"}
    )


def _error_field(name: str, children: list):
    return children + [html.Div(id=f"{name}-error", className="error")]


def _switch(switch_id: str, label: str) -> Any:
    """An on/off choice: a one-box checklist whose value is ["on"] when ticked."""
    return dcc.Checklist(id=switch_id, options=[{"label": label, "value": "on"}], value=[])


def _labelled(label: str, control):
    return html.Div(className="field", children=[html.Label(label), control])


def _window(name: str, value: int):
    return html.Div(
        className="window",
        children=[
            dcc.Input(id=name, type="number", value=value, min=0, step=1),
            dcc.Checklist(id=f"{name}-unlimited", options=[{"label": "no limit", "value": "on"}], value=[]),
        ],
    )


# -- tables on the page ---------------------------------------------------------------------------


def _cell(value) -> str:
    if isinstance(value, (float, np.floating)):
        if math.isnan(value):
            return ""
        return f"{value:.4g}"
    if value is None or (not isinstance(value, str) and pd.isna(value)):
        return ""
    return str(value)


def html_table(frame: pd.DataFrame, index_name: str | None = None, table_id: str | None = None):
    index_name = index_name if index_name is not None else (frame.index.name or "")
    head = html.Tr([html.Th(index_name)] + [html.Th(str(c)) for c in frame.columns])
    rows = [
        html.Tr([html.Th(_cell(label))] + [html.Td(_cell(v)) for v in row])
        for label, row in zip(frame.index, frame.itertuples(index=False), strict=True)
    ]
    return html.Table([html.Thead(head), html.Tbody(rows)], className="table", id=table_id or "")


def notice_list(heard: list[str], while_doing: str):
    """kova's warnings, in its own words, where the results are shown."""
    if not heard:
        return []
    return [
        html.Strong(f"kova warned while {while_doing}: the results are computed, but check these."),
        html.Ul([html.Li(text) for text in heard]),
    ]


def _preview(table) -> tuple:
    frame = table.frame
    rows, columns = frame.shape
    summary = f"{table.name}: {rows:,} rows × {columns:,} columns"
    head = frame.head(PREVIEW_ROWS)
    shown = html.Table(
        className="table",
        id="preview-table",
        children=[
            html.Thead(html.Tr([html.Th(str(c)) for c in head.columns])),
            html.Tbody([html.Tr([html.Td(_cell(v)) for v in row]) for row in head.itertuples(index=False)]),
        ],
    )
    return summary, [html.Div(f"The first {len(head)} of {rows:,} rows:", className="hint"), shown]


def _plain(value):
    """A column value as the page's controls carry it (JSON)."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, (bool, int, float, str)) or value is None:
        return value
    return str(value)


def group_options(frame: pd.DataFrame, column) -> list:
    if column is None or column not in frame.columns:
        return []
    values = pd.unique(frame[column].dropna())
    try:
        values = sorted(values)
    except TypeError:
        pass
    options = [{"label": str(_plain(v)), "value": _plain(v)} for v in values[:MAX_GROUP_OPTIONS]]
    if len(values) > MAX_GROUP_OPTIONS:
        options.append(
            {
                "label": f"… {len(values) - MAX_GROUP_OPTIONS:,} more values not listed",
                "value": "__more__",
                "disabled": True,
            }
        )
    return options


# -- callbacks ------------------------------------------------------------------------------------

SESSION_ENDED = (
    "This session has ended (the page was idle too long, or the server restarted): reload the page to start again."
)


class _SessionGone(Exception):
    pass


def _guarded(function):
    """A callback's unexpected failure is reported in the page in one line (the traceback goes
    to the server's console), and the page stays usable."""

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except PreventUpdate:
            raise
        except _SessionGone:
            set_props("session-message", {"children": SESSION_ENDED})
            raise PreventUpdate from None
        except Exception as error:  # noqa: BLE001 - the page gets one line; the console the traceback
            traceback.print_exc(file=sys.stderr)
            set_props("session-message", {"children": f"Something went wrong: {type(error).__name__}: {error}"})
            raise PreventUpdate from None

    return wrapper


def register(app, store, server_state) -> None:
    """All the callbacks of the page; `store` holds the sessions."""

    def session_of(sid):
        session = store.get(sid)
        if session is None:
            raise _SessionGone()
        return session

    # -- loading ------------------------------------------------------------------------------
    @app.callback(
        Output("poll", "interval", allow_duplicate=True),
        Output("load-error", "children", allow_duplicate=True),
        Input("demo", "n_clicks"),
        State("session", "data"),
        prevent_initial_call=True,
    )
    @_guarded
    def load_demo(n_clicks, sid):
        session = session_of(sid)
        server_state.start_demo(session)
        return FAST_POLL_MS, ""

    @app.callback(
        Output("load-progress", "value"),
        Output("load-progress", "style"),
        Output("load-status", "children"),
        Output("load-error", "children"),
        Output("poll", "interval"),
        Output("table-generation", "data"),
        Output("session-message", "children"),
        Input("poll", "n_intervals"),
        Input("upload-event", "data"),
        State("table-generation", "data"),
        State("session", "data"),
    )
    def poll(_, __, shown_generation, sid):
        session = store.get(sid)
        if session is None:
            return no_update, {"display": "none"}, "", no_update, 24 * 3600 * 1000, no_update, SESSION_ENDED
        loading = session.loading
        hidden = {"display": "none"}
        if loading.state == "reading":
            fraction = loading.fraction
            status = f"Reading {loading.name}" + (f": {fraction:.0%}" if fraction is not None else "…")
            # Without a fraction (a reader that takes the file whole) the bar runs indeterminate.
            return (f"{fraction:.4f}" if fraction is not None else None, {}, status, "", FAST_POLL_MS, no_update, "")
        generation = loading.generation if loading.generation != shown_generation else no_update
        if loading.state == "failed":
            return "0", hidden, "", loading.message, IDLE_POLL_MS, generation, ""
        status = loading.message if loading.state == "ready" else ""
        return "1", hidden, status, "", IDLE_POLL_MS, generation, ""

    choice_ids = [
        "conversation",
        "units",
        "codes",
        "metadata",
        "means-by",
        "gmr-x",
        "gmr-covariates",
        "gmr-y",
        "figure-by",
        "compare-by",
        "order",
    ]

    @app.callback(
        Output("preview-summary", "children"),
        Output("preview", "children"),
        *[Output(name, "options") for name in choice_ids],
        *[Output(name, "value", allow_duplicate=True) for name in choice_ids],
        Output("window-back", "value"),
        Output("rotation", "value"),
        Output("means-a", "value", allow_duplicate=True),
        Output("means-b", "value", allow_duplicate=True),
        Output("dims", "value"),
        Output("circle", "value"),
        # The groups offered with the values chosen, in one update: a value without its option is dropped.
        Output("means-a", "options", allow_duplicate=True),
        Output("means-b", "options", allow_duplicate=True),
        Input("table-generation", "data"),
        *[State(name, "value") for name in choice_ids],
        State("session", "data"),
        prevent_initial_call=True,
    )
    @_guarded
    def show_table(generation, *values_and_sid):
        *values, sid = values_and_sid
        session = session_of(sid)
        table = session.table
        if table is None:
            raise PreventUpdate
        summary, preview = _preview(table)
        kinds = column_kinds(table.frame)
        columns = list(table.frame.columns)
        plain = [{"label": c, "value": c} for c in columns]
        numeric_first = [{"label": f"{c} ({kinds[c]})", "value": c} for c in columns if kinds[c] != "text"] + [
            {"label": f"{c} (text)", "value": c} for c in columns if kinds[c] == "text"
        ]
        options = [plain, plain, numeric_first, plain, plain, plain, plain, plain, plain, plain, plain]
        # Choices that still name columns of the new table are kept (a corrected file keeps them).
        kept = []
        for value in values:
            if isinstance(value, list):
                kept.append([v for v in value if v in columns])
            else:
                kept.append(value if value in columns else None)
        extra = [no_update] * 6
        if server_state.is_demo(table) and not any(kept[:4]):
            demo = DEMO_CHOICES
            kept[:5] = [demo["conversation"], demo["units"], demo["codes"], demo["metadata"], demo["means_by"]]
            extra = [
                demo["window_back"],
                demo["rotation"],
                demo["means_a"],
                demo["means_b"],
                demo["dims"],
                demo["circle"],
            ]
        groups = group_options(table.frame, kept[choice_ids.index("means-by")])
        return (summary, preview, *options, *kept, *extra, groups, groups)

    @app.callback(
        Output("means-a", "options"),
        Output("means-b", "options"),
        Input("means-by", "value"),
        State("session", "data"),
        prevent_initial_call=True,
    )
    @_guarded
    def means_groups(by, sid):
        session = session_of(sid)
        options = group_options(session.table.frame, by) if session.table is not None else []
        return options, options

    @app.callback(
        Output("compare-a", "options"),
        Output("compare-b", "options"),
        Input("compare-by", "value"),
        State("session", "data"),
        prevent_initial_call=True,
    )
    @_guarded
    def compare_groups(by, sid):
        session = session_of(sid)
        fitted = session.analysis
        options = group_options(fitted.table.frame, by) if fitted is not None else []
        return options, options

    @app.callback(Output("means-box", "style"), Output("gmr-box", "style"), Input("rotation", "value"))
    def rotation_boxes(rotation):
        shown, hidden = {}, {"display": "none"}
        return (shown if rotation == "means" else hidden), (shown if rotation == "gmr" else hidden)

    # -- fitting ------------------------------------------------------------------------------
    choice_states = [
        State(name, "value")
        for name in (
            "conversation",
            "units",
            "codes",
            "metadata",
            "window-back",
            "window-back-unlimited",
            "window-forward",
            "window-forward-unlimited",
            "ordered",
            "binary",
            "rotation",
            "means-by",
            "means-a",
            "means-b",
            "gmr-x",
            "gmr-covariates",
            "gmr-y",
            "gmr-x-categorical",
            "gmr-y-categorical",
            "dims",
            "circle",
            "order",
        )
    ]
    fit_outputs = [Output(f"{name}-error", "children") for name in ERROR_CONTROLS]

    @app.callback(
        *fit_outputs,
        Output("model-generation", "data"),
        Output("results", "style"),
        Output("summary", "children"),
        Output("fitted-on", "children"),
        Output("fit-notices", "children"),
        Output("compare-by", "value", allow_duplicate=True),
        Output("compare-a", "value"),
        Output("compare-b", "value"),
        Output("figure-by", "value", allow_duplicate=True),
        Output("fit-status", "children"),
        Output("compare-a", "options", allow_duplicate=True),
        Output("compare-b", "options", allow_duplicate=True),
        Output("fit-count", "children"),
        Input("fit", "n_clicks"),
        *choice_states,
        State("compare-by", "value"),
        State("compare-a", "value"),
        State("compare-b", "value"),
        State("figure-by", "value"),
        State("model-generation", "data"),
        State("fit-count", "children"),
        State("session", "data"),
        running=[(Output("fit", "disabled"), True, False)],
        prevent_initial_call=True,
    )
    @_guarded
    def fit(
        _,
        conversation,
        units,
        codes,
        metadata,
        back,
        back_unlimited,
        forward,
        forward_unlimited,
        ordered,
        binary,
        rotation,
        means_by,
        means_a,
        means_b,
        gmr_x,
        gmr_covariates,
        gmr_y,
        gmr_x_categorical,
        gmr_y_categorical,
        dims,
        circle,
        order,
        compare_by,
        compare_a,
        compare_b,
        figure_by,
        generation,
        count,
        sid,
    ):
        session = session_of(sid)
        errors = {name: "" for name in ERROR_CONTROLS}
        count = str(int(count or 0) + 1)
        keep = [no_update] * 9 + [""] + [no_update] * 2 + [count]  # the status clears
        if session.table is None:
            errors["fit"] = "Load a table first (or try the demo data)."
            return (*errors.values(), *keep)
        window_errors = {}
        for name, value, unlimited in (
            ("window-back", back, back_unlimited),
            ("window-forward", forward, forward_unlimited),
        ):
            if not unlimited and value is None:
                window_errors[name] = "Give a whole number of lines, or tick “no limit”."
        if window_errors:
            errors.update(window_errors)
            return (*errors.values(), *keep)
        choices = Choices(
            conversation=conversation or [],
            units=units or [],
            codes=codes or [],
            metadata=metadata or [],
            window_back=None if back_unlimited else back,
            window_forward=None if forward_unlimited else forward,
            ordered=bool(ordered),
            binary=bool(binary),
            rotation=rotation,
            means_by=means_by,
            means_a=means_a,
            means_b=means_b,
            gmr_x=gmr_x,
            gmr_covariates=gmr_covariates or [],
            gmr_y=gmr_y,
            gmr_x_categorical=bool(gmr_x_categorical),
            gmr_y_categorical=bool(gmr_y_categorical),
            dims=dims,
            circle=bool(circle),
            order=order or [],
        )
        started = time.perf_counter()
        with session.lock:
            table = session.table
            try:
                fitted = Analysis.fit(table, choices)
            except ChoiceError as error:
                errors[error.control if error.control in errors else "fit"] = error.message
                return (*errors.values(), *keep)
            session.analysis = fitted
        summary = html_table(fitted.summary(), "axis", "summary-table")
        # A means rotation's groups are the natural first comparison and grouping of the figure.
        if rotation == "means" and not compare_by:
            compare_by, compare_a, compare_b = means_by, means_a, means_b
        metadata_columns = list(fitted.network.metadata.columns)
        if figure_by is None:
            figure_by = (
                means_by
                if rotation == "means"
                else next((c for c in metadata_columns if fitted.network.metadata[c].nunique() <= 8), None)
            )
        network = fitted.network
        fitted_on = (
            f"Fitted on {table.name}: {len(network.units):,} units, {len(network.codes)} codes, "
            f"{network.line_weights.shape[1]} {'directed' if network.ordered else 'undirected'} "
            f"connections, {int(network.line_counts.sum()):,} lines."
        )
        groups = group_options(table.frame, compare_by)
        return (
            *errors.values(),
            (generation or 0) + 1,
            {},
            summary,
            fitted_on,
            notice_list(fitted.notices, "accumulating and fitting"),
            compare_by,
            compare_a,
            compare_b,
            figure_by,
            f"Fitted in {time.perf_counter() - started:.1f} s.",
            groups,
            groups,
            count,
        )

    @app.callback(
        Output("network-graph", "figure"),
        Output("figure-by-error", "children"),
        Input("model-generation", "data"),
        Input("figure-by", "value"),
        State("session", "data"),
        prevent_initial_call=True,
    )
    @_guarded
    def figure(_, by, sid):
        # Drawing only reads the fitted model, so it takes no lock: the comparison (and the
        # downloads) need not wait for a large figure.
        fitted = session_of(sid).analysis
        if fitted is None:
            raise PreventUpdate
        try:
            return fitted.figure(by), ""
        except ChoiceError as error:
            # The figure without groups, and why the grouping was refused.
            return fitted.figure(None), error.message

    @app.callback(
        Output("comparison", "children"),
        Output("comparison-notices", "children"),
        Output("compare-error", "children"),
        Input("model-generation", "data"),
        Input("compare-by", "value"),
        Input("compare-a", "value"),
        Input("compare-b", "value"),
        State("session", "data"),
        prevent_initial_call=True,
    )
    @_guarded
    def comparison(_, by, a, b, sid):
        session = session_of(sid)
        with session.lock:
            fitted = session.analysis
            if fitted is None:
                raise PreventUpdate
            if by is None or a is None or b is None:
                fitted.comparison, fitted.compared, fitted.comparison_notices = None, None, []
                return html.Div("Choose a column and two of its groups.", className="hint"), [], ""
            try:
                table = fitted.compare(by, a, b)
            except ChoiceError as error:
                return "", [], error.message
        return (
            html_table(table, "axis", "comparison-table"),
            notice_list(fitted.comparison_notices, "comparing"),
            "",
        )

    # The figure as drawn, in the browser (plotly.js renders it), with the control's current view.
    for fmt in ("png", "svg"):
        app.clientside_callback(
            f"""function(n) {{
                if (!n) {{ return window.dash_clientside.no_update; }}
                const graph = document.querySelector('#network-graph .js-plotly-plot');
                if (graph) {{ Plotly.downloadImage(graph, {{format: '{fmt}', filename: 'network-space',
                                                           width: graph.offsetWidth, height: graph.offsetHeight}}); }}
                return '';
            }}""",
            Output("figure-saved", "children", allow_duplicate=True),
            Input(f"figure-{fmt}", "n_clicks"),
            prevent_initial_call=True,
        )
