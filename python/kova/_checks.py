"""Argument checks shared by the package: each names the argument and says what to do."""
from __future__ import annotations

import numbers
from collections.abc import Hashable, Iterable

import numpy as np
import pandas as pd

from kova import _engine


def plain(value):
    """A label as a person reads it: NumPy scalars as Python ones."""
    return value.item() if isinstance(value, np.generic) else value


def column_list(value, role: str, *, allow_empty: bool = False) -> list:
    """A column name or a list of names, as a list of names."""
    if isinstance(value, Hashable) and not isinstance(value, tuple):
        names = [value]
    elif isinstance(value, Iterable) and not isinstance(value, (str, bytes)):
        names = list(value)
    else:
        raise TypeError(f"{role}: expected a column name or a list of column names, got {value!r}")
    if not names and not allow_empty:
        raise ValueError(f"{role}: name at least one column")
    seen = set()
    for name in names:
        if name in seen:
            raise ValueError(f"{role}: column {name!r} is listed twice")
        seen.add(name)
    return names


def require_frame(data, role: str = "data") -> None:
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"{role}: expected a pandas DataFrame, got {type(data).__name__}")


def require_columns(columns: pd.Index, names: list, role: str) -> None:
    for name in names:
        if name not in columns:
            raise KeyError(f"{role}: no column {name!r} in the data; columns are {list(columns)}")
        count = int((columns == name).sum())
        if count > 1:
            raise ValueError(f"{role}: the data has {count} columns named {name!r}; "
                             "rename them so that each name is unique")


def require_numeric(frame, names: list, role: str) -> None:
    """Numeric, real columns (by dtype: a pandas frame or a Dask frame's meta)."""
    for name in names:
        dtype = frame[name].dtype
        if not pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_complex_dtype(dtype):
            raise ValueError(f"{role}: column {name!r} is not numeric (dtype {dtype}); "
                             "convert it to real numbers first, e.g. with pandas.to_numeric")


def require_no_missing(frame: pd.DataFrame, names: list, role: str) -> None:
    for name in names:
        column = frame[name]
        if isinstance(column.dtype, np.dtype) and column.dtype.kind in "biu":
            continue  # NumPy's integers and booleans hold no missing values
        missing = int(column.isna().sum())
        if missing:
            raise ValueError(f"{role}: column {name!r} has {missing} missing value(s); "
                             "fill them or drop those rows first")


def code_columns(frame: pd.DataFrame, names: list, role: str) -> list[np.ndarray]:
    """The columns as 1-D NumPy arrays, all finite: views of the frame's own memory where
    their type allows, so that a corpus is never copied whole."""
    require_numeric(frame, names, role)
    columns = []
    for name in names:
        column = frame[name]
        dtype = column.dtype
        if isinstance(dtype, np.dtype) and dtype.isnative and (dtype.kind != "f" or dtype.itemsize in (4, 8)):
            values = column.to_numpy()
        else:  # nullable and other extension types, half and extended precision, foreign byte order
            values = column.to_numpy(dtype=np.float64, na_value=np.nan)
        if values.dtype.kind == "f":
            bad_rows = _engine.count_non_finite(values)
            if bad_rows:
                raise ValueError(f"{role}: column {name!r} has {bad_rows} row(s) with NaN, missing or infinite "
                                 "values; fill or drop them first")
        columns.append(values)
    return columns


def non_negative_window(value, role: str, unbounded: int) -> int:
    """A window length: an int >= 0, or None for no limit (given to the core as `unbounded`)."""
    if value is None:
        return unbounded
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{role}: expected a whole number of lines (or None for no limit), got {value!r}")
    if value < 0:
        raise ValueError(f"{role}: must be 0 or more lines, got {value}; a window counts lines, "
                         "so use 0 for none (or None for no limit)")
    # A window longer than any conversation reaches its end, as no limit does.
    return min(int(value), unbounded)


def flag(value, role: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{role}: expected True or False, got {value!r}")
    return bool(value)


def thread_count(value) -> int | None:
    """A thread count >= 1, or None (the caller's default)."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"threads: expected a whole number of threads (or None for all cores), got {value!r}")
    if value < 1:
        raise ValueError(f"threads: must be at least 1, got {value}; pass None to use every core")
    return int(value)


def default_thread_count() -> int:
    import os

    if hasattr(os, "process_cpu_count"):
        return os.process_cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1
