"""Networks over time: each unit's network at each time segment (cumulative, or of each
segment alone), from one accumulation keyed by unit and segment; and the mean point of
each group at each segment in a fitted space."""

from __future__ import annotations

import dataclasses
import warnings

import numpy as np
import pandas as pd
from scipy import stats

from kova import _validation as validation
from kova import accumulation
from kova import network as lookups
from kova._pandas import Accumulation, UnitSums
from kova.exceptions import DataWarning
from kova.network import Network

_CONSTRAINTS = {
    **accumulation.ARGUMENTS,
    "time": validation.OneColumn("one time column"),
    "cumulative": validation.Flag(),
}

_MEANS_CONSTRAINTS = {"dims": validation.Whole(1), "conf_level": validation.Fraction()}


def trajectories(
    data,
    *,
    time,
    cumulative=True,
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
    """Each unit's network at each time segment: its lines up to the segment, or in it alone.

    All segments come from one accumulation of the lines, keyed by unit and segment; the
    cumulative networks are then running sums over each unit's segments.

    Parameters
    ----------
    data : pandas or Dask DataFrame
        One row per line. It is not modified.
    time : column name
        Each line's segment (a week, an activity, an act): numbers sort as numbers, text as
        text. No value may be missing.
    cumulative : bool, default True
        True: a unit's network at segment s sums its lines in the segments up to s, as
        ``kova.accumulate`` does on the lines ``data[data[time] <= s]``. A unit with no line
        in a segment keeps its last network there (its row repeats); before its first line
        it has no row. Windows are those of the whole conversation, so along each
        conversation's lines the segments may never go back, and `window_forward` must be
        0 (a window forward would count lines of later segments).
        False: a unit's network at segment s sums its lines in s alone, as
        ``kova.accumulate`` does on ``data[data[time] == s]``: no window crosses from one
        segment to another. A unit with no line in a segment has no row there.
    units, conversation, codes, window_back, window_forward, ordered, binary, metadata, \
order, interleaved, threads, progress, assume_partitioned :
        As for `kova.accumulate`. A metadata column need only be constant within a unit's
        segment.

    Returns
    -------
    Network
        An ordinary network whose unit labels gain the segment as their last level (named
        after `time`): unit by unit, each unit's segments in sorted order. Its metadata
        gains the `time` column (so ``by=time`` groups rows by segment), its `line_counts`
        are the lines summed in each row, and its `time` names that level. A model places
        it with `Model.transform`, or is fitted on it; `trajectory_means` averages it.

    Raises
    ------
    ValueError
        For a missing segment and, when cumulative, for a conversation whose segments go
        back along its lines (order the lines, or use ``cumulative=False``).
    """
    checked = validation.validate(_CONSTRAINTS, locals())
    progress, assume_partitioned = checked.pop("progress"), checked.pop("assume_partitioned")
    interleaved, time, cumulative = checked.pop("interleaved"), checked.pop("time"), checked.pop("cumulative")
    if time is None:
        raise TypeError("time: name the column that holds each line's segment (a week, an activity), got None")
    if hasattr(data, "columns"):  # else the backend says what data must be
        validation.require_columns(data.columns, [time], "time")
    for role in ("units", "conversation", "codes", "order"):
        if time in checked[role]:
            raise ValueError(f"time: column {time!r} is also among the {role}; the segments need a column of their own")
    if cumulative and checked["window_forward"] != 0:
        raise ValueError(
            "window_forward: the lines up to a segment end there, so a window forward would count lines of later "
            f"segments, got {checked['window_forward']!r}; use window_forward=0, or cumulative=False"
        )
    conversation = checked["conversation"]
    # Keyed segment first: the lines of one segment then add into one block of the sums,
    # which stays in cache while the engine runs through them.
    checked.update(
        units=[time, *checked["units"]],
        conversation=conversation if cumulative else [*conversation, time],
        metadata=[name for name in checked["metadata"] if name != time],
    )
    task = accumulation.checked_task(checked, time=time, rising=cumulative)
    # Per segment, a conversation's runs are those of its segments: warned of here.
    sums = accumulation.backend_sums(
        data, task, progress=progress, assume_partitioned=assume_partitioned, interleaved=interleaved or not cumulative
    )
    if not cumulative and len(sums.in_pieces) and not interleaved:
        warnings.warn(
            f"conversation: {len(sums.in_pieces):,} segment(s) of a conversation lie in several separate runs of "
            f"rows (for example {validation.plain(sums.in_pieces[0])!r}); each is summed as one, its windows "
            "running across the gaps. Order the lines (order=...), or pass interleaved=True if that is intended",
            DataWarning,
            stacklevel=2,
        )
    sums = _unit_by_unit(sums, task, cumulative)
    metadata = sums.metadata.copy()
    metadata[time] = sums.line_weights.index.get_level_values(-1)
    return accumulation.network_of(
        dataclasses.replace(sums, metadata=metadata),
        task,
        interleaved=interleaved,
        conversation=tuple(conversation),
        time=time,
    )


def _unit_by_unit(sums: UnitSums, task: Accumulation, cumulative: bool) -> UnitSums:
    """Sums keyed (segment, unit) as rows of each unit's segments in order: as they are, or
    running sums over a segments × units grid whose rows begin at each unit's first line."""
    labels = sums.line_weights.index
    segment_numbers, segments = labels.get_level_values(0).factorize(sort=True)
    unit_numbers, unit_labels = labels.droplevel(0).factorize(sort=True)
    weights, counts = sums.line_weights.to_numpy(), sums.line_counts.to_numpy()
    if cumulative:
        n_segments, n_units = len(segments), len(unit_labels)
        task.require_memory(2 * n_units * n_segments)  # the grid, and the rows taken from it
        grid = np.zeros((n_segments, n_units, weights.shape[1]))
        grid[segment_numbers, unit_numbers] = weights
        np.cumsum(grid, axis=0, out=grid)
        running = np.zeros((n_segments, n_units), dtype=np.int64)
        running[segment_numbers, unit_numbers] = counts
        np.cumsum(running, axis=0, out=running)
        # Each cell's last row of sums so far (for its metadata); -1 before the unit's first line.
        source = np.full((n_segments, n_units), -1, dtype=np.int64)
        source[segment_numbers, unit_numbers] = np.arange(len(labels))
        np.maximum.accumulate(source, axis=0, out=source)
        unit_numbers, segment_numbers = np.nonzero(source.T >= 0)  # unit by unit, segments in order
        weights = grid[segment_numbers, unit_numbers]
        counts = running[segment_numbers, unit_numbers]
        rows = source[segment_numbers, unit_numbers]
    else:
        rows = np.lexsort((segment_numbers, unit_numbers))
        unit_numbers, segment_numbers = unit_numbers[rows], segment_numbers[rows]
        weights, counts = weights[rows], counts[rows]
    if isinstance(unit_labels, pd.MultiIndex):
        levels = [unit_labels.get_level_values(i).take(unit_numbers) for i in range(unit_labels.nlevels)]
    else:
        levels = [unit_labels.take(unit_numbers)]
    index = pd.MultiIndex.from_arrays(
        [*levels, segments.take(segment_numbers)], names=[*labels.names[1:], labels.names[0]]
    )
    return UnitSums(
        line_weights=pd.DataFrame(weights, index=index, columns=sums.line_weights.columns, copy=False),
        line_counts=pd.Series(counts, index=index, name=sums.line_counts.name),
        metadata=sums.metadata.iloc[rows].set_axis(index),
        conversations=sums.conversations,
        in_pieces=sums.in_pieces,
    )


def trajectory_means(model, trajectories, by=None, *, dims=2, conf_level=0.95) -> pd.DataFrame:
    """Each group's mean point at each segment, with its confidence interval per axis.

    Parameters
    ----------
    model : Model
        A fitted model: fitted on an ordinary network of the same codes (the usual case) or
        on the trajectories themselves.
    trajectories : Network
        Made by `kova.trajectories`; the model places it with `Model.transform`.
    by : hashable, optional
        A metadata column or a level of the unit labels that groups the units; None: all
        units form one group.
    dims : int, default 2
        How many leading axes.
    conf_level : float, default 0.95
        The level of the intervals: the mean ± t((1 + conf_level) / 2, n - 1) · sd / √n.

    Returns
    -------
    DataFrame
        One row per group and segment (a MultiIndex (by, segment), or the segment alone when
        `by` is None), in sorted order; per axis the columns "<axis>", "<axis>_low" and
        "<axis>_high", then "units", the number of units averaged. A segment where a unit
        has no row (before its first line, or any segment without its lines when not
        cumulative) leaves that unit out.

    Warns
    -----
    DataWarning
        For groups of one unit at a segment (their interval is NaN) and for units whose
        `by` is missing (left out).
    """
    validation.require_fitted(model, "trajectory_means")
    checked = validation.validate(_MEANS_CONSTRAINTS, {"dims": dims, "conf_level": conf_level})
    role = "trajectory_means" if by is None else f"trajectory_means(by={by!r})"
    network = lookups.checked_network(trajectories, f"{role}: trajectories")
    if network.time is None:
        raise ValueError(
            f"{role}: trajectories is an ordinary network, with no time segments; make it with "
            "kova.trajectories(data, time=..., ...)"
        )
    points = model.transform(network)
    dims = validation.dims_within(checked["dims"], points.shape[1], "dims", "the model")
    points = points.iloc[:, :dims]
    segments = pd.Series(network.units.get_level_values(-1), name=network.time)
    keys = [segments]
    if by is not None:
        values = lookups.unit_values(network, by, role)
        missing = values.isna().to_numpy()
        if missing.any():
            warnings.warn(
                f"{role}: leaves out {int(missing.sum())} row(s) whose {by!r} is missing; fill the missing values "
                "to keep those units",
                DataWarning,
                stacklevel=2,
            )
        keys = [pd.Series(values.to_numpy(), name=by), segments]
        keep = ~missing
        points, keys = points.iloc[keep], [key[keep] for key in keys]
    grouped = pd.DataFrame(points.to_numpy(), columns=points.columns).groupby(
        [key.reset_index(drop=True) for key in keys], sort=True
    )
    means, spread, n = grouped.mean(), grouped.std(ddof=1), grouped.size()
    counts = n.to_numpy()
    with np.errstate(invalid="ignore", divide="ignore"):
        half = stats.t.ppf((1.0 + checked["conf_level"]) / 2.0, counts - 1)[:, None] * spread.to_numpy()
        half /= np.sqrt(counts)[:, None]
    half[counts < 2] = np.nan
    single = n.index[counts < 2]
    if len(single):
        warnings.warn(
            f"{role}: {len(single)} group-segment(s) hold one unit ({validation.shown(list(single), limit=5)}): "
            "their intervals are NaN; a spread needs at least two units",
            DataWarning,
            stacklevel=2,
        )
    columns = {}
    for axis, (mean, width) in enumerate(zip(means.to_numpy().T, half.T, strict=True)):
        name = points.columns[axis]
        columns.update({name: mean, f"{name}_low": mean - width, f"{name}_high": mean + width})
    columns["units"] = counts.astype(np.int64)
    table = pd.DataFrame(columns, index=means.index)
    table.attrs.update(by=by, time=network.time, conf_level=checked["conf_level"])
    return table
