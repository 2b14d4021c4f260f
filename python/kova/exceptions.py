"""The exception types that kova raises beyond Python's own."""

from __future__ import annotations

__all__ = ["DataWarning", "NotFittedError"]


class NotFittedError(ValueError, AttributeError):
    """A model was used before `fit`: call `fit(network)` first.

    It is a ValueError and an AttributeError, as scikit-learn's is, so that code written for
    either keeps working.
    """


class DataWarning(UserWarning):
    """The data looks suspicious: the result is computed, but may not be what was meant.

    Filter it like any warning, e.g. ``warnings.simplefilter("error", kova.DataWarning)``
    to make such data fail loudly in a pipeline.
    """
