"""
The mean network of each condition
==================================

Accumulate each speaker's network, fit a space whose first axis runs between the two
conditions (a means rotation), and draw the mean network of each condition side by side, on one
scale of edge widths so that the two can be compared.
"""

import pathlib

import matplotlib.pyplot as plt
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
print(network)

# %%
# ``max_weight`` sets the weight drawn widest; the larger of the two conditions' strongest
# connections makes one scale for both pictures.

condition = network.metadata["condition"]
largest = max(model.mean_network(condition == value).max() for value in (0, 1))
fig, axes = plt.subplots(1, 2, figsize=(13, 5.6), layout="constrained")
for ax, value, color in zip(axes, (0, 1), ("tab:blue", "tab:orange"), strict=True):
    model.plot_network(
        ax=ax, units=condition == value, color=color, max_weight=largest, points=True, title=f"condition {value}"
    )
