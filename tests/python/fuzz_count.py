"""Counts the calls the fuzz tests make, for the summary line that conftest.py prints."""
import collections

CALLS: collections.Counter = collections.Counter()


def count(function) -> None:
    CALLS[function.__name__] += 1
