"""The Dask backend: every partition of a Dask frame is summed to its units by the pandas
backend inside a Dask task, and the partial sums are added up in a tree. It runs on
whatever scheduler is active (threads, a local cluster or a remote one)."""

from __future__ import annotations

import dataclasses
import functools

import numpy as np
import pandas as pd

from kova import _validation as validation
from kova._pandas import Accumulation, UnitSums

# A row's place in the frame, carried through a shuffle: (partition, row within it).
_PARTITION, _ROW = "__kova_partition__", "__kova_row__"


def unit_sums(data, task: Accumulation, *, progress: bool | None, assume_partitioned: bool) -> UnitSums:
    import dask

    frame, divided = _conversation_as_column(data, task)
    task.require_columns(frame.columns, frame._meta)
    # In the frame's own order: a partition's columns taken in another order would be copied.
    needed = set(task.units + task.conversation + task.codes + task.metadata + task.order)
    frame = frame[[name for name in frame.columns if name in needed]]
    shuffled = not (assume_partitioned or divided)
    if shuffled:
        frame = frame.map_partitions(_with_positions, meta=_with_positions(frame._meta))
        frame = frame.shuffle(on=task.conversation)
    # Dask's workers run the tasks in parallel; one thread each unless asked otherwise.
    threads = task.threads or 1
    label_dtypes = _declared_label_dtypes(frame._meta, task.units + task.metadata)
    # Summed inside the partitions' own tasks (reading a file and summing it is one task),
    # each partition's sums held in a one-row frame of one object.
    sums = frame.map_partitions(
        _partition_sums, task, threads, shuffled, label_dtypes, meta=_SUMS_META, enforce_metadata=False
    )
    partials = sums.to_delayed()
    while len(partials) > 1:
        partials = [
            dask.delayed(_added)(*partials[i : i + _MERGED_AT_ONCE]) for i in range(0, len(partials), _MERGED_AT_ONCE)
        ]
    total = _unwrapped(_compute(partials[0], progress))
    validation.require_lines(int(total.line_counts.sum()))
    conversations = _whole_conversations(total.conversations)
    order = total.line_weights.index.sort_values()
    return UnitSums(
        line_weights=total.line_weights.reindex(order),
        line_counts=total.line_counts.reindex(order).astype(np.int64),
        metadata=total.metadata.reindex(order),
        conversations=conversations,
        in_pieces=_appended(total.in_pieces),
    )


@dataclasses.dataclass(frozen=True)
class _PartialSums:
    """Unit sums of some partitions, and each one's conversations (checked once, at the
    end: a conversation in two partitions would have been summed as two)."""

    line_weights: pd.DataFrame
    line_counts: pd.Series
    metadata: pd.DataFrame
    conversations: tuple[pd.Index, ...]
    in_pieces: tuple[pd.Index, ...]


def _conversation_as_column(data, task: Accumulation):
    """A conversation held as the index becomes a column; with known divisions each
    conversation is then whole within its partition."""
    # Conversations keyed by more columns (a time segment, say) are whole where the first is.
    name, rest = task.conversation[0], task.conversation[1:]
    if name in data.columns or data.index.name != name or any(other not in data.columns for other in rest):
        return data, False
    return data.reset_index(), bool(data.known_divisions)


def _with_positions(part: pd.DataFrame, partition_info=None) -> pd.DataFrame:
    number = 0 if partition_info is None else partition_info["number"]
    return part.assign(
        **{_PARTITION: np.full(len(part), number, dtype=np.int64), _ROW: np.arange(len(part), dtype=np.int64)}
    )


_SUMS_META = pd.DataFrame({"sums": pd.Series([], dtype=object)})


def _declared_label_dtypes(meta: pd.DataFrame, names: list) -> dict:
    """The frame's declared dtypes of the columns that label the result (categories
    excepted: Dask may not know them)."""
    return {name: meta[name].dtype for name in names if not isinstance(meta[name].dtype, pd.CategoricalDtype)}


def _partition_sums(
    part: pd.DataFrame, task: Accumulation, threads: int, shuffled: bool, label_dtypes: dict
) -> pd.DataFrame:
    # A reader may hold a column in another dtype than the frame declares (pyarrow's
    # strings, say), and not in every partition alike; the labels take the declared one,
    # so that the result's do not depend on which partition came first.
    differing = {name: dtype for name, dtype in label_dtypes.items() if part[name].dtype != dtype}
    if differing:
        part = part.astype(differing)
    if shuffled:
        # The shuffle kept no order; the frame's order within each conversation comes back.
        part = part.sort_values([_PARTITION, _ROW], kind="stable")
    sums = task.unit_sums(part, threads=threads, warn_labels=False)
    # After a shuffle the runs of rows are not the frame's: a conversation's pieces, once
    # apart, may now touch. Their places in the frame tell.
    in_pieces = _in_pieces_by_position(part, task.conversation) if shuffled else sums.in_pieces
    partial = _PartialSums(sums.line_weights, sums.line_counts, sums.metadata, (sums.conversations,), (in_pieces,))
    return pd.DataFrame({"sums": pd.Series([partial], dtype=object)})


def _unwrapped(sums) -> _PartialSums:
    return sums if isinstance(sums, _PartialSums) else sums["sums"].iloc[0]


# Partial sums added per task: few tasks, whose scheduling costs more than the adding.
_MERGED_AT_ONCE = 8


def _added(*parts) -> _PartialSums:
    return functools.reduce(_added_pair, map(_unwrapped, parts))


def _added_pair(a: _PartialSums, b: _PartialSums) -> _PartialSums:
    if len(a.line_counts) == 0:
        return dataclasses.replace(
            b, conversations=a.conversations + b.conversations, in_pieces=a.in_pieces + b.in_pieces
        )
    if len(b.line_counts) == 0:
        return dataclasses.replace(
            a, conversations=a.conversations + b.conversations, in_pieces=a.in_pieces + b.in_pieces
        )
    units = a.line_counts.index
    if units.equals(b.line_counts.index):
        weights = a.line_weights.to_numpy() + b.line_weights.to_numpy()
        counts = a.line_counts.to_numpy() + b.line_counts.to_numpy()
    else:
        units = units.union(b.line_counts.index)
        weights = np.zeros((len(units), a.line_weights.shape[1]))
        counts = np.zeros(len(units), dtype=np.int64)
        for part in (a, b):
            # Each part's units are distinct, so plain indexed adds are safe.
            at = units.get_indexer(part.line_counts.index)
            weights[at] += part.line_weights.to_numpy()
            counts[at] += part.line_counts.to_numpy()
    return _PartialSums(
        line_weights=pd.DataFrame(weights, index=units, columns=a.line_weights.columns, copy=False),
        line_counts=pd.Series(counts, index=units, name=a.line_counts.name),
        metadata=_combined_metadata(a.metadata, b.metadata),
        conversations=a.conversations + b.conversations,
        in_pieces=a.in_pieces + b.in_pieces,
    )


def _appended(parts: tuple[pd.Index, ...]) -> pd.Index:
    return parts[0].append(list(parts[1:])) if len(parts) > 1 else parts[0]


def _in_pieces_by_position(part: pd.DataFrame, columns: list) -> pd.Index:
    """The conversations of a shuffled partition whose rows were not neighbours in the
    frame: two rows next to each other in a conversation lie apart in one partition, or
    partitions apart. (A gap at the very end of a partition goes unseen.)"""
    conversation = part.groupby(columns, sort=False).ngroup().to_numpy()
    partition, row = part[_PARTITION].to_numpy(), part[_ROW].to_numpy()
    by_conversation = np.lexsort([row, partition, conversation])
    conversation, partition, row = conversation[by_conversation], partition[by_conversation], row[by_conversation]
    same = conversation[1:] == conversation[:-1]
    step = partition[1:] - partition[:-1]
    apart = same & (((step == 0) & (row[1:] - row[:-1] > 1)) | (step > 1) | ((step == 1) & (row[1:] > 0)))
    first_rows = by_conversation[1:][apart]
    labels = part.iloc[first_rows][columns]
    index = pd.Index(labels[columns[0]]) if len(columns) == 1 else pd.MultiIndex.from_frame(labels)
    return index.unique()


def _whole_conversations(parts: tuple[pd.Index, ...]) -> pd.Index:
    """All partitions' conversations, each of which must lie in one partition."""
    conversations = _appended(parts)
    if conversations.is_unique:
        return conversations
    split = conversations[conversations.duplicated()].unique()
    raise ValueError(
        f"conversation: conversation {validation.plain(split[0])!r} lies in more than one partition ({len(split)} such "
        "conversations), and a window needs all of a conversation's lines together; leave "
        "assume_partitioned=False so that the frame is shuffled by conversation, or repartition it so that "
        "each conversation lies in one partition (for example with set_index on the conversation column)"
    )


def _combined_metadata(a: pd.DataFrame, b: pd.DataFrame) -> pd.DataFrame:
    """Both partitions' metadata, which must agree on the units they share."""
    if not len(a.columns):
        return pd.DataFrame(index=a.index.union(b.index))
    shared = a.index.intersection(b.index)
    if len(shared):
        left, right = a.loc[shared], b.loc[shared]
        agree = (left == right) | (left.isna() & right.isna())
        for name in a.columns:
            differing = shared[~agree[name].to_numpy()]
            if len(differing):
                unit = differing[0]
                values = [left.loc[unit, name], right.loc[unit, name]]
                raise validation.metadata_not_constant(name, unit, values, "in different partitions")
    return pd.concat([a, b[~b.index.isin(shared)]])


def _compute(graph, progress: bool | None):
    import dask

    if not progress:
        return dask.compute(graph)[0]
    client = _active_client()
    if client is not None:
        from distributed import progress as show_progress

        future = client.compute(graph)
        show_progress(future)
        return future.result()
    from dask.diagnostics import ProgressBar

    with ProgressBar():
        return dask.compute(graph)[0]


def _active_client():
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None


def gathered_by_conversation(data, task: Accumulation, columns: list) -> tuple:
    """The frame's `columns` with each conversation whole within one partition (shuffled by
    conversation unless the frame is divided by it), and whether it was shuffled: then each
    partition goes through `in_frame_order` before its lines are read."""
    frame, divided = _conversation_as_column(data, task)
    task.require_columns(frame.columns, frame._meta)
    validation.require_columns(frame.columns, columns, "columns")
    wanted = set(columns)
    frame = frame[[name for name in frame.columns if name in wanted]]
    if divided:
        return frame, False
    frame = frame.map_partitions(_with_positions, meta=_with_positions(frame._meta))
    return frame.shuffle(on=task.conversation), True


def in_frame_order(part: pd.DataFrame) -> pd.DataFrame:
    """A shuffled partition's rows back in the frame's order, without the places that tell it."""
    return part.sort_values([_PARTITION, _ROW], kind="stable").drop(columns=[_PARTITION, _ROW])
