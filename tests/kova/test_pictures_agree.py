"""The pictures and the page agree: one colour (and marker) per group whichever units are drawn,
one rule for units whose group is missing, one width scale across side-by-side networks, keys
that stay clear of neighbouring plots, and styles that stay apart past ten groups."""
import html

import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np
import pytest
from matplotlib.lines import Line2D

import kova
import test_html
from kova import plot
from kova.plot import plot_group_networks
from networks import random_network
from test_html import choose, drawn, open_page, rgb

browser = test_html.browser  # the page tests' headless Chromium, a fixture here too

MISSING = [3, 10, 17]  # units without a group


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def model():
    """Four groups, one of them a blank string, and three units whose group is missing."""
    network = random_network(seed=21, n_units=32, n_codes=5)
    labels = np.array(["b", "", "a", "c"] * 8, dtype=object)
    labels[MISSING] = None
    network.metadata["group"] = labels
    return kova.Model(dims=2).fit(network)


def color_of(artist):
    if isinstance(artist, Line2D):
        return mcolors.to_hex(artist.get_color())
    if hasattr(artist, "get_offsets"):
        return mcolors.to_hex(artist.get_facecolor()[0])
    return mcolors.to_hex(artist.get_edgecolor())


def edges(ax):
    return {a.get_gid()[len("edge:"):]: a for a in ax.findobj() if (a.get_gid() or "").startswith("edge:")}


def collections(ax):
    return {c.get_label(): c for c in ax.collections if not c.get_label().startswith("_")}


def mean_markers(ax):
    """The marker of each mean drawn with its interval."""
    return [container.lines[0] for container in ax.containers]


def mean_rows(model, rows):
    weights = model.network_.line_weights.to_numpy(dtype=float)
    return (weights / np.linalg.norm(weights, axis=1, keepdims=True))[rows].mean(axis=0)


def rows_of(model, level):
    return np.flatnonzero(model.network_.metadata["group"].to_numpy() == level)


PAGE_TRACES = "return document.querySelector('.js-plotly-plot')._fullData.map(t => [t.uid, t.name]);"


def test_a_group_keeps_its_colour_in_every_picture_and_on_the_page(browser, model, tmp_path):
    # The reference: the colours of the points picture, which draws every group.
    points = collections(model.plot_points("group"))
    assert list(points) == ["group = ''", "group = a", "group = b", "group = c", "group missing"]
    color = {name.split(" = ")[1].strip("'"): color_of(c) for name, c in points.items() if " = " in name}
    missing = color_of(points["group missing"])
    assert len(set(color.values()) | {missing}) == 5, "each group and the missing units have their own colour"

    # One group alone, or a subset of the groups: the colours are still those of all groups.
    assert {color_of(e) for e in edges(model.plot_network(by="group", group="c")).values()} == {color["c"]}
    panels = plot_group_networks(model, "group", groups=["c", "a"])
    assert [ax.get_title() for ax in panels] == [f"group = {g} ({len(rows_of(model, g))} units)" for g in "ca"]
    for ax, level in zip(panels, ["c", "a"], strict=True):
        assert {color_of(e) for e in edges(ax).values()} == {color[level]}

    ax = model.plot_difference("group", "c", "a")
    difference = mean_rows(model, rows_of(model, "c")) - mean_rows(model, rows_of(model, "a"))
    for label, d in zip(model.network_.connections, difference, strict=True):
        if d != 0:
            assert color_of(edges(ax)[label]) == color["c" if d > 0 else "a"], label
    means = {c.get_label(): color_of(c.lines[0]) for c in ax.containers}
    assert means == {"mean of group = c": color["c"], "mean of group = a": color["a"]}

    # The page: each group's points, its mean network, and the difference of two groups.
    open_page(browser, model.to_html(tmp_path / "groups.html", by="group"))
    legend = browser.execute_script("return [...document.querySelectorAll('.legendtext')].map(t => t.textContent);")
    assert legend[-5:] == list(points), "the page names the groups as the pictures do"
    names = dict(browser.execute_script(PAGE_TRACES))
    traces = drawn(browser)
    for uid, name in names.items():
        if uid.startswith("units-"):
            name = html.unescape(name)
            level = name.split(" = ")[1].strip("'") if " = " in name else None
            assert rgb(traces[uid]["fill"]) == rgb(missing if level is None else color[level]), name
    choose(browser, "group = c")
    drawn_edges = [t for uid, t in drawn(browser).items() if uid.startswith("edge-") and t["d"]]
    assert drawn_edges and {rgb(t["color"]) for t in drawn_edges} == {rgb(color["c"])}
    choose(browser, "group a vs c")
    drawn_edges = [t for uid, t in drawn(browser).items() if uid.startswith("edge-") and t["d"]]
    assert {rgb(t["color"]) for t in drawn_edges} == {rgb(color["a"]), rgb(color["c"])}


def test_units_whose_group_is_missing_are_drawn_in_grey_in_the_pictures_and_on_the_page(browser, model, tmp_path):
    n_missing = len(MISSING)
    ax = model.plot_points("group")
    points = collections(ax)
    assert len(points["group missing"].get_offsets()) == n_missing
    assert sum(len(c.get_offsets()) for c in points.values()) == len(model.points_), "every unit is drawn"
    assert np.allclose(points["group missing"].get_offsets(), model.points_.to_numpy()[MISSING, :2])
    assert "group missing" in [t.get_text() for t in ax.get_legend().get_texts()]
    # They make no group: four means with intervals, none for the missing units.
    assert len(mean_markers(ax)) == 4

    # In the networks of every group, the missing units get their own grey panel.
    panels = plot_group_networks(model, "group")
    assert [ax.get_title() for ax in panels][-1] == f"group missing ({n_missing} units)"
    assert {color_of(e) for e in edges(panels[-1]).values()} == {color_of(points["group missing"])}
    assert len(plot_group_networks(model, "group", groups=["a", None])) == 2

    open_page(browser, model.to_html(tmp_path / "missing.html", by="group"))
    names = dict(browser.execute_script(PAGE_TRACES))
    [uid] = [uid for uid, name in names.items() if name == "group missing"]
    trace = drawn(browser)[uid]
    assert trace["points"] == n_missing
    assert rgb(trace["fill"]) == rgb(color_of(points["group missing"]))


def test_side_by_side_networks_share_one_width_scale_and_name_their_group(model):
    levels = ["", "b"]
    panels = plot_group_networks(model, "group", groups=levels)
    means = [mean_rows(model, rows_of(model, level)) for level in levels]
    widest = max(np.abs(m).max() for m in means)
    for ax, level, weights in zip(panels, levels, means, strict=True):
        shown = repr(level) if not level else level
        assert ax.get_title() == f"group = {shown} ({len(rows_of(model, level))} units)"
        drawn_edges = edges(ax)
        for label, w in zip(model.network_.connections, weights, strict=True):
            if w:
                expected = plot.MIN_WIDTH + (plot.MAX_WIDTH - plot.MIN_WIDTH) * w / widest
                assert drawn_edges[label].get_linewidth() == pytest.approx(expected), (level, label)
        assert ax.get_legend().get_title().get_text() == "mean line weight,\nsame in all panels"
    # Only the panel that holds the largest weight reaches full width.
    full = [max(e.get_linewidth() for e in edges(ax).values()) == pytest.approx(plot.MAX_WIDTH) for ax in panels]
    assert full == [np.abs(m).max() == widest for m in means]
    # A given largest weight holds in every panel.
    quarter = plot.MIN_WIDTH + (plot.MAX_WIDTH - plot.MIN_WIDTH) / 4
    for ax in plot_group_networks(model, "group", groups=levels, max_weight=4 * widest):
        assert max(e.get_linewidth() for e in edges(ax).values()) <= quarter + 1e-9


def two_panels(model, layout):
    fig, axes = plt.subplots(1, 2, figsize=(11, 5), layout=layout)
    model.plot_network(ax=axes[0], units=model.network_.metadata["group"] == "a", points=True)
    model.plot_points("group", ax=axes[1])
    return fig, axes


@pytest.mark.parametrize("make", [
    lambda model: two_panels(model, "constrained"),
    lambda model: two_panels(model, None),
    lambda model: (lambda axes: (axes[0].figure, axes))(plot_group_networks(model, "group", groups=["a", "b"])),
], ids=["constrained layout", "no layout engine", "plot_group_networks"])
def test_a_key_never_overlaps_the_neighbouring_axes(model, make):
    fig, axes = make(model)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    left_key = axes[0].get_legend().get_window_extent(renderer)
    right = axes[1].get_tightbbox(renderer)  # the axes with its tick labels, axis titles and key
    assert left_key.x1 < right.x0, f"the left key ends at x={left_key.x1:.1f}, the right plot starts at {right.x0:.1f}"
    for ax in axes:
        key = ax.get_legend().get_window_extent(renderer)
        assert key.x1 <= fig.bbox.x1 + 1 and key.y0 >= fig.bbox.y0 - 1, "the key stays inside the figure"
        assert not key.overlaps(ax.get_window_extent(renderer)), "the key stays beside its own plot"


@pytest.fixture(scope="module")
def many():
    """37 groups (one with a long name) and a few units without a group."""
    network = random_network(seed=37, n_units=37 * 4, n_codes=5)
    names = [f"play {i:02d}" for i in range(37)]
    names[5] = "a very long name for a play that would widen any key"
    labels = np.array(names * 4, dtype=object)
    labels[[0, 50]] = None
    network.metadata["play"] = labels
    return kova.Model(dims=2).fit(network)


def test_past_the_palette_groups_keep_distinct_styles_and_a_compact_key(many):
    ax = many.plot_points("play")
    groups = {label: c for label, c in collections(ax).items() if label != "missing"}
    assert len(groups) == 37
    styles = {(color_of(c), tuple(np.round(c.get_paths()[0].vertices, 3).ravel())) for c in groups.values()}
    assert len(styles) == 37, "every group has its own (colour, marker)"
    assert len({color_of(c) for c in groups.values()}) == len(plot.PALETTE), "every colour of the palette is used"
    mean_styles = {(color_of(line), line.get_marker()) for line in mean_markers(ax)}
    assert len(mean_styles) == 37, "every group's mean has its own (colour, marker)"

    fig = ax.figure
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    key = ax.get_legend()
    assert key.get_title().get_text() == "play"
    assert len(key.get_texts()) == 38  # the groups and the missing units
    box = key.get_window_extent(renderer)
    assert box.width <= 0.4 * fig.bbox.width, f"the key takes {box.width / fig.bbox.width:.0%} of the figure's width"
    assert box.x1 <= fig.bbox.x1 + 1 and box.y0 >= fig.bbox.y0 - 1 and box.y1 <= fig.bbox.y1 + 1
    assert max(len(line) for t in key.get_texts() for line in t.get_text().splitlines()) <= plot.KEY_LABEL_WIDTH

    # Past the palette, two groups that share a colour still draw a difference in two colours.
    levels = sorted(set(many.network_.metadata["play"].dropna()))
    same = levels[0], levels[len(plot.PALETTE)]
    difference = many.plot_difference("play", *same)
    assert len({color_of(e) for e in edges(difference).values()}) == 2
