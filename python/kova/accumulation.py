"""The front door of accumulation: the arguments checked once, then the pandas or the Dask
backend sums the lines to their units, and the Network is made here alone."""

from __future__ import annotations

import dataclasses
import sys

from kova import _dask, _pandas
from kova import _validation as validation
from kova.network import Network

# Long runs report progress by default, when a person watches standard error.
_PROGRESS_MIN_LINES = 1_000_000

_CONSTRAINTS = {
    "codes": validation.Columns(empty_allowed=True),
    "units": validation.Columns(),
    "conversation": validation.Columns(),
    "metadata": validation.Columns(empty_allowed=True),
    "window_back": validation.Window("the window holds the line itself and the lines before it: 1 is the line alone"),
    "window_forward": validation.Window("it counts the lines after the line itself: 0 for none"),
    "ordered": validation.Flag(),
    "binary": validation.Flag(),
    "order": validation.Columns(empty_allowed=True),
    "threads": validation.Threads(),
    "progress": validation.Flag(allow_none=True),
    "assume_partitioned": validation.Flag(),
    "interleaved": validation.Flag(),
}
# The same arguments, checked alike, where other entry points take them.
ARGUMENTS = _CONSTRAINTS


def accumulate(
    data,
    *,
    units,
    conversation,
    codes,
    window_back=1,
    window_forward=0,
    ordered=False,
    binary=True,
    metadata=(),
    order=None,
    interleaved=False,
    threads=None,
    progress=None,
    assume_partitioned=False,
) -> Network:
    """Accumulate a table of coded lines into the network of each unit.

    Within each conversation, every line's connections are counted over a window of
    `window_back` lines (the line itself included) and `window_forward` later lines; a
    unit's line weights are the sum over its lines, in every conversation. Windows never
    cross a conversation's boundary. Without `order`, the frame's row order is the order of
    the lines: a table read from a database, or after a merge or a groupby, may have none
    that means anything, so name the column that orders the lines.

    Parameters
    ----------
    data : pandas or Dask DataFrame
        One row per line. It is not modified. A Dask frame is accumulated partition by
        partition on the active Dask scheduler, and the partial sums are added up.
    units, conversation : column name or list of names
        Their combined values identify a unit and a conversation (e.g. a file and a chat
        number within it). A conversation's lines need not be contiguous in the frame, but
        when they lie in several separate runs of rows, a `kova.DataWarning` says so.
    codes : list of column names
        The code columns: numeric and finite, usually 0/1; at least two.
    window_back : int >= 0, or None for no limit
        The lines of the window up to the line itself, that line included: 1 (or 0) is the
        line alone, 4 the line and the three before it.
    window_forward : int >= 0, or None for no limit
        The lines after the line itself; undirected networks only (a directed network
        counts from earlier lines to the line itself).
    ordered : bool
        Directed connections: codes of earlier lines in the window (ground) to codes of the
        line itself (response). Besides those, each pair of distinct codes within the
        line itself counts half in each direction, so a window of one line is not empty,
        and `binary=False` can give half counts.
    binary : bool
        Count each connection at most once per line.
    metadata : list of column names
        Columns constant within each unit, kept once per unit.
    order : column name or list of names, optional
        Columns that order the lines within each conversation (a stable sort: ties keep
        the frame's order). They may hold no missing values.
    interleaved : bool
        Conversations are meant to interleave (chat threads, say): no warning for
        conversations in several runs of rows.
    threads : int from 1 to 1024, or None
        Threads of the compiled accumulation, never more than there are conversations.
        None: every core for a pandas frame, one per Dask task (Dask's workers run the tasks
        in parallel). The sums are the same for every thread count.
    progress : bool or None
        A progress bar. For a pandas frame it counts conversations, and None shows it
        when standard error is a terminal and the frame has at least 1,000,000 lines;
        for a Dask frame it counts tasks, and None shows none.
    assume_partitioned : bool
        Dask frames only: each conversation lies within one partition, so no shuffle is
        needed. A conversation found in two partitions raises ValueError. Partitions
        divided by the conversation column (its index, with known divisions) need no
        shuffle either.

    Returns
    -------
    Network
        One row of line weights per unit, in the sorted order of the unit labels.

    Warns
    -----
    DataWarning
        For conversations in several runs of rows (unless `interleaved`), and for a
        units, conversation or metadata column whose values differ in type but read
        alike (1 and "1").
    """
    checked = validation.validate(_CONSTRAINTS, locals())
    progress, assume_partitioned = checked.pop("progress"), checked.pop("assume_partitioned")
    interleaved = checked.pop("interleaved")
    task = checked_task(checked)
    sums = backend_sums(data, task, progress=progress, assume_partitioned=assume_partitioned, interleaved=interleaved)
    return network_of(sums, task, interleaved=interleaved)


def checked_task(checked: dict, **extra) -> _pandas.Accumulation:
    """The accumulation of checked arguments (those of `_CONSTRAINTS` but the three flags
    about running it), with `extra` fields of `_pandas.Accumulation`."""
    checked["window_back"] = max(checked["window_back"], 1)  # 0 and 1 both mean the line alone
    if len(checked["codes"]) < 2:
        raise ValueError(
            f"codes: name at least two code columns (a connection joins two codes), got {checked['codes']}"
        )
    task = _pandas.Accumulation(**checked, **extra)
    task.require_memory(n_units=1)  # the connection labels alone
    return task


def backend_sums(data, task: _pandas.Accumulation, *, progress, assume_partitioned: bool, interleaved: bool):
    """The unit sums of a pandas or a Dask frame, with the warning of conversations in pieces."""
    if validation.is_dask_frame(data):
        sums = _dask.unit_sums(data, task, progress=progress, assume_partitioned=assume_partitioned)
    else:
        validation.require_frame(data)
        if progress is None:
            progress = len(data) >= _PROGRESS_MIN_LINES and sys.stderr is not None and sys.stderr.isatty()
        task.require_columns(data.columns, data)
        validation.require_lines(len(data))
        sums = task.unit_sums(data, threads=task.threads or validation.default_thread_count(), progress=progress)
    if len(sums.in_pieces) and not interleaved:
        validation.warn_conversations_in_pieces(sums.in_pieces, task.conversation)
    return sums


def network_of(sums: _pandas.UnitSums, task: _pandas.Accumulation, *, interleaved: bool, **fields) -> Network:
    """The Network of some unit sums; `fields` are further Network fields (or replace the
    task's conversation columns)."""
    network = Network(
        line_weights=sums.line_weights,
        codes=tuple(task.codes),
        ordered=task.ordered,
        metadata=sums.metadata,
        connection_key=task.connection_key,
        line_counts=sums.line_counts,
        window_back=task.window_back,
        window_forward=task.window_forward,
        binary=task.binary,
        conversation=tuple(task.conversation),
        order=tuple(task.order),
        interleaved=interleaved,
    )
    return dataclasses.replace(network, **fields) if fields else network
