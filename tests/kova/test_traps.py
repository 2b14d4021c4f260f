"""Data that would silently mislead, and inputs that could hurt the process: each is said or
refused, never passed over."""
import contextlib
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_array_equal
from pandas.testing import assert_frame_equal, assert_series_equal

import kova
from networks import random_network
from test_network import CODES, make_lines

ARGS = dict(units="speaker", conversation="session", codes=CODES, window_back=3)


def in_runs(frame):
    """The frame with each conversation's lines together, in their order."""
    return frame.sort_values("session", kind="stable").reset_index(drop=True)


def assert_same_network(got, expected):
    assert_frame_equal(got.line_weights, expected.line_weights)
    assert_series_equal(got.line_counts, expected.line_counts)


@contextlib.contextmanager
def no_data_warnings():
    """A context in which any kova.DataWarning fails the test."""
    with warnings.catch_warnings():
        warnings.simplefilter("error", kova.DataWarning)
        yield


# -- line order -----------------------------------------------------------------------------------


@pytest.mark.parametrize("order", ["line", ["part", "turn"]])
@pytest.mark.parametrize("ordered", [False, True])
def test_a_shuffled_frame_with_order_gives_the_sorted_frames_network(order, ordered):
    frame = in_runs(make_lines(seed=3))
    frame["line"] = np.arange(len(frame))
    frame["part"], frame["turn"] = np.divmod(np.arange(len(frame)), 97)  # a turn number restarting in each part
    expected = kova.accumulate(frame, ordered=ordered, **ARGS)
    shuffled = frame.sample(frac=1.0, random_state=1)
    got = kova.accumulate(shuffled, ordered=ordered, order=order, interleaved=True, **ARGS)
    assert_same_network(got, expected)
    # Without the order, the same rows give another network: the trap this closes.
    unordered = kova.accumulate(shuffled, ordered=ordered, interleaved=True, **ARGS)
    assert not np.array_equal(unordered.line_weights.to_numpy(), expected.line_weights.to_numpy())


def test_ties_in_order_keep_the_frames_order():
    frame = in_runs(make_lines(seed=3))
    expected = kova.accumulate(frame, **ARGS)
    assert_same_network(kova.accumulate(frame.assign(same=0), order="same", **ARGS), expected)


def test_order_orders_text_and_times_by_their_own_sort():
    frame = in_runs(make_lines(seed=4, n_lines=200))
    expected = kova.accumulate(frame, **ARGS)
    when = pd.Timestamp("2026-01-01") + pd.to_timedelta(np.arange(len(frame)), unit="s")
    for key in [when, [f"t{i:05d}" for i in range(len(frame))]]:
        reversed_frame = frame.assign(key=key).iloc[::-1]
        assert_same_network(kova.accumulate(reversed_frame, order="key", interleaved=True, **ARGS), expected)


def test_a_missing_order_value_names_the_column_and_rows():
    frame = make_lines(seed=4, n_lines=50).assign(turn=np.arange(50.0))
    frame.loc[[7, 9], "turn"] = np.nan
    with pytest.raises(ValueError, match=re.escape("order: column 'turn' has 2 missing value(s) (rows [7, 9])")):
        kova.accumulate(frame, order="turn", **ARGS)


# -- units without connections --------------------------------------------------------------------


def network_with_silent_units():
    frame = in_runs(make_lines(seed=6, n_lines=300))
    extra = pd.DataFrame({"session": [500, 501], "speaker": ["quiet1", "quiet2"], "group": "east", "cohort": 0})
    for code in CODES:
        extra[code] = [int(code == CODES[0]), 0]  # one line each, of one code or none: nothing to connect
    return kova.accumulate(pd.concat([frame, extra], ignore_index=True), metadata=["cohort"], **ARGS)


def test_units_without_connections_are_counted_warned_about_and_dropped():
    network = network_with_silent_units()
    assert list(network.unconnected) == ["quiet1", "quiet2"]
    assert "(2 without connections)" in repr(network)
    with pytest.warns(kova.DataWarning, match=re.escape("2 of the 19 units have no connection")) as caught:
        kova.Model().fit(network)
    assert "network.drop_unconnected()" in str(caught[0].message)

    kept = network.drop_unconnected()
    assert len(kept.unconnected) == 0 and len(kept.units) == 17
    assert kept.line_weights.index.equals(kept.metadata.index) and kept.line_counts.index.equals(kept.units)
    assert kept.connection_key is network.connection_key and kept.codes == network.codes
    with no_data_warnings():
        model = kova.Model().fit(kept)
    assert model.points_.index.equals(kept.units)


@pytest.mark.parametrize("selection", [
    lambda n: n.units.isin(["s01", "s03", "s05"]),
    lambda n: ["s05", "s01", "s03"],
    lambda n: pd.Series(n.units.isin(["s01", "s03", "s05"]), index=n.units),
])
def test_select_units_keeps_the_networks_order_and_parts(selection):
    network = network_with_silent_units()
    part = network.select_units(selection(network))
    assert list(part.units) == ["s01", "s03", "s05"]
    assert_frame_equal(part.line_weights, network.line_weights.loc[["s01", "s03", "s05"]])
    assert_frame_equal(part.metadata, network.metadata.loc[["s01", "s03", "s05"]])


# -- conversations in pieces, and labels that read alike --------------------------------------------


def test_conversations_in_pieces_are_named_unless_interleaving_is_intended():
    frame = in_runs(make_lines(seed=7, n_lines=240))
    chats = pd.concat([frame.assign(file="a"), frame.assign(file="b")], ignore_index=True)  # same ids twice
    with pytest.warns(kova.DataWarning, match=r"conversation: 13 conversation\(s\) lie in several separate runs"):
        joined = kova.accumulate(chats, **ARGS)
    with no_data_warnings():
        apart = kova.accumulate(chats, **{**ARGS, "conversation": ["file", "session"]})
        kova.accumulate(chats, interleaved=True, **ARGS)
    # The joined conversations' windows ran from one file into the other.
    assert not np.array_equal(joined.line_weights.to_numpy(), apart.line_weights.to_numpy())


@pytest.mark.parametrize("column, values, shown", [
    ("speaker", [1, "1"], "1 of type int and '1' of type str"),
    ("speaker", [2, 2.0], "2 of type int and 2.0 of type float"),
    ("session", [3, "3"], "3 of type int and '3' of type str"),
    ("cohort", [4, "4.0"], "4 of type int and '4.0' of type str"),
])
def test_labels_of_different_types_that_read_alike_are_warned_about(column, values, shown):
    frame = pd.DataFrame({"session": [1, 1, 2, 2], "speaker": ["x", "x", "y", "y"], "cohort": [0, 0, 0, 0]})
    frame[column] = frame[column].astype(object)
    frame.loc[[0, 1], column] = values[0]
    frame.loc[[2, 3], column] = values[1]
    for code in CODES:
        frame[code] = [1, 1, 0, 1]
    role = "metadata" if column == "cohort" else "units" if column == "speaker" else "conversation"
    with pytest.warns(kova.DataWarning, match=re.escape(f"{role}: column {column!r} holds values of different "
                                                       f"types that read alike ({shown})")):
        kova.accumulate(frame, metadata=["cohort"], **{**ARGS, "window_back": 2})


def test_plain_text_labels_raise_no_warning():
    with no_data_warnings():
        kova.accumulate(in_runs(make_lines(seed=8)), metadata=["cohort"], **ARGS)


# -- transform and window_back -----------------------------------------------------------------------


def test_transform_of_a_network_with_other_parameters_warns_and_names_them():
    frame = in_runs(make_lines(seed=9))
    model = kova.Model().fit(kova.accumulate(frame, **ARGS))
    other = kova.accumulate(frame, **{**ARGS, "window_back": 5}, binary=False)
    with pytest.warns(kova.DataWarning, match=re.escape("accumulated with window_back=5 (the model's: 3), "
                                                        "binary=False (the model's: True)")):
        model.transform(other)
    with no_data_warnings():
        model.transform(kova.accumulate(frame, **ARGS))


def test_window_back_0_is_the_line_alone_as_1_is():
    frame = in_runs(make_lines(seed=10))
    zero = kova.accumulate(frame, **{**ARGS, "window_back": 0})
    assert zero.window_back == 1
    assert_same_network(zero, kova.accumulate(frame, **{**ARGS, "window_back": 1}))
    with pytest.raises(ValueError, match="window_back: must be 0 or more lines, got -1; the window holds the line "
                                         "itself and the lines before it: 1 is the line alone"):
        kova.accumulate(frame, **{**ARGS, "window_back": -1})


# -- inputs that cannot hurt the process ---------------------------------------------------------------


def test_connection_labels_that_would_collide_are_refused():
    frame = pd.DataFrame({"session": [1, 1], "speaker": ["x", "x"]})
    codes = ["A & B", "C", "A", "B & C", "D"]
    for code in codes:
        frame[code] = 1
    with pytest.raises(ValueError, match=re.escape("codes: the connections of codes ['A & B', 'C'] and of "
                                                   "['A', 'B & C'] would both be labelled 'A & B & C'")):
        kova.accumulate(frame, units="speaker", conversation="session", codes=codes)


@pytest.mark.parametrize("threads, error", [
    (10**6, "threads: must be at most 1,024, got 1,000,000"),
    (2**32, "threads: must be at most 1,024, got 4,294,967,296"),
])
def test_threads_beyond_any_machine_are_refused(threads, error):
    frame = make_lines(seed=11)
    with pytest.raises(ValueError, match=re.escape(error)):
        kova.accumulate(frame, threads=threads, **ARGS)


def test_more_threads_than_conversations_give_the_same_sums():
    frame = in_runs(make_lines(seed=11))
    assert_same_network(kova.accumulate(frame, threads=1024, **ARGS), kova.accumulate(frame, threads=1, **ARGS))


@pytest.mark.parametrize("rotation, error", [
    (kova.GeneralizedMeansRotation("score", n_lambda=2**40), "n_lambda: must be at most 2,147,483,647"),
    (kova.GeneralizedMeansRotation("score", k_folds=2**31), "k_folds: must be at most 2,147,483,647"),
])
def test_integers_the_core_takes_are_range_checked_by_the_package(rotation, error):
    with pytest.raises(ValueError, match=re.escape(error)):
        kova.Model(rotation).fit(random_network(seed=1))


def test_labels_of_several_columns_print_as_written():
    frame = make_lines(seed=12, n_lines=120).assign(part="c")
    frame["session"] = frame["session"].astype(np.int64)
    parts = [frame.iloc[:60], frame.iloc[60:]]
    import dask.dataframe as dd  # a conversation split across two partitions, named by two columns

    data = dd.from_pandas(pd.concat(parts), npartitions=2, sort=False)
    with pytest.raises(ValueError) as caught:
        kova.accumulate(data, **{**ARGS, "conversation": ["session", "part"]}, assume_partitioned=True)
    assert re.search(r"conversation \(\d+, 'c'\) lies in more than one partition", str(caught.value))


def test_an_interval_that_cannot_be_computed_says_why():
    network = random_network(seed=2, n_units=3)
    with pytest.warns(kova.DataWarning, match=r"fit_quality_: on \['SVD1', 'SVD2'.*only 3 units give 3 pairs"):
        kova.Model().fit(network)


MEMORY_CHILD = textwrap.dedent("""
    import resource, sys, time
    import numpy as np, pandas as pd
    import kova
    limit = 4 * 1024**3
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    codes = [f"code{i}" for i in range(N_CODES)]
    frame = pd.DataFrame(np.zeros((300, len(codes)), dtype=np.int8), columns=codes)
    frame["unit"] = np.arange(300) % 247
    frame["conversation"] = np.arange(300) // 10
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    try:
        kova.accumulate(frame, units="unit", conversation="conversation", codes=codes, ordered=True, threads=1)
    except MemoryError as error:
        grew = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(f"{time.perf_counter() - start:.3f} {grew} {error}")
        sys.exit(0)
    sys.exit("no MemoryError")
""")


# Slow, and left out of the sanitizer run: AddressSanitizer reserves terabytes of address
# space up front, which an address-space limit cannot sit beside.
@pytest.mark.slow
@pytest.mark.parametrize("n_codes, sizes", [
    (4000, "247 unit(s) × 16,000,000 connections"),
    (10000, "1 unit(s) × 100,000,000 connections"),  # the labels alone are past the limit
])
def test_a_result_past_the_memory_is_refused_up_front(n_codes, sizes):
    # A child process whose address space is capped at 4 GiB, so that "past the machine's
    # memory" is the same on every machine.
    result = subprocess.run([sys.executable, "-c", MEMORY_CHILD.replace("N_CODES", str(n_codes))], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr + result.stdout
    seconds, grew_kib, message = result.stdout.split(" ", 2)
    assert float(seconds) < 1.0
    assert int(grew_kib) < 100 * 1024  # nothing of the size was built first
    assert f"accumulate: the network of {sizes} would take" in message
    assert "GiB, more than the" in message


def test_thread_and_memory_checks_leave_ordinary_data_alone():
    frame = in_runs(make_lines(seed=13))
    network = kova.accumulate(frame, threads=3, **ARGS)
    assert_array_equal(network.line_weights.to_numpy(), kova.accumulate(frame, threads=1, **ARGS).line_weights)
