"""Argument checks of the model, its rotations, `compare` and the pictures.

Each check runs before any compiled call and says what is wrong and what to do, so that no
message of the matrix library reaches a user for an input that could have been checked.
"""
from __future__ import annotations

import numbers

import numpy as np
import pandas as pd

from kova.network import Network


class NotFittedError(ValueError, AttributeError):
    """A model was used before `fit`: call `fit(network)` first."""


def check_fitted(model, method: str) -> None:
    if not hasattr(model, "points_"):
        raise NotFittedError(f"{method}: this {type(model).__name__} is not fitted yet; "
                             f"call fit(network) first")


def check_network(network, role: str) -> Network:
    if not isinstance(network, Network):
        raise TypeError(f"{role}: expected a kova.Network (made by kova.accumulate), "
                        f"got {type(network).__name__}")
    values = network.line_weights.to_numpy(dtype=float)
    bad = ~np.isfinite(values).all(axis=1)
    if bad.any():
        raise ValueError(f"{role}: the line weights of {int(bad.sum())} unit(s) hold NaN or "
                         f"infinite values (first: {network.units[np.flatnonzero(bad)[0]]!r}); "
                         f"drop or repair those units")
    return network


def check_bool(value, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def check_int(value, name: str, minimum: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


def check_conf_level(value, name: str = "conf_level") -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number between 0 and 1, got {value!r}")
    if not 0.0 < float(value) < 1.0:
        hint = f" (for {value}%, write {value / 100:g})" if 1.0 < float(value) < 100.0 else ""
        raise ValueError(f"{name} must lie strictly between 0 and 1, got {value}{hint}")
    return float(value)


def check_dims(dims, available: int, name: str, space: str, minimum: int = 1) -> int:
    """dims as a count of leading axes, at least `minimum` and at most `available`."""
    dims = check_int(dims, name, minimum)
    if dims > available:
        raise ValueError(f"{name}={dims} is beyond the space: {space} has {available} "
                         f"ax{'i' if available == 1 else 'e'}s; give at most {available}")
    return dims


def check_axis_pair(axes, available: int, names, name: str = "axes") -> tuple[int, int]:
    """Two axes to draw, each as a 0-based position or an axis name."""
    if isinstance(axes, (str, bytes)) or not hasattr(axes, "__len__") or len(axes) != 2:
        raise TypeError(f"{name} must be two axes (positions or names such as {list(names[:2])}), "
                        f"got {axes!r}")
    positions = []
    for axis in axes:
        if isinstance(axis, str):
            if axis not in list(names):
                raise ValueError(f"{name}: no axis {axis!r}; the model keeps {list(names)}")
            positions.append(list(names).index(axis))
        else:
            positions.append(check_int(axis, name, 0))
            if positions[-1] >= available:
                kept = "1 axis (0)" if available == 1 else f"{available} axes (0 to {available - 1})"
                raise ValueError(f"{name}: axis {axis} is beyond the space; the model keeps {kept}")
    if positions[0] == positions[1]:
        raise ValueError(f"{name}: the two axes must differ, got {axes!r}")
    return positions[0], positions[1]


def _shown(values, limit: int = 12) -> str:
    values = list(values)
    text = ", ".join(repr(v) for v in values[:limit])
    return f"[{text}{', ...' if len(values) > limit else ''}]"


def unit_values(network: Network, by, role: str) -> pd.Series:
    """The values that `by` gives the units: a metadata column or, failing that, a level of
    the unit labels. The Series is indexed like the units."""
    if isinstance(by, (list, tuple, np.ndarray, pd.Series, pd.Index)):
        raise TypeError(f"{role}: by must name one metadata column or unit level, got {by!r}")
    if by in network.metadata.columns:
        return network.metadata[by]
    names = [n for n in network.units.names if n is not None]
    if by in names:
        return pd.Series(network.units.get_level_values(by), index=network.units)
    raise KeyError(f"{role}: {by!r} is neither a metadata column ({_shown(network.metadata.columns)}) "
                   f"nor a level of the unit labels ({_shown(names)}); name one of them, or keep "
                   f"the column with kova.accumulate(..., metadata=[{by!r}])")


def group_positions(values: pd.Series, label, by, role: str) -> np.ndarray:
    """The 0-based positions of the units whose `by` is `label`; at least two of them."""
    present = [_plain(v) for v in pd.unique(values.dropna())]
    found = np.flatnonzero(values.to_numpy() == label) if not _is_missing(label) else np.array([], int)
    if found.size == 0:
        hint = ""
        similar = [v for v in present if str(v) == str(label)]
        if similar:
            hint = f" (did you mean {similar[0]!r}, of type {type(similar[0]).__name__}?)"
        raise ValueError(f"{role}: no unit has {by} == {label!r}{hint}; "
                         f"the values of {by!r} are {_shown(sorted(present, key=_sort_key))}")
    if found.size < 2:
        raise ValueError(f"{role}: the group {by} == {label!r} has only {found.size} unit; "
                         f"each group needs at least two units (merge it with another group "
                         f"or choose another pair)")
    return found


def groups(network: Network, by, a, b, role: str) -> tuple[np.ndarray, np.ndarray]:
    values = unit_values(network, by, role)
    if not _is_missing(a) and not _is_missing(b) and a == b:
        raise ValueError(f"{role}: a and b are both {a!r}; compare two different groups")
    return group_positions(values, a, by, role), group_positions(values, b, by, role)


def _is_missing(value) -> bool:
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _plain(value):
    """A NumPy scalar as the Python value it holds, so that mappings print plainly."""
    return value.item() if isinstance(value, np.generic) else value


def _sort_key(value):
    return (0, value, "") if isinstance(value, numbers.Real) else (1, 0, str(value))


def numeric_column(network: Network, name, role: str) -> np.ndarray:
    """A metadata column as finite float64 values, one per unit."""
    if isinstance(name, (list, tuple, np.ndarray, pd.Series, pd.Index)):
        raise TypeError(f"{role}: expected one metadata column name, got {name!r}")
    if name not in network.metadata.columns:
        raise KeyError(f"{role}: {name!r} is not a metadata column; the metadata columns are "
                       f"{_shown(network.metadata.columns)} (keep a column with "
                       f"kova.accumulate(..., metadata=[{name!r}]))")
    column = network.metadata[name]
    if not (pd.api.types.is_numeric_dtype(column) or pd.api.types.is_bool_dtype(column)):
        raise ValueError(f"{role}: metadata column {name!r} is not numeric (dtype {column.dtype}); "
                         f"code it as numbers, or for a group label say it is categorical")
    values = column.to_numpy(dtype=float, na_value=np.nan)
    bad = ~np.isfinite(values)
    if bad.any():
        raise ValueError(f"{role}: metadata column {name!r} is missing or infinite for "
                         f"{int(bad.sum())} unit(s) (first: {network.units[np.flatnonzero(bad)[0]]!r}); "
                         f"fill those values or leave those units out")
    return values


def categorical_column(network: Network, name, role: str) -> tuple[np.ndarray, dict]:
    """A metadata column coded 0 … g − 1 (the category order of a pandas Categorical, else
    the sorted values), with the mapping level -> code; at least two levels."""
    if isinstance(name, (list, tuple, np.ndarray, pd.Series, pd.Index)):
        raise TypeError(f"{role}: expected one metadata column name, got {name!r}")
    if name not in network.metadata.columns:
        raise KeyError(f"{role}: {name!r} is not a metadata column; the metadata columns are "
                       f"{_shown(network.metadata.columns)}")
    column = network.metadata[name]
    missing = column.isna().to_numpy()
    if missing.any():
        raise ValueError(f"{role}: metadata column {name!r} is missing for {int(missing.sum())} "
                         f"unit(s) (first: {network.units[np.flatnonzero(missing)[0]]!r}); fill "
                         f"those values or leave those units out")
    if isinstance(column.dtype, pd.CategoricalDtype):
        observed = set(column)
        levels = [c for c in column.cat.categories if c in observed]
    else:
        levels = sorted(pd.unique(column), key=_sort_key)
    levels = [_plain(level) for level in levels]
    if len(levels) < 2:
        raise ValueError(f"{role}: categorical column {name!r} has only the value {levels[0]!r}; "
                         f"a categorical target needs at least two groups")
    mapping = {level: code for code, level in enumerate(levels)}
    codes = column.map(lambda value: mapping[_plain(value)]).to_numpy(dtype=float)
    return codes, mapping


def same_layout(model, network: Network, role: str) -> None:
    """`network` has the codes, direction and connections the model was fitted on."""
    fitted = model.network_
    if tuple(network.codes) != tuple(fitted.codes):
        raise ValueError(f"{role}: the network's codes {list(network.codes)} differ from the "
                         f"model's {list(fitted.codes)}; accumulate the new data with "
                         f"codes={list(fitted.codes)}, in that order")
    if bool(network.ordered) != bool(fitted.ordered):
        kind = {True: "directed (ordered=True)", False: "undirected (ordered=False)"}
        raise ValueError(f"{role}: the network is {kind[bool(network.ordered)]} but the model was "
                         f"fitted on a {kind[bool(fitted.ordered)]} network; accumulate it with "
                         f"ordered={bool(fitted.ordered)}")
    if list(network.connections) != list(fitted.connections):
        raise ValueError(f"{role}: the network's connections differ from the model's "
                         f"(first columns {list(network.connections[:3])} against "
                         f"{list(fitted.connections[:3])}); accumulate it with kova.accumulate and "
                         f"the model's codes")


def unit_selection(network: Network, units, role: str) -> np.ndarray:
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
                raise ValueError(f"{role}: a boolean mask needs one entry per unit ({n}), "
                                 f"got {array.shape[0] if array.ndim else 0}")
            chosen = np.flatnonzero(array)
        else:
            labels = list(units)
            positions = network.units.get_indexer(pd.Index(labels, tupleize_cols=True))
            if (positions < 0).any():
                missing = [label for label, p in zip(labels, positions) if p < 0]
                raise ValueError(f"{role}: no unit {missing[0]!r} in the network; units are "
                                 f"{_shown(network.units)}")
            chosen = positions
    if len(chosen) == 0:
        raise ValueError(f"{role}: the selection holds no unit")
    return np.asarray(chosen)
