"""The three pictures: what they draw, and every label inside the figure."""
import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np
import pytest
from matplotlib.lines import Line2D
from matplotlib.patches import Circle, FancyArrowPatch

import kova
from kova import plot
from networks import random_network


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def drawn_edges(ax):
    return {a.get_gid()[len("edge:"):]: a for a in ax.findobj() if (a.get_gid() or "").startswith("edge:")}


def edge_rgb(artist):
    color = artist.get_color() if isinstance(artist, Line2D) else artist.get_edgecolor()
    return mcolors.to_rgb(color)


def assert_text_inside(fig):
    """Everything the figure draws lies inside it, and every node label inside its axes."""
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    frame = fig.bbox
    for ax in fig.axes:
        drawn = ax.get_tightbbox(renderer)
        assert (drawn.x0 >= frame.x0 - 1 and drawn.x1 <= frame.x1 + 1 and
                drawn.y0 >= frame.y0 - 1 and drawn.y1 <= frame.y1 + 1), f"{ax.get_title()!r} leaves the figure"
        box = ax.get_window_extent(renderer)
        for text in ax.texts:
            extent = text.get_window_extent(renderer)
            assert (extent.x0 >= box.x0 and extent.x1 <= box.x1 and
                    extent.y0 >= box.y0 and extent.y1 <= box.y1), f"{text.get_text()!r} leaves the axes"


def mean_weights(model, rows):
    weights = model.network_.line_weights.to_numpy(dtype=float)
    weights = weights / np.linalg.norm(weights, axis=1, keepdims=True)
    return weights[rows].mean(axis=0)


@pytest.fixture(scope="module")
def model(network):
    return kova.Model(kova.MeansRotation("condition", 1, 0), dims=3, circle=True).fit(network)


def test_network_picture_draws_one_edge_per_connection_with_weight(model):
    condition = model.network_.metadata["condition"]
    ax = model.plot_network(units=condition == 1, points=True)
    assert isinstance(ax, plt.Axes)
    weights = mean_weights(model, np.flatnonzero(condition == 1))
    edges = drawn_edges(ax)
    assert set(edges) == {c for c, w in zip(model.network_.connections, weights, strict=True) if w != 0}
    assert [a.get_gid() for a in ax.texts] == [f"node:{c}" for c in model.network_.codes]
    assert ax.get_xlabel().startswith("MR1 (") and ax.get_xlabel().endswith("% of variance)")
    assert ax.get_ylabel().startswith("SVD2 (")
    assert ax.get_legend().get_title().get_text() == "mean line\nweight"
    assert_text_inside(ax.figure)
    if model.network_.ordered:
        frm, to = model.network_.connection_key
        for label, f, t in zip(model.network_.connections, frm, to, strict=True):
            assert isinstance(edges[label], Circle if f == t else FancyArrowPatch)


def test_connections_without_weight_draw_no_edge():
    network = random_network(seed=13, n_units=24, n_codes=5, zero_columns=(2, 5))
    model = kova.Model(dims=2).fit(network)
    ax = model.plot_network()
    assert set(drawn_edges(ax)) == set(network.connections) - {network.connections[2], network.connections[5]}
    for edge in drawn_edges(ax).values():
        assert edge.get_linewidth() > 0


def test_edge_width_and_opacity_grow_with_the_weight():
    network = random_network(seed=14, n_units=24, n_codes=5)
    model = kova.Model(dims=2).fit(network)
    ax = model.plot_network()
    weights = mean_weights(model, slice(None))
    edges = drawn_edges(ax)
    order = np.argsort(weights)
    widths = [edges[network.connections[k]].get_linewidth() for k in order]
    alphas = [edges[network.connections[k]].get_alpha() for k in order]
    assert widths == sorted(widths) and alphas == sorted(alphas)
    assert widths[-1] == pytest.approx(7.0)  # the strongest is drawn widest by default
    scaled = model.plot_network(max_weight=2 * weights.max())
    assert drawn_edges(scaled)[network.connections[order[-1]]].get_linewidth() < 7.0


def test_points_picture_shows_each_group_and_its_mean(model):
    ax = model.plot_points("condition")
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["condition = 0", "condition = 1"]
    collections = [c for c in ax.collections if c.get_label() in ("condition = 0", "condition = 1")]
    assert sum(len(c.get_offsets()) for c in collections) == len(model.points_)
    assert_text_inside(ax.figure)
    ax = model.plot_points(nodes=True)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["all units"]
    assert_text_inside(ax.figure)


def test_difference_picture_colours_each_edge_by_the_group_that_holds_it_more(model):
    colors = {0: "tab:blue", 1: "tab:red"}
    ax = model.plot_difference("condition", 1, 0, colors=colors)
    condition = model.network_.metadata["condition"].to_numpy()
    difference = (mean_weights(model, np.flatnonzero(condition == 1))
                  - mean_weights(model, np.flatnonzero(condition == 0)))
    edges = drawn_edges(ax)
    assert set(edges) == {c for c, d in zip(model.network_.connections, difference, strict=True) if d != 0}
    for label, d in zip(model.network_.connections, difference, strict=True):
        if d != 0:
            expected = mcolors.to_rgb(colors[1] if d > 0 else colors[0])
            assert edge_rgb(edges[label]) == pytest.approx(expected)
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert legend[:2] == ["stronger in condition = 1", "stronger in condition = 0"]
    assert_text_inside(ax.figure)


def test_pictures_draw_into_a_given_axes_and_a_chosen_plane(model):
    fig, axes = plt.subplots(1, 3, figsize=(15, 5), layout="constrained")
    assert model.plot_network(ax=axes[0], axes=("SVD2", "SVD3")) is axes[0]
    assert model.plot_points("condition", ax=axes[1], axes=(2, 0)) is axes[1]
    assert model.plot_difference("condition", 0, 1, ax=axes[2]) is axes[2]
    assert axes[0].get_xlabel().startswith("SVD2") and axes[1].get_xlabel().startswith("SVD3")
    assert_text_inside(fig)


@pytest.fixture(scope="module")
def grouped():
    return kova.Model(dims=2).fit(random_network(seed=3))


@pytest.mark.parametrize("draw, error, message", [
    (lambda m: m.plot_network(by="group"), TypeError,
     "plot_network: group: expected one value of 'group' (NaN for the units without one), got None; "
     "plot_group_networks draws one panel per group"),
    (lambda m: m.plot_network(by="group", group=["a", "b"]), TypeError,
     "plot_network: group: expected one value of 'group' (NaN for the units without one), got ['a', 'b']; "
     "plot_group_networks draws one panel per group"),
    (lambda m: m.plot_network(group="a"), ValueError,
     "plot_network: group: name the column it is a value of, with by=..."),
    (lambda m: m.plot_network(units=["u1", "u2"], by="group", group="a"), ValueError,
     "plot_network: give either units or by and group, not both"),
    (lambda m: m.plot_network(by="group", group="q"), ValueError,
     "plot_network: group: no unit has group == 'q'; the values of 'group' are ['a', 'b', 'c']"),
    (lambda m: m.plot_network(by="group", group=np.nan), ValueError,
     "plot_network: group: no unit has group == nan; the values of 'group' are ['a', 'b', 'c']"),
    (lambda m: m.plot_network(color="nocolour"), ValueError,
     "plot_network: color: 'nocolour' is not a colour; give a name such as 'tab:red' or '#d62728'"),
    (lambda m: m.plot_points("group", colors="red"), TypeError,
     "plot_points: colors: expected a dict from group value to colour, got 'red'"),
    (lambda m: m.plot_points("group", colors={"q": "red"}), ValueError,
     "plot_points: colors: no unit has group == 'q'; the values of 'group' are ['a', 'b', 'c']"),
    (lambda m: m.plot_points("group", colors={"a": "nocolour"}), ValueError,
     "plot_points: colors['a']: 'nocolour' is not a colour; give a name such as 'tab:red' or '#d62728'"),
    (lambda m: m.plot_points("colour"), KeyError,
     "plot_points: by: 'colour' is neither a metadata column"),
    (lambda m: plot.plot_group_networks(m, "group", groups=["a", "a"]), ValueError,
     "plot_group_networks(by='group'): groups: 'a' is listed twice"),
    (lambda m: plot.plot_group_networks(m, "group", groups=[]), ValueError,
     "plot_group_networks(by='group'): groups: name at least one value of 'group'"),
    (lambda m: plot.plot_group_networks(m, "group", groups="d"), ValueError,
     "plot_group_networks(by='group'): groups: no unit has group == 'd'"),
    (lambda m: plot.plot_group_networks(m, "group", ncols=0), ValueError,
     "plot_group_networks(by='group'): ncols: must be at least 1, got 0"),
    (lambda m: plot.plot_group_networks(m, "group", max_weight=0), ValueError,
     "max_weight: must be a positive number (or None for the largest weight shown), got 0"),
])
def test_picture_arguments_are_checked_with_the_fix_in_the_message(grouped, draw, error, message):
    with pytest.raises(error) as raised:
        draw(grouped)
    assert raised.value.args[0].startswith(message)
    assert plt.get_fignums() == [], "nothing is drawn before the arguments are checked"


def test_group_networks_lay_out_one_panel_per_group(grouped):
    panels = plot.plot_group_networks(grouped, "group", groups=["c", "a", "b"], ncols=2)
    assert [ax.get_title() for ax in panels] == [f"group = {g} (10 units)" for g in "cab"]
    figure = panels[0].figure
    assert figure.axes == list(panels), "the grid's spare cell is removed"
    assert [ax.get_subplotspec().colspan.start for ax in panels] == [0, 1, 0]
    assert_text_inside(figure)
    [alone] = plot.plot_group_networks(grouped, "group", groups="b")
    assert alone.get_title() == "group = b (10 units)"
    assert alone.get_legend().get_title().get_text() == "mean line\nweight"
