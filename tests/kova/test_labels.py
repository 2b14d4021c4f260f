"""Labels of every kind (text, categorical, pyarrow-backed, object) number the units and
conversations as integer labels do: the same sums, in the same unit order, for every thread
count."""
import sys

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_array_equal

import kova
from kova import _engine, _pandas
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


def chunked(values, arrow_type, cls):
    """An Arrow-backed column in three chunks, the middle one a slice (its own offset not 0)."""
    values = list(values)
    third = len(values) // 3
    padded = pa.array(["padding", "more padding"] + values[third : 2 * third], type=arrow_type).slice(2)
    chunks = [pa.array(values[:third], type=arrow_type), padded, pa.array(values[2 * third :], type=arrow_type)]
    return pd.Series(cls(pa.chunked_array(chunks, type=arrow_type)))


# Every way a column may hold text, each numbered in place by the engine or by pandas.
TEXT_KINDS = {
    "object": lambda values: pd.Series(values, dtype=object),
    "str (pandas' default)": lambda values: pd.Series(values, dtype="str"),
    "python strings": lambda values: pd.Series(values, dtype="string[python]"),
    "pyarrow strings": lambda values: pd.Series(values, dtype="string[pyarrow]"),
    "arrow string": lambda values: pd.Series(values, dtype=pd.ArrowDtype(pa.string())),
    "arrow large_string": lambda values: pd.Series(values, dtype=pd.ArrowDtype(pa.large_string())),
    "chunked pyarrow strings": lambda values: chunked(values, pa.large_string(), pd.arrays.ArrowStringArray),
    "chunked arrow string": lambda values: chunked(values, pa.string(), pd.arrays.ArrowExtensionArray),
    "chunked arrow large_string": lambda values: chunked(values, pa.large_string(), pd.arrays.ArrowExtensionArray),
    "categorical": lambda values: pd.Series(values, dtype="category"),
}

# Labels that trip a numbering by bytes: shared prefixes longer than a machine word, lengths
# about 8 and 16, empty text, non-ASCII text whose UTF-16 order is not its code point order.
TRICKY = ["", "a", "ab", "abcdefgh", "abcdefgi", "abcdefghX", "abcdefghijklmnop", "abcdefghijklmnoq",
          "abcdefghijklmnopq", "é", "e\u0301", "Zürich", "zurich", "\uff5e", "\U0001f600", "\U0001f600\uff5e", " "]


def label_rows(seed, n_rows=3000, in_runs=False):
    rng = np.random.default_rng(seed)
    labels = TRICKY + [f"speaker {i:04d}" for i in range(300)]  # enough labels for the table to grow
    if in_runs:  # each label one run of 20 rows
        picks = np.repeat(rng.permutation(len(labels))[: n_rows // 20], 20)
    else:
        picks = rng.integers(0, len(labels), n_rows)
    return [labels[i] for i in picks]


@pytest.mark.parametrize("kind", TEXT_KINDS)
@pytest.mark.parametrize("in_runs", [False, True], ids=["scattered", "in runs"])
@pytest.mark.parametrize("sort", [True, False], ids=["sorted", "first appearance"])
def test_text_is_numbered_as_pandas_numbers_it(kind, in_runs, sort):
    column = TEXT_KINDS[kind](label_rows(seed=5, in_runs=in_runs)).rename("speaker")
    frame = pd.DataFrame({"speaker": column})
    numbers, labels = _pandas._factorize(frame, ["speaker"], sort=sort, role="units")
    expected_numbers, expected_labels = pd.factorize(column, sort=sort)
    assert_array_equal(numbers, expected_numbers)
    pd.testing.assert_index_equal(labels, pd.Index(expected_labels, name="speaker"), exact=True)


@pytest.mark.parametrize("kind", ["object", "str (pandas' default)", "chunked arrow string"])
@pytest.mark.parametrize("in_runs", [False, True], ids=["scattered", "in runs"])
def test_text_is_numbered_alike_on_any_number_of_threads(kind, in_runs):
    # Enough rows for several threads' runs, and for object text several blocks read in turn;
    # labels keep appearing for the first time down to the last rows.
    n_rows = 600_000
    names = np.array(TRICKY + [f"speaker {i:05d}" for i in range(n_rows // 20)], dtype=object)
    if in_runs:  # runs of 20 rows
        picks = np.arange(n_rows) // 20
    else:  # drawn from the first names, more of them down the rows
        picks = (np.random.default_rng(6).random(n_rows) * (len(TRICKY) + np.arange(n_rows) // 20)).astype(int)
    column = TEXT_KINDS[kind](list(names[picks]))
    for sort in (True, False):
        expected_numbers, expected_labels = pd.factorize(column, sort=sort)
        for threads in (1, 3, 8):
            numbers, labels = _pandas._text_numbers(column, sort=sort, threads=threads)
            assert_array_equal(numbers, expected_numbers)
            pd.testing.assert_index_equal(labels, pd.Index(expected_labels), exact=True)


@pytest.mark.parametrize("where", ["in the last rows", "in every run of rows"])
@pytest.mark.parametrize("threads", [1, 3, 8])
def test_non_ascii_str_objects_met_for_the_first_time_are_numbered_alike(where, threads):
    # Fresh objects, whose UTF-8 form the interpreter has not made yet (they cannot be read in
    # place), among ASCII ones: first met at the end, or by every thread at once.
    n_rows = 300_000
    rng = np.random.default_rng(9)
    words = [f"speaker {i:04d}" for i in range(200)] + ["Zürich", "Škoda", "\U0001f600 ok", "naïve"]
    picks = rng.integers(0, 200, n_rows)
    rows = slice(-2000, None, 3) if where == "in the last rows" else slice(0, None, 997)
    picks[rows] = rng.integers(200, len(words), len(picks[rows]))
    values = [words[i].encode().decode() for i in picks]
    fresh = values[np.flatnonzero(picks >= 200)[-1]]
    size_before = sys.getsizeof(fresh)
    expected_numbers, expected_labels = pd.factorize(pd.Series([words[i] for i in picks], dtype=object), sort=True)
    numbers, labels = _pandas._text_numbers(pd.Series(values, dtype=object), sort=True, threads=threads)
    assert sys.getsizeof(fresh) > size_before  # its UTF-8 form made by the numbering
    assert_array_equal(numbers, expected_numbers)
    pd.testing.assert_index_equal(labels, pd.Index(expected_labels), exact=True)


@pytest.mark.parametrize("in_place", [True, False], ids=["read in place", "read through the interpreter"])
@pytest.mark.parametrize("threads", [1, 3])
def test_both_ways_of_reading_str_objects_number_alike(in_place, threads):
    # Runs of one object repeated (as a column built from a few label objects holds them), over
    # more rows than one block of the interpreter's way (2**18) and with a run across its end;
    # then values that leave the numbering to pandas.
    names = TRICKY + [f"speaker {i:04d}" for i in range(300)]
    picks = np.repeat(np.random.default_rng(10).integers(0, len(names), 100_000), 3)
    values = np.array([names[i] for i in picks], dtype=object)
    numbers = np.empty(len(values), dtype=np.int64)
    first_rows = _engine.number_text_objects(values, numbers, True, threads, in_place)
    expected_numbers, expected_labels = pd.factorize(values, sort=True)
    assert_array_equal(numbers, expected_numbers)
    assert list(values[first_rows]) == list(expected_labels)
    for odd in [None, "\ud800", np.str_("a")]:
        values[-1] = odd
        assert _engine.number_text_objects(values, numbers, True, threads, in_place) is None


@pytest.mark.skipif(sys.version_info[:2] not in [(3, 12), (3, 13), (3, 14)], reason="a str layout kova knows")
def test_str_objects_are_read_in_place_on_the_interpreters_kova_knows():
    assert _engine.reads_str_in_place()


@pytest.mark.parametrize("kind", TEXT_KINDS)
def test_runs_of_text_conversations_are_found_in_any_kind(kind):
    values = label_rows(seed=6, in_runs=True)
    values[100:120] = values[:20]  # the first conversation again, in a second run: in pieces
    frame = pd.DataFrame({"scene": TEXT_KINDS[kind](values)})
    line_order, starts, labels, in_pieces = _pandas.conversation_lines(frame, ["scene"], [])
    expected_order, expected_starts, expected_labels, expected_pieces = _pandas.conversation_lines(
        pd.DataFrame({"scene": pd.factorize(pd.Series(values, dtype=object))[0]}), ["scene"], []
    )
    assert_array_equal(line_order, expected_order)
    assert_array_equal(starts, expected_starts)
    assert list(labels) == [values[i] for i in pd.Series(values).drop_duplicates().index]
    assert labels.dtype == frame["scene"].dtype
    assert list(in_pieces) == [values[0]] and len(expected_pieces) == 1


@pytest.mark.parametrize(
    "values",
    [["b", 1, "a", 1.0, "b"], ["b", "a", np.str_("a")], ["x", b"x", "y"], ["b", "\ud800", "a", "\ud800"]],
    ids=["numbers among text", "a str subclass", "bytes", "a lone surrogate"],
)
def test_object_labels_that_are_not_all_str_are_numbered_as_pandas_does(values):
    frame = pd.DataFrame({"unit": pd.Series(values, dtype=object)})
    for sort in [False, True] if all(isinstance(v, str) for v in values) else [False]:
        numbers, labels = _pandas._factorize(frame, ["unit"], sort=sort, role="units")
        expected_numbers, expected_labels = pd.factorize(frame["unit"], sort=sort)
        assert_array_equal(numbers, expected_numbers)
        assert list(labels) == list(expected_labels)


@pytest.mark.parametrize("kind", [k for k in TEXT_KINDS if k != "categorical"])
@pytest.mark.parametrize("role", ["units", "conversation"])
def test_a_missing_text_label_is_refused_in_every_kind(kind, role):
    frame = integer_corpus()
    values = [None if i == 7 else f"label {v}" for i, v in enumerate(frame["speaker"])]
    column = "speaker" if role == "units" else "session"
    labelled = frame.assign(**{column: TEXT_KINDS[kind](values)})
    with pytest.raises(ValueError, match=rf"{role}: column '{column}' has 1 missing value\(s\) \(rows \[7\]\)"):
        kova.accumulate(labelled, units="speaker", conversation="session", codes=CODES)


@pytest.mark.parametrize("kind", ["object", "str (pandas' default)", "chunked arrow large_string"])
def test_text_order_columns_order_lines_as_their_sorted_labels(kind):
    integers = integer_corpus(seed=2)
    integers["turn"] = np.random.default_rng(2).permutation(len(integers))
    args = dict(units=["play", "speaker"], conversation="session", codes=CODES, window_back=2, order="turn")
    expected = kova.accumulate(integers, **args)
    labelled = integers.assign(turn=TEXT_KINDS[kind](as_text(integers["turn"], "turn ", 4)))
    got = kova.accumulate(labelled, **args)
    assert_array_equal(got.line_weights.to_numpy(), expected.line_weights.to_numpy())


def test_dask_partitions_of_text_labels_give_the_integer_labels_network():
    dd = pytest.importorskip("dask.dataframe")
    integers = integer_corpus(seed=4)
    args = dict(units=["play", "speaker"], conversation="session", codes=CODES, window_back=3)
    expected = kova.accumulate(integers, **args)
    labelled = integers.assign(**{name: KINDS["pyarrow strings"](integers[name], name, 3)
                                  for name in ["play", "speaker", "session"]})
    got = kova.accumulate(dd.from_pandas(labelled, npartitions=3, sort=False), **args)
    assert_array_equal(got.line_weights.to_numpy(), expected.line_weights.to_numpy())
    assert [tuple(u) for u in got.units] == [(f"play{p:03d}", f"speaker{s:03d}") for p, s in expected.units]
