"""The analysis behind the page: the analyst's choices turned into kova's calls, the results
the page shows and the files it hands out, and the script that makes the same calls.

Everything goes through kova's public names, with the arguments exactly as chosen, so that
the script reproduces the app's numbers call for call.
"""

from __future__ import annotations

import dataclasses
import io
import re
import threading
from typing import Any

import pandas as pd

import kova
from kova import interactive
from kova.app import notices
from kova.app.tables import Table

# The errors of a wrong choice: kova's own checks raise these, with a message for the analyst.
CHOICE_ERRORS = (TypeError, ValueError, KeyError)
# matplotlib's text layout keeps global state; one picture at a time across sessions.
_DRAWING = threading.Lock()
PICTURES = ("network", "points", "difference")
PICTURE_SIZE = (7.5, 6.5)


@dataclasses.dataclass
class Choices:
    """What the analyst picked, as the values kova's calls take."""

    conversation: list = dataclasses.field(default_factory=list)
    units: list = dataclasses.field(default_factory=list)
    codes: list = dataclasses.field(default_factory=list)
    metadata: list = dataclasses.field(default_factory=list)
    window_back: Any = 1
    window_forward: Any = 0
    ordered: bool = False
    binary: bool = True
    rotation: str = "svd"  # svd, means or gmr
    means_by: Any = None
    means_a: Any = None
    means_b: Any = None
    gmr_x: Any = None
    gmr_covariates: list = dataclasses.field(default_factory=list)
    gmr_y: Any = None
    gmr_x_categorical: bool = False
    gmr_y_categorical: bool = False
    dims: Any = 2
    circle: bool = False
    order: list = dataclasses.field(default_factory=list)

    def accumulate_arguments(self) -> dict:
        arguments = dict(
            units=_one_or_all(self.units),
            conversation=_one_or_all(self.conversation),
            codes=list(self.codes),
            window_back=self.window_back,
            window_forward=self.window_forward,
            ordered=self.ordered,
            binary=self.binary,
            metadata=list(self.metadata),
        )
        if self.order:  # only when chosen, so that a kova without `order` takes the call as well
            arguments["order"] = _one_or_all(self.order)
        return arguments

    def rotation_object(self):
        if self.rotation == "means":
            return kova.MeansRotation(self.means_by, self.means_a, self.means_b)
        if self.rotation == "gmr":
            return kova.GeneralizedMeansRotation(
                self.gmr_x,
                covariates=list(self.gmr_covariates),
                y=self.gmr_y,
                x_categorical=self.gmr_x_categorical,
                y_categorical=self.gmr_y_categorical,
            )
        return "svd"

    def rotation_source(self) -> str:
        if self.rotation == "means":
            return f"kova.MeansRotation({self.means_by!r}, {self.means_a!r}, {self.means_b!r})"
        if self.rotation == "gmr":
            return (
                f"kova.GeneralizedMeansRotation({self.gmr_x!r}, covariates={list(self.gmr_covariates)!r}, "
                f"y={self.gmr_y!r}, x_categorical={self.gmr_x_categorical!r}, "
                f"y_categorical={self.gmr_y_categorical!r})"
            )
        return "'svd'"


def _one_or_all(columns: list):
    """A single column by its name (as an analyst writes it), several as a list."""
    columns = list(columns or [])
    return columns[0] if len(columns) == 1 else columns


class ChoiceError(Exception):
    """A choice kova refused: its message, and the control on the page it belongs beside."""

    def __init__(self, control: str, message: str):
        super().__init__(message)
        self.control = control
        self.message = message


def message_of(error: BaseException) -> str:
    # A KeyError's str() quotes its message; the analyst sees the message itself.
    if isinstance(error, KeyError) and len(error.args) == 1 and isinstance(error.args[0], str):
        return error.args[0]
    return str(error)


# kova's messages begin with the argument they are about; each maps to a control of the page.
_CONTROLS = {
    "units": "units",
    "conversation": "conversation",
    "codes": "codes",
    "metadata": "metadata",
    "window_back": "window-back",
    "window_forward": "window-forward",
    "ordered": "ordered",
    "binary": "binary",
    "order": "order",
    "dims": "dims",
    "circle": "circle",
    "rotation": "rotation",
    "MeansRotation": "means",
    "GeneralizedMeansRotation": "gmr",
    "compare": "compare",
    "to_html": "figure-by",
    "by": "figure-by",
}
_STEP_CONTROLS = {"accumulate": "fit", "fit": "fit", "compare": "compare", "figure": "figure-by"}


def control_for(message: str, step: str) -> str:
    """The control that a message of kova's is about: the argument it names first (after an
    entry point's name, as in "to_html: by=..."), else the step's own control."""
    if step == "figure":
        return "figure-by"
    control = None
    for name in re.findall(r"^\s*([A-Za-z_]+)(?:[:=(]|\s)(?:\s*([A-Za-z_]+)[:=(])?", message)[:1]:
        control = _CONTROLS.get(name[0]) or _CONTROLS.get(name[1])
    if step == "compare" and control not in ("compare", "dims"):
        return "compare"
    return control or _STEP_CONTROLS[step]


def _call(step: str, function, *args, **kwargs):
    try:
        return function(*args, **kwargs)
    except CHOICE_ERRORS as error:
        message = message_of(error)
        raise ChoiceError(control_for(message, step), message) from None


@dataclasses.dataclass
class Analysis:
    """A fitted analysis of one table, and the comparison and grouping shown with it."""

    table: Table
    choices: Choices
    network: Any
    model: Any
    # What kova warned of while accumulating and fitting, and while comparing.
    notices: list[str] = dataclasses.field(default_factory=list)
    comparison_notices: list[str] = dataclasses.field(default_factory=list)
    comparison: pd.DataFrame | None = None
    compared: tuple | None = None  # (by, a, b)
    figure_by: Any = None

    @classmethod
    def fit(cls, table: Table, choices: Choices) -> Analysis:
        with notices.listening() as heard:
            network = _call("accumulate", kova.accumulate, table.frame, **choices.accumulate_arguments())
            model = kova.Model(choices.rotation_object(), dims=choices.dims, circle=choices.circle)
            model = _call("fit", model.fit, network)
            model.fit_quality_  # computed on first read, with warnings of its own  # noqa: B018
        return cls(table, choices, network, model, notices=heard)

    @property
    def n_axes(self) -> int:
        return self.model.points_.shape[1]

    def compare(self, by, a, b) -> pd.DataFrame:
        """The comparison of groups a and b of `by` on every axis kept; remembered for the
        downloads and the script. A failed choice forgets the earlier comparison."""
        self.comparison, self.compared, self.comparison_notices = None, None, []
        with notices.listening() as heard:
            table = _call("compare", self.model.compare, by, a, b, dims=self.n_axes)
        self.comparison, self.compared, self.comparison_notices = table, (by, a, b), heard
        return table

    def figure(self, by):
        """The interactive figure of the page (`to_html`'s), grouped by `by` or not at all."""
        figure = _call("figure", interactive.network_figure, self.model, by=by)
        self.figure_by = by
        return figure

    def summary(self) -> pd.DataFrame:
        """Per axis: its share of the variance and the fit of the nodes to the points."""
        table = pd.concat([self.model.variance_share_, self.model.fit_quality_], axis=1)
        return table

    # -- what the analyst takes away ------------------------------------------------------------

    def csv(self, what: str) -> str:
        frames = {"points": self.model.points_, "nodes": self.model.nodes_, "comparison": self.comparison}
        frame = frames[what]
        if frame is None:
            raise LookupError("there is no comparison yet: choose two groups to compare first")
        return frame.to_csv()

    def picture(self, what: str, fmt: str) -> bytes:
        from matplotlib.figure import Figure

        compared = self.compared
        if what == "difference" and compared is None:
            raise LookupError("the difference picture needs two groups: choose them under Compare first")
        with _DRAWING:
            figure = Figure(figsize=PICTURE_SIZE, layout="constrained")
            ax = figure.subplots()
            if what == "network":
                self.model.plot_network(ax=ax)
            elif what == "points":
                self.model.plot_points(self.figure_by, ax=ax)
            elif compared is not None:
                by, a, b = compared
                self.model.plot_difference(by, a, b, ax=ax)
            buffer = io.BytesIO()
            figure.savefig(buffer, format=fmt, dpi=150)
        return buffer.getvalue()

    def page(self, path) -> None:
        self.model.to_html(path, by=self.figure_by)

    def script(self) -> str:
        return script_for(self)


_SCRIPT = '''"""{title}

Made in kova's app (kova {version}) from the file {name!r}; it makes the app's calls with the
arguments chosen there, so that on the same file it gives the same numbers.

    python {script_name} [DATA_FILE] [OUTPUT_FOLDER]

DATA_FILE defaults to {name!r}; the results go to OUTPUT_FOLDER (default: kova-output):
points.csv, nodes.csv{comparison_files}, network.html and the pictures {picture_files}.
"""
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402

import kova  # noqa: E402

data_file = sys.argv[1] if len(sys.argv) > 1 else {name!r}
output = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "kova-output")
output.mkdir(parents=True, exist_ok=True)

data = {read_call}
network = kova.accumulate(
    data,
{accumulate_arguments}
)
model = kova.Model({rotation}, dims={dims!r}, circle={circle!r}).fit(network)
{compare_line}
print(network)
print(model.variance_share_.to_string())
print(model.fit_quality_.to_string())
{compare_print}
model.points_.to_csv(output / "points.csv")
model.nodes_.to_csv(output / "nodes.csv")
{compare_save}model.to_html(output / "network.html", by={figure_by!r})


def save(picture, name):
    figure, ax = plt.subplots(figsize={size!r}, layout="constrained")
    picture(ax=ax)
    figure.savefig(output / name, dpi=150)
    plt.close(figure)


save(model.plot_network, "network.png")
save(lambda ax: model.plot_points({figure_by!r}, ax=ax), "points.png")
{difference_picture}print(f"results written to {{output}}")
'''


def script_for(analysis: Analysis, script_name: str = "kova_analysis.py") -> str:
    choices, table = analysis.choices, analysis.table
    arguments = choices.accumulate_arguments()
    compare_line = compare_print = compare_save = difference = ""
    comparison_files, pictures = "", ["network.png", "points.png"]
    if analysis.compared is not None:
        by, a, b = analysis.compared
        compare_line = f"comparison = model.compare({by!r}, {a!r}, {b!r}, dims={analysis.n_axes})\n"
        compare_print = "print(comparison.to_string())\n"
        compare_save = 'comparison.to_csv(output / "comparison.csv")\n'
        difference = f'save(lambda ax: model.plot_difference({by!r}, {a!r}, {b!r}, ax=ax), "difference.png")\n'
        comparison_files = ", comparison.csv"
        pictures.append("difference.png")
    return _SCRIPT.format(
        title="The network analysis of coded discourse made in kova's app, as a script.",
        version=_kova_version(),
        name=table.name,
        script_name=script_name,
        comparison_files=comparison_files,
        picture_files=", ".join(pictures),
        read_call=table.read_call.format(path="data_file"),
        accumulate_arguments="\n".join(f"    {key}={value!r}," for key, value in arguments.items()),
        rotation=choices.rotation_source(),
        dims=choices.dims,
        circle=choices.circle,
        compare_line=compare_line,
        compare_print=compare_print,
        compare_save=compare_save,
        figure_by=analysis.figure_by,
        size=PICTURE_SIZE,
        difference_picture=difference,
    )


def _kova_version() -> str:
    from importlib import metadata

    try:
        return metadata.version("libkova")
    except metadata.PackageNotFoundError:
        return "unknown"
