"""kova.accumulate on Dask frames, on a two-process LocalCluster started here on loopback:
the same networks as the pandas path on the same data."""
import warnings

import numpy as np
import pytest
from pandas.testing import assert_frame_equal, assert_series_equal

import kova
from test_network import CODES, make_lines

dd = pytest.importorskip("dask.dataframe", reason="Dask is a test dependency: pip install 'libkova[dask]'")
distributed = pytest.importorskip("distributed")

ARGS = dict(units="speaker", conversation="session", codes=CODES, window_back=4, metadata=["cohort"])


def assert_same_network(got, expected):
    assert_frame_equal(got.line_weights, expected.line_weights)
    assert_frame_equal(got.metadata, expected.metadata)
    assert_series_equal(got.line_counts, expected.line_counts)
    assert got.codes == expected.codes and got.ordered == expected.ordered


def pandas_path(frame, **args):
    # The frame as Dask declares it (Dask may store strings in another dtype than pandas,
    # and a reader may hold them in yet another than it declares).
    return kova.accumulate(frame.compute().astype(frame.dtypes.to_dict()), **{**ARGS, **args})


@pytest.mark.parametrize("ordered", [False, True])
def test_shuffled_partitions_equal_the_pandas_path(client, ordered):
    # Conversations interleave in the frame, so every partition holds pieces of several.
    frame = dd.from_pandas(make_lines(seed=5, n_lines=900), npartitions=6)
    got = kova.accumulate(frame, ordered=ordered, window_forward=0 if ordered else 2, **ARGS)
    assert_same_network(got, pandas_path(frame, ordered=ordered, window_forward=0 if ordered else 2))
    assert len(got.line_weights) > 10 and got.line_weights.to_numpy().sum() > 0


def test_conversations_kept_whole_need_no_shuffle(client):
    lines = make_lines(seed=6).sort_values("session", kind="stable")
    by_index = dd.from_pandas(lines.set_index("session"), npartitions=4)  # divided by conversation
    assert by_index.known_divisions
    by_column = dd.from_pandas(lines.reset_index(drop=True), npartitions=1)
    expected = pandas_path(by_column)
    assert_same_network(kova.accumulate(by_index, **ARGS), expected)
    assert_same_network(kova.accumulate(by_column, assume_partitioned=True, **ARGS), expected)


def test_a_split_conversation_is_refused(client):
    frame = dd.from_pandas(make_lines(seed=7), npartitions=3)
    with pytest.raises(ValueError, match=r"^conversation: conversation \d+ lies in more than one partition"):
        kova.accumulate(frame, assume_partitioned=True, **ARGS)


def test_metadata_varying_across_partitions_is_refused(client):
    lines = make_lines(seed=8).sort_values("session", kind="stable").reset_index(drop=True)
    lines.loc[len(lines) - 1, "cohort"] = 99  # one line of a unit that also speaks earlier
    frame = dd.from_pandas(lines, npartitions=3)
    with pytest.raises(ValueError, match=r"^metadata: column 'cohort' is not constant within unit"):
        kova.accumulate(frame, **ARGS)


@pytest.mark.parametrize("not_null, read_options", [
    (False, {}),
    (False, {"arrow_to_pandas": {"split_blocks": True}}),
    (False, {"filesystem": "arrow", "arrow_to_pandas": {"split_blocks": True}}),
    (True, {"filesystem": "arrow", "arrow_to_pandas": {"split_blocks": True}}),
], ids=["default", "a block per column", "pyarrow's file system", "not-null columns, as recommended"])
def test_parquet_corpus_end_to_end(client, tmp_path, not_null, read_options):
    lines = make_lines(seed=9, n_lines=1200)
    written = {}
    if not_null:
        pa = pytest.importorskip("pyarrow")
        written["schema"] = pa.schema([field.with_nullable(False)
                                       for field in pa.Schema.from_pandas(lines, preserve_index=False)])
    dd.from_pandas(lines, npartitions=4).to_parquet(tmp_path / "lines", write_index=False, **written)
    frame = dd.read_parquet(tmp_path / "lines", **read_options)
    assert frame.npartitions == 4
    got = kova.accumulate(frame, ordered=True, **ARGS)
    assert_same_network(got, pandas_path(frame, ordered=True))
    assert int(got.line_counts.sum()) == len(lines)


def test_labels_take_the_declared_dtype_whatever_the_partitions_hold(client):
    # As pyarrow's reader does: strings declared in one dtype and held in another.
    lines = make_lines(seed=10).sort_values("session", kind="stable")
    declared = dd.from_pandas(lines.set_index("session"), npartitions=3)
    held = declared.map_partitions(lambda part: part.astype({"speaker": "str"}), meta=declared._meta)
    assert held.partitions[0].compute()["speaker"].dtype != declared.dtypes["speaker"]
    got = kova.accumulate(held, **ARGS)
    assert got.line_weights.index.dtype == declared.dtypes["speaker"]
    assert_same_network(got, kova.accumulate(declared, **ARGS))


def test_errors_are_checked_before_any_task(client):
    frame = dd.from_pandas(make_lines(), npartitions=2)
    with pytest.raises(KeyError, match="codes: no column 'Laugh'"):
        kova.accumulate(frame, **{**ARGS, "codes": ["Ask", "Laugh"]})
    with pytest.raises(ValueError, match="codes: column 'speaker' is not numeric"):
        kova.accumulate(frame, **{**ARGS, "codes": ["Ask", "speaker"]})
    empty = dd.from_pandas(make_lines().iloc[:0], npartitions=1)
    with pytest.raises(ValueError, match="data: the frame has no rows"):
        kova.accumulate(empty, **ARGS)


def test_progress_counts_the_tasks(client, capsys):
    frame = dd.from_pandas(make_lines(seed=10), npartitions=3)
    shown = kova.accumulate(frame, progress=True, **ARGS)
    assert "100% Completed" in capsys.readouterr().out
    assert_same_network(shown, kova.accumulate(frame, progress=False, **ARGS))


@pytest.mark.parametrize("npartitions, assume_partitioned", [(4, False), (1, True)])
def test_order_and_conversations_in_pieces_as_on_pandas(client, npartitions, assume_partitioned):
    lines = make_lines(seed=11).assign(turn=lambda frame: np.arange(len(frame)))
    shuffled = lines.sample(frac=1.0, random_state=2)
    frame = dd.from_pandas(shuffled, npartitions=npartitions, sort=False)
    with pytest.warns(kova.DataWarning, match=r"conversation\(s\) lie in several separate runs of rows"):
        got = kova.accumulate(frame, order="turn", assume_partitioned=assume_partitioned, **ARGS)
    assert_same_network(got, kova.accumulate(lines.astype(frame.dtypes.to_dict()), interleaved=True, **ARGS))

    in_runs = dd.from_pandas(lines.sort_values("session", kind="stable"), npartitions=npartitions, sort=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error", kova.DataWarning)
        kova.accumulate(in_runs, assume_partitioned=assume_partitioned, **ARGS)
