"""Unit networks: the line weights of every unit, with the labels that name them, and the
lookups of those labels (groups of units, metadata columns, selections of units)."""

from __future__ import annotations

import dataclasses
import warnings
from typing import Any

import numpy as np
import pandas as pd

from kova import _validation as validation
from kova.exceptions import DataWarning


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
    conversation, order : tuple of str
        The columns that named the conversations and ordered their lines.
    interleaved : bool
        Whether conversations were meant to interleave. With the unit columns (the index's
        names) and the codes, these find the lines behind a connection again
        (``kova.connection_lines(data, connection, network=...)``).
    time : str or None
        For a network of trajectories (`kova.trajectories`), the time column: the last level
        of the unit labels, and a metadata column. None for an ordinary network.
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
    conversation: tuple[str, ...] = ()
    order: tuple[str, ...] = ()
    interleaved: bool = False
    time: str | None = None

    @property
    def units(self) -> pd.Index:
        """The unit labels."""
        return self.line_weights.index

    @property
    def connections(self) -> pd.Index:
        """The connection labels."""
        return self.line_weights.columns

    @property
    def unconnected(self) -> pd.Index:
        """The units without any connection: every line weight 0 (a unit of one line, or of
        lines without two codes in any window). They all sit at one point of a model."""
        return self.units[~self.line_weights.to_numpy().any(axis=1)]

    def select_units(self, units: Any) -> Network:
        """The network of some of the units.

        Parameters
        ----------
        units : boolean mask, boolean Series, or list of unit labels
            The units to keep, in the network's order.

        Returns
        -------
        Network
            The same codes, connections and parameters; the kept units' line weights,
            metadata and line counts.
        """
        chosen = np.sort(selected_units(self, units, "select_units: units"))
        return dataclasses.replace(
            self,
            line_weights=self.line_weights.iloc[chosen],
            metadata=self.metadata.iloc[chosen],
            line_counts=self.line_counts.iloc[chosen],
        )

    def drop_unconnected(self) -> Network:
        """The network without the units that have no connection (see `unconnected`)."""
        return self.select_units(self.line_weights.to_numpy().any(axis=1))

    def __repr__(self) -> str:
        kind = "directed" if self.ordered else "undirected"
        n_units, n_connections = self.line_weights.shape
        n_unconnected = len(self.unconnected)
        unconnected = f" ({n_unconnected} without connections)" if n_unconnected else ""
        if self.time is not None:
            # A cumulative row counts its unit's earlier lines again: no total of lines.
            n_segments = self.units.get_level_values(-1).nunique()
            n_distinct = self.units.droplevel(-1).nunique() if self.units.nlevels > 1 else n_units
            return (
                f"<kova.Network: {n_units} rows{unconnected}, {n_distinct} units over {n_segments} {self.time} "
                f"segments, {len(self.codes)} codes, {n_connections} {kind} connections>"
            )
        return (
            f"<kova.Network: {n_units} units{unconnected}, {len(self.codes)} codes, "
            f"{n_connections} {kind} connections, {int(self.line_counts.sum())} lines>"
        )


# -- lookups of a network's labels ----------------------------------------------------------------


def checked_network(value: Any, role: str, finite: bool = True) -> Network:
    """A Network, whose line weights are all finite when `finite` (a caller whose engine pass
    refuses them calls this again to name the first such unit)."""
    if not isinstance(value, Network):
        raise TypeError(f"{role}: expected a kova.Network (made by kova.accumulate), got {type(value).__name__}")
    if not finite:
        return value
    values = value.line_weights.to_numpy(dtype=float)
    bad = ~np.isfinite(values).all(axis=1)
    if bad.any():
        raise ValueError(
            f"{role}: the line weights of {int(bad.sum())} unit(s) hold NaN or infinite values "
            f"(first: {validation.plain(value.units[np.flatnonzero(bad)[0]])!r}); drop or repair those units"
        )
    return value


def unit_values(network: Network, by: Any, role: str) -> pd.Series:
    """The values that `by` gives the units: a metadata column or, failing that, a level of
    the unit labels. The Series is indexed like the units."""
    by = validation.OneColumn().check(by, f"{role}: by")
    if by in network.metadata.columns:
        return network.metadata[by]
    names = [n for n in network.units.names if n is not None]
    if by in names:
        return pd.Series(network.units.get_level_values(by), index=network.units)
    raise KeyError(
        f"{role}: {by!r} is neither a metadata column ({validation.shown(network.metadata.columns)}) "
        f"nor a level of the unit labels ({validation.shown(names)}); name one of them, or keep "
        f"the column with kova.accumulate(..., metadata=[{by!r}])"
    )


def group_members(values: pd.Series, label: Any, by: Any, role: str) -> np.ndarray:
    """The 0-based positions of the units whose `by` is `label`; at least two of them."""
    present = [validation.plain(v) for v in pd.unique(values.dropna())]
    found = np.flatnonzero(values.to_numpy() == label) if not validation.is_missing(label) else np.array([], int)
    if found.size == 0:
        hint = ""
        similar = [v for v in present if str(v) == str(label)]
        if similar:
            hint = f" (did you mean {similar[0]!r}, of type {type(similar[0]).__name__}?)"
        raise ValueError(
            f"{role}: no unit has {by} == {label!r}{hint}; "
            f"the values of {by!r} are {validation.shown(sorted(present, key=validation.sort_key))}"
        )
    if found.size < 2:
        raise ValueError(
            f"{role}: the group {by} == {label!r} has only {found.size} unit; each group needs at least "
            "two units (merge it with another group or choose another pair)"
        )
    return found


def two_groups(network: Network, by: Any, a: Any, b: Any, role: str) -> tuple[np.ndarray, np.ndarray]:
    """The positions of the units of group `a` and of group `b`."""
    values = unit_values(network, by, role)
    if not validation.is_missing(a) and not validation.is_missing(b) and a == b:
        raise ValueError(f"{role}: a and b are both {a!r}; compare two different groups")
    return group_members(values, a, by, role), group_members(values, b, by, role)


def _metadata_column(network: Network, name: Any, role: str) -> pd.Series:
    name = validation.OneColumn("one metadata column").check(name, role)
    if name not in network.metadata.columns:
        raise KeyError(
            f"{role}: {name!r} is not a metadata column; the metadata columns are "
            f"{validation.shown(network.metadata.columns)} (keep a column with "
            f"kova.accumulate(..., metadata=[{name!r}]))"
        )
    return network.metadata[name]


def _first_unit(network: Network, rows: np.ndarray) -> Any:
    return validation.plain(network.units[np.flatnonzero(rows)[0]])


def numeric_metadata(network: Network, name: Any, role: str) -> np.ndarray:
    """A metadata column as finite float64 values, one per unit."""
    column = _metadata_column(network, name, role)
    if not (pd.api.types.is_numeric_dtype(column) or pd.api.types.is_bool_dtype(column)):
        raise ValueError(
            f"{role}: metadata column {name!r} is not numeric (dtype {column.dtype}); "
            "code it as numbers, or for a group label say it is categorical"
        )
    values = column.to_numpy(dtype=float, na_value=np.nan)
    bad = ~np.isfinite(values)
    if bad.any():
        raise ValueError(
            f"{role}: metadata column {name!r} is missing or infinite for {int(bad.sum())} unit(s) "
            f"(first: {_first_unit(network, bad)!r}); fill those values or leave those units out"
        )
    return values


def categorical_metadata(network: Network, name: Any, role: str) -> tuple[np.ndarray, dict]:
    """A metadata column coded 0 … g − 1 (the category order of a pandas Categorical, else
    the sorted values), with the mapping level -> code; at least two levels."""
    column = _metadata_column(network, name, role)
    missing = column.isna().to_numpy()
    if missing.any():
        raise ValueError(
            f"{role}: metadata column {name!r} is missing for {int(missing.sum())} unit(s) "
            f"(first: {_first_unit(network, missing)!r}); fill those values or leave those units out"
        )
    if isinstance(column.dtype, pd.CategoricalDtype):
        observed = set(column)
        levels = [c for c in column.cat.categories if c in observed]
    else:
        levels = sorted(pd.unique(column), key=validation.sort_key)
    levels = [validation.plain(level) for level in levels]
    if len(levels) < 2:
        raise ValueError(
            f"{role}: categorical column {name!r} has only the value {levels[0]!r}; "
            "a categorical target needs at least two groups"
        )
    mapping = {level: code for code, level in enumerate(levels)}
    codes = column.map(lambda value: mapping[validation.plain(value)]).to_numpy(dtype=float)
    return codes, mapping


def require_same_layout(fitted: Network, network: Network, role: str) -> None:
    """`network` has the codes, direction and connections of `fitted`."""
    if tuple(network.codes) != tuple(fitted.codes):
        raise ValueError(
            f"{role}: the network's codes {list(network.codes)} differ from the model's "
            f"{list(fitted.codes)}; accumulate the new data with codes={list(fitted.codes)}, in that order"
        )
    if bool(network.ordered) != bool(fitted.ordered):
        kind = {True: "directed (ordered=True)", False: "undirected (ordered=False)"}
        raise ValueError(
            f"{role}: the network is {kind[bool(network.ordered)]} but the model was fitted on a "
            f"{kind[bool(fitted.ordered)]} network; accumulate it with ordered={bool(fitted.ordered)}"
        )
    if list(network.connections) != list(fitted.connections):
        raise ValueError(
            f"{role}: the network's connections differ from the model's (first columns "
            f"{list(network.connections[:3])} against {list(fitted.connections[:3])}); accumulate it "
            "with kova.accumulate and the model's codes"
        )
    differing = [
        f"{name}={getattr(network, name)!r} (the model's: {getattr(fitted, name)!r})"
        for name in ("window_back", "window_forward", "binary")
        if getattr(network, name) != getattr(fitted, name)
    ]
    if differing:
        warnings.warn(
            f"{role}: the network was accumulated with {', '.join(differing)}; its points are not comparable "
            "with the model's. Accumulate it with the model's parameters",
            DataWarning,
            stacklevel=3,
        )


def selected_units(network: Network, units: Any, role: str) -> np.ndarray:
    """Positions of the selected units: all (None), a boolean mask of one entry per unit, or
    a list of unit labels."""
    n = len(network.units)
    if units is None:
        return np.arange(n)
    if isinstance(units, (str, bytes)) or np.isscalar(units):
        units = [units]
    if isinstance(units, pd.Series) and pd.api.types.is_bool_dtype(units):
        if not units.index.equals(network.units):
            units = units.reindex(network.units)
            if units.isna().any():
                raise ValueError(f"{role}: the boolean Series is not indexed by the network's units")
        chosen = np.flatnonzero(units.to_numpy(dtype=bool))
    else:
        array = np.asarray(units)
        if array.dtype == bool:
            if array.shape != (n,):
                raise ValueError(
                    f"{role}: a boolean mask needs one entry per unit ({n}), got {array.shape[0] if array.ndim else 0}"
                )
            chosen = np.flatnonzero(array)
        else:
            labels = list(units)
            positions = network.units.get_indexer(pd.Index(labels, tupleize_cols=True))
            if (positions < 0).any():
                missing = [label for label, p in zip(labels, positions, strict=True) if p < 0]
                raise ValueError(
                    f"{role}: no unit {missing[0]!r} in the network; units are {validation.shown(network.units)}"
                )
            chosen = positions
    if len(chosen) == 0:
        raise ValueError(f"{role}: the selection holds no unit")
    return np.asarray(chosen)


def unit_mask(network: Network, positions: np.ndarray) -> np.ndarray:
    """A boolean mask over the units, True at `positions`."""
    mask = np.zeros(len(network.units), dtype=bool)
    mask[positions] = True
    return mask
