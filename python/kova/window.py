"""How wide a window the data ask for: the lagged dependence between the codes of a line and
those of the lines after it, pooled over the conversations of a frame."""

from __future__ import annotations

import dataclasses
import warnings

import numpy as np
import pandas as pd

from kova import _engine, _pandas
from kova import _validation as validation
from kova.exceptions import DataWarning

# Longer lags than this are never needed: conversations so long are read in pieces.
_MAX_WINDOW = 1_000_000

_CONSTRAINTS = {
    "conversation": validation.Columns(),
    "codes": validation.Columns(),
    "max_window": validation.Whole(1, _MAX_WINDOW),
    "min_overlap": validation.Whole(2),
    "order": validation.Columns(empty_allowed=True),
    "interleaved": validation.Flag(),
}

CURVES = ["frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight"]


@dataclasses.dataclass(frozen=True)
class ConversationWindow:
    """The result of `kova.conversation_window`.

    Attributes
    ----------
    window_size : int
        The first lag from the peak on at which the dependence has fallen to half the
        peak (1 when no lag shows dependence).
    peak_lag : int
        The lag (1 or more) of the strongest dependence; 0 when no lag shows any.
    curves : DataFrame
        One row per lag 0 … max_window (index ``lag``): ``frob``, the Frobenius norm of the
        pooled lagged cross-covariance; ``frob_sq_unbiased``, its square less what noise
        alone gives; ``frob_unbiased_signed``, the signed square root of that (the curve
        the peak and the window come from); ``total_weight``, the overlapping lines pooled.
        A lag no conversation reaches has NaN norms and a weight of 0. Its `attrs` hold
        the arguments and the number of conversations.
    """

    window_size: int
    peak_lag: int
    curves: pd.DataFrame

    @property
    def dependence(self) -> pd.Series:
        """The bias-corrected dependence per lag, the curve the window is read from."""
        return self.curves["frob_unbiased_signed"]

    @property
    def window_back(self) -> int:
        """The `window_back` of `kova.accumulate` that reaches `window_size` lines back:
        the line itself and the `window_size` lines before it."""
        return self.window_size + 1

    def plot(self, ax=None):
        """Draws the dependence per lag from lag 1 (lag 0, each line against itself, dwarfs
        the rest), half the peak, the peak lag and the window size; returns the matplotlib
        Axes."""
        import matplotlib.pyplot as plt

        if ax is None:
            _, ax = plt.subplots(figsize=(6.4, 4.0), layout="constrained")
        curve = self.dependence.iloc[1:]
        ax.axhline(0.0, color="0.75", linewidth=0.8)
        ax.plot(curve.index, curve.to_numpy(), marker="o", color="tab:blue", label="dependence")
        if self.peak_lag > 0:
            peak = float(curve.loc[self.peak_lag])
            ax.axhline(peak / 2, color="tab:blue", linestyle=":", linewidth=1.0, label="half the peak")
            ax.axvline(self.peak_lag, color="tab:orange", linestyle="--", label=f"peak lag {self.peak_lag}")
        ax.axvline(self.window_size, color="tab:green", linestyle="-.", label=f"window size {self.window_size}")
        ax.set_xlim(0.5, max(len(self.curves) - 1, 1) + 0.5)
        ax.set_xlabel("lag (lines)")
        ax.set_ylabel("lagged dependence (bias-corrected)")
        ax.set_title(f"Conversation window: {self.window_size} line(s) back")
        ax.legend(loc="upper right", fontsize="small")
        return ax

    def __repr__(self) -> str:
        return (
            f"<kova.ConversationWindow: window size {self.window_size}, peak lag {self.peak_lag}, "
            f"lags 0-{len(self.curves) - 1}, {self.curves.attrs['conversations']:,} conversations>"
        )


def conversation_window(
    data, *, conversation, codes, max_window=20, min_overlap=10, order=None, interleaved=False
) -> ConversationWindow:
    """The window that the data suggest: how many lines back a line still depends on.

    For each lag 0 … `max_window`, the cross-covariance of the codes of each line with the
    codes of the line `lag` lines later is pooled over the conversations that overlap
    themselves by at least `min_overlap` lines at that lag, and measured by its Frobenius
    norm, less the part that noise alone would give. The peak lag is the lag of the
    strongest dependence; the window size the first lag from the peak on at which the
    dependence has fallen to half the peak. Pass ``window_back=result.window_back`` to
    `kova.accumulate` to reach that far back.

    Parameters
    ----------
    data : pandas or Dask DataFrame
        One row per line, as for `kova.accumulate`. A Dask frame's conversation, order
        and code columns are computed into memory (one number per line and code), since
        each conversation is read whole and in order; for a corpus beyond memory, pass a
        sample of its conversations.
    conversation : column name or list of names
        Their combined values identify a conversation; windows never cross one.
    codes : list of column names
        The code columns: numeric and finite, usually 0/1.
    max_window : int >= 1
        The longest lag examined.
    min_overlap : int >= 2
        A conversation counts at a lag when it has at least this many lines beyond the lag.
    order : column name or list of names, optional
        Columns that order the lines within each conversation (a stable sort).
    interleaved : bool
        Conversations are meant to interleave: no warning for conversations in several
        runs of rows.

    Returns
    -------
    ConversationWindow
        `window_size`, `peak_lag`, the `curves` per lag, `window_back` and `plot()`.

    Warns
    -----
    DataWarning
        When no lag after 0 shows dependence (the window size is then 1 by default, not
        a finding), and for conversations in several runs of rows (unless `interleaved`).
    """
    checked = validation.validate(_CONSTRAINTS, locals())
    conversation, codes, order = checked["conversation"], checked["codes"], checked["order"]
    if validation.is_dask_frame(data):
        data = _in_memory(data, conversation, codes, order)
    validation.require_frame(data)
    for names, role in [(conversation, "conversation"), (codes, "codes"), (order, "order")]:
        validation.require_columns(data.columns, names, role)
    validation.require_numeric(data, codes, "codes")
    validation.require_lines(len(data))
    lines = _conversation_lines(data, conversation, codes, order)
    if len(lines.in_pieces) and not checked["interleaved"]:
        validation.warn_conversations_in_pieces(lines.in_pieces, conversation)
    raw = _engine.ccd_window(lines.lines, lines.starts, checked["max_window"], checked["min_overlap"])
    curves = pd.DataFrame(
        {name: raw[name] for name in CURVES},
        index=pd.Index(raw["lag"].astype(np.int64), name="lag"),
        columns=pd.Index(CURVES, name="curve"),
    )
    curves.attrs.update(
        max_window=checked["max_window"],
        min_overlap=checked["min_overlap"],
        conversations=len(lines.conversations),
        codes=list(codes),
    )
    if raw["peak_lag"] == 0:
        longest = int(np.diff(lines.starts).max())
        warnings.warn(
            "conversation_window: no lag from 1 to max_window shows dependence beyond noise, so the window "
            f"size of 1 is a default, not a finding (the longest conversation has {longest:,} lines; "
            f"min_overlap={checked['min_overlap']} of them must remain at a lag); try a smaller min_overlap "
            "or more conversations",
            DataWarning,
            stacklevel=2,
        )
    return ConversationWindow(window_size=int(raw["window_size"]), peak_lag=int(raw["peak_lag"]), curves=curves)


@dataclasses.dataclass(frozen=True)
class _Lines:
    """A frame's code columns, one row per line, conversation after conversation."""

    lines: np.ndarray  # lines x codes, float64, C order
    starts: np.ndarray  # conversation c is lines[starts[c]:starts[c+1]] (int64)
    conversations: pd.Index  # in the order of their first line in the frame
    in_pieces: pd.Index  # those whose lines lie in several separate runs of rows


def _conversation_lines(data: pd.DataFrame, conversation: list, codes: list, order: list) -> _Lines:
    """The code columns as one matrix of lines, each conversation's lines together and in
    order (the frame's, or sorted stably by the `order` columns), as accumulation takes them."""
    validation.require_no_missing(data, order, "order")
    line_order, starts, labels, in_pieces = _pandas.conversation_lines(data, conversation, order)
    columns, _ = validation.finite_code_columns(data, codes, "codes")
    lines = np.empty((len(data), len(codes)))
    for j, values in enumerate(columns):
        lines[:, j] = values if line_order is None else values[line_order]
    return _Lines(lines, starts, labels, in_pieces)


def _in_memory(data, conversation: list, codes: list, order: list) -> pd.DataFrame:
    """The columns the analysis reads, computed into a pandas frame in the Dask frame's
    order (a conversation held as the index becomes a column)."""
    if len(conversation) == 1 and conversation[0] not in data.columns and data.index.name == conversation[0]:
        data = data.reset_index()
    for names, role in [(conversation, "conversation"), (codes, "codes"), (order, "order")]:
        validation.require_columns(data.columns, names, role)
    needed = set(conversation + codes + order)
    return data[[name for name in data.columns if name in needed]].compute()
