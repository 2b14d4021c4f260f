"""Unit networks: the line weights of every unit, with the labels that name them."""
from __future__ import annotations

import dataclasses

import numpy as np
import pandas as pd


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

    @property
    def units(self) -> pd.Index:
        """The unit labels."""
        return self.line_weights.index

    @property
    def connections(self) -> pd.Index:
        """The connection labels."""
        return self.line_weights.columns

    def __repr__(self) -> str:
        kind = "directed" if self.ordered else "undirected"
        n_units, n_connections = self.line_weights.shape
        return (f"<kova.Network: {n_units} units, {len(self.codes)} codes, "
                f"{n_connections} {kind} connections, {int(self.line_counts.sum())} lines>")
