"""
How each condition moved through the phases
===========================================

Each speaker's cumulative network at the end of each phase (its lines up to that phase),
placed in the space fitted on the whole of the work (a means rotation through the
conditions); each condition's mean at each phase, joined in time order, with its 95 %
intervals. The nodes lie far out beside the means, so the picture closes in on the means
and points to each node from the edge.
"""

import pathlib

import pandas as pd

import kova

try:
    EXAMPLES = pathlib.Path(__file__).resolve().parents[1]
except NameError:  # the gallery runs each script from its own folder
    EXAMPLES = pathlib.Path.cwd().parent

lines = pd.read_csv(EXAMPLES / "data" / "lines.csv")
args = dict(
    units="speaker", conversation="conversation", codes=list(lines.columns[6:]), window_back=4, metadata=["condition"]
)
# The first axis runs through the two conditions, condition 1 on its positive side.
model = kova.Model(kova.MeansRotation("condition", 1, 0)).fit(kova.accumulate(lines, **args))
over_time = kova.trajectories(lines, time="phase", **args)
print(model.trajectory_means(over_time, by="condition").round(3))

# %%
# The arrows run from phase 1 to phase 3.

ax = model.plot_trajectories(over_time, by="condition")
