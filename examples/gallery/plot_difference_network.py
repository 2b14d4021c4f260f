"""
The difference of two conditions
================================

The subtracted network: each connection drawn in the colour of the condition whose speakers
make it more, its width growing with the difference of the mean line weights, with the two
conditions' mean points. The table beside it compares the conditions on each axis.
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

ax = model.plot_difference("condition", 1, 0, colors={0: "tab:blue", 1: "tab:orange"})

# %%
# Condition 1 against condition 0 on each axis: the difference of the means with Welch's
# interval, Welch's t test, the Mann–Whitney U test and Cohen's d.

comparison = model.compare("condition", 1, 0)
print(comparison[["mean_a", "mean_b", "difference", "ci_low", "ci_high", "p_t", "p_U", "cohens_d"]].round(4).T)
