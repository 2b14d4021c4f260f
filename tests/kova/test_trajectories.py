"""kova.trajectories, kova.trajectory_means and plot_trajectories: every row against
kova.accumulate on the lines of its prefix (cumulative) or of its segment alone, means
against a plain computation with scipy's t, and the picture's arrows counted."""
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.text import Annotation
from pandas.testing import assert_frame_equal, assert_index_equal, assert_series_equal
from scipy import stats

import kova
from conftest import CODES
from kova.plot import plot_trajectories

BUNDLED = dict(units="speaker", conversation="conversation", codes=CODES, window_back=4, metadata=["condition"])
MESSY_CODES = ["a", "b", "c", "d", "e"]
MESSY = dict(units="who", conversation="talk", codes=MESSY_CODES, order="turn", metadata=["team"], interleaved=True)
STAGES = ["1-open", "2-middle", "3-close"]


def messy_lines(seed=3):
    """Rows shuffled (their order is in "turn"), text units and segment names; unit "gap" has
    no line in the middle segment, unit "late" lines in the last segment only."""
    rng = np.random.default_rng(seed)
    rows = []
    for talk in range(5):
        n = 36
        for turn in range(n):
            stage = STAGES[turn * 3 // n]
            who = f"u{rng.integers(4)}"
            if turn % 7 == 0:
                who = "gap" if stage != STAGES[1] else who
            if stage == STAGES[2] and turn % 5 == 0:
                who = "late"
            codes = dict(zip(MESSY_CODES, rng.random(len(MESSY_CODES)) < 0.35, strict=True))
            rows.append({"talk": f"t{talk}", "turn": turn * 10, "stage": stage, "who": who,
                         "team": "red" if who in ("u0", "u1", "late") else "blue", **codes})
    frame = pd.DataFrame(rows)
    frame[MESSY_CODES] = frame[MESSY_CODES].astype(np.int8)
    return frame.sample(frac=1.0, random_state=seed).reset_index(drop=True)


def assert_rows_equal(got, expected):
    """Rows of one segment of a trajectory network against an ordinary network."""
    assert_index_equal(got.line_weights.index, expected.line_weights.index)
    np.testing.assert_array_equal(got.line_weights.to_numpy(), expected.line_weights.to_numpy())
    np.testing.assert_array_equal(got.line_counts.to_numpy(), expected.line_counts.to_numpy())
    assert_frame_equal(got.metadata.drop(columns=got.time), expected.metadata)


def segment_rows(network, segment):
    rows = network.units.get_level_values(-1) == segment
    part = network.select_units(rows)
    return dataclass_with_units(part, part.units.droplevel(-1))


def dataclass_with_units(network, units):
    import dataclasses

    return dataclasses.replace(
        network,
        line_weights=network.line_weights.set_axis(units),
        line_counts=network.line_counts.set_axis(units),
        metadata=network.metadata.set_axis(units),
    )


CASES = [
    pytest.param("bundled", "phase", {}, id="bundled undirected"),
    pytest.param("bundled", "phase", {"ordered": True}, id="bundled directed"),
    pytest.param("bundled", "phase", {"units": ["condition", "speaker"], "window_back": 2}, id="two unit columns"),
    pytest.param("messy", "stage", {}, id="messy undirected"),
    pytest.param("messy", "stage", {"ordered": True, "binary": False}, id="messy directed counts"),
]


@pytest.fixture(scope="module")
def frames(lines):
    return {"bundled": (lines, BUNDLED), "messy": (messy_lines(), MESSY)}


@pytest.mark.parametrize("which, time, options", CASES)
def test_cumulative_rows_are_the_networks_of_the_prefixes(frames, which, time, options):
    data, args = frames[which]
    args = {**args, **options}
    got = kova.trajectories(data, time=time, **args)
    assert got.time == time and got.units.names[-1] == time
    segments = sorted(data[time].unique())
    assert list(got.units.get_level_values(-1).unique().sort_values()) == segments
    for segment in segments:
        assert_rows_equal(segment_rows(got, segment), kova.accumulate(data[data[time] <= segment], **args))
    # Rows run unit by unit, each unit's segments in order.
    assert got.units.is_monotonic_increasing


@pytest.mark.parametrize("which, time, options", [
    *CASES, pytest.param("messy", "stage", {"window_forward": 2}, id="messy window forward")])
def test_rows_of_one_segment_are_the_networks_of_its_lines(frames, which, time, options):
    data, args = frames[which]
    args = {**args, **options}
    got = kova.trajectories(data, time=time, cumulative=False, **args)
    for segment in sorted(data[time].unique()):
        assert_rows_equal(segment_rows(got, segment), kova.accumulate(data[data[time] == segment], **args))


def test_units_without_lines_in_a_segment():
    data = messy_lines()
    cumulative = kova.trajectories(data, time="stage", **MESSY)
    alone = kova.trajectories(data, time="stage", cumulative=False, **MESSY)
    # "gap" keeps its first segment's network through the middle one; "late" begins at the end.
    assert_series_equal(cumulative.line_weights.loc[("gap", STAGES[1])],
                        cumulative.line_weights.loc[("gap", STAGES[0])], check_names=False)
    assert cumulative.line_counts[("gap", STAGES[1])] == cumulative.line_counts[("gap", STAGES[0])]
    assert cumulative.metadata.loc[("gap", STAGES[1]), "stage"] == STAGES[1]
    assert [s for u, s in cumulative.units if u == "late"] == [STAGES[2]]
    assert [s for u, s in alone.units if u == "gap"] == [STAGES[0], STAGES[2]]


def test_thread_counts_agree(lines):
    one = kova.trajectories(lines, time="phase", threads=1, **BUNDLED)
    three = kova.trajectories(lines, time="phase", threads=3, **BUNDLED)
    assert_frame_equal(one.line_weights, three.line_weights)
    assert_series_equal(one.line_counts, three.line_counts)


def test_segments_going_back_and_missing_segments_are_refused():
    data = pd.DataFrame({"talk": ["x"] * 3 + ["y"] * 6, "who": ["p", "q", "p"] + ["p", "q"] * 3,
                         "week": [1, 1, 1, 1, 2, 2, 1, 3, 3], "a": 1, "b": [0, 1, 1, 0, 1, 0, 1, 1, 0]})
    args = dict(units="who", conversation="talk", codes=["a", "b"])
    with pytest.warns(kova.DataWarning, match=r"^conversation: 1 segment\(s\) of a conversation lie in several"):
        assert len(kova.trajectories(data, time="week", cumulative=False, **args).units) == 6
    with pytest.raises(ValueError, match=r"^time: in conversation 'y' the segments go back along its lines "
                                         r"\(from 2 to 1; 1 conversation\(s\) in all\).*cumulative=False"):
        kova.trajectories(data, time="week", **args)
    # Ordered by another column, the same lines never go back.
    ordered = kova.trajectories(data.assign(turn=data["week"]), time="week", order="turn", **args)
    assert ordered.time == "week"
    holed = data.assign(week=data["week"].astype(float).where(data.index != 4))
    for cumulative in (True, False):
        with pytest.raises(ValueError, match=r"^time: column 'week' has 1 missing value\(s\) \(rows \[4\]\)"):
            kova.trajectories(holed, time="week", cumulative=cumulative, **args)
    with pytest.raises(ValueError, match=r"^window_forward: .* use window_forward=0, or cumulative=False"):
        kova.trajectories(data, time="week", window_forward=1, **args)
    with pytest.raises(ValueError, match=r"^time: column 'who' is also among the units"):
        kova.trajectories(data, time="who", **args)
    with pytest.raises(KeyError, match=r"^\"time: no column 'month' in the data; columns are \['talk'"):
        kova.trajectories(data, time="month", **args)
    with pytest.raises(TypeError, match=r"^time: name the column"):
        kova.trajectories(data, time=None, **args)


@pytest.fixture(scope="module")
def fitted(lines):
    model = kova.Model().fit(kova.accumulate(lines, **BUNDLED))
    return model, kova.trajectories(lines, time="phase", **BUNDLED)


def plain_means(points, keys, conf_level=0.95):
    rows = {}
    for key, group in points.groupby(keys, sort=True):
        n = len(group)
        row = {}
        for axis in points.columns:
            x = group[axis].to_numpy()
            half = stats.t.ppf((1 + conf_level) / 2, n - 1) * x.std(ddof=1) / np.sqrt(n)
            row.update({axis: x.mean(), f"{axis}_low": x.mean() - half, f"{axis}_high": x.mean() + half})
        rows[key] = {**row, "units": n}
    return pd.DataFrame.from_dict(rows, orient="index")


@pytest.mark.parametrize("by, dims, conf_level", [(None, 2, 0.95), ("condition", 3, 0.9)])
def test_means_against_a_plain_computation(fitted, by, dims, conf_level):
    model, trajectories = fitted
    got = kova.trajectory_means(model, trajectories, by, dims=dims, conf_level=conf_level)
    points = model.transform(trajectories).iloc[:, :dims]
    keys = ["phase"] if by is None else [by, "phase"]
    expected = plain_means(points.reset_index(drop=True),
                           [trajectories.metadata[k].reset_index(drop=True) for k in keys], conf_level)
    np.testing.assert_allclose(got.drop(columns="units").to_numpy(), expected.drop(columns="units").to_numpy(),
                               rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(got["units"].to_numpy(), expected["units"].to_numpy())
    assert list(got.index.names) == keys and got.index.is_monotonic_increasing
    assert list(got.columns[:3]) == [points.columns[0], f"{points.columns[0]}_low", f"{points.columns[0]}_high"]
    # The method says the same.
    assert_frame_equal(model.trajectory_means(trajectories, by, dims=dims, conf_level=conf_level), got)


def test_means_warn_of_lone_units_and_missing_groups(fitted):
    model, trajectories = fitted
    condition = trajectories.metadata["condition"]
    lone = condition.index.get_level_values(0)[condition.to_numpy() == 1][0]
    keep = (condition.to_numpy() == 0) | (trajectories.units.get_level_values(0) == lone)
    with pytest.warns(kova.DataWarning, match=r"group-segment\(s\) hold one unit"):
        got = kova.trajectory_means(model, trajectories.select_units(keep), "condition")
    assert got.loc[1, "units"].eq(1).all() and got.loc[1, "SVD1_low"].isna().all()
    assert got.loc[0, "SVD1_low"].notna().all()
    holed = dataclass_with_units(trajectories, trajectories.units)
    holed.metadata["condition"] = condition.where(trajectories.units.get_level_values(0) != lone)
    with pytest.warns(kova.DataWarning, match=r"leaves out 3 row\(s\) whose 'condition' is missing"):
        got = kova.trajectory_means(model, holed, "condition")
    assert set(got.index.get_level_values(0)) == {0, 1} and got.loc[1, "units"].eq(11).all()
    with pytest.raises(ValueError, match="ordinary network, with no time segments"):
        kova.trajectory_means(model, model.network_)


def test_a_model_fits_and_compares_trajectories_unchanged(fitted):
    _, trajectories = fitted
    model = kova.Model().fit(trajectories)
    assert model.points_.index.equals(trajectories.units)
    comparison = model.compare("phase")
    assert comparison.omnibus["groups"].eq(3).all() and comparison.omnibus["n"].eq(len(trajectories.units)).all()


def test_picture_joins_each_groups_means_with_arrows(fitted, tmp_path):
    model, trajectories = fitted
    ax = model.plot_trajectories(trajectories, "condition")
    arrows = [t for t in ax.texts if isinstance(t, Annotation) and t.arrow_patch is not None]
    assert len(arrows) == 2 * 2  # two groups, three segments each
    texts = {t.get_text() for t in ax.texts}
    assert set(CODES) <= texts and {"1", "2", "3"} <= texts
    assert len(ax.get_legend().get_texts()) >= 2
    # The means spread little against the nodes: a close view, the nodes beyond it pointed to.
    beyond = [p for p in ax.patches if (p.get_gid() or "").endswith(":beyond")]
    assert 0 < len(beyond) <= len(CODES)
    ax.figure.savefig(tmp_path / "trajectories.png")
    plt.close(ax.figure)
    ax = plot_trajectories(model, trajectories, nodes=False, intervals=False)
    arrows = [t for t in ax.texts if isinstance(t, Annotation) and t.arrow_patch is not None]
    assert len(arrows) == 2 and not set(CODES) & {t.get_text() for t in ax.texts}
    plt.close(ax.figure)


def test_repr_names_the_segments(fitted):
    _, trajectories = fitted
    assert repr(trajectories).startswith("<kova.Network: 72 rows") and "24 units over 3 phase segments" in repr(
        trajectories)


@pytest.mark.parametrize("cumulative", [True, False])
@pytest.mark.parametrize("divided", [False, True], ids=["shuffled", "divided by talk"])
def test_dask_frames_give_the_pandas_result(client, cumulative, divided):
    dd = pytest.importorskip("dask.dataframe")
    data = messy_lines(seed=4)
    # Rows in any order: every partition holds pieces of each talk, or (indexed by talk,
    # with known divisions) whole talks that need no shuffle.
    frame = dd.from_pandas(data.set_index("talk").sort_index() if divided else data, npartitions=4)
    if divided:
        assert frame.known_divisions
        data = frame.compute().reset_index()
    got = kova.trajectories(frame, time="stage", cumulative=cumulative, **MESSY)
    expected = kova.trajectories(data.astype(frame.dtypes.to_dict()), time="stage", cumulative=cumulative, **MESSY)
    assert_frame_equal(got.line_weights, expected.line_weights)
    assert_series_equal(got.line_counts, expected.line_counts)
    assert_frame_equal(got.metadata, expected.metadata)
    assert got.time == "stage" and len(got.units) > 10
