"""kova: network analysis of coded discourse, from pandas frames to labelled results."""
from kova.network import Network, accumulate

__all__ = ["Network", "accumulate"]
