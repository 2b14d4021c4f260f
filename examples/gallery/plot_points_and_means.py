"""
Speakers' points and the condition means
========================================

Each speaker is a point of the fitted space; each condition's mean carries its 95 % confidence
interval on both axes. The nodes show which codes pull a speaker in each direction.
"""

import pathlib

import pandas as pd

import kova

try:
    EXAMPLES = pathlib.Path(__file__).resolve().parents[1]
except NameError:  # the gallery runs each script from its own folder
    EXAMPLES = pathlib.Path.cwd().parent

lines = pd.read_csv(EXAMPLES / "data" / "lines.csv")
network = kova.accumulate(
    lines,
    units="speaker",
    conversation="conversation",
    codes=list(lines.columns[6:]),
    window_back=4,
    metadata=["condition"],
)
model = kova.Model(kova.MeansRotation("condition", 1, 0), dims=2, circle=True).fit(network)

ax = model.plot_points("condition", colors={0: "tab:blue", 1: "tab:orange"}, nodes=True)

# %%
# How well the nodes reproduce the points, per axis: the correlation of point and centroid
# differences over all pairs of speakers, with its interval.

print(model.fit_quality_.round(3))
