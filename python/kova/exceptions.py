"""The exception types that kova raises beyond Python's own."""

from __future__ import annotations

__all__ = ["NotFittedError"]


class NotFittedError(ValueError, AttributeError):
    """A model was used before `fit`: call `fit(network)` first.

    It is a ValueError and an AttributeError, as scikit-learn's is, so that code written for
    either keeps working.
    """
