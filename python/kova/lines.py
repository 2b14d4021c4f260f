"""The way back from a connection to the lines that made it: the focal lines of a frame at
which the accumulation counted one connection, each with the other lines of its window."""

from __future__ import annotations

import dataclasses
import difflib
from collections.abc import Hashable, Iterable, Mapping
from typing import Any

import numpy as np
import pandas as pd

from kova import _dask, _engine, _pandas, accumulation
from kova import _validation as validation
from kova.network import Network

# The accumulation's own arguments, checked by its own constraints.
_ACCUMULATION = (
    "units",
    "conversation",
    "codes",
    "window_back",
    "window_forward",
    "ordered",
    "binary",
    "order",
    "interleaved",
    "threads",
)
# What each of them is when not given: with network=, any other value is a second answer.
_DEFAULTS = {
    "units": None,
    "conversation": None,
    "codes": None,
    "window_back": 1,
    "window_forward": 0,
    "ordered": False,
    "binary": True,
    "order": None,
    "interleaved": False,
}
_CONSTRAINTS = {
    "columns": validation.Columns(empty_allowed=True),
    "max_lines": validation.Whole(1, none_means="every focal line"),
}
# The result's own columns, besides the frame's.
_IS_FOCAL, _WEIGHT = "is_focal", "weight"
_WINDOW = "__kova_window__"  # which window a row is of, while a Dask frame's parts are put together


def connection_lines(
    data,
    connection,
    *,
    units=None,
    conversation=None,
    codes=None,
    window_back=1,
    window_forward=0,
    ordered=False,
    binary=True,
    order=None,
    interleaved=False,
    network=None,
    among=None,
    where=None,
    columns=(),
    max_lines=None,
    threads=None,
) -> pd.DataFrame:
    """The lines of `data` at which one connection was counted, each with its window.

    A line is focal for a connection when its window joins the connection's two codes, as
    `kova.accumulate` counts it: with the same arguments on the same frame, the weights of
    a unit's focal lines add up to its line weight for that connection (and for a binary
    network, the unit's number of focal lines is that line weight). Only the two codes'
    columns are read, besides the columns that label the lines, and no per-line matrix of
    the corpus is formed.

    Parameters
    ----------
    data : pandas or Dask DataFrame
        The coded lines that were accumulated. It is not modified.
    connection : str or pair of code names
        A connection label as in ``network.connections`` ("Claim & Evidence", or
        "Claim -> Evidence" for a directed network: ground -> response), or its two codes:
        in either order for an undirected network, (ground, response) for a directed one.
    units, conversation, codes, window_back, window_forward, ordered, binary, order, interleaved
        As for `kova.accumulate`. Or leave them out and pass `network`.
    network : kova.Network, optional
        A network from `kova.accumulate`: its units, conversation, order and codes columns,
        and its window and counting, are used. Give either `network` or those arguments.
    among : unit label or list of unit labels, optional
        Only these units' focal lines (labels as in ``network.units``: tuples for several
        unit columns). The other lines of their windows may be anyone's.
    where : mapping of column name to value, optional
        Only the focal lines whose columns hold these values ({"condition": 1}); a list
        of values matches any of them.
    columns : column name or list of names
        Further columns of `data` to show (a text column, say).
    max_lines : int >= 1, optional
        At most this many focal lines, the first ones; ``attrs["total_focal_lines"]`` says
        how many there are in all.
    threads : int from 1 to 1024, or None
        Threads of the compiled search (None: every core for a pandas frame, one per Dask
        task).

    Returns
    -------
    pandas.DataFrame
        One row per line of each focal line's window, the focal line's window in the
        conversation's order; focal lines conversation by conversation (conversations in
        the sorted order of their labels), each in its conversation's order. A two-level
        index ("focal", "line") of `data`'s own index labels: the focal line, and the line
        of its window. Columns: the units and conversation columns, "is_focal", "weight"
        (the focal line's count for the connection, as the accumulation counts it: 1 when
        binary; otherwise the sum of the products of the codes' values, which may hold
        halves in a directed network), the two codes' columns, then `columns`. ``attrs``
        holds the connection, its codes, the window and "total_focal_lines".
    """
    arguments = locals()
    settings = _accumulation_settings(arguments, network)
    checked = validation.validate({name: accumulation.ARGUMENTS[name] for name in _ACCUMULATION}, settings)
    own = validation.validate(_CONSTRAINTS, arguments)
    threads, interleaved = checked.pop("threads"), checked.pop("interleaved")
    checked["window_back"] = max(checked["window_back"], 1)  # 0 and 1 both mean the line alone
    if len(checked["codes"]) < 2:
        raise ValueError(
            f"codes: name at least two code columns (a connection joins two codes), got {checked['codes']}"
        )
    task = _pandas.Accumulation(**checked, metadata=[], threads=threads)
    search = _Search(
        task=task,
        pair=_connection_pair(connection, task),
        among=_among(among),
        where=_where(where),
        columns=own["columns"],
        max_lines=own["max_lines"],
    )
    search.require_distinct_names()
    if validation.is_dask_frame(data):
        found = _dask_lines(data, search)
    else:
        validation.require_frame(data)
        search.require_columns(data.columns, data)
        validation.require_lines(len(data))
        found, held = search.lines(data, threads=threads or validation.default_thread_count(), interleaved=interleaved)
        search.require_units(held, data)
    found.attrs = {
        "connection": search.pair.label,
        "codes": search.pair.codes,
        "window_back": None if task.window_back == validation.INT32_MAX else task.window_back,
        "window_forward": None if task.window_forward == validation.INT32_MAX else task.window_forward,
        "ordered": task.ordered,
        "binary": task.binary,
        "total_focal_lines": found.attrs["total_focal_lines"],
    }
    return found


def _accumulation_settings(arguments: Mapping[str, Any], network: Any) -> dict:
    """The accumulation's arguments: as given, or the network's."""
    given = {name: arguments[name] for name in _ACCUMULATION}
    if network is None:
        for name in ("units", "conversation", "codes"):
            if given[name] is None:
                raise TypeError(
                    f"{name}: name the {name} column(s) as for kova.accumulate, or pass network= (a Network from "
                    "kova.accumulate on this frame)"
                )
        return given
    if not isinstance(network, Network):
        raise TypeError(f"network: expected a kova.Network (made by kova.accumulate), got {type(network).__name__}")
    also = [name for name, default in _DEFAULTS.items() if not _same(given[name], default)]
    if also:
        raise ValueError(
            f"network: give either network= or the accumulation's arguments, not both; got network and "
            f"{', '.join(also)}; drop {also[0]} (the network's own is used), or drop network"
        )
    unit_columns = list(network.units.names)
    if not network.conversation or any(name is None for name in unit_columns):
        raise ValueError(
            "network: it does not record the columns it was accumulated by (units or conversation); pass units, "
            "conversation and codes instead"
        )
    return {
        "units": unit_columns,
        "conversation": list(network.conversation),
        "codes": list(network.codes),
        "window_back": network.window_back,
        "window_forward": network.window_forward,
        "ordered": network.ordered,
        "binary": network.binary,
        "order": list(network.order),
        "interleaved": network.interleaved,
        "threads": given["threads"],
    }


def _same(value: Any, default: Any) -> bool:
    return value is default if default is None or isinstance(default, bool) else value == default


@dataclasses.dataclass(frozen=True)
class _Pair:
    label: str
    codes: tuple  # (first, second) as labelled: (ground, response) when directed


def _connection_pair(connection: Any, task: _pandas.Accumulation) -> _Pair:
    """The connection named by its label or by its two codes."""
    labels = task.connection_labels
    frm, to = task.connection_key
    codes = task.codes
    if isinstance(connection, str):
        position = labels.get_indexer([connection])[0]
        if position < 0:
            close = difflib.get_close_matches(connection, list(labels), n=3, cutoff=0.5)
            hint = f"close matches: {close}" if close else f"connections are {validation.shown(labels)}"
            raise KeyError(f"connection: no connection {connection!r} among the codes; {hint}")
        return _Pair(labels[position], (codes[frm[position]], codes[to[position]]))
    if isinstance(connection, Iterable) and not isinstance(connection, (bytes, Mapping)):
        pair = list(connection)
        if len(pair) == 2:
            for code in pair:
                if code not in codes:
                    raise ValueError(f"connection: no code {code!r}; the codes are {validation.shown(codes)}")
            first, second = codes.index(pair[0]), codes.index(pair[1])
            if task.ordered:
                match = np.flatnonzero((frm == first) & (to == second))
            elif first == second:
                raise ValueError(
                    f"connection: an undirected connection joins two different codes, got {pair!r}; name two codes"
                )
            else:
                match = np.flatnonzero(((frm == first) & (to == second)) | ((frm == second) & (to == first)))
            position = int(match[0])
            return _Pair(labels[position], (codes[frm[position]], codes[to[position]]))
    raise TypeError(
        f"connection: expected a connection label such as {labels[0]!r} or a pair of two codes, got {connection!r}"
    )


def _among(among: Any) -> list | None:
    """Unit labels as a list: one label (a scalar, or a tuple for several unit columns) or many."""
    if among is None:
        return None
    if isinstance(among, (str, bytes, tuple)) or not isinstance(among, Iterable):
        return [among]
    labels = list(among)
    if not labels:
        raise ValueError("among: name at least one unit, or pass None for every unit")
    return labels


def _where(where: Any) -> dict:
    if where is None:
        return {}
    if not isinstance(where, Mapping) or not where:
        raise TypeError(f"where: expected a mapping of column to value, such as {{'condition': 1}}, got {where!r}")
    return dict(where)


@dataclasses.dataclass(frozen=True)
class _Search:
    """One search for the lines behind a connection: what to look for, and where."""

    task: _pandas.Accumulation
    pair: _Pair
    among: list | None
    where: dict
    columns: list
    max_lines: int | None

    @property
    def code_columns(self) -> list:
        return list(dict.fromkeys(self.pair.codes))  # one column for a self-connection

    @property
    def label_columns(self) -> list:
        return list(dict.fromkeys(self.task.units + self.task.conversation))

    @property
    def shown_columns(self) -> list:
        return list(dict.fromkeys(self.label_columns + self.code_columns + self.columns))

    @property
    def read_columns(self) -> list:
        """Every column the search reads."""
        return list(dict.fromkeys(self.shown_columns + self.task.order + list(self.where)))

    def require_distinct_names(self) -> None:
        for name in (_IS_FOCAL, _WEIGHT):
            if name in self.shown_columns:
                raise ValueError(
                    f"columns: the result has a column {name!r} of its own, so the frame's column {name!r} "
                    "cannot be shown; rename it"
                )

    def require_columns(self, columns: pd.Index, frame: pd.DataFrame | None = None) -> None:
        for names, role in [
            (self.task.units, "units"),
            (self.task.conversation, "conversation"),
            (self.task.codes, "codes"),
            (self.task.order, "order"),
            (self.columns, "columns"),
            (list(self.where), "where"),
        ]:
            validation.require_columns(columns, list(names), role)
        if frame is not None:
            validation.require_numeric(frame, self.task.codes, "codes")

    def candidates(self, data: pd.DataFrame) -> tuple[np.ndarray | None, np.ndarray | None]:
        """The lines that may be focal (None: all), and which units of `among` the frame
        holds (None without `among`)."""
        mask, held = None, None
        if self.among is not None:
            present, wanted = self.unit_labels(data), self.wanted_units
            mask = present.isin(wanted)
            held = wanted.isin(present)
        for name, value in self.where.items():
            column = data[name]
            if isinstance(value, Iterable) and not isinstance(value, (str, bytes, tuple)):
                matches = column.isin(list(value)).to_numpy(dtype=bool)
            else:
                matches = (column == value).to_numpy(dtype=bool, na_value=False)
            mask = matches if mask is None else mask & matches
        return (None if mask is None else np.ascontiguousarray(mask, dtype=np.uint8)), held

    @property
    def wanted_units(self) -> pd.Index:
        return pd.Index(self.among, tupleize_cols=len(self.task.units) > 1)

    def unit_labels(self, data: pd.DataFrame) -> pd.Index:
        units = self.task.units
        return pd.Index(data[units[0]]) if len(units) == 1 else pd.MultiIndex.from_frame(data[units])

    def require_units(self, held: np.ndarray | None, data: pd.DataFrame) -> None:
        """Every unit of `among` is in the data."""
        if held is None or held.all():
            return
        absent = self.wanted_units[~held][0]
        raise ValueError(
            f"among: no unit {validation.plain(absent)!r} in the data; units are labelled like "
            f"{validation.shown(self.unit_labels(data.head(5)))}"
        )

    def lines(
        self, data: pd.DataFrame, *, threads: int, interleaved: bool, numbered: bool = False
    ) -> tuple[pd.DataFrame, np.ndarray | None]:
        """The result for a pandas frame whose conversations are all whole, and which units
        of `among` it holds. `numbered`: with a column that numbers each row's window."""
        task = self.task
        validation.require_no_missing(data, task.order, "order")
        line_order, starts, conversation_labels, in_pieces = _pandas.conversation_lines(
            data, task.conversation, task.order
        )
        if len(in_pieces) and not interleaved:
            validation.warn_conversations_in_pieces(in_pieces, task.conversation)
        code_columns, _ = validation.finite_code_columns(data, self.code_columns, "codes")
        candidates, held = self.candidates(data)
        threads = max(1, min(threads, len(conversation_labels)))
        focal, first, last, weight = _engine.connection_lines(
            code_columns,
            line_order,
            starts,
            candidates,
            task.window_back,
            task.window_forward,
            task.binary,
            task.ordered,
            threads,
        )
        # Conversations in their labels' sorted order, each keeping its lines' order: the
        # focal lines come conversation by conversation, in the order the lines were walked.
        total = len(focal)
        by_label = _sorted_positions(conversation_labels)
        picked: Any = slice(None)
        if np.any(by_label[1:] < by_label[:-1]):
            bounds = np.searchsorted(focal, starts)  # each conversation's first focal line
            picked = _ranges(bounds[:-1][by_label], np.diff(bounds)[by_label])
        if self.max_lines is not None:
            picked = picked[: self.max_lines] if isinstance(picked, np.ndarray) else slice(self.max_lines)
        focal, first, last, weight = focal[picked], first[picked], last[picked], weight[picked]
        return self.frame(data, line_order, focal, first, last, weight, total, numbered), held

    def frame(self, data, line_order, focal, first, last, weight, total: int, numbered: bool) -> pd.DataFrame:
        """The rows of each focal line's window, from picked positions."""
        lengths = last - first + 1
        picked = _ranges(first, lengths)
        focal_picked = np.repeat(focal, lengths)
        rows = line_order[picked] if line_order is not None else picked
        focal_rows = line_order[focal_picked] if line_order is not None else focal_picked
        shown = self.shown_columns
        found = data.iloc[rows, data.columns.get_indexer(shown)]
        found.index = _row_pairs(data.index, focal_rows, rows)
        at = len(self.label_columns)
        found.insert(at, _IS_FOCAL, rows == focal_rows)
        found.insert(at + 1, _WEIGHT, np.repeat(weight, lengths))
        if numbered:
            found[_WINDOW] = np.repeat(np.arange(len(focal), dtype=np.int64), lengths)
        found.attrs = {"total_focal_lines": total}
        return found


def _ranges(begins: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """begins[0] … begins[0] + counts[0] − 1, then the next run, and so on, in one array."""
    offsets = np.cumsum(counts) - counts
    return np.arange(int(counts.sum()), dtype=np.int64) - np.repeat(offsets - begins, counts)


def _row_pairs(index: pd.Index, focal_rows: np.ndarray, rows: np.ndarray) -> pd.MultiIndex:
    """The (focal, line) labels of the frame's rows."""
    names = ["focal", "line"]
    if index.is_unique and not isinstance(index, pd.MultiIndex) and not index.hasnans:
        # The frame's index is a level as it is; the rows' positions are the codes.
        return pd.MultiIndex(levels=[index, index], codes=[focal_rows, rows], names=names, verify_integrity=False)
    return pd.MultiIndex.from_arrays([index.take(focal_rows), index.take(rows)], names=names)


def _sorted_positions(labels: pd.Index) -> np.ndarray:
    """The positions of labels in their sorted order (numbers before text where they mix)."""
    try:
        return np.asarray(labels.argsort(), dtype=np.int64)
    except TypeError:
        return np.array(sorted(range(len(labels)), key=lambda i: _label_key(labels[i])), dtype=np.int64)


def _label_key(label: Hashable) -> tuple:
    parts = label if isinstance(label, tuple) else (label,)
    return tuple(validation.sort_key(validation.plain(part)) for part in parts)


def _dask_lines(data, search: _Search) -> pd.DataFrame:
    """Each conversation gathered to one partition, each partition searched as a pandas
    frame, and the results put in the pandas order."""
    import dask

    named = data.columns if data.index.name is None else data.columns.append(pd.Index([data.index.name]))
    search.require_columns(named)
    if data.index.name == search.task.conversation[0] and data.index.name not in data.columns:
        # Its labels repeat for every line of a conversation: they could not name the lines found.
        raise ValueError(
            f"data: the Dask frame's index is its column {data.index.name!r}, which labels no single line; "
            "give each line a label of its own first (data.reset_index())"
        )
    frame, shuffled = _dask.gathered_by_conversation(data, search.task, search.read_columns)
    threads = search.task.threads or 1
    results = dask.compute(
        *[dask.delayed(_partition_lines)(part, search, threads, shuffled) for part in frame.to_delayed()]
    )
    if search.among is not None:
        search.require_units(np.logical_or.reduce([held for _, held in results]), frame._meta)
    total = sum(found.attrs["total_focal_lines"] for found, _ in results)
    parts = [found.assign(**{_PART: number}) for number, (found, _) in enumerate(results) if len(found)]
    found = pd.concat(parts) if parts else results[0][0].assign(**{_PART: np.zeros(0, dtype=np.int64)})
    # Each conversation lies in one part: a stable sort by conversation keeps every window whole.
    conversations = found[search.task.conversation]
    labels = (
        pd.Index(conversations.iloc[:, 0])
        if len(search.task.conversation) == 1
        else pd.MultiIndex.from_frame(conversations)
    )
    numbers, distinct = labels.factorize()
    rank = np.empty(len(distinct), dtype=np.int64)
    rank[_sorted_positions(distinct)] = np.arange(len(distinct))
    found = found.iloc[np.argsort(rank[numbers], kind="stable")]
    if search.max_lines is not None:
        window, part = found[_WINDOW].to_numpy(), found[_PART].to_numpy()
        window_starts = (
            np.flatnonzero(np.concatenate([[True], (window[1:] != window[:-1]) | (part[1:] != part[:-1])]))
            if len(window)
            else window
        )
        if len(window_starts) > search.max_lines:
            found = found.iloc[: window_starts[search.max_lines]]
    found = found.drop(columns=[_WINDOW, _PART])
    found.attrs = {"total_focal_lines": total}
    return found


# Which partition's result a row came from.
_PART = "__kova_part__"


def _partition_lines(part: pd.DataFrame, search: _Search, threads: int, shuffled: bool):
    if shuffled:
        part = _dask.in_frame_order(part)
    if len(part) == 0:
        empty = pd.DataFrame({name: part[name] for name in search.shown_columns})
        empty.insert(len(search.label_columns), _IS_FOCAL, np.zeros(0, dtype=bool))
        empty.insert(len(search.label_columns) + 1, _WEIGHT, np.zeros(0))
        empty[_WINDOW] = np.zeros(0, dtype=np.int64)
        empty.index = pd.MultiIndex.from_arrays([part.index, part.index], names=["focal", "line"])
        empty.attrs = {"total_focal_lines": 0}
        held = None if search.among is None else np.zeros(len(search.among), dtype=bool)
        return empty, held
    return search.lines(part, threads=threads, interleaved=True, numbered=True)
