"""An end-to-end analysis of the bundled coded conversations (examples/data).

Run with `make demo`. It accumulates each conversation's connections, sums them per
speaker, and prints what it finds at each step; the picture of the network is written
to examples/output/network.png.
"""
from __future__ import annotations

import csv
import pathlib
import sys
import types

import numpy as np

import _libkova as kova

HERE = pathlib.Path(__file__).parent
sys.path.insert(0, str(HERE))

from demo_gmr import show_gmr  # noqa: E402
from demo_nodes import show_nodes  # noqa: E402
from demo_rotation import show_rotation  # noqa: E402
from demo_stats import show_stats  # noqa: E402

WINDOW_BACK = 4  # a line connects to the three lines before it


def load(data_dir: pathlib.Path) -> types.SimpleNamespace:
    with open(data_dir / "lines.csv", newline="") as f:
        rows = list(csv.reader(f))
    header, rows = rows[0], rows[1:]
    code_names = header[4:]
    with open(data_dir / "units.csv", newline="") as f:
        unit_rows = list(csv.reader(f))[1:]
    unit_names = [r[0] for r in unit_rows]
    unit_index = {name: i for i, name in enumerate(unit_names)}

    conversations, speakers_of = [], []
    for conversation in dict.fromkeys(r[0] for r in rows):
        mine = [r for r in rows if r[0] == conversation]
        conversations.append(np.array([[float(v) for v in r[4:]] for r in mine]))
        speakers_of.append(np.array([unit_index[r[2]] for r in mine]))

    return types.SimpleNamespace(
        code_names=code_names,
        conversations=conversations,
        speakers_of=speakers_of,
        unit_names=unit_names,
        unit_condition=np.array([int(r[1]) for r in unit_rows]),
        unit_score=np.array([float(r[3]) for r in unit_rows]),
        covariates=np.array([[float(r[2]), float(r[4]), float(r[5])] for r in unit_rows]),
        covariate_names=["experience", "moderator", "words_per_line"],
    )


def accumulate(analysis: types.SimpleNamespace) -> None:
    """Connection counts per line, summed per speaker, then the speakers' points."""
    n_units, n_codes = len(analysis.unit_names), len(analysis.code_names)
    line_weights = np.zeros((n_units, n_codes * (n_codes - 1) // 2))
    for codes, speakers in zip(analysis.conversations, analysis.speakers_of):
        per_line = kova.accumulate_stanza(codes, window_back=WINDOW_BACK)
        np.add.at(line_weights, speakers, per_line)
    lengths = np.linalg.norm(line_weights, axis=1, keepdims=True)
    normalised = np.divide(line_weights, lengths, out=np.zeros_like(line_weights), where=lengths > 0)
    analysis.line_weights = line_weights
    analysis.points = normalised - normalised.mean(axis=0)

    frm, to = kova.undirected_connection_key(n_codes)
    names = analysis.code_names
    n_lines = sum(len(c) for c in analysis.conversations)
    print(f"{len(analysis.conversations)} conversations, {n_lines} lines, {n_units} speakers, {n_codes} codes")
    print(f"connections per speaker: {line_weights.shape[1]} (window of {WINDOW_BACK} lines)")
    for condition in (0, 1):
        mean = line_weights[analysis.unit_condition == condition].mean(axis=0)
        top = np.argsort(mean)[::-1][:3]
        strongest = ", ".join(f"{names[frm[k]]} & {names[to[k]]} ({mean[k]:.1f})" for k in top)
        print(f"  condition {condition}: strongest connections {strongest}")


def main() -> None:
    output_dir = HERE / "output"
    output_dir.mkdir(exist_ok=True)
    analysis = load(HERE / "data")
    print("== Accumulation")
    accumulate(analysis)
    print("\n== Rotation")
    show_rotation(analysis)
    print("\n== Generalized means rotation")
    show_gmr(analysis)
    print("\n== Node positions")
    show_nodes(analysis, output_dir)
    print("\n== Fit and conversation windows")
    show_stats(analysis)


if __name__ == "__main__":
    main()
