"""kova.conversation_window against _libkova.ccd_window on the same conversations, on pandas
and Dask frames; its checks, its warnings and its picture."""
import warnings

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_array_equal

import _libkova
import kova

CODES = ["A", "B", "C", "D"]


def make_frame(seed=3, lengths=(40, 25, 60, 8, 33)):
    """Conversations whose lines answer the line before (lag 1), rows shuffled, with a
    `turn` column giving each conversation's own order."""
    rng = np.random.default_rng(seed)
    pieces = []
    for number, length in enumerate(lengths):
        codes = (rng.random((length, len(CODES))) < 0.3).astype(float)
        codes[1:, 1] = np.maximum(codes[1:, 1], codes[:-1, 0])  # B answers an A before it
        piece = pd.DataFrame(codes, columns=CODES)
        piece.insert(0, "turn", np.arange(length) * 10)
        piece.insert(0, "chat", f"c{number}")
        pieces.append(piece)
    return pd.concat(pieces, ignore_index=True)


def expected_window(frame, max_window, min_overlap, order=None):
    """The conversations in order of first appearance, each sorted by `order`, straight
    through _libkova."""
    conversations = []
    for _, group in frame.groupby("chat", sort=False):
        if order is not None:
            group = group.sort_values(order, kind="stable")
        conversations.append(group[CODES].to_numpy(dtype=float))
    return _libkova.ccd_window(conversations, max_window=max_window, min_overlap=min_overlap)


def assert_same_window(got, expected):
    assert (got.window_size, got.peak_lag) == (expected["window_size"], expected["peak_lag"])
    assert_array_equal(got.curves.index.to_numpy(), expected["lag"].astype(np.int64))
    for name in ["frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight"]:
        assert_array_equal(got.curves[name].to_numpy(), expected[name], strict=True)


@pytest.mark.parametrize("max_window, min_overlap", [(20, 10), (6, 2), (1, 30), (50, 5)])
def test_same_window_as_the_core_on_the_same_conversations(max_window, min_overlap):
    frame = make_frame()
    got = kova.conversation_window(frame, conversation="chat", codes=CODES, max_window=max_window,
                                   min_overlap=min_overlap)
    assert_same_window(got, expected_window(frame, max_window, min_overlap))
    assert got.curves.index.name == "lag" and got.curves.columns.name == "curve"
    assert got.curves.attrs == dict(max_window=max_window, min_overlap=min_overlap, conversations=5, codes=CODES)
    assert got.window_back == got.window_size + 1


def test_the_planted_lag_is_found():
    got = kova.conversation_window(make_frame(seed=8, lengths=(200,) * 6), conversation="chat", codes=CODES)
    assert got.peak_lag == 1
    assert got.dependence.loc[1] > 2 * got.dependence.loc[2:].max()


def test_order_column_and_interleaved_rows():
    frame = make_frame()
    shuffled = frame.sample(frac=1.0, random_state=4)  # conversations interleaved, lines out of order
    with pytest.warns(kova.DataWarning, match=r"conversation: 5 conversation\(s\) lie in several separate runs"):
        got = kova.conversation_window(shuffled, conversation="chat", codes=CODES, order="turn")
    assert_same_window(got, expected_window(shuffled, 20, 10, order="turn"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kova.conversation_window(shuffled, conversation="chat", codes=CODES, order="turn", interleaved=True)
    # Without the order the rows' own order counts, and that is another answer.
    unordered = kova.conversation_window(shuffled, conversation="chat", codes=CODES, interleaved=True)
    assert not np.allclose(unordered.curves["frob"], got.curves["frob"])


def test_several_conversation_columns_and_integer_codes():
    frame = make_frame()
    frame["file"] = np.where(frame["chat"].isin(["c0", "c1"]), "f1", "f2")
    frame[CODES] = frame[CODES].astype(np.int8)
    got = kova.conversation_window(frame, conversation=["file", "chat"], codes=CODES, max_window=10, min_overlap=5)
    assert_same_window(got, expected_window(frame, 10, 5))


def test_dask_frame_gives_the_pandas_result():
    dd = pytest.importorskip("dask.dataframe")
    frame = make_frame()
    expected = kova.conversation_window(frame, conversation="chat", codes=CODES, order="turn", max_window=12)
    for dask_frame in [dd.from_pandas(frame, npartitions=3),
                       dd.from_pandas(frame.set_index("chat", drop=True), npartitions=2, sort=False)]:
        got = kova.conversation_window(dask_frame, conversation="chat", codes=CODES, order="turn", max_window=12)
        assert_same_window(got, {"window_size": expected.window_size, "peak_lag": expected.peak_lag,
                                 "lag": expected.curves.index.to_numpy(),
                                 **{name: expected.curves[name].to_numpy() for name in expected.curves}})


def test_no_dependence_warns_that_the_window_is_a_default():
    frame = make_frame(lengths=(6, 7, 5))
    with pytest.warns(kova.DataWarning, match="the window size of 1 is a default, not a finding"):
        got = kova.conversation_window(frame, conversation="chat", codes=CODES)
    assert (got.window_size, got.peak_lag) == (1, 0)
    assert got.curves["frob"].isna().all() and (got.curves["total_weight"] == 0).all()


@pytest.mark.parametrize("args, error, message", [
    (dict(max_window=0), ValueError, "max_window: must be at least 1, got 0"),
    (dict(max_window=2.5), TypeError, "max_window: expected a whole number, got 2.5"),
    (dict(min_overlap=1), ValueError, "min_overlap: must be at least 2, got 1"),
    (dict(codes=["A", "Z"]), KeyError, "codes: no column 'Z' in the data"),
    (dict(conversation="room"), KeyError, "conversation: no column 'room' in the data"),
    (dict(order="time"), KeyError, "order: no column 'time' in the data"),
    (dict(codes=["A", "chat"]), ValueError, "codes: column 'chat' is not numeric"),
    (dict(interleaved="yes"), TypeError, "interleaved: expected True or False, got 'yes'"),
    (dict(data=np.zeros((3, 3))), TypeError, "data: expected a pandas DataFrame, got ndarray"),
    (dict(data=make_frame().iloc[:0]), ValueError, "data: the frame has no rows"),
])
def test_errors_name_the_argument_and_the_fix(args, error, message):
    args = dict(dict(data=make_frame(), conversation="chat", codes=CODES), **args)
    with pytest.raises(error) as info:
        kova.conversation_window(args.pop("data"), **args)
    assert message in str(info.value)


@pytest.mark.parametrize("column, value, message", [
    ("A", np.nan, "codes: column 'A' has 1 row(s) with NaN, missing or infinite values"),
    ("chat", None, "conversation: column 'chat' has 1 missing value(s)"),
    ("turn", np.nan, "order: column 'turn' has 1 missing value(s)"),
])
def test_missing_values_are_refused(column, value, message):
    frame = make_frame()
    frame[column] = frame[column].astype(object if column == "chat" else float)
    frame.loc[7, column] = value
    with pytest.raises(ValueError) as info:
        kova.conversation_window(frame, conversation="chat", codes=CODES, order="turn")
    assert message in str(info.value)


def test_plot_draws_the_curve_and_marks_peak_and_window():
    got = kova.conversation_window(make_frame(seed=8, lengths=(200,) * 6), conversation="chat", codes=CODES,
                                   max_window=10)
    ax = got.plot()
    try:
        curve = ax.get_lines()[1]  # after the zero line
        assert_array_equal(curve.get_xdata(), np.arange(1, 11))  # lag 0 dwarfs the rest
        assert_array_equal(curve.get_ydata(), got.dependence.to_numpy()[1:])
        assert ax.get_lines()[2].get_ydata()[0] == got.dependence.loc[got.peak_lag] / 2
        labels = ax.get_legend_handles_labels()[1]
        assert labels == ["dependence", "half the peak", f"peak lag {got.peak_lag}", f"window size {got.window_size}"]
        assert ax.get_title() == f"Conversation window: {got.window_size} line(s) back"
    finally:
        plt.close(ax.figure)
    fig, given = plt.subplots()
    assert got.plot(ax=given) is given
    plt.close(fig)
    assert repr(got) == (f"<kova.ConversationWindow: window size {got.window_size}, peak lag {got.peak_lag}, "
                         "lags 0-10, 6 conversations>")
