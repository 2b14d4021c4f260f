"""
A generalized means rotation
============================

Which direction of the space goes with the speakers' scores, once their experience, whether a
moderator was present and how long their lines are have been accounted for? A generalized means
rotation finds it: its first axis, GMR1, is the direction most explained by the score after a
cross-validated lasso adjustment for the covariates.
"""

import pathlib

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

import kova

try:
    EXAMPLES = pathlib.Path(__file__).resolve().parents[1]
except NameError:  # the gallery runs each script from its own folder
    EXAMPLES = pathlib.Path.cwd().parent

COVARIATES = ["experience", "moderator", "words_per_line"]
lines = pd.read_csv(EXAMPLES / "data" / "lines.csv")
speakers = pd.read_csv(EXAMPLES / "data" / "units.csv").drop(columns="condition")
network = kova.accumulate(
    lines.merge(speakers, on="speaker"),
    units="speaker",
    conversation="conversation",
    codes=list(lines.columns[6:]),
    window_back=4,
    metadata=["condition", "score", *COVARIATES],
)
model = kova.Model(kova.GeneralizedMeansRotation("score", COVARIATES), dims=2).fit(network)
print(model.variance_share_.round(3))

# %%
# Left, the score against each speaker's position on GMR1; right, the mean network of all
# speakers in the plane of GMR1 and the second axis.

score = network.metadata["score"]
r = np.corrcoef(model.points_["GMR1"], score)[0, 1]
fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5.6), layout="constrained")
left.scatter(model.points_["GMR1"], score, color="tab:green")
left.set_xlabel("GMR1")
left.set_ylabel("score")
left.set_title(f"score against GMR1 (r = {r:+.2f})")
model.plot_network(ax=right, color="tab:green", points=True, title="mean network of all speakers")
