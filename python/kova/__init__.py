"""kova: network analysis of coded discourse, from pandas frames to labelled results."""

from kova.accumulation import accumulate
from kova.compare import GroupComparison, compare
from kova.exceptions import DataWarning, NotFittedError
from kova.lines import connection_lines
from kova.model import GeneralizedMeansRotation, MeansRotation, Model
from kova.network import Network
from kova.trajectories import trajectories, trajectory_means
from kova.window import ConversationWindow, conversation_window

__all__ = [
    "ConversationWindow",
    "DataWarning",
    "GeneralizedMeansRotation",
    "GroupComparison",
    "MeansRotation",
    "Model",
    "Network",
    "NotFittedError",
    "accumulate",
    "compare",
    "connection_lines",
    "conversation_window",
    "trajectories",
    "trajectory_means",
]
