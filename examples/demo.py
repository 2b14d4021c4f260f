"""An end-to-end analysis of the bundled coded conversations (examples/data), with kova.

Run with `make demo` (or `python examples/demo.py [output folder]`). It accumulates the
speakers' networks, places them in a space whose first axis separates the two conditions,
fits the codes as nodes, compares the conditions, tries a generalized means rotation on the
speakers' scores, follows each condition's mean through the three phases of the
conversations, reads the lines behind one connection, draws four pictures into
examples/output/ (the network of each condition, the speakers' points, the difference of the
conditions and the conditions' paths over the phases) and writes the interactive page
network.html beside them, with the lines behind every edge and a slider over the phases.
"""

from __future__ import annotations

import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import kova  # noqa: E402
from kova.plot import plot_group_networks  # noqa: E402

HERE = pathlib.Path(__file__).parent
COVARIATES = ["experience", "moderator", "words_per_line"]
COLORS = {0: "tab:blue", 1: "tab:orange"}
# How the lines were accumulated: a line connects to the three lines before it.
ACCUMULATION = dict(units="speaker", conversation="conversation", window_back=4)


def accumulate(lines: pd.DataFrame) -> kova.Network:
    """The speakers' networks, with each speaker's condition, score and covariates."""
    units = pd.read_csv(HERE / "data" / "units.csv").drop(columns="condition")
    data = lines.merge(units, on="speaker")
    return kova.accumulate(
        data, codes=list(lines.columns[6:]), metadata=["condition", "score", *COVARIATES], **ACCUMULATION
    )


def over_phases(lines: pd.DataFrame) -> kova.Network:
    """Each speaker's network up to the end of each phase of the conversation."""
    return kova.trajectories(lines, time="phase", codes=list(lines.columns[6:]), metadata=["condition"], **ACCUMULATION)


def fit_model(network: kova.Network) -> kova.Model:
    """A space whose first axis runs from condition 0 to condition 1, nodes on the circle."""
    return kova.Model(kova.MeansRotation("condition", 1, 0), dims=4, circle=True).fit(network)


def write_page(model: kova.Model, lines: pd.DataFrame, phases: kova.Network, output_dir: pathlib.Path) -> pathlib.Path:
    """The interactive page of the space: open it in any browser, offline. Clicking an edge
    or a speaker lists the lines behind it; a slider moves the conditions' means over time."""
    return model.to_html(output_dir / "network.html", by="condition", lines=lines, text="text", trajectories=phases)


def main(output_dir: pathlib.Path = HERE / "output") -> list[pathlib.Path]:
    lines = pd.read_csv(HERE / "data" / "lines.csv")
    codes = list(lines.columns[6:])
    pd.set_option("display.width", 110)

    print("== Accumulation (a line connects to the three lines before it)")
    network = accumulate(lines)
    print(network)
    for condition, group in network.line_weights.groupby(network.metadata["condition"]):
        strongest = group.mean().nlargest(3)
        print(
            f"  condition {condition}: strongest connections "
            + ", ".join(f"{name} ({weight:.1f})" for name, weight in strongest.items())
        )

    print("\n== Means rotation: the first axis runs from condition 0 to condition 1")
    model = fit_model(network)
    print(model.variance_share_.to_frame("share of variance").T.round(3).to_string())
    comparison = model.compare("condition", 1, 0)
    sizes = ["mean_a", "mean_b", "difference", "ci_low", "ci_high", "cohens_d"]
    comparison[sizes] = comparison[sizes].round(4) + 0.0  # no "-0.0000" for a difference of 1e-17
    print(
        comparison[sizes[:5] + ["p_t", "p_U", "cohens_d"]].to_string(
            float_format="{:.4f}".format, formatters={"p_t": "{:.1e}".format, "p_U": "{:.1e}".format}
        )
    )

    print("\n== Nodes on the circle of the first two axes; fit of the centroids to the points")
    angles = np.degrees(np.arctan2(model.nodes_["SVD2"], model.nodes_["MR1"])) % 360
    print("  " + ", ".join(f"{code} {angle:.0f}°" for code, angle in angles.sort_values().items()))
    print(model.fit_quality_.round(3).T.to_string())

    print(
        "\n== Generalized means rotation: the axis most explained by the score, adjusted for " + ", ".join(COVARIATES)
    )
    gmr = kova.Model(kova.GeneralizedMeansRotation("score", COVARIATES), dims=4).fit(network)
    print(gmr.variance_share_.to_frame("share of variance").T.round(3).to_string())
    r = np.corrcoef(gmr.points_["GMR1"], network.metadata["score"])[0, 1]
    print(f"  correlation of GMR1 with the score: {r:+.2f}")

    print("\n== Conversation windows")
    window = kova.conversation_window(lines, conversation="conversation", codes=codes)
    print(f"  lagged dependence peaks at lag {window.peak_lag}; window size {window.window_size}")

    print("\n== Over the phases: each condition's mean on MR1 up to the end of each phase (95 % interval)")
    phases = over_phases(lines)
    means = model.trajectory_means(phases, by="condition", dims=1)
    print(means[["MR1", "MR1_low", "MR1_high", "units"]].round(3).to_string())

    print("\n== The lines behind Claim & Evidence in condition 1: the first focal line and its window")
    behind = kova.connection_lines(
        lines, "Claim & Evidence", network=network, where={"condition": 1}, columns=["text"], max_lines=1
    )
    print(f"  {behind.attrs['total_focal_lines']} focal lines in all")
    for (_, row), line in behind.iterrows():
        print(f"  {'>' if line['is_focal'] else ' '} {line['speaker']} (row {row}): {line['text']}")

    output_dir.mkdir(parents=True, exist_ok=True)
    paths = [output_dir / name for name in ("networks.png", "points.png", "difference.png", "trajectories.png")]
    # One panel per condition, on one scale of edge widths, each in its condition's colour.
    panels = plot_group_networks(model, "condition", colors=COLORS, points=True)
    _save(panels[0].figure, paths[0])
    _save(model.plot_points("condition", colors=COLORS).figure, paths[1])
    _save(model.plot_difference("condition", 1, 0, colors=COLORS).figure, paths[2])
    _save(model.plot_trajectories(phases, by="condition", colors=COLORS).figure, paths[3])
    print("\npictures written: " + ", ".join(str(p) for p in paths))
    paths.append(write_page(model, lines, phases, output_dir))
    print(f"interactive page written (open it in a browser): {paths[-1]}")
    return paths


def _save(fig, path: pathlib.Path) -> None:
    fig.savefig(path, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "output")
