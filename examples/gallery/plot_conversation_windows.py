"""
How far back a line answers
===========================

The lagged cross-covariance of each line's codes with those of the line ``lag`` lines later,
pooled over the conversations: its size with the bias of noise removed, lag by lag. The peak
lag and the lag at which the curve has fallen to half the peak suggest a ``window_back``
for :func:`kova.accumulate`.
"""

import pathlib

import matplotlib.pyplot as plt
import pandas as pd

import _libkova

try:
    EXAMPLES = pathlib.Path(__file__).resolve().parents[1]
except NameError:  # the gallery runs each script from its own folder
    EXAMPLES = pathlib.Path.cwd().parent

lines = pd.read_csv(EXAMPLES / "data" / "lines.csv")
codes = list(lines.columns[4:])
conversations = [group[codes].to_numpy(dtype=float) for _, group in lines.groupby("conversation", sort=False)]
window = _libkova.ccd_window(conversations, max_window=10)
print(f"peak lag {window['peak_lag']}, window size {window['window_size']}")

# %%
# Lag 0 (a line against itself) is far above the rest and is left out of the picture.

fig, ax = plt.subplots(figsize=(7, 4.2), layout="constrained")
lags = window["lag"][1:]
ax.plot(lags, window["frob_unbiased_signed"][1:], marker="o", label="bias removed")
ax.plot(lags, window["frob"][1:], marker=".", color="0.6", label="plain")
ax.axhline(0.0, color="0.8", linewidth=0.8)
ax.axvline(window["window_size"], color="tab:red", linestyle="--", label="window size")
ax.set_xlabel("lag (lines)")
ax.set_ylabel("Frobenius norm of the lagged cross-covariance")
ax.legend()
