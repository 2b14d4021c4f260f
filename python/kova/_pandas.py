"""The pandas backend: a frame of coded lines summed to its units by the compiled engine.

The result is plain (`UnitSums`); only the front door, `kova.accumulate`, makes a Network of
it. The Dask backend sums each partition through `Accumulation.unit_sums` too.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses

import numpy as np
import pandas as pd

from kova import _engine
from kova import _validation as validation

# With a progress bar, each compiled call takes about this share of the lines.
_PROGRESS_STEPS = 200


@dataclasses.dataclass(frozen=True)
class UnitSums:
    """Unit sums of some lines: the whole frame, or one partition of it."""

    line_weights: pd.DataFrame
    line_counts: pd.Series
    metadata: pd.DataFrame
    conversations: pd.Index  # the conversations whose lines were summed
    in_pieces: pd.Index  # those of them whose lines lie in several separate runs of rows


@dataclasses.dataclass(frozen=True)
class Accumulation:
    """The checked arguments of one accumulation, and its work on one frame."""

    units: list
    conversation: list
    codes: list
    metadata: list
    window_back: int
    window_forward: int
    ordered: bool
    binary: bool
    order: list  # columns that order the lines within a conversation; none: the frame's order
    threads: int | None  # None: the backend's default
    # A time column, already among the unit (and perhaps conversation) columns, that may
    # hold no missing value; `rising`: nor may it go back along any conversation's lines.
    time: str | None = None
    rising: bool = False

    def require_columns(self, columns: pd.Index, frame=None) -> None:
        """Every named column is there (and, given a frame's dtypes, codes are numeric)."""
        for names, role in [
            (self.units, "units"),
            (self.conversation, "conversation"),
            (self.codes, "codes"),
            (self.metadata, "metadata"),
            (self.order, "order"),
        ]:
            validation.require_columns(columns, names, role)
        if frame is not None:
            validation.require_numeric(frame, self.codes, "codes")

    @property
    def connection_key(self) -> tuple[np.ndarray, np.ndarray]:
        n_codes = len(self.codes)
        return _engine.directed_connection_key(n_codes) if self.ordered else _engine.undirected_connection_key(n_codes)

    @property
    def n_connections(self) -> int:
        n_codes = len(self.codes)
        return n_codes * n_codes if self.ordered else n_codes * (n_codes - 1) // 2

    def require_memory(self, n_units: int) -> None:
        """The sums of `n_units` units, and the connection labels, fit in memory (checked
        before either is built)."""
        label_length = 2 * max(len(str(code)) for code in self.codes) + 4
        # A label is a Python string (about 50 bytes besides its text) held by pointer.
        label_bytes = self.n_connections * (label_length + 57)
        validation.require_memory(
            8.0 * n_units * self.n_connections + label_bytes,
            f"accumulate: the network of {n_units:,} unit(s) × {self.n_connections:,} connections",
        )

    @property
    def connection_labels(self) -> pd.Index:
        """ "A & B" (undirected) or "A -> B" (directed), each naming one connection alone."""
        joiner = " -> " if self.ordered else " & "
        frm, to = self.connection_key
        labels = pd.Index(
            [f"{self.codes[f]}{joiner}{self.codes[t]}" for f, t in zip(frm, to, strict=True)], name="connection"
        )
        if not labels.is_unique:
            twice = labels[labels.duplicated()][0]
            pairs = [
                (self.codes[f], self.codes[t]) for f, t, label in zip(frm, to, labels, strict=True) if label == twice
            ]
            raise ValueError(
                f"codes: the connections of codes {list(pairs[0])} and of {list(pairs[1])} would both be labelled "
                f"{twice!r}; rename the codes so that none holds {joiner.strip()!r} between other codes' names"
            )
        return labels

    def unit_sums(
        self, data: pd.DataFrame, *, threads: int, progress: bool = False, warn_labels: bool = True
    ) -> UnitSums:
        """The sums of the units in `data`, a frame whose conversations are all whole.
        `warn_labels`: warn of label columns whose values read alike (not where no one
        would see it, in a Dask worker)."""
        validation.require_no_missing(data, self.order, "order")
        if self.time is not None:
            validation.require_no_missing(data, [self.time], "time")
        numbered = _text_columns_numbered(
            data, [(name, True) for name in self.units] + [(name, False) for name in self.conversation], threads
        )
        line_units, unit_labels = _factorize(data, self.units, sort=True, role="units", numbered=numbered)
        self.require_memory(len(unit_labels))
        line_order, conversation_starts, conversation_labels, in_pieces = conversation_lines(
            data, self.conversation, self.order, numbered
        )
        if self.rising and self.time is not None:
            _require_rising(data, self.time, line_order, conversation_starts, conversation_labels)
        unit_metadata = _metadata_per_unit(data, self.metadata, line_units, unit_labels)
        if warn_labels:
            validation.warn_labels_that_print_alike(data, unit_labels, "units")
            validation.warn_labels_that_print_alike(data, conversation_labels, "conversation")
            for name in self.metadata:
                validation.warn_labels_that_print_alike(data, pd.Index(unit_metadata[name], name=name), "metadata")
        code_columns, whole_numbers = validation.finite_code_columns(data, self.codes, "codes")
        # Each thread takes whole conversations: more threads than that would idle.
        threads = max(1, min(threads, len(conversation_labels)))

        connection_labels = self.connection_labels
        sums = np.zeros((len(unit_labels), len(connection_labels)))
        line_counts = np.zeros(len(unit_labels), dtype=np.int64)
        for first, end in _conversation_batches(conversation_starts, progress):
            _engine.accumulate_units(
                code_columns,
                line_order,
                conversation_starts[first : end + 1],
                line_units,
                sums,
                line_counts,
                self.window_back,
                self.window_forward,
                self.binary,
                self.ordered,
                threads,
                whole_numbers,
            )
        return UnitSums(
            line_weights=pd.DataFrame(sums, index=unit_labels, columns=connection_labels, copy=False),
            line_counts=pd.Series(line_counts, index=unit_labels, name="lines"),
            metadata=unit_metadata,
            conversations=conversation_labels,
            in_pieces=in_pieces,
        )


def _factorize(
    data: pd.DataFrame, columns: list, *, sort: bool, role: str, numbered: dict | None = None
) -> tuple[np.ndarray, pd.Index]:
    """Each row's group number (int64) and the group labels, one column or several; a
    missing label is refused. `numbered`: text columns already numbered, by (name, sort)."""
    if len(columns) == 1:
        column = data[columns[0]]
        numpy_integers = isinstance(column.dtype, np.dtype) and column.dtype.kind in "iu"
        if numpy_integers:
            by_engine = _factorize_integer_range(column.to_numpy()) if sort else None
        elif numbered and (columns[0], sort) in numbered:
            by_engine = numbered[(columns[0], sort)]
        else:
            by_engine = _text_numbers(column, sort=sort)
        numbers, labels = by_engine if by_engine is not None else pd.factorize(column, sort=sort)
        if len(numbers) and numbers.min() < 0:  # factorize numbers a missing value -1
            validation.require_no_missing(data, columns, role)
        labels = pd.Index(labels, name=columns[0])
    else:
        parts = [_factorize(data, [name], sort=sort, role=role, numbered=numbered) for name in columns]
        numbers, labels = _factorize_columns(parts, sort=sort)
    return numbers.astype(np.int64, copy=False), labels


def _factorize_columns(parts: list[tuple[np.ndarray, pd.Index]], *, sort: bool) -> tuple[np.ndarray, pd.Index]:
    """The groups of several columns from each column's own: the columns' numbers joined into
    one integer per row (in mixed radix, so that their order is the labels' lexicographic
    order) and numbered again. Several times faster than hashing rows of labels."""
    sizes = [max(len(labels), 1) for _, labels in parts]
    if np.prod(np.array(sizes, dtype=float)) >= 2.0**62:  # no room in an int64: hash the rows
        frame = pd.DataFrame({labels.name: labels.take(numbers) for numbers, labels in parts})
        numbers, labels = pd.MultiIndex.from_frame(frame).factorize(sort=sort)
        return numbers, labels
    n_rows = len(parts[0][0])
    if sort and np.prod(np.array(sizes, dtype=float)) <= 2 * n_rows + _INTEGER_TABLE_SLACK:
        # Joined and numbered through a table over their range, in one pass of the engine.
        numbers = np.empty(n_rows, dtype=np.int64)
        first = _engine.number_joined([np.ascontiguousarray(part, dtype=np.int64) for part, _ in parts], sizes, numbers)
    else:
        joined = np.zeros(n_rows, dtype=np.int64)
        for (part, _), size in zip(parts, sizes, strict=True):
            joined *= size
            joined += part
        numbers, first = pd.factorize(joined, sort=sort)
    levels = []
    for (_, labels), size in zip(reversed(parts), reversed(sizes), strict=True):
        first, digit = np.divmod(first, size)
        levels.append(labels.take(digit))
    return numbers, pd.MultiIndex.from_arrays(levels[::-1])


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


def _is_text(dtype) -> bool:
    """Whether the engine may number a column of this dtype as text (see `_text_numbers`)."""
    return isinstance(dtype, (pd.ArrowDtype, pd.StringDtype)) or (isinstance(dtype, np.dtype) and dtype.kind == "O")


def _is_arrow_backed(dtype) -> bool:
    """Whether a column of this dtype is held in Arrow's buffers, which `_text_numbers` reads in place."""
    return isinstance(dtype, pd.ArrowDtype) or (
        isinstance(dtype, pd.StringDtype) and dtype.storage.startswith("pyarrow")
    )


def _text_numbers(column: pd.Series, *, sort: bool, threads: int = 1) -> tuple[np.ndarray, pd.Index] | None:
    """A text column's group numbers (int64) and labels as pd.factorize gives them, from the
    engine on up to `threads` threads: Arrow-backed strings read in place, object arrays of
    str read while the engine holds the interpreter's lock.
    Several times faster than pandas' hashing, and faster still where equal labels come in
    runs. None for any other column, or one holding a missing or non-str value: pandas
    numbers those (and the caller refuses what is missing)."""
    dtype = column.dtype
    numbers = np.empty(len(column), dtype=np.int64)
    if _is_arrow_backed(dtype):
        buffers = _arrow_text_buffers(column)
        if buffers is None:
            return None
        first_rows = _engine.number_arrow_text(*buffers, numbers, sort, threads)
    elif (isinstance(dtype, np.dtype) and dtype.kind == "O") or (
        isinstance(dtype, pd.StringDtype) and dtype.storage == "python"
    ):
        first_rows = _engine.number_text_objects(np.asarray(column.array), numbers, sort, threads)
        if first_rows is None:
            return None
    else:
        return None
    # Taken from the column itself, the labels keep its dtype, as pandas' would.
    return numbers, pd.Index(column.iloc[first_rows], name=column.name)


def _text_columns_numbered(data: pd.DataFrame, wanted: list[tuple], threads: int) -> dict:
    """`_text_numbers` of the text columns among `wanted` (name, sort), by (name, sort). The
    engine holds the interpreter's lock while it numbers object text (on all `threads`), so
    those columns are numbered one after another; it numbers Arrow text without the lock, so
    those columns are numbered side by side, sharing the threads."""
    jobs = [(name, sort) for name, sort in dict.fromkeys(wanted) if _is_text(data[name].dtype)]
    arrow = [job for job in jobs if _is_arrow_backed(data[job[0]].dtype)]
    numbered = {job: _text_numbers(data[job[0]], sort=job[1], threads=threads) for job in jobs if job not in arrow}
    if len(arrow) < 2 or threads < 2:
        numbered.update({job: _text_numbers(data[job[0]], sort=job[1], threads=threads) for job in arrow})
        return numbered
    each = max(1, threads // len(arrow))
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(threads, len(arrow))) as pool:
        numbers = pool.map(lambda job: _text_numbers(data[job[0]], sort=job[1], threads=each), arrow)
        numbered.update(zip(arrow, numbers, strict=True))
    return numbered


def _arrow_text_buffers(column: pd.Series) -> tuple[list[np.ndarray], list[np.ndarray]] | None:
    """The offsets and bytes of each chunk of an Arrow string or large_string column, as
    NumPy views of its own buffers (each chunk's offset applied); None for other Arrow
    types or a column with a missing value."""
    chunked = column.array.__arrow_array__()  # the column's own arrays, not a copy
    chunks = getattr(chunked, "chunks", [chunked])
    kind = str(chunked.type)
    if kind == "string":
        width: type[np.signedinteger] = np.int32
    elif kind == "large_string":
        width = np.int64
    else:
        return None
    if chunked.null_count:
        return None
    offsets, data = [], []
    for chunk in chunks:
        if len(chunk) == 0:
            continue
        _, bounds, text = chunk.buffers()
        offsets.append(np.frombuffer(bounds, dtype=width)[chunk.offset : chunk.offset + len(chunk) + 1])
        data.append(np.frombuffer(text, dtype=np.uint8) if text is not None and text.size else _NO_TEXT)
    return offsets, data


_NO_TEXT = np.zeros(1, dtype=np.uint8)  # the bytes of a chunk of empty strings only


def conversation_lines(
    data: pd.DataFrame, columns: list, order: list, numbered: dict | None = None
) -> tuple[np.ndarray | None, np.ndarray, pd.Index, pd.Index]:
    """Each conversation's lines: (line_order, starts, labels, in_pieces). Conversation c is
    lines line_order[starts[c]:starts[c+1]], in the frame's order or, with `order` columns,
    sorted by them (stably); line_order is None when every conversation is already one run
    of neighbouring rows in the order wanted, and then the starts are row positions.
    `in_pieces` names the conversations whose lines lie in several separate runs of rows.
    `numbered`: text columns already numbered, by (name, sort)."""
    # Text columns numbered once (where the caller has not), for the runs and, if need be, the
    # conversations.
    numbered = dict(numbered or {})
    for name in columns:
        if (name, False) not in numbered:
            numbered[(name, False)] = _text_numbers(data[name], sort=False)
    run_starts, run_labels = _runs(data, columns, numbered)
    if data[columns].iloc[run_starts].isna().to_numpy().any():  # a missing value starts a run of its own
        validation.require_no_missing(data, columns, "conversation")
    in_pieces = run_labels[run_labels.duplicated()].unique()
    if len(in_pieces) == 0 and not order:
        return None, np.append(run_starts, len(data)), run_labels, in_pieces

    numbered_once = numbered[(columns[0], False)] if len(columns) == 1 else None
    if numbered_once is not None:
        line_conversations, labels = numbered_once
    else:
        line_conversations, labels = _factorize(data, columns, sort=False, role="conversation", numbered=numbered)
    # np.lexsort is stable and sorts by its last key first.
    keys = [_sort_key(data[name]) for name in reversed(order)] + [line_conversations]
    line_order = np.lexsort(keys).astype(np.int64, copy=False)
    starts = np.zeros(len(labels) + 1, dtype=np.int64)
    np.cumsum(np.bincount(line_conversations, minlength=len(labels)), out=starts[1:])
    return line_order, starts, labels, in_pieces


def _runs(data: pd.DataFrame, columns: list, numbered: dict | None = None) -> tuple[np.ndarray, pd.Index]:
    """Where each run of rows of one conversation starts, and its conversation's label.
    `numbered`: the numbers of text columns in first-appearance order (from `_text_numbers`),
    by (name, False), compared instead of the text."""
    n_lines = len(data)
    changes = np.zeros(max(n_lines - 1, 0), dtype=bool)
    for name in columns:
        column = data[name]
        text = numbered.get((name, False)) if numbered else None
        if text is not None:
            values = text[0]
        elif isinstance(column.dtype, pd.CategoricalDtype):
            values = column.cat.codes.to_numpy()
        else:
            if not isinstance(column.dtype, np.dtype):  # pd.NA compares to nothing: refuse it first
                validation.require_no_missing(data, [name], "conversation")
            values = column.to_numpy()
        changes |= values[1:] != values[:-1]
    run_starts = np.flatnonzero(np.concatenate([[n_lines > 0], changes])).astype(np.int64)
    labels = (
        pd.Index(data[columns[0]].iloc[run_starts], name=columns[0])
        if len(columns) == 1
        else pd.MultiIndex.from_frame(data[columns].iloc[run_starts])
    )
    return run_starts, labels


def _require_rising(
    data: pd.DataFrame, column: str, line_order: np.ndarray | None, starts: np.ndarray, labels: pd.Index
) -> None:
    """`column` never goes back along any conversation's lines."""
    values = _sort_key(data[column])
    if line_order is not None:
        values = values[line_order]
    back = values[1:] < values[:-1]
    back[starts[1:-1] - 1] = False  # a conversation's first line follows another's last
    if not back.any():
        return
    lines = np.flatnonzero(back) + 1
    conversations = np.unique(np.searchsorted(starts, lines, side="right") - 1)
    first = conversations[0]
    line = lines[np.searchsorted(np.searchsorted(starts, lines, side="right") - 1, first)]
    rows = line_order[line - 1 : line + 1] if line_order is not None else np.arange(line - 1, line + 1)
    went = [validation.plain(v) for v in data[column].to_numpy()[rows]]
    raise ValueError(
        f"time: in conversation {validation.plain(labels[first])!r} the segments go back along its lines "
        f"(from {went[0]!r} to {went[1]!r}; {len(conversations)} conversation(s) in all), so its lines up to a "
        "segment are not a beginning of the conversation; order the lines (order=...) so that segments never "
        "decrease within a conversation, or use cumulative=False"
    )


def _sort_key(column: pd.Series) -> np.ndarray:
    """A column's values as an array that sorts as they do (numbers and times as they are,
    anything else by its rank)."""
    if isinstance(column.dtype, np.dtype) and column.dtype.kind in "biufmM":
        return column.to_numpy()
    text = _text_numbers(column, sort=True)
    return text[0] if text is not None else pd.factorize(column, sort=True)[0]


def _metadata_per_unit(
    data: pd.DataFrame, columns: list, line_units: np.ndarray, unit_labels: pd.Index
) -> pd.DataFrame:
    """The metadata columns once per unit; each must hold one value within a unit."""
    if not columns:
        return pd.DataFrame(index=unit_labels)
    grouped = data[columns].groupby(line_units, sort=True)
    for name, counts in grouped.nunique(dropna=False).items():
        varying = np.flatnonzero(counts.to_numpy() > 1)
        if len(varying):
            values = data.loc[line_units == varying[0], name].unique()[:3].tolist()
            raise validation.metadata_not_constant(
                name, unit_labels[varying[0]], values, f"{len(varying)} unit(s) in all"
            )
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
