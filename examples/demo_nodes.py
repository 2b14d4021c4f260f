"""Demo step: every code placed as a node in the rotated space by least squares, the
nodes moved onto a circle in the plane of the first two axes, and the network drawn."""
from __future__ import annotations

import pathlib

import numpy as np

import _libkova

NUM_DIMS = 4  # the leading rotated dimensions that the nodes are fitted in


def show_nodes(analysis, output_dir: pathlib.Path) -> pathlib.Path:
    """Fits the nodes to analysis.rotated_points from analysis.line_weights (undirected
    layout), moves them onto the circle in dimensions 0 and 1, sets analysis.nodes and
    analysis.centroids (one row per unit) and draws the network to
    output_dir / "network.png", whose path it returns."""
    n_codes = len(analysis.code_names)
    num_dims = min(NUM_DIMS, analysis.rotated_points.shape[1])
    frm, to = _libkova.undirected_connection_key(n_codes)
    fit = _libkova.node_positions_by_key(analysis.line_weights, analysis.rotated_points, num_dims, frm, to, n_codes)
    moved = _libkova.move_nodes_to_unit_circle_by_key(analysis.line_weights, fit["nodes"], 0, 1, "equal", frm, to)
    analysis.nodes = moved["nodes"]
    analysis.centroids = moved["centroids"]

    points = analysis.rotated_points[:, :num_dims]
    print(f"Nodes: {n_codes} codes fitted in {num_dims} dimensions to {points.shape[0]} units")
    print("  fit of the centroids to the points, per dimension (Pearson r):")
    names = analysis.rotation["column_names"][:num_dims]
    for d, name in enumerate(names):
        fitted = np.corrcoef(points[:, d], fit["centroids"][:, d])[0, 1]
        after = np.corrcoef(points[:, d], analysis.centroids[:, d])[0, 1]
        print(f"    {name:<5} {fitted:6.3f} as fitted, {after:6.3f} with the nodes on the circle")
    radius = np.hypot(analysis.nodes[:, 0], analysis.nodes[:, 1]).max()
    print(f"  nodes on the circle of radius {radius:.3f} in the plane of {names[0]} and {names[1]}:")
    angles = np.degrees(np.arctan2(analysis.nodes[:, 1], analysis.nodes[:, 0])) % 360
    for c in np.argsort(angles):
        print(f"    {analysis.code_names[c]:<14} {angles[c]:6.1f} deg")

    path = output_dir / "network.png"
    draw_network(analysis, frm, to, path)
    print(f"  network picture written to {path}")
    return path


def draw_network(analysis, frm, to, path: pathlib.Path) -> None:
    """One panel per condition and one for their difference: the nodes with their code
    names, an edge per connection whose width follows the condition's mean line weight,
    and the units' points."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    condition = np.asarray(analysis.unit_condition)
    means = [analysis.line_weights[condition == c].mean(axis=0) for c in (0, 1)]
    difference = means[1] - means[0]
    nodes = analysis.nodes[:, :2]
    points = analysis.rotated_points[:, :2]
    names = analysis.rotation["column_names"]
    colours = ("tab:blue", "tab:red")
    widest = max(m.max() for m in means)

    fig, axes = plt.subplots(1, 3, figsize=(16, 5.8), constrained_layout=True)
    panels = [(f"condition 0 ({np.sum(condition == 0)} units)", means[0], [0]),
              (f"condition 1 ({np.sum(condition == 1)} units)", means[1], [1]),
              ("difference: condition 1 \u2212 condition 0", difference, [0, 1])]
    extent = 1.15 * max(np.abs(nodes).max(), np.abs(points).max())
    for ax, (title, weights, shown) in zip(axes, panels):
        for k in np.argsort(np.abs(weights)):  # strongest edges drawn last, on top
            if weights[k] == 0:
                continue
            if len(shown) == 1:
                colour = colours[shown[0]]
            else:
                colour = colours[1] if weights[k] > 0 else colours[0]
            a, b = nodes[frm[k]], nodes[to[k]]
            ax.plot([a[0], b[0]], [a[1], b[1]], color=colour, alpha=0.55, solid_capstyle="round",
                    linewidth=0.3 + 9.0 * abs(weights[k]) / widest * (3.0 if len(shown) > 1 else 1.0), zorder=1)
        for c in shown:
            ax.scatter(points[condition == c, 0], points[condition == c, 1], s=24, color=colours[c], alpha=0.7,
                       edgecolors="white", linewidths=0.5, zorder=2, label=f"units, condition {c}")
            ax.scatter(*points[condition == c].mean(axis=0), s=90, marker="s", color=colours[c],
                       edgecolors="black", zorder=4, label=f"mean, condition {c}")
        ax.scatter(nodes[:, 0], nodes[:, 1], s=60, color="black", zorder=3)
        for name, (x, y) in zip(analysis.code_names, nodes):
            ax.annotate(name, (x, y), textcoords="offset points", xytext=(6, 6), fontsize=9,
                        bbox=dict(boxstyle="round,pad=0.2", facecolor="white", edgecolor="none", alpha=0.8),
                        zorder=5)
        ax.set_title(title)
        ax.set_xlabel(names[0])
        ax.set_ylabel(names[1])
        ax.set_xlim(-extent, extent)
        ax.set_ylim(-extent, extent)
        ax.set_aspect("equal")
        ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
        ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
        ax.legend(loc="lower left", fontsize=7, framealpha=0.8)
    fig.suptitle("Network of codes: edge width follows the mean line weight "
                 "(difference panel: 3\u00d7 scale, colour of the larger condition)")
    fig.savefig(path, dpi=110)
    plt.close(fig)
