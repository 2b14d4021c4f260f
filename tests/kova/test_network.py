"""kova.accumulate against the raw path: accumulate_stanza per conversation, rows summed per unit."""
import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_array_equal
from pandas.testing import assert_frame_equal

import _libkova
import kova

CODES = ["Ask", "Claim", "Agree", "Plan", "Joke"]
UNBOUNDED = 2**31 - 1


def make_lines(seed=0, n_lines=600, real_weights=False):
    """Conversations interleaved in the frame, units speaking in several conversations,
    and one conversation of a single line."""
    rng = np.random.default_rng(seed)
    conversation = rng.integers(0, 12, n_lines)
    conversation[n_lines // 2] = 99  # the one-line conversation, mid-frame
    frame = pd.DataFrame({
        "group": np.where(conversation % 2 == 0, "east", "west"),
        "session": conversation,
        "speaker": [f"s{(c * 3 + rng.integers(0, 4)) % 17:02d}" for c in conversation],
    })
    # A metadata column constant within each speaker.
    frame["cohort"] = frame["speaker"].map(lambda s: int(s[1:]) % 3)
    for code in CODES:
        frame[code] = rng.normal(size=n_lines) if real_weights else rng.integers(0, 3, n_lines)
    return frame


def raw_path(frame, unit_columns, window_back, window_forward, ordered, binary):
    """What an analyst writes by hand with the core module."""
    units = frame.groupby(unit_columns, sort=True).ngroup().to_numpy()
    n_codes = len(CODES)
    n_columns = n_codes * n_codes if ordered else n_codes * (n_codes - 1) // 2
    sums = np.zeros((units.max() + 1, n_columns))
    for _, lines in frame.groupby("session", sort=False):
        rows = _libkova.accumulate_stanza(lines[CODES].to_numpy(float), window_back, window_forward, binary, ordered)
        np.add.at(sums, units[lines.index.to_numpy()], rows)
    return sums


WINDOWS = [(1, 0), (4, 0), (3, 2), (0, 0), (None, None)]


@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("binary", [True, False])
@pytest.mark.parametrize("window_back, window_forward", WINDOWS)
def test_sums_equal_the_raw_path(ordered, binary, window_back, window_forward):
    frame = make_lines()
    network = kova.accumulate(frame, units="speaker", conversation="session", codes=CODES, ordered=ordered,
                              binary=binary, window_back=window_back, window_forward=window_forward)
    back = UNBOUNDED if window_back is None else window_back
    forward = UNBOUNDED if window_forward is None else window_forward
    # Integer codes: exact sums, bit for bit.
    assert_array_equal(network.line_weights.to_numpy(), raw_path(frame, ["speaker"], back, forward, ordered, binary))


@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("real_weights", [True, False], ids=["real weights", "integer codes"])
def test_every_thread_count_gives_the_same_sums(ordered, real_weights):
    frame = make_lines(seed=3, real_weights=real_weights)
    expected = raw_path(frame, ["speaker"], 3, 1, ordered, False)
    results = [kova.accumulate(frame, units="speaker", conversation="session", codes=CODES, window_back=3,
                               window_forward=1, ordered=ordered, binary=False, threads=threads)
               for threads in (1, 2, 3, 16)]
    tolerance = 1e-12 if real_weights else 0.0
    np.testing.assert_allclose(results[0].line_weights.to_numpy(), expected, rtol=tolerance, atol=tolerance)
    for other in results[1:]:
        assert_array_equal(other.line_weights.to_numpy(), results[0].line_weights.to_numpy())


def test_labels_key_metadata_and_counts():
    frame = make_lines()
    network = kova.accumulate(frame, units=["group", "speaker"], conversation=["group", "session"],
                              codes=CODES[:3], metadata=["cohort"], window_back=4)
    weights = network.line_weights
    assert list(weights.columns) == ["Ask & Claim", "Ask & Agree", "Claim & Agree"]
    assert weights.index.names == ["group", "speaker"]
    expected_units = frame.groupby(["group", "speaker"]).size()
    assert list(weights.index) == list(expected_units.index)
    assert_array_equal(network.line_counts.to_numpy(), expected_units.to_numpy())
    assert network.line_counts.index.equals(weights.index) and network.metadata.index.equals(weights.index)
    assert_array_equal(network.metadata["cohort"].to_numpy(),
                       [int(s[1:]) % 3 for s in weights.index.get_level_values("speaker")])
    assert network.codes == ("Ask", "Claim", "Agree") and network.ordered is False
    assert_array_equal(network.connection_key[0], [0, 0, 1])
    assert_array_equal(network.connection_key[1], [1, 2, 2])
    assert weights.dtypes.unique().tolist() == [np.float64]

    directed = kova.accumulate(frame, units="speaker", conversation="session", codes=CODES[:2], ordered=True)
    assert list(directed.line_weights.columns) == ["Ask -> Ask", "Claim -> Ask", "Ask -> Claim", "Claim -> Claim"]
    assert directed.metadata.shape == (len(directed.line_weights), 0)


@pytest.mark.parametrize("dtype, ids", [
    ("int64", range(17)),
    ("int8", [-128, 127] + list(range(-7, 8))),
    ("uint8", range(200, 217)),
    ("int64", [10**12 * k for k in range(17)]),  # far apart: ids hashed, not tabled
    ("uint64", [2**64 - 1 - k for k in range(17)]),  # above the largest int64
    ("Int64", range(17)),
], ids=["dense", "int8 extremes", "uint8", "scattered", "uint64 top", "nullable"])
def test_integer_unit_ids_keep_their_type_and_order(dtype, ids):
    frame = make_lines()
    speakers = sorted(frame["speaker"].unique())
    frame["speaker"] = frame["speaker"].map(dict(zip(speakers, ids[::-1], strict=True))).astype(dtype)
    network = kova.accumulate(frame, units="speaker", conversation="session", codes=CODES, metadata=["cohort"],
                              window_back=4)
    assert network.line_weights.index.equals(pd.Index(sorted(ids), dtype=dtype, name="speaker"))
    assert_array_equal(network.line_weights.to_numpy(), raw_path(frame, ["speaker"], 4, 0, False, True))
    first_lines = frame.groupby("speaker").first()
    assert_array_equal(network.metadata["cohort"].to_numpy(), first_lines["cohort"].to_numpy())
    assert_array_equal(network.line_counts.to_numpy(), frame.groupby("speaker").size().to_numpy())


def split_one_conversation(frame):
    """Sorted by session, but the first session's last line moved to the end: two runs."""
    ordered = frame.sort_values("session", kind="stable")
    first = ordered.index[(ordered["session"] == ordered["session"].iloc[0]).to_numpy()][-1]
    return pd.concat([ordered.drop(index=first), ordered.loc[[first]]])


@pytest.mark.parametrize("arrange", [
    lambda f: f.sort_values("session", kind="stable"),
    lambda f: f.sort_values(["group", "session"], kind="stable").reset_index(drop=True),
    split_one_conversation,
], ids=["one run each", "one run each, reindexed", "a conversation in two runs"])
@pytest.mark.parametrize("conversation", ["session", ["group", "session"]])
def test_conversations_in_runs_or_interleaved_agree(arrange, conversation):
    frame = make_lines()
    arranged = arrange(frame)
    args = dict(units="speaker", conversation=conversation, codes=CODES, window_back=4, window_forward=1)
    expected = raw_path(arranged.reset_index(drop=True), ["speaker"], 4, 1, False, True)
    assert_array_equal(kova.accumulate(arranged, **args).line_weights.to_numpy(), expected)
    interleaved = kova.accumulate(frame, **args)
    if arrange is not split_one_conversation:  # the same lines in the same order within each conversation
        assert_frame_equal(kova.accumulate(arranged, **args).line_weights, interleaved.line_weights)


def test_windows_do_not_cross_conversations():
    frame = pd.DataFrame({"conv": [1, 1, 2, 2], "unit": ["a", "b", "a", "b"],
                          "X": [1, 0, 1, 0], "Y": [0, 1, 0, 1]})
    one = kova.accumulate(frame, units="unit", conversation="conv", codes=["X", "Y"], window_back=None)
    # Line 3 (conversation 2, unit a: X) would see line 2 (unit b: Y) if windows crossed.
    assert one.line_weights.loc["a"].tolist() == [0.0]
    assert one.line_weights.loc["b"].tolist() == [2.0]


def test_frame_is_left_unchanged():
    frame = make_lines()
    before = frame.copy(deep=True)
    kova.accumulate(frame, units="speaker", conversation="session", codes=CODES, metadata=["cohort"],
                    ordered=True, progress=False)
    assert_frame_equal(frame, before)


def test_progress_bar_reports_conversations(capsys):
    frame = make_lines()
    quiet = kova.accumulate(frame, units="speaker", conversation="session", codes=CODES, progress=False)
    shown = kova.accumulate(frame, units="speaker", conversation="session", codes=CODES, progress=True)
    assert_frame_equal(quiet.line_weights, shown.line_weights)
    err = capsys.readouterr().err
    assert "accumulate" in err and "13/13" in err  # 12 conversations and the one-line one


def with_column(frame, name, values):
    changed = frame.copy()
    changed[name] = values
    return changed


ERRORS = [
    # (change to the frame, change to the arguments, exception, words of the message)
    (None, {"units": "person"}, KeyError, "units: no column 'person' in the data; columns are"),
    (None, {"codes": ["Ask", "Laugh"]}, KeyError, "codes: no column 'Laugh'"),
    (None, {"metadata": ["age"]}, KeyError, "metadata: no column 'age'"),
    (lambda f: with_column(f, "Ask", f["Ask"].astype(str)), {}, ValueError, "codes: column 'Ask' is not numeric"),
    (lambda f: with_column(f, "Claim", np.where(np.arange(len(f)) < 3, np.nan, 1.0)), {}, ValueError,
     "codes: column 'Claim' has 3 row(s) with NaN"),
    (lambda f: with_column(f, "Claim", np.where(np.arange(len(f)) < 2, np.inf, 1.0)), {}, ValueError,
     "codes: column 'Claim' has 2 row(s)"),
    (lambda f: with_column(f, "Joke", pd.array([pd.NA] * 4 + [1] * (len(f) - 4), dtype="Int64")), {}, ValueError,
     "codes: column 'Joke' has 4 row(s) with NaN, missing"),
    (lambda f: f.iloc[:0], {}, ValueError, "data: the frame has no rows"),
    (None, {"codes": []}, ValueError, "codes: name at least two code columns"),
    (None, {"codes": ["Ask"]}, ValueError, "codes: name at least two code columns"),
    (None, {"codes": ["Ask", "Ask"]}, ValueError, "codes: column 'Ask' is listed twice"),
    (None, {"metadata": ["group"]}, ValueError, "metadata: column 'group' is not constant within unit"),
    (None, {"window_back": -1}, ValueError, "window_back: must be 0 or more lines, got -1"),
    (None, {"window_forward": -2}, ValueError, "window_forward: must be 0 or more lines, got -2"),
    (None, {"window_back": 2.5}, TypeError, "window_back: expected a whole number of lines"),
    (None, {"threads": 0}, ValueError, "threads: must be at least 1, got 0"),
    (None, {"ordered": "yes"}, TypeError, "ordered: expected True or False"),
    (lambda f: with_column(f, "speaker", f["speaker"].where(f.index > 4)), {}, ValueError,
     "units: column 'speaker' has 5 missing value(s)"),
    (lambda f: f.to_numpy(), {}, TypeError, "data: expected a pandas DataFrame, got ndarray"),
]


@pytest.mark.parametrize("change_frame, change_args, error, words", ERRORS)
def test_errors_name_the_argument_and_the_fix(change_frame, change_args, error, words):
    frame = make_lines()
    if change_frame is not None:
        frame = change_frame(frame)
    args = dict(units="speaker", conversation="session", codes=CODES)
    args.update(change_args)
    with pytest.raises(error) as raised:
        kova.accumulate(frame, **args)
    message = raised.value.args[0]
    assert message.startswith(words) or words in message, message


@pytest.mark.parametrize("convert", [
    lambda column: column.astype(bool),
    lambda column: column.astype(np.int8),
    lambda column: column.astype(np.float32),
    lambda column: column.astype("Int64"),
    lambda column: column.astype(np.uint16),
    lambda column: column.astype(np.float16),
    lambda column: column.astype(">i8"),
    lambda column: column.astype(bool) if column.name == "Ask" else column.astype(float),
], ids=["bool", "int8", "float32", "nullable Int64", "uint16", "float16", "big-endian", "mixed"])
def test_any_real_code_dtype_gives_the_same_sums(convert):
    frame = make_lines()
    frame[CODES] = (frame[CODES] > 0).astype(np.int64)
    converted = frame.copy()
    for code in CODES:
        converted[code] = convert(frame[code])
    args = dict(units="speaker", conversation="session", codes=CODES, window_back=3, binary=False)
    assert_frame_equal(kova.accumulate(converted, **args).line_weights, kova.accumulate(frame, **args).line_weights)


def codes_in_one_block(frame, order):
    """The codes as one 2-D array of the given order, not copied: a C-ordered array's
    columns are then strided views."""
    codes = np.array(frame[CODES].to_numpy(), order=order)
    blocked = pd.DataFrame(codes, columns=CODES, index=frame.index, copy=False)
    return blocked.assign(**{name: frame[name] for name in frame.columns if name not in CODES})


@pytest.mark.parametrize("layout", [
    lambda f: codes_in_one_block(f, "C"),
    lambda f: codes_in_one_block(f, "F"),
    lambda f: f.iloc[::-1],
    lambda f: f.iloc[::3],
], ids=["one C-ordered block", "one F-ordered block", "reversed view", "every third row"])
def test_codes_read_in_place_in_any_layout(layout):
    """Code columns strided as the frame holds them: in one block, or views with steps."""
    frame = make_lines()
    viewed = layout(frame)
    args = dict(units="speaker", conversation="session", codes=CODES[::-1], window_back=3, ordered=True)
    assert_frame_equal(kova.accumulate(viewed, **args).line_weights,
                       kova.accumulate(viewed.copy(deep=True), **args).line_weights)


@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("dtype", ["float64", "float32", "Float64"])
def test_codes_held_as_floats_sum_as_integers_for_every_thread_count(ordered, dtype):
    # A 0/1 column turns float after a merge or a missing value; its sums stay those of the integers.
    frame = make_lines(seed=14, n_lines=2000)
    expected = kova.accumulate(frame, units="speaker", conversation="session", codes=CODES, ordered=ordered,
                               window_back=4, threads=1)
    floats = frame.astype({code: dtype for code in CODES})
    for threads in (1, 2, 5):
        got = kova.accumulate(floats, units="speaker", conversation="session", codes=CODES, ordered=ordered,
                              window_back=4, threads=threads)
        assert_array_equal(got.line_weights.to_numpy(), expected.line_weights.to_numpy())
