"""kova.connection_lines: the lines behind a connection, against the per-line rows of the core
module and against the networks of kova.accumulate."""
import warnings

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

import _libkova
import kova
from conftest import CODES

INT32_MAX = 2**31 - 1
SMALL_CODES = ["A", "B", "C", "D"]


def small_corpus(kind: str, seed: int = 3) -> pd.DataFrame:
    """Five conversations in a row (one of a single line) with codes 0/1, counts 0..2, or
    fractions; two speakers each."""
    rng = np.random.default_rng(seed)
    sizes = [9, 1, 14, 6, 11]
    conversation = np.repeat([f"k{c}" for c in (4, 0, 2, 3, 1)], sizes)
    n = len(conversation)
    speaker = rng.integers(0, 2, n)
    who = [f"{c}-{s}" for c, s in zip(conversation, speaker, strict=True)]
    frame = pd.DataFrame({"talk": conversation, "who": who})
    for code in SMALL_CODES:
        frame[code] = {"binary": rng.integers(0, 2, n), "counts": rng.integers(0, 3, n),
                       "fractions": rng.integers(0, 3, n) * rng.choice([0.25, 0.5, 1.5], n)}[kind]
    return frame


def per_line_rows(frame, window_back, window_forward, binary, ordered):
    """Each conversation's row labels and per-line rows from accumulate_stanza, in sorted order."""
    back = INT32_MAX if window_back is None else max(window_back, 1)
    forward = INT32_MAX if window_forward is None else window_forward
    return [(lines.index, _libkova.accumulate_stanza(lines[SMALL_CODES].to_numpy(float), back, forward, binary,
                                                     ordered))
            for _, lines in frame.groupby("talk", sort=True)]


def expected_lines(conversations, column, window_back, window_forward, ordered):
    """(focal label, window labels, weight) of every line whose row is not zero."""
    found = []
    back = INT32_MAX if window_back is None else max(window_back, 1)
    forward = INT32_MAX if window_forward is None else window_forward
    for labels, rows in conversations:
        for j in np.flatnonzero(rows[:, column]):
            first = max(0, j - back + 1)
            last = j if ordered else min(len(labels) - 1, j + forward)
            found.append((labels[j], list(labels[first:last + 1]), rows[j, column]))
    return found


def got_lines(result):
    focal = result.index.get_level_values("focal").to_numpy()
    line = result.index.get_level_values("line").to_numpy()
    is_focal, weight = result["is_focal"].to_numpy(), result["weight"].to_numpy()
    bounds = [*np.flatnonzero(np.concatenate([[True], focal[1:] != focal[:-1]])), len(focal)]
    found = []
    for begin, end in zip(bounds[:-1], bounds[1:], strict=True):
        assert is_focal[begin:end].sum() == 1 and line[begin:end][is_focal[begin:end]][0] == focal[begin]
        assert (weight[begin:end] == weight[begin]).all()
        found.append((focal[begin], list(line[begin:end]), weight[begin]))
    return found


@pytest.mark.parametrize("kind, ordered, binary, window_back, window_forward", [
    ("binary", False, True, 1, 0),
    ("binary", False, True, 3, 0),
    ("counts", False, False, 2, 2),
    ("counts", False, True, None, 0),
    ("counts", False, False, 3, None),
    ("fractions", False, False, 12, 1),
    ("binary", True, True, 3, 0),
    ("counts", True, False, 2, 0),
    ("counts", True, False, None, 0),
    ("fractions", True, False, 4, 0),
])
@pytest.mark.parametrize("threads", [1, 2])
def test_focal_lines_are_the_nonzero_rows_of_the_per_line_accumulation(
        kind, ordered, binary, window_back, window_forward, threads):
    frame = small_corpus(kind)
    frame.index = frame.index * 10 + 7  # labels, not positions
    n_codes = len(SMALL_CODES)
    frm, to = (_libkova.directed_connection_key if ordered else _libkova.undirected_connection_key)(n_codes)
    joiner = " -> " if ordered else " & "
    conversations = per_line_rows(frame, window_back, window_forward, binary, ordered)
    checked = 0
    for column, (f, t) in enumerate(zip(frm, to, strict=True)):
        label = f"{SMALL_CODES[f]}{joiner}{SMALL_CODES[t]}"
        result = kova.connection_lines(frame, label, units="who", conversation="talk", codes=SMALL_CODES,
                                       window_back=window_back, window_forward=window_forward, ordered=ordered,
                                       binary=binary, threads=threads)
        expected = expected_lines(conversations, column, window_back, window_forward, ordered)
        got = got_lines(result)
        assert [(f, w) for f, w, _ in got] == [(f, w) for f, w, _ in expected], label
        np.testing.assert_allclose([x for *_, x in got], [x for *_, x in expected], rtol=1e-13, atol=0)
        if kind != "fractions":
            assert [x for *_, x in got] == [x for *_, x in expected]
        assert result.attrs["total_focal_lines"] == len(expected)
        shown = dict.fromkeys((SMALL_CODES[f], SMALL_CODES[t]))
        assert list(result.columns) == ["who", "talk", "is_focal", "weight", *shown]
        checked += len(expected)
    assert checked > 20


@pytest.mark.parametrize("ordered", [False, True])
def test_directions_and_pairs(ordered):
    frame = small_corpus("counts")
    args = dict(units="who", conversation="talk", codes=SMALL_CODES, window_back=3, ordered=ordered, binary=False)
    if ordered:
        forward = kova.connection_lines(frame, ("A", "C"), **args)
        backward = kova.connection_lines(frame, ("C", "A"), **args)
        assert forward.attrs["connection"] == "A -> C" and backward.attrs["connection"] == "C -> A"
        assert_frame_equal(forward, kova.connection_lines(frame, "A -> C", **args))
        assert not forward.equals(backward)
        assert list(backward.columns[-2:]) == ["C", "A"]  # ground, then response
    else:
        by_label = kova.connection_lines(frame, "A & C", **args)
        assert_frame_equal(kova.connection_lines(frame, ("C", "A"), **args), by_label)
        assert_frame_equal(kova.connection_lines(frame, ["A", "C"], **args), by_label)


@pytest.mark.parametrize("binary", [True, False])
def test_weights_of_each_unit_add_up_to_its_line_weights(lines, network, binary):
    net = network if binary else kova.accumulate(lines, units="speaker", conversation="conversation", codes=CODES,
                                                 window_back=4, ordered=network.ordered, binary=False)
    checked = 0
    for connection in net.connections:
        result = kova.connection_lines(lines, connection, network=net)
        focal = result[result["is_focal"]]
        sums = focal.groupby("speaker")["weight"].sum().reindex(net.units, fill_value=0.0)
        np.testing.assert_array_equal(sums.to_numpy(), net.line_weights[connection].to_numpy(), err_msg=connection)
        if binary:
            counts = focal.groupby("speaker").size().reindex(net.units, fill_value=0)
            np.testing.assert_array_equal(counts.to_numpy(), net.line_weights[connection].to_numpy())
        checked += len(focal)
    assert checked > 100


def focal_rows_where(result, mask_of_focal_rows):
    """The rows of `result` whose focal line's row (in the frame) satisfies the mask."""
    keep = np.isin(result.index.get_level_values("focal"), mask_of_focal_rows)
    return result[keep]


def test_among_and_where_filter_the_focal_lines(lines, undirected):
    whole = kova.connection_lines(lines, "Claim & Evidence", network=undirected)
    speakers = ["c1-s1", "c3-s2"]
    among = kova.connection_lines(lines, "Claim & Evidence", network=undirected, among=speakers)
    expected = focal_rows_where(whole, lines.index[lines["speaker"].isin(speakers)])
    assert_frame_equal(among, expected, check_index_type=False)
    assert set(among.loc[among["is_focal"], "speaker"]) == set(speakers)
    assert not set(among["speaker"]) <= set(speakers)  # their windows hold others' lines
    assert among.attrs["total_focal_lines"] == among["is_focal"].sum()

    grouped = kova.connection_lines(lines, "Claim & Evidence", network=undirected, where={"condition": 1},
                                    columns=["condition", "line"])
    assert_frame_equal(grouped[whole.columns],
                       focal_rows_where(whole, lines.index[lines["condition"] == 1]), check_index_type=False)
    assert (grouped.loc[grouped["is_focal"], "condition"] == 1).all() and len(grouped)
    both = kova.connection_lines(lines, "Claim & Evidence", network=undirected, where={"condition": [0, 1]},
                                 among="c1-s1")
    assert_frame_equal(both, kova.connection_lines(lines, "Claim & Evidence", network=undirected, among=["c1-s1"]))


def test_units_of_several_columns(lines):
    args = dict(units=["condition", "speaker"], conversation="conversation", codes=CODES, window_back=4)
    net = kova.accumulate(lines, **args)
    unit = net.units[3]
    result = kova.connection_lines(lines, "Claim & Evidence", network=net, among=[unit])
    focal = result[result["is_focal"]]
    assert len(focal) == net.line_weights.loc[unit, "Claim & Evidence"] > 0
    assert set(zip(focal["condition"], focal["speaker"], strict=True)) == {unit}
    assert_frame_equal(result, kova.connection_lines(lines, "Claim & Evidence", **args, among=unit))


def test_network_supplies_the_accumulation(lines):
    args = dict(units="speaker", conversation="conversation", codes=CODES, window_back=3, window_forward=2,
                binary=False, order="line")
    net = kova.accumulate(lines, **args)
    assert_frame_equal(kova.connection_lines(lines, "Plan & Reflect", network=net),
                       kova.connection_lines(lines, "Plan & Reflect", **args))
    directed = kova.accumulate(lines, units="speaker", conversation="conversation", codes=CODES, window_back=None,
                               ordered=True)
    result = kova.connection_lines(lines, "Claim -> Claim", network=directed)  # a self-connection
    assert list(result.columns[-1:]) == ["Claim"] and result.attrs["window_back"] is None
    assert result["is_focal"].sum() == directed.line_weights["Claim -> Claim"].sum()


def test_a_messy_frame_gives_the_tidy_frame_s_lines(lines):
    """Rows shuffled (conversations interleaved), ordered by a column, text labels for rows."""
    tidy = lines.copy()
    tidy.index = [f"row {i}" for i in range(len(tidy))]
    messy = tidy.sample(frac=1.0, random_state=4)
    args = dict(units="speaker", conversation="conversation", codes=CODES, window_back=3, window_forward=1,
                columns=["line"])
    expected = kova.connection_lines(tidy, "Question & Claim", **args)
    with pytest.warns(kova.DataWarning, match="several separate runs"):
        kova.connection_lines(messy, "Question & Claim", order="line", **args)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = kova.connection_lines(messy, "Question & Claim", order="line", interleaved=True, **args)
    assert_frame_equal(got, expected)
    assert got.index.get_level_values("focal")[0].startswith("row ")
    # Conversations in sorted order, lines in order within each.
    focal = got[got["is_focal"]]
    keys = list(zip(focal["conversation"], focal["line"], strict=True))
    assert keys == sorted(keys)


def test_max_lines_keeps_the_first_windows(lines, undirected):
    whole = kova.connection_lines(lines, "Claim & Evidence", network=undirected)
    first = kova.connection_lines(lines, "Claim & Evidence", network=undirected, max_lines=5)
    focal = whole.index.get_level_values("focal").unique()[:5]
    assert_frame_equal(first, whole.loc[focal])
    assert first["is_focal"].sum() == 5
    assert first.attrs["total_focal_lines"] == whole.attrs["total_focal_lines"] == whole["is_focal"].sum()


def test_errors_name_the_fix(lines, undirected):
    args = dict(units="speaker", conversation="conversation", codes=CODES)
    with pytest.raises(KeyError, match=r"no connection 'Claim & Evidense'.*close matches: \['Claim & Evidence'"):
        kova.connection_lines(lines, "Claim & Evidense", **args)
    with pytest.raises(ValueError, match=r"^connection: no code 'Proof'; the codes are \['Question'"):
        kova.connection_lines(lines, ("Claim", "Proof"), **args)
    with pytest.raises(ValueError, match="undirected connection joins two different codes"):
        kova.connection_lines(lines, ("Claim", "Claim"), **args)
    with pytest.raises(ValueError, match=r"^network: give either network= or the accumulation's arguments, not both; "
                                         r"got network and window_back; drop window_back"):
        kova.connection_lines(lines, "Claim & Evidence", network=undirected, window_back=2)
    with pytest.raises(TypeError, match=r"^units: name the units column\(s\) as for kova.accumulate, or pass network="):
        kova.connection_lines(lines, "Claim & Evidence", conversation="conversation", codes=CODES)
    with pytest.raises(KeyError, match=r"codes: .*'Evidence'"):
        kova.connection_lines(lines.drop(columns="Evidence"), "Claim & Evidence", **args)
    with pytest.raises(ValueError, match=r"^among: no unit 'nobody' in the data"):
        kova.connection_lines(lines, "Claim & Evidence", among=["c1-s1", "nobody"], **args)
    with pytest.raises(ValueError, match=r"^window_back: must be 0 or more lines"):
        kova.connection_lines(lines, "Claim & Evidence", window_back=-1, **args)
    with pytest.raises(ValueError, match=r"^columns: the result has a column 'weight' of its own"):
        kova.connection_lines(lines.assign(weight=1.0), "Claim & Evidence", columns=["weight"], **args)
    with pytest.raises(TypeError, match=r"^where: expected a mapping"):
        kova.connection_lines(lines, "Claim & Evidence", where="condition", **args)


@pytest.mark.parametrize("ordered, extra", [
    (False, {}),
    (True, {}),
    (False, {"max_lines": 7, "where": {"condition": 0}}),
    (True, {"among": ["c2-s1", "c5-s3"]}),
])
def test_dask_equals_pandas(client, lines, ordered, extra):
    dd = pytest.importorskip("dask.dataframe", reason="Dask is a test dependency: pip install 'libkova[dask]'")
    messy = lines.sample(frac=1.0, random_state=8)
    messy.index = [f"row {i}" for i in messy.index]
    frame = dd.from_pandas(messy, npartitions=4)
    args = dict(units="speaker", conversation="conversation", codes=CODES, window_back=4, order="line",
                ordered=ordered, interleaved=True, columns=["phase"], **extra)
    got = kova.connection_lines(frame, ("Claim", "Evidence"), **args)
    # The frame as Dask declares it (its strings may be of another dtype than pandas').
    expected = kova.connection_lines(messy.astype(frame.dtypes.to_dict()), ("Claim", "Evidence"), **args)
    assert_frame_equal(got, expected, check_index_type=False)
    assert got.attrs == expected.attrs and len(got) > 0


def test_dask_errors_name_the_fix(client, lines):
    dd = pytest.importorskip("dask.dataframe", reason="Dask is a test dependency: pip install 'libkova[dask]'")
    frame = dd.from_pandas(lines, npartitions=3)
    args = dict(units="speaker", conversation="conversation", codes=CODES)
    with pytest.raises(ValueError, match=r"^among: no unit 'nobody' in the data"):
        kova.connection_lines(frame, "Claim & Evidence", among=["c1-s1", "nobody"], **args)
    with pytest.raises(KeyError, match=r"codes: .*'Humor'"):
        kova.connection_lines(frame.drop(columns="Humor"), "Claim & Evidence", **args)
    with pytest.raises(KeyError, match=r"where: .*'cohort'"):
        kova.connection_lines(frame, "Claim & Evidence", where={"cohort": 1}, **args)
    with pytest.raises(ValueError, match=r"^data: the Dask frame's index is its column 'conversation'.*reset_index"):
        kova.connection_lines(frame.set_index("conversation"), "Claim & Evidence", **args)


def test_repeated_index_labels_and_no_lines(lines):
    args = dict(units="speaker", conversation="conversation", codes=CODES, window_back=2)
    plain = kova.connection_lines(lines, "Agree & Humor", **args)
    repeated = kova.connection_lines(lines.set_axis(lines.index % 7), "Agree & Humor", **args)
    assert_frame_equal(repeated.reset_index(drop=True), plain.reset_index(drop=True))
    np.testing.assert_array_equal(repeated.index.get_level_values("line"), plain.index.get_level_values("line") % 7)
    none = kova.connection_lines(lines.assign(Humor=0), "Agree & Humor", **args)
    assert len(none) == 0 and none.attrs["total_focal_lines"] == 0
    assert list(none.columns) == list(plain.columns) and none.index.names == ["focal", "line"]
