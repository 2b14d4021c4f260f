"""Every check of what a person passes to kova, in one message style.

A message names the argument, says what was given, and says what to do::

    threads: must be at least 1, got 0; pass None to use every core

Each public entry point states its parameters' constraints once, as a dict from parameter
name to constraint, and hands that dict with the arguments to `validate` before any work (so
before any compiled call). Checks of the data itself (columns, missing values) live here too.
"""

from __future__ import annotations

import dataclasses
import numbers
import os
import sys
import warnings
from collections.abc import Hashable, Iterable, Mapping
from typing import Any

import numpy as np
import pandas as pd

from kova import _engine
from kova.exceptions import DataWarning, NotFittedError

# The largest count the compiled routines take (a C int).
INT32_MAX = 2**31 - 1
# More threads than this only cost memory and start-up time on any machine we know of.
MAX_THREADS = 1024


# -- how values are shown in messages -------------------------------------------------------------


def plain(value: Any) -> Any:
    """A value as a person reads it: NumPy scalars as the Python values they hold (also
    within a tuple, the label of several columns)."""
    if isinstance(value, tuple):
        return tuple(plain(v) for v in value)
    return value.item() if isinstance(value, np.generic) else value


def shown(values: Iterable, limit: int = 12) -> str:
    """A list for a message, cut after `limit` entries."""
    values = [plain(v) for v in values]
    text = ", ".join(repr(v) for v in values[:limit])
    return f"[{text}{', ...' if len(values) > limit else ''}]"


def sort_key(value: Any) -> tuple:
    """Numbers before text, each in their own order: a sort that mixed labels survive."""
    return (0, value, "") if isinstance(value, numbers.Real) else (1, 0, str(value))


def is_missing(value: Any) -> bool:
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _is_whole(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def _is_real(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


# -- constraints of parameters --------------------------------------------------------------------


class Constraint:
    """What one parameter accepts; `check` returns the value in the form the code uses."""

    def check(self, value: Any, name: str) -> Any:
        raise NotImplementedError


@dataclasses.dataclass(frozen=True)
class Flag(Constraint):
    """True or False (or None, when `allow_none`)."""

    allow_none: bool = False

    def check(self, value: Any, name: str) -> bool | None:
        if value is None and self.allow_none:
            return None
        if not isinstance(value, (bool, np.bool_)):
            also = " (or None for the default)" if self.allow_none else ""
            raise TypeError(f"{name}: expected True or False{also}, got {value!r}")
        return bool(value)


@dataclasses.dataclass(frozen=True)
class Whole(Constraint):
    """A whole number within [minimum, maximum]; None when `none_means` says what it means."""

    minimum: int
    maximum: int = INT32_MAX
    none_means: str | None = None

    def check(self, value: Any, name: str) -> int | None:
        if value is None and self.none_means is not None:
            return None
        if not _is_whole(value):
            also = f" (or None for {self.none_means})" if self.none_means is not None else ""
            raise TypeError(f"{name}: expected a whole number{also}, got {value!r}")
        return whole_number(value, name, self.minimum, self.maximum)


def whole_number(value: Any, name: str, minimum: int, maximum: int = INT32_MAX) -> int:
    """A whole number within [minimum, maximum], as an int."""
    if not _is_whole(value):
        raise TypeError(f"{name}: expected a whole number, got {value!r}")
    if value < minimum:
        raise ValueError(f"{name}: must be at least {minimum}, got {value}")
    if value > maximum:
        raise ValueError(f"{name}: must be at most {maximum:,}, got {value:,}; give a smaller number")
    return int(value)


@dataclasses.dataclass(frozen=True)
class Window(Constraint):
    """A window length in lines: a whole number >= 0, or None for no limit (`unbounded`)."""

    meaning: str  # what the counts mean, for the message
    unbounded: int = INT32_MAX

    def check(self, value: Any, name: str) -> int:
        if value is None:
            return self.unbounded
        if not _is_whole(value):
            raise TypeError(f"{name}: expected a whole number of lines (or None for no limit), got {value!r}")
        if value < 0:
            raise ValueError(f"{name}: must be 0 or more lines, got {value}; {self.meaning} (None: no limit)")
        # A window longer than any conversation reaches its end, as no limit does.
        return min(int(value), self.unbounded)


@dataclasses.dataclass(frozen=True)
class Threads(Constraint):
    """A thread count >= 1, or None for the caller's default."""

    def check(self, value: Any, name: str) -> int | None:
        if value is None:
            return None
        if not _is_whole(value):
            raise TypeError(f"{name}: expected a whole number of threads (or None for all cores), got {value!r}")
        if value < 1:
            raise ValueError(f"{name}: must be at least 1, got {value}; pass None to use every core")
        if value > MAX_THREADS:
            raise ValueError(
                f"{name}: must be at most {MAX_THREADS:,}, got {value:,}; pass None to use every core "
                "(kova never starts more threads than there are conversations)"
            )
        return int(value)


@dataclasses.dataclass(frozen=True)
class Fraction(Constraint):
    """A number strictly between 0 and 1, such as a confidence level."""

    def check(self, value: Any, name: str) -> float:
        if not _is_real(value):
            raise TypeError(f"{name}: expected a number between 0 and 1, got {value!r}")
        if not 0.0 < float(value) < 1.0:
            hint = f" (for {value}%, write {value / 100:g})" if 1.0 < float(value) < 100.0 else ""
            raise ValueError(f"{name}: must lie strictly between 0 and 1, got {value}{hint}")
        return float(value)


@dataclasses.dataclass(frozen=True)
class Positive(Constraint):
    """A finite number above 0, or None for the default."""

    none_means: str

    def check(self, value: Any, name: str) -> float | None:
        if value is None:
            return None
        if not _is_real(value) or not np.isfinite(value) or value <= 0:
            raise ValueError(f"{name}: must be a positive number (or None for {self.none_means}), got {value!r}")
        return float(value)


@dataclasses.dataclass(frozen=True)
class Text(Constraint):
    """A string, or None for the default."""

    def check(self, value: Any, name: str) -> str | None:
        if value is not None and not isinstance(value, str):
            raise TypeError(f"{name}: expected a string or None, got {value!r}")
        return value


@dataclasses.dataclass(frozen=True)
class Columns(Constraint):
    """A column name or a list of names, as a list of distinct names (at least one unless
    `empty_allowed`, and then None names none)."""

    empty_allowed: bool = False

    def check(self, value: Any, name: str) -> list:
        if value is None and self.empty_allowed:
            return []
        if isinstance(value, Hashable) and not isinstance(value, tuple):
            names = [value]
        elif isinstance(value, Iterable) and not isinstance(value, (str, bytes)):
            names = list(value)
        else:
            raise TypeError(f"{name}: expected a column name or a list of column names, got {value!r}")
        if not names and not self.empty_allowed:
            raise ValueError(f"{name}: name at least one column")
        seen: set = set()
        for column in names:
            if column in seen:
                raise ValueError(f"{name}: column {column!r} is listed twice")
            seen.add(column)
        return names


@dataclasses.dataclass(frozen=True)
class OneColumn(Constraint):
    """The name of one column (of metadata, or a level of the unit labels)."""

    what: str = "one metadata column or unit level"

    def check(self, value: Any, name: str) -> Any:
        if isinstance(value, (list, tuple, np.ndarray, pd.Series, pd.Index)):
            raise TypeError(f"{name}: must name {self.what}, got {value!r}")
        return value


@dataclasses.dataclass(frozen=True)
class Dims(Constraint):
    """A count of leading axes >= 1, or None for all of them (the bound is checked later,
    once the space is known: see `dims_within`)."""

    def check(self, value: Any, name: str) -> int | None:
        return Whole(1, none_means="every axis").check(value, name)


def validate(constraints: Mapping[str, Constraint], arguments: Mapping[str, Any], where: str = "") -> dict:
    """Each argument checked against its constraint, in the constraints' order; returns the
    checked values. `where` qualifies the names in messages (an entry point or an object)."""
    prefix = f"{where}: " if where else ""
    return {name: constraint.check(arguments[name], prefix + name) for name, constraint in constraints.items()}


# -- fitted models and their spaces ---------------------------------------------------------------


def require_fitted(model: Any, method: str) -> None:
    if not hasattr(model, "points_"):
        raise NotFittedError(f"{method}: this {type(model).__name__} is not fitted yet; call fit(network) first")


def dims_within(dims: int, available: int, name: str, space: str) -> int:
    """A count of leading axes that the space holds."""
    if dims > available:
        axes = "axis" if available == 1 else "axes"
        raise ValueError(
            f"{name}: {dims} is beyond the space: {space} has {available} {axes}; give at most {available}"
        )
    return dims


def axis_pair(axes: Any, names: list, name: str = "axes") -> tuple[int, int]:
    """Two different axes to draw, each as a 0-based position or an axis name."""
    available = len(names)
    if isinstance(axes, (str, bytes)) or not hasattr(axes, "__len__") or len(axes) != 2:
        raise TypeError(f"{name}: expected two axes (positions or names such as {names[:2]}), got {axes!r}")
    positions = []
    for axis in axes:
        if isinstance(axis, str):
            if axis not in names:
                raise ValueError(f"{name}: no axis {axis!r}; the model keeps {names}")
            positions.append(names.index(axis))
            continue
        position = whole_number(axis, name, 0)
        if position >= available:
            kept = "1 axis (0)" if available == 1 else f"{available} axes (0 to {available - 1})"
            raise ValueError(f"{name}: axis {axis} is beyond the space; the model keeps {kept}")
        positions.append(position)
    if positions[0] == positions[1]:
        raise ValueError(f"{name}: the two axes must differ, got {axes!r}")
    return positions[0], positions[1]


# -- the data of an accumulation ------------------------------------------------------------------


def require_frame(data: Any, name: str = "data") -> None:
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"{name}: expected a pandas DataFrame, got {type(data).__name__}")


def require_columns(columns: pd.Index, names: list, role: str) -> None:
    present = set(columns)
    repeated = set(columns[columns.duplicated()])
    for name in names:
        if name not in present:
            raise KeyError(f"{role}: no column {name!r} in the data; columns are {list(columns)}")
        if name in repeated:
            raise ValueError(
                f"{role}: the data has {int((columns == name).sum())} columns named {name!r}; "
                "rename them so that each name is unique"
            )


def require_numeric(frame: Any, names: list, role: str) -> None:
    """Numeric, real columns (by dtype: a pandas frame or a Dask frame's meta)."""
    dtypes = frame.dtypes
    for name in names:
        dtype = dtypes[name]
        if not pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_complex_dtype(dtype):
            raise ValueError(
                f"{role}: column {name!r} is not numeric (dtype {dtype}); "
                "convert it to real numbers first, e.g. with pandas.to_numeric"
            )


def require_no_missing(frame: pd.DataFrame, names: list, role: str) -> None:
    for name in names:
        column = frame[name]
        if isinstance(column.dtype, np.dtype) and column.dtype.kind in "biu":
            continue  # NumPy's integers and booleans hold no missing values
        missing = column.isna().to_numpy()
        if missing.any():
            rows = shown(frame.index[missing], limit=5)
            raise ValueError(
                f"{role}: column {name!r} has {int(missing.sum())} missing value(s) (rows {rows}); "
                "fill them or drop those rows first"
            )


def warn_labels_that_print_alike(frame: pd.DataFrame, labels: pd.Index, role: str) -> None:
    """Warns when a column of labels holds values of different types that read alike (1 and
    "1", 1 and 1.0): they look like one label in every table, yet may be two to kova.
    `labels` are the distinct labels found (a level per column); only a column whose labels
    are not all text is read again, value by value."""
    levels = labels.levels if isinstance(labels, pd.MultiIndex) else [labels]
    for level in levels:
        if level.dtype != object or pd.api.types.infer_dtype(level, skipna=True) == "string":
            continue  # one type for every value (text: no number can hide among equal labels)
        alike = _values_that_print_alike(frame[level.name])
        if alike:
            first, second = alike
            warnings.warn(
                f"{role}: column {level.name!r} holds values of different types that read alike ({first!r} of "
                f"type {type(first).__name__} and {second!r} of type {type(second).__name__}); they may count as "
                f"different labels. Convert the column to one type first, e.g. data[{level.name!r}].astype(str)",
                DataWarning,
                stacklevel=4,
            )


def _values_that_print_alike(values: Iterable) -> tuple | None:
    """Two of the values that differ in type but read alike, if any."""
    types = pd.Series(values, dtype=object).map(type)
    if types.nunique() < 2:
        return None
    seen: dict[str, Any] = {}
    for _, of_type in pd.Series(values, dtype=object).groupby(types.to_numpy(), sort=False):
        readings = {_reading(value): value for value in pd.unique(of_type.to_numpy()) if not is_missing(value)}
        for reading, value in readings.items():
            if reading in seen:
                return seen[reading], value
        seen.update(readings)
    return None


def _reading(value: Any) -> str:
    """How a label reads: numbers (and text that is a number) by their value."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        return str(value).strip()
    return repr(number) if np.isfinite(number) else str(value).strip()


def finite_code_columns(frame: pd.DataFrame, names: list, role: str) -> tuple[list[np.ndarray], list[bool]]:
    """The code columns as 1-D NumPy arrays, all finite: views of the frame's own memory where
    their type allows, so that a corpus is never copied whole; and for each, whether it
    holds whole numbers only (found in the same pass that looks for missing values), which
    lets floating-point codes be summed as integer ones."""
    require_numeric(frame, names, role)
    columns, whole_numbers = [], []
    for name in names:
        column = frame[name]
        dtype = column.dtype
        if isinstance(dtype, np.dtype) and dtype.isnative and (dtype.kind != "f" or dtype.itemsize in (4, 8)):
            values = column.to_numpy()
        else:  # nullable and other extension types, half and extended precision, foreign byte order
            values = column.to_numpy(dtype=np.float64, na_value=np.nan)
        bad_rows, whole = _engine.scan_codes(values)
        if bad_rows:
            raise ValueError(
                f"{role}: column {name!r} has {bad_rows} row(s) with NaN, missing or infinite "
                "values; fill or drop them first"
            )
        columns.append(values)
        whole_numbers.append(whole)
    return columns, whole_numbers


def require_memory(n_bytes: float, what: str) -> None:
    """Refuses, up front, a result larger than the memory this machine has available."""
    available = available_memory()
    if available is not None and n_bytes > available:
        raise MemoryError(
            f"{what} would take {format_bytes(n_bytes)}, more than the {format_bytes(available)} of memory "
            "available; use fewer codes or fewer units"
        )


def available_memory() -> int | None:
    """Bytes of memory this process may still take: the system's available memory, or less
    under an address-space limit (None where the system says neither)."""
    available = None
    try:
        with open("/proc/meminfo", encoding="ascii") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1]) * 1024
    except OSError:
        pass
    try:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_AS)[0]
        if limit != resource.RLIM_INFINITY:
            with open("/proc/self/status", encoding="ascii") as status:
                used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
            available = min(available if available is not None else limit, max(limit - used, 0))
    except (ImportError, OSError, StopIteration):
        pass
    return available


def format_bytes(n_bytes: float) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if n_bytes < 1024 or unit == "GiB":
            return f"{n_bytes:,.0f} {unit}" if unit == "bytes" else f"{n_bytes:,.1f} {unit}"
        n_bytes /= 1024
    return f"{n_bytes:,.1f} GiB"


def require_lines(n_lines: int) -> None:
    if n_lines == 0:
        raise ValueError("data: the frame has no rows; give at least one coded line")


def metadata_not_constant(column: Any, unit: Any, values: list, where: str) -> ValueError:
    """The error for a metadata column that varies within a unit (`where`: how many units, or
    where the values were found)."""
    return ValueError(
        f"metadata: column {column!r} is not constant within unit {plain(unit)!r} "
        f"(values {[plain(v) for v in values]}, {where}); metadata must describe a unit, "
        "so drop the column or add it to `units`"
    )


def default_thread_count() -> int:
    if hasattr(os, "process_cpu_count"):
        return os.process_cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


def warn_conversations_in_pieces(in_pieces: pd.Index, columns: list) -> None:
    """Warns of conversations whose lines lie in several separate runs of rows (two chats
    that share an id, say), naming one of them."""
    example = plain(in_pieces[0])
    warnings.warn(
        f"conversation: {len(in_pieces):,} conversation(s) lie in several separate runs of rows (for example "
        f"{example!r}); each is summed as one conversation, its windows running across the gaps. If these are "
        "different conversations that share an id (a chat numbered within each file, say), name conversations "
        f"by several columns, e.g. conversation=['file', {columns[-1]!r}]; if the interleaving is intended "
        "(chat threads), pass interleaved=True",
        DataWarning,
        stacklevel=3,
    )


def is_dask_frame(data: Any) -> bool:
    # Dask is optional: a frame can only be Dask's if Dask is already imported.
    dask_dataframe = sys.modules.get("dask.dataframe")
    return dask_dataframe is not None and isinstance(data, dask_dataframe.DataFrame)
