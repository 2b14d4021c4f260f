"""Unit networks: the line weights of every unit, with the labels that name them."""
from __future__ import annotations

import dataclasses
import sys

import numpy as np
import pandas as pd

from kova import _engine


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Network:
    """The connections of each unit, summed over its lines.

    Attributes
    ----------
    line_weights : DataFrame
        One row per unit (index: the unit labels, a MultiIndex when units are named by
        several columns), one column per connection, labelled "A & B" (undirected) or
        "A -> B" (directed: ground -> response).
    codes : tuple of str
        The code names, in the order of the code columns.
    ordered : bool
        True for directed connections.
    metadata : DataFrame
        Per unit, the metadata columns (same index as `line_weights`).
    connection_key : tuple of two int64 arrays
        (from, to): connection k joins code from[k] and code to[k] (ground and response
        when ordered).
    line_counts : Series
        The number of lines of each unit (same index).
    window_back, window_forward, binary :
        The accumulation's parameters.
    """

    line_weights: pd.DataFrame
    codes: tuple[str, ...]
    ordered: bool
    metadata: pd.DataFrame
    connection_key: tuple[np.ndarray, np.ndarray]
    line_counts: pd.Series
    window_back: int
    window_forward: int
    binary: bool

    @property
    def units(self) -> pd.Index:
        """The unit labels."""
        return self.line_weights.index

    @property
    def connections(self) -> pd.Index:
        """The connection labels."""
        return self.line_weights.columns

    def __repr__(self) -> str:
        kind = "directed" if self.ordered else "undirected"
        n_units, n_connections = self.line_weights.shape
        return (f"<kova.Network: {n_units} units, {len(self.codes)} codes, "
                f"{n_connections} {kind} connections, {int(self.line_counts.sum())} lines>")


_UNBOUNDED = 2**31 - 1
# Long runs report progress by default, when a person watches standard error.
_PROGRESS_MIN_LINES = 1_000_000
# With a progress bar, each compiled call takes about this share of the lines.
_PROGRESS_STEPS = 200


def accumulate(data: pd.DataFrame, *, units, conversation, codes, window_back=1, window_forward=0,
               ordered=False, binary=True, metadata=(), threads=None, progress=None) -> Network:
    """Accumulates a table of coded lines into the network of each unit.

    Within each conversation (lines in the frame's order), every line's connections are
    counted over a window of `window_back` lines (the line itself included) and
    `window_forward` later lines; a unit's line weights are the sum over its lines, in
    every conversation. Windows never cross a conversation's boundary.

    Parameters
    ----------
    data : DataFrame
        One row per line. It is not modified.
    units, conversation : column name or list of names
        Their combined values identify a unit and a conversation. A conversation's lines
        need not be contiguous in the frame.
    codes : list of column names
        The code columns: numeric and finite, usually 0/1; at least two.
    window_back, window_forward : int >= 0, or None for no limit
        `window_forward` applies to undirected networks only.
    ordered : bool
        Directed connections: codes of earlier lines in the window (ground) to codes of
        the line itself (response).
    binary : bool
        Count each connection at most once per line.
    metadata : list of column names
        Columns constant within each unit, kept once per unit.
    threads : int >= 1, or None for every core
        The sums are the same for every thread count.
    progress : bool or None
        A progress bar over conversations; None shows it when standard error is a
        terminal and the frame has at least 1,000,000 lines.
    """
    from kova import _checks

    _checks.require_frame(data)
    unit_columns = _checks.column_list(units, "units")
    conversation_columns = _checks.column_list(conversation, "conversation")
    code_columns = _checks.column_list(codes, "codes", allow_empty=True)
    metadata_columns = _checks.column_list(metadata, "metadata", allow_empty=True)
    for names, role in [(unit_columns, "units"), (conversation_columns, "conversation"),
                        (code_columns, "codes"), (metadata_columns, "metadata")]:
        _checks.require_columns(data, names, role)
    if len(code_columns) < 2:
        raise ValueError(f"codes: name at least two code columns (a connection joins two codes), "
                         f"got {code_columns}")
    if len(data) == 0:
        raise ValueError("data: the frame has no rows; give at least one coded line")
    window_back = _checks.non_negative_window(window_back, "window_back", _UNBOUNDED)
    window_forward = _checks.non_negative_window(window_forward, "window_forward", _UNBOUNDED)
    ordered = _checks.flag(ordered, "ordered")
    binary = _checks.flag(binary, "binary")
    threads = _checks.thread_count(threads)
    if progress is not None:
        progress = _checks.flag(progress, "progress")
    _checks.require_no_missing(data, unit_columns, "units")
    _checks.require_no_missing(data, conversation_columns, "conversation")
    code_matrix = _checks.numeric_matrix(data, code_columns, "codes")

    line_units, unit_labels = _factorize(data, unit_columns, sort=True)
    line_conversations, _ = _factorize(data, conversation_columns, sort=False)
    unit_metadata = _metadata_per_unit(data, metadata_columns, line_units, unit_labels)

    from_, to = _connection_key(len(code_columns), ordered)
    joiner = " -> " if ordered else " & "
    connection_labels = pd.Index([f"{code_columns[f]}{joiner}{code_columns[t]}" for f, t in zip(from_, to)],
                                 name="connection")
    # Lines grouped by conversation, each conversation's lines in the frame's order.
    line_order = np.argsort(line_conversations, kind="stable").astype(np.int64, copy=False)
    conversation_sizes = np.bincount(line_conversations)
    conversation_starts = np.zeros(len(conversation_sizes) + 1, dtype=np.int64)
    np.cumsum(conversation_sizes, out=conversation_starts[1:])

    sums = np.zeros((len(unit_labels), len(connection_labels)))
    if progress is None:
        progress = len(data) >= _PROGRESS_MIN_LINES and sys.stderr is not None and sys.stderr.isatty()
    for first, last in _conversation_batches(conversation_starts, progress):
        starts = conversation_starts[first:last + 1]
        _engine.accumulate_units(code_matrix, line_order[starts[0]:starts[-1]], starts - starts[0], line_units,
                                 sums, window_back, window_forward, binary, ordered, threads)

    line_counts = pd.Series(np.bincount(line_units, minlength=len(unit_labels)), index=unit_labels, name="lines")
    return Network(
        line_weights=pd.DataFrame(sums, index=unit_labels, columns=connection_labels, copy=False),
        codes=tuple(code_columns),
        ordered=ordered,
        metadata=unit_metadata,
        connection_key=(from_, to),
        line_counts=line_counts,
        window_back=window_back,
        window_forward=window_forward,
        binary=binary,
    )


def _factorize(data: pd.DataFrame, columns: list, *, sort: bool) -> tuple[np.ndarray, pd.Index]:
    """Each row's group number (int64) and the group labels, one column or several."""
    if len(columns) == 1:
        numbers, labels = pd.factorize(data[columns[0]], sort=sort)
        labels = pd.Index(labels, name=columns[0])
    else:
        numbers, labels = pd.MultiIndex.from_frame(data[columns]).factorize(sort=sort)
        labels = labels.set_names(columns)
    return numbers.astype(np.int64, copy=False), labels


def _metadata_per_unit(data: pd.DataFrame, columns: list, line_units: np.ndarray,
                       unit_labels: pd.Index) -> pd.DataFrame:
    """The metadata columns once per unit; each must hold one value within a unit."""
    if not columns:
        return pd.DataFrame(index=unit_labels)
    grouped = data[columns].groupby(line_units, sort=True)
    for name, counts in grouped.nunique(dropna=False).items():
        varying = np.flatnonzero(counts.to_numpy() > 1)
        if len(varying):
            unit = unit_labels[varying[0]]
            values = data.loc[line_units == varying[0], name].unique()[:3].tolist()
            raise ValueError(f"metadata: column {name!r} is not constant within unit {unit!r} "
                             f"(values {values}, {len(varying)} unit(s) in all); metadata must describe "
                             "a unit, so drop the column or add it to `units`")
    first = data[columns].iloc[_first_line_of_each_unit(line_units, len(unit_labels))]
    first.index = unit_labels
    return first


def _first_line_of_each_unit(line_units: np.ndarray, n_units: int) -> np.ndarray:
    first = np.full(n_units, len(line_units), dtype=np.int64)
    np.minimum.at(first, line_units, np.arange(len(line_units)))
    return first


def _connection_key(n_codes: int, ordered: bool) -> tuple[np.ndarray, np.ndarray]:
    import _libkova

    return _libkova.directed_connection_key(n_codes) if ordered else _libkova.undirected_connection_key(n_codes)


def _conversation_batches(conversation_starts: np.ndarray, progress: bool):
    """Runs of whole conversations, as (first, end) conversation numbers: all at once, or
    about 1/_PROGRESS_STEPS of the lines each under a progress bar."""
    n_conversations = len(conversation_starts) - 1
    if not progress:
        yield 0, n_conversations
        return
    from tqdm.auto import tqdm

    step = max(1, int(conversation_starts[-1]) // _PROGRESS_STEPS)
    with tqdm(total=n_conversations, unit="conversation", desc="accumulate") as bar:
        first = 0
        while first < n_conversations:
            target = conversation_starts[first] + step
            end = max(first + 1, int(np.searchsorted(conversation_starts, target, side="right")) - 1)
            end = min(end, n_conversations)
            yield first, end
            bar.update(end - first)
            first = end
