"""The three pictures: what they draw, and every label inside the figure."""
import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np
import pytest
from matplotlib.lines import Line2D
from matplotlib.patches import Circle, FancyArrowPatch

import kova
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
