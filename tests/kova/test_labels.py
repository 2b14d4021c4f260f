"""Labels of every kind (text, categorical, pyarrow-backed, object) number the units and
conversations as integer labels do: the same sums, in the same unit order, for every thread
count."""
import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_array_equal

import kova
from test_network import CODES, make_lines

pa = pytest.importorskip("pyarrow")


def integer_corpus(seed=0):
    """Units by two columns (play, speaker), conversations by one, all integers."""
    frame = make_lines(seed=seed, n_lines=900).sort_values("session", kind="stable").reset_index(drop=True)
    rng = np.random.default_rng(seed)
    frame["play"] = rng.integers(0, 4, len(frame))
    frame["speaker"] = rng.integers(0, 9, len(frame))
    return frame


def as_text(values, prefix, width):
    return [f"{prefix}{v:0{width}d}" for v in values]  # text that sorts as the numbers do


KINDS = {
    "object": lambda values, p, w: pd.Series(as_text(values, p, w), dtype=object),
    "python strings": lambda values, p, w: pd.Series(as_text(values, p, w), dtype="string[python]"),
    "pyarrow strings": lambda values, p, w: pd.Series(as_text(values, p, w), dtype="string[pyarrow]"),
    "arrow large_string": lambda values, p, w: pd.Series(as_text(values, p, w), dtype=pd.ArrowDtype(pa.large_string())),
    "categorical": lambda values, p, w: pd.Series(as_text(values, p, w), dtype="category"),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("units", [["speaker"], ["play", "speaker"]])
@pytest.mark.parametrize("threads", [1, 3])
def test_labels_of_every_kind_give_the_integer_labels_network(kind, units, threads):
    integers = integer_corpus()
    expected = kova.accumulate(integers, units=units, conversation="session", codes=CODES, window_back=3, threads=1)
    labelled = integers.assign(**{name: KINDS[kind](integers[name], name, 3) for name in units + ["session"]})
    got = kova.accumulate(labelled, units=units, conversation="session", codes=CODES, window_back=3, threads=threads)
    assert_array_equal(got.line_weights.to_numpy(), expected.line_weights.to_numpy())
    assert_array_equal(got.line_counts.to_numpy(), expected.line_counts.to_numpy())
    assert list(got.units.names) == units
    shown = [tuple(label) if len(units) > 1 else (label,) for label in got.units]
    assert shown == [tuple(f"{name}{value:03d}" for name, value in zip(units, row, strict=True))
                     for row in (expected.units if len(units) > 1 else [(u,) for u in expected.units])]


@pytest.mark.parametrize("kind", KINDS)
def test_interleaved_text_conversations_give_the_integer_labels_network(kind):
    integers = integer_corpus(seed=1).sample(frac=1.0, random_state=3)  # every conversation in pieces
    args = dict(units=["play", "speaker"], codes=CODES, window_back=3, interleaved=True)
    expected = kova.accumulate(integers, conversation="session", **args)
    labelled = integers.assign(session=KINDS[kind](integers["session"].to_numpy(), "scene ", 3).to_numpy())
    got = kova.accumulate(labelled, conversation="session", **args)
    assert_array_equal(got.line_weights.to_numpy(), expected.line_weights.to_numpy())


def test_a_missing_label_is_refused_in_any_kind():
    frame = integer_corpus()
    for kind in KINDS:
        labels = KINDS[kind](frame["speaker"], "s", 2)
        labels[5] = None
        with pytest.raises(ValueError, match=r"units: column 'speaker' has 1 missing value\(s\) \(rows \[5\]\)"):
            kova.accumulate(frame.assign(speaker=labels), units="speaker", conversation="session", codes=CODES)
