"""Unit networks: the line weights of every unit, with the labels that name them."""
from __future__ import annotations

import dataclasses
import sys

import numpy as np
import pandas as pd

from kova import _checks, _engine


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


def accumulate(data, *, units, conversation, codes, window_back=1, window_forward=0, ordered=False, binary=True,
               metadata=(), threads=None, progress=None, assume_partitioned=False) -> Network:
    """Accumulates a table of coded lines into the network of each unit.

    Within each conversation (lines in the frame's order), every line's connections are
    counted over a window of `window_back` lines (the line itself included) and
    `window_forward` later lines; a unit's line weights are the sum over its lines, in
    every conversation. Windows never cross a conversation's boundary.

    Parameters
    ----------
    data : pandas or Dask DataFrame
        One row per line. It is not modified. A Dask frame is accumulated partition by
        partition on the active Dask scheduler, and the partial sums are added up.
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
    threads : int >= 1, or None
        Threads of the compiled accumulation. None: every core for a pandas frame, one
        per Dask task (Dask's workers run the tasks in parallel). The sums are the same
        for every thread count.
    progress : bool or None
        A progress bar. For a pandas frame it counts conversations, and None shows it
        when standard error is a terminal and the frame has at least 1,000,000 lines;
        for a Dask frame it counts tasks, and None shows none.
    assume_partitioned : bool
        Dask frames only: each conversation lies within one partition, so no shuffle is
        needed. A conversation found in two partitions raises ValueError. Partitions
        divided by the conversation column (its index, with known divisions) need no
        shuffle either.
    """
    task = Accumulation.checked(units=units, conversation=conversation, codes=codes, window_back=window_back,
                                window_forward=window_forward, ordered=ordered, binary=binary,
                                metadata=metadata, threads=threads)
    if progress is not None:
        progress = _checks.flag(progress, "progress")
    assume_partitioned = _checks.flag(assume_partitioned, "assume_partitioned")
    if _is_dask_frame(data):
        from kova import _dask

        return _dask.accumulate(data, task, progress=progress, assume_partitioned=assume_partitioned)
    _checks.require_frame(data)
    if progress is None:
        progress = len(data) >= _PROGRESS_MIN_LINES and sys.stderr is not None and sys.stderr.isatty()
    task.require_columns(data.columns, data)
    if len(data) == 0:
        raise ValueError("data: the frame has no rows; give at least one coded line")
    return task.network(task.unit_sums(data, threads=task.threads or _checks.default_thread_count(),
                                       progress=progress))


def _is_dask_frame(data) -> bool:
    # Dask is optional: a frame can only be Dask's if Dask is already imported.
    dask_dataframe = sys.modules.get("dask.dataframe")
    return dask_dataframe is not None and isinstance(data, dask_dataframe.DataFrame)


@dataclasses.dataclass(frozen=True)
class UnitSums:
    """Unit sums of some lines: the whole frame, or one partition of it."""

    line_weights: pd.DataFrame
    line_counts: pd.Series
    metadata: pd.DataFrame
    conversations: pd.Index  # the conversations whose lines were summed


@dataclasses.dataclass(frozen=True)
class Accumulation:
    """The checked arguments of one accumulation, and the work on one frame."""

    units: list
    conversation: list
    codes: list
    metadata: list
    window_back: int
    window_forward: int
    ordered: bool
    binary: bool
    threads: int | None  # None: the caller's default

    @classmethod
    def checked(cls, *, units, conversation, codes, window_back, window_forward, ordered, binary, metadata,
                threads) -> Accumulation:
        code_columns = _checks.column_list(codes, "codes", allow_empty=True)
        if len(code_columns) < 2:
            raise ValueError(f"codes: name at least two code columns (a connection joins two codes), "
                             f"got {code_columns}")
        return cls(
            units=_checks.column_list(units, "units"),
            conversation=_checks.column_list(conversation, "conversation"),
            codes=code_columns,
            metadata=_checks.column_list(metadata, "metadata", allow_empty=True),
            window_back=_checks.non_negative_window(window_back, "window_back", _UNBOUNDED),
            window_forward=_checks.non_negative_window(window_forward, "window_forward", _UNBOUNDED),
            ordered=_checks.flag(ordered, "ordered"),
            binary=_checks.flag(binary, "binary"),
            threads=_checks.thread_count(threads),
        )

    def require_columns(self, columns: pd.Index, frame=None) -> None:
        """Every named column is there (and, given a frame's dtypes, codes are numeric)."""
        for names, role in [(self.units, "units"), (self.conversation, "conversation"), (self.codes, "codes"),
                            (self.metadata, "metadata")]:
            _checks.require_columns(columns, names, role)
        if frame is not None:
            _checks.require_numeric(frame, self.codes, "codes")

    @property
    def connection_key(self) -> tuple[np.ndarray, np.ndarray]:
        import _libkova

        n_codes = len(self.codes)
        return _libkova.directed_connection_key(n_codes) if self.ordered else _libkova.undirected_connection_key(n_codes)

    @property
    def connection_labels(self) -> pd.Index:
        joiner = " -> " if self.ordered else " & "
        return pd.Index([f"{self.codes[f]}{joiner}{self.codes[t]}" for f, t in zip(*self.connection_key)],
                        name="connection")

    def unit_sums(self, data: pd.DataFrame, *, threads: int, progress: bool = False) -> UnitSums:
        """The sums of the units in `data`, a frame whose conversations are all whole."""
        _checks.require_no_missing(data, self.units, "units")
        _checks.require_no_missing(data, self.conversation, "conversation")
        code_columns = _checks.code_columns(data, self.codes, "codes")
        line_units, unit_labels = _factorize(data, self.units, sort=True)
        line_order, conversation_starts, conversation_labels = _conversations(data, self.conversation)
        unit_metadata = _metadata_per_unit(data, self.metadata, line_units, unit_labels)

        connection_labels = self.connection_labels
        sums = np.zeros((len(unit_labels), len(connection_labels)))
        line_counts = np.zeros(len(unit_labels), dtype=np.int64)
        for first, end in _conversation_batches(conversation_starts, progress):
            _engine.accumulate_units(code_columns, line_order, conversation_starts[first:end + 1], line_units, sums,
                                     line_counts, self.window_back, self.window_forward, self.binary, self.ordered,
                                     threads)
        return UnitSums(
            line_weights=pd.DataFrame(sums, index=unit_labels, columns=connection_labels, copy=False),
            line_counts=pd.Series(line_counts, index=unit_labels, name="lines"),
            metadata=unit_metadata,
            conversations=conversation_labels,
        )

    def network(self, sums: UnitSums) -> Network:
        return Network(
            line_weights=sums.line_weights,
            codes=tuple(self.codes),
            ordered=self.ordered,
            metadata=sums.metadata,
            connection_key=self.connection_key,
            line_counts=sums.line_counts,
            window_back=self.window_back,
            window_forward=self.window_forward,
            binary=self.binary,
        )


def _factorize(data: pd.DataFrame, columns: list, *, sort: bool) -> tuple[np.ndarray, pd.Index]:
    """Each row's group number (int64) and the group labels, one column or several."""
    if len(columns) == 1:
        column = data[columns[0]]
        numpy_integers = isinstance(column.dtype, np.dtype) and column.dtype.kind in "iu"
        by_range = _factorize_integer_range(column.to_numpy()) if sort and numpy_integers else None
        numbers, labels = by_range if by_range is not None else pd.factorize(column, sort=sort)
        labels = pd.Index(labels, name=columns[0])
    else:
        numbers, labels = pd.MultiIndex.from_frame(data[columns]).factorize(sort=sort)
        labels = labels.set_names(columns)
    return numbers.astype(np.int64, copy=False), labels


def _factorize_integer_range(values: np.ndarray) -> tuple[np.ndarray, np.ndarray] | None:
    """Sorted group numbers of integers that span a range not much longer than the column
    (unit ids, say), through a table over that range: several times faster than hashing.
    None when the range is too long for the table."""
    if not len(values):
        return None
    low, high = int(values.min()), int(values.max())
    if high - low > 2 * len(values) + _INTEGER_TABLE_SLACK or high > np.iinfo(np.int64).max:
        return None
    offsets = np.subtract(values, low, dtype=np.int64, casting="unsafe")  # exact: 0 <= offset <= high - low
    present = np.zeros(high - low + 1, dtype=bool)
    present[offsets] = True
    number_of_offset = np.cumsum(present, dtype=np.int64) - 1
    numbers = np.take(number_of_offset, offsets, out=offsets)
    labels = (np.flatnonzero(present) + low).astype(values.dtype)
    return numbers, labels


# Range a table may span beyond twice the column's length: small columns of scattered ids.
_INTEGER_TABLE_SLACK = 1 << 16


def _conversations(data: pd.DataFrame, columns: list) -> tuple[np.ndarray | None, np.ndarray, pd.Index]:
    """Each conversation's lines, in the frame's order: (line_order, starts, labels).
    Conversation c is lines line_order[starts[c]:starts[c+1]]; line_order is None when
    every conversation is already one run of neighbouring rows (a frame sorted or
    written conversation by conversation), and then the starts are row positions."""
    n_lines = len(data)
    if n_lines:
        changes = np.zeros(n_lines - 1, dtype=bool)
        for name in columns:
            column = data[name]
            values = (column.cat.codes.to_numpy() if isinstance(column.dtype, pd.CategoricalDtype)
                      else column.to_numpy())
            changes |= values[1:] != values[:-1]
        run_starts = np.concatenate([[0], np.flatnonzero(changes) + 1]).astype(np.int64)
        labels = (pd.Index(data[columns[0]].iloc[run_starts], name=columns[0]) if len(columns) == 1
                  else pd.MultiIndex.from_frame(data[columns].iloc[run_starts]))
        if labels.is_unique:
            return None, np.append(run_starts, n_lines), labels

    line_conversations, labels = _factorize(data, columns, sort=False)
    line_order = np.argsort(line_conversations, kind="stable").astype(np.int64, copy=False)
    starts = np.zeros(len(labels) + 1, dtype=np.int64)
    np.cumsum(np.bincount(line_conversations, minlength=len(labels)), out=starts[1:])
    return line_order, starts, labels


def _metadata_per_unit(data: pd.DataFrame, columns: list, line_units: np.ndarray,
                       unit_labels: pd.Index) -> pd.DataFrame:
    """The metadata columns once per unit; each must hold one value within a unit."""
    if not columns:
        return pd.DataFrame(index=unit_labels)
    grouped = data[columns].groupby(line_units, sort=True)
    for name, counts in grouped.nunique(dropna=False).items():
        varying = np.flatnonzero(counts.to_numpy() > 1)
        if len(varying):
            unit = _checks.plain(unit_labels[varying[0]])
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
