"""
How far back a line answers
===========================

The lagged cross-covariance of each line's codes with those of the line ``lag`` lines later,
pooled over the conversations: its size with the bias of noise removed, lag by lag. The peak
lag and the lag at which the curve has fallen to half the peak suggest a ``window_back``
for :func:`kova.accumulate`.
"""

import pathlib

import pandas as pd

import kova

try:
    EXAMPLES = pathlib.Path(__file__).resolve().parents[1]
except NameError:  # the gallery runs each script from its own folder
    EXAMPLES = pathlib.Path.cwd().parent

lines = pd.read_csv(EXAMPLES / "data" / "lines.csv")
window = kova.conversation_window(lines, conversation="conversation", codes=list(lines.columns[6:]), max_window=10)
print(f"peak lag {window.peak_lag}, window size {window.window_size}: window_back={window.window_back}")

# %%
# The picture starts at lag 1: lag 0, each line against itself, is far above the rest.

ax = window.plot()
