"""kova: network analysis of coded discourse, from pandas frames to labelled results."""
from kova._model_checks import NotFittedError
from kova.compare import compare
from kova.model import GeneralizedMeansRotation, MeansRotation, Model
from kova.network import Network, accumulate

__all__ = ["GeneralizedMeansRotation", "MeansRotation", "Model", "Network", "NotFittedError", "accumulate",
           "compare"]
