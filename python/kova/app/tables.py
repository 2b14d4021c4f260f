"""Reading the analyst's table: the formats the app takes, the one pandas call per format
(the downloaded script makes the same call), and a reason in plain words when a file cannot
be read."""

from __future__ import annotations

import dataclasses
import pathlib
from collections.abc import Callable

import pandas as pd

# File name endings -> format. The script reads with exactly the call of READ_CALLS.
FORMATS = {
    ".csv": "csv",
    ".tsv": "tsv",
    ".tab": "tsv",
    ".xlsx": "excel",
    ".xlsm": "excel",
    ".parquet": "parquet",
    ".pq": "parquet",
}
READ_CALLS = {
    "csv": "pd.read_csv({path})",
    "tsv": 'pd.read_csv({path}, sep="\\t")',
    "excel": "pd.read_excel({path})",
    "parquet": "pd.read_parquet({path})",
}
FORMAT_NAMES = {"csv": "CSV", "tsv": "TSV", "excel": "Excel", "parquet": "Parquet"}
# Bytes read between two progress reports of a text file.
_PROGRESS_STEP = 1 << 20


class UnreadableFile(ValueError):
    """A file the app cannot turn into a table; the message says why, for the analyst."""


@dataclasses.dataclass(frozen=True)
class Table:
    frame: pd.DataFrame
    name: str  # the file's name as the analyst knows it
    format: str
    source: pathlib.Path

    @property
    def read_call(self) -> str:
        return READ_CALLS[self.format]


def format_of(name: str) -> str:
    suffix = pathlib.PurePath(name).suffix.lower()
    if suffix == ".xls":
        raise UnreadableFile(
            f"{name}: the old Excel format (.xls) is not read here; save the sheet "
            f"as .xlsx (Excel workbook) or .csv and load that"
        )
    if suffix not in FORMATS:
        raise UnreadableFile(
            f"{name}: the app reads CSV (.csv), TSV (.tsv), Excel (.xlsx) and Parquet "
            f"(.parquet) files; this file's name ends in {suffix or 'no extension'!r}"
        )
    return FORMATS[suffix]


def read_table(path: pathlib.Path, name: str, progress: Callable[[float], None] | None = None) -> Table:
    """The table in `path`, read as its name's format says; `progress` hears the fraction
    read so far (text files only: the other readers take the file whole)."""
    fmt = format_of(name)
    try:
        if fmt in ("csv", "tsv"):
            with open(path, "rb") as raw:
                source = _Counted(raw, path.stat().st_size, progress)
                frame = pd.read_csv(source, sep="\t" if fmt == "tsv" else ",")
        elif fmt == "excel":
            frame = pd.read_excel(path)
        else:
            frame = pd.read_parquet(path)
    except ImportError as error:
        raise UnreadableFile(
            f"{name}: reading {FORMAT_NAMES[fmt]} files needs a package that is not "
            f"installed ({error}); install the app's extra: pip install 'libkova[app]'"
        ) from None
    except pd.errors.EmptyDataError:
        raise UnreadableFile(f"{name}: the file is empty; there is no header row and no data") from None
    except UnicodeDecodeError as error:
        raise UnreadableFile(
            f"{name}: this is not a text file in UTF-8 ({error.reason} at byte "
            f"{error.start}); save it as CSV UTF-8 and load it again"
        ) from None
    except Exception as error:  # every reader has its own exception types; the reason is in the text
        reason = " ".join(str(error).split()) or type(error).__name__
        article = "an" if fmt == "excel" else "a"
        raise UnreadableFile(f"{name}: could not be read as {article} {FORMAT_NAMES[fmt]} file: {reason}") from None
    if frame.shape[1] == 0:
        raise UnreadableFile(f"{name}: the file has no columns")
    if len(frame) == 0:
        raise UnreadableFile(f"{name}: the file has a header ({frame.shape[1]} columns) but no rows")
    frame.columns = [str(column) for column in frame.columns]
    if frame.columns.duplicated().any():
        twice = frame.columns[frame.columns.duplicated()][0]
        raise UnreadableFile(f"{name}: the column name {twice!r} appears twice; give every column its own name")
    return Table(frame, name, fmt, path)


class _Counted:
    """A binary file that reports how much of it has been read."""

    def __init__(self, raw, size: int, progress):
        self._raw, self._size, self._progress = raw, max(size, 1), progress
        self._reported = 0

    def read(self, n: int = -1) -> bytes:
        chunk = self._raw.read(n)
        position = self._raw.tell()
        if self._progress is not None and (position - self._reported >= _PROGRESS_STEP or not chunk):
            self._reported = position
            self._progress(min(position / self._size, 1.0))
        return chunk

    def __getattr__(self, name):  # readline, seek, tell, ... as the file has them
        return getattr(self._raw, name)

    def __iter__(self):
        return iter(self._raw)


def column_kinds(frame: pd.DataFrame) -> dict[str, str]:
    """Per column: "numeric", "boolean" or "text" (code columns are offered numeric first)."""
    kinds = {}
    for column in frame.columns:
        dtype = frame[column].dtype
        if pd.api.types.is_bool_dtype(dtype):
            kinds[column] = "boolean"
        elif pd.api.types.is_numeric_dtype(dtype):
            kinds[column] = "numeric"
        else:
            kinds[column] = "text"
    return kinds
