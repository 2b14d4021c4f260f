"""The interactive page, opened in a real headless Chromium: the nodes and edges it draws, its
control, its hovers, and that it opens offline without a JavaScript error."""
import itertools
import json
import os
import pathlib
import re

import matplotlib.colors as mcolors
import numpy as np
import pandas as pd
import pytest
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import kova
from conftest import CODES
from kova import interactive, plot
from networks import random_network

ROOT = pathlib.Path(__file__).resolve().parents[2]
ARTIFACTS = ROOT / "build" / "test-artifacts"
CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
WINDOW = (1400, 950)


def start_chromium() -> webdriver.Chrome:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--window-size={WINDOW[0]},{WINDOW[1]}", "--hide-scrollbars",
                     # Any host name fails to resolve: a page that fetched from outside would
                     # log the failure, which the console check catches.
                     "--host-resolver-rules=MAP * ~NOTFOUND"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    # The sanitizer run preloads its runtime into Python; the browser is not built for it.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    return webdriver.Chrome(options=options, service=Service(CHROMEDRIVER, env=environment))


@pytest.fixture(scope="module")
def browser():
    try:
        driver = start_chromium()
    except (WebDriverException, OSError) as error:
        pytest.fail(f"headless Chromium could not start ({CHROMIUM} driven by {CHROMEDRIVER}): "
                    f"{error}. The page tests need the Debian packages chromium and "
                    f"chromium-driver: `apt-get install chromium chromium-driver` (make's set-up "
                    f"installs them on a new machine)", pytrace=False)
    yield driver
    driver.quit()


# -- reading the page -----------------------------------------------------------------------------

def open_page(driver, path: pathlib.Path) -> None:
    driver.get_log("browser")  # drop what earlier pages logged
    driver.get_log("performance")
    driver.get(path.as_uri())
    WebDriverWait(driver, 30).until(lambda d: d.execute_script(
        "const gd = document.querySelector('.js-plotly-plot');"
        "return !!(gd && gd._fullLayout && gd.querySelector('g.trace.scatter'));"))


DRAWN = """
return [...document.querySelectorAll('.js-plotly-plot g.trace.scatter')].map(g => {
  const uid = [...g.classList].find(c => c.startsWith('trace') && c !== 'trace').slice(5);
  const line = g.querySelector('path.js-line');
  const point = g.querySelector('path.point');
  return {uid: uid, d: line ? line.getAttribute('d') : '',
          width: line ? parseFloat(line.style.strokeWidth) : 0, color: line ? line.style.stroke : '',
          points: [...g.querySelectorAll('path.point')].filter(p => p.getBBox().width > 0).length,
          fill: point ? point.style.fill : '', opacity: point ? parseFloat(point.style.opacity) : 1};
});"""


def drawn(driver) -> dict:
    """The scatter traces the page draws, by uid."""
    return {trace["uid"]: trace for trace in driver.execute_script(DRAWN)}


def drawn_edges(driver) -> dict:
    """(view, connection) -> the drawn line of each edge on the page."""
    edges = {}
    for uid, trace in drawn(driver).items():
        match = re.fullmatch(r"edge-(\d+)-(\d+)", uid)
        if match and trace["d"]:
            edges[int(match[1]), int(match[2])] = trace
    return edges


def control_entries(driver) -> list[str]:
    return driver.execute_script(
        "return document.querySelector('.js-plotly-plot')._fullLayout.updatemenus[0]"
        ".buttons.map(b => b.label);")


def choose(driver, label: str) -> None:
    """Clicks the control's entry `label`, opening the dropdown first if the control is one."""
    entries = control_entries(driver)
    index = entries.index(label)

    def click_entry(d) -> bool:
        # Found afresh at each try: the control redraws itself (as after the last choice), and a
        # dropdown still closing from it can take a click on its header as one more closing.
        found = [b for b in d.find_elements(By.CSS_SELECTOR, ".updatemenu-button, .updatemenu-dropdown-button")
                 if b.text == label]
        if not found:
            for header in d.find_elements(By.CSS_SELECTOR, ".updatemenu-header"):
                header.click()
            return False
        found[0].click()
        return True

    WebDriverWait(driver, 10, poll_frequency=0.3, ignored_exceptions=(StaleElementReferenceException,)).until(
        click_entry, f"no visible entry {label!r} in the control ({entries})")
    WebDriverWait(driver, 10).until(lambda d: d.execute_script(
        "return document.querySelector('.js-plotly-plot')._fullLayout.updatemenus[0].active;") == index)


def hover_text(driver, x: float, y: float) -> str:
    """Moves the mouse over data coordinates (x, y) and returns the hover label's lines."""
    left, top = driver.execute_script("""
        const gd = document.querySelector('.js-plotly-plot');
        const xa = gd._fullLayout.xaxis, ya = gd._fullLayout.yaxis;
        const box = gd.getBoundingClientRect();
        return [box.left + xa._offset + xa.l2p(arguments[0]), box.top + ya._offset + ya.l2p(arguments[1])];
        """, float(x), float(y))
    body = driver.find_element(By.TAG_NAME, "body")
    box = body.rect
    # Selenium moves relative to the element's centre.
    (ActionChains(driver).move_to_element_with_offset(body, int(left - box["width"] / 2),
                                                       int(top - box["height"] / 2)).perform())
    WebDriverWait(driver, 10).until(lambda d: d.execute_script(
        "return document.querySelectorAll('.hoverlayer .hovertext').length > 0;"))
    return driver.execute_script(
        "return [...document.querySelectorAll('.hoverlayer .hovertext text.nums tspan.line')]"
        ".map(t => t.textContent).join('\\n') || document.querySelector('.hoverlayer .hovertext').textContent;")


def heading(driver) -> list[str]:
    """The lines of the figure's title (plotly separates them by zero-width spaces)."""
    text = driver.execute_script("return document.querySelector('.gtitle').textContent;")
    return [line for line in text.split("\u200b") if line]


def console_errors(driver) -> list:
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def requested_urls(driver) -> list[str]:
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def rgb(color: str) -> tuple:
    """A CSS colour (hex or rgb(...)) as 0-255 integers."""
    if color.startswith("rgb"):
        return tuple(int(float(v)) for v in re.findall(r"[\d.]+", color)[:3])
    return tuple(round(255 * c) for c in mcolors.to_rgb(color))


# -- the expected drawing, computed here --------------------------------------------------------

def unit_rows(model) -> np.ndarray:
    weights = model.network_.line_weights.to_numpy(dtype=float)
    return weights / np.linalg.norm(weights, axis=1, keepdims=True)


def expected_width(weight: float, widest: float) -> float:
    """CSS pixels: the static pictures' width in points, from the thinnest to the widest."""
    return (plot.MIN_WIDTH + (plot.MAX_WIDTH - plot.MIN_WIDTH) * abs(weight) / widest) * 96 / 72


# -- pages ---------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def model(network):
    return kova.Model(kova.MeansRotation("condition", 1, 0), dims=2, circle=True).fit(network)


@pytest.fixture(scope="module")
def page(model, tmp_path_factory):
    kind = "directed" if model.network_.ordered else "undirected"
    return model.to_html(tmp_path_factory.mktemp("page") / f"{kind}.html", by="condition")


def test_page_draws_one_node_per_code_and_one_edge_per_connection_with_weight(browser, model, page):
    open_page(browser, page)
    traces = drawn(browser)
    codes = list(model.network_.codes)
    assert traces["nodes"]["points"] == len(codes)
    labels = browser.execute_script(
        "return [...document.querySelectorAll('.annotation-text')].map(t => t.textContent);")
    assert labels == codes
    weights = unit_rows(model).mean(axis=0)
    edges = drawn_edges(browser)
    assert {k for view, k in edges if view == 0} == set(np.flatnonzero(weights != 0))
    assert {view for view, _ in edges} == {0}, "only the first view is drawn when the page opens"
    assert heading(browser) == ["Network space of 24 units (8 codes, "
                                f"{'directed' if model.network_.ordered else 'undirected'})",
                                "mean network of all 24 units"]
    xtitle = browser.execute_script("return document.querySelector('.xtitle').textContent;")
    assert re.fullmatch(r"MR1 \(\d+\.\d% of variance\)", xtitle)
    frm, to = model.network_.connection_key
    for (_, k), edge in edges.items():
        # Directed edges end in an arrowhead at the response; undirected ones draw no marker.
        assert edge["points"] == (1 if model.network_.ordered else 0), model.network_.connections[k]
    if model.network_.ordered:
        loops = [k for (_, k) in edges if frm[k] == to[k]]
        assert loops, "the fixture's directed network has self-connections to draw as loops"
    assert console_errors(browser) == []


def test_control_switches_between_all_units_each_group_and_their_difference(browser, model, page):
    open_page(browser, page)
    assert control_entries(browser) == ["all units", "condition = 0", "condition = 1", "condition 0 vs 1"]
    rows = unit_rows(model)
    condition = model.network_.metadata["condition"].to_numpy()
    means = {"all units": rows.mean(axis=0)}
    means.update({f"condition = {g}": rows[condition == g].mean(axis=0) for g in (0, 1)})
    # One width scale for the mean networks, so that the groups compare at a glance.
    widest = max(np.abs(m).max() for m in means.values())
    for view, (label, weights) in enumerate(means.items()):
        if view:
            choose(browser, label)
        edges = drawn_edges(browser)
        assert {v for v, _ in edges} == {view}, label
        assert {k for _, k in edges} == set(np.flatnonzero(weights != 0)), label
        for (_, k), edge in edges.items():
            assert edge["width"] == pytest.approx(expected_width(weights[k], widest), abs=0.01), label

    choose(browser, "condition 0 vs 1")
    difference = means["condition = 0"] - means["condition = 1"]
    blue, orange = rgb(mcolors.to_hex("tab:blue")), rgb(mcolors.to_hex("tab:orange"))
    edges = drawn_edges(browser)
    assert {k for _, k in edges} == set(np.flatnonzero(difference != 0))
    for (_, k), edge in edges.items():
        assert rgb(edge["color"]) == (blue if difference[k] > 0 else orange), model.network_.connections[k]
        assert edge["width"] == pytest.approx(expected_width(difference[k], np.abs(difference).max()), abs=0.01)
    assert heading(browser)[1] == ("condition = 0 against condition = 1: each edge in the colour of "
                                   "the group that holds it more")

    choose(browser, "all units")
    assert {v for v, _ in drawn_edges(browser)} == {0}
    assert console_errors(browser) == []


def test_hovering_an_edge_shows_its_codes_and_weight_and_a_unit_its_label_and_metadata(browser, model, page):
    open_page(browser, page)
    network = model.network_
    weights = unit_rows(model).mean(axis=0)
    nodes = model.nodes_.to_numpy()
    frm, to = network.connection_key
    # The strongest edge between two different codes, at its middle.
    strongest = max((k for k in range(len(weights)) if frm[k] != to[k]), key=lambda k: weights[k])
    ground, response = nodes[frm[strongest]], nodes[to[strongest]]
    middle = (ground + response) / 2
    reverse = [k for k in range(len(weights)) if (frm[k], to[k]) == (to[strongest], frm[strongest])]
    if network.ordered and weights[reverse[0]] != 0:
        # Both directions are drawn, each set off to its own right: hover on this one's side.
        direction = response - ground
        right = np.array([direction[1], -direction[0]]) / np.linalg.norm(direction)
        middle = middle + right * interactive.PAIR_OFFSET * np.abs(nodes).max()
    text = hover_text(browser, *middle)
    assert network.connections[strongest] in text
    assert f"mean line weight {weights[strongest]:.4g}" in text

    # The unit farthest from every other unit, node and edge middle, so that its hover is its own.
    points = model.points_.to_numpy()
    others = np.concatenate([nodes, (nodes[frm] + nodes[to]) / 2])
    distance = [min(np.delete(np.linalg.norm(points - p, axis=1), i).min(),
                    np.linalg.norm(others - p, axis=1).min()) for i, p in enumerate(points)]
    unit = int(np.argmax(distance))
    text = hover_text(browser, *points[unit])
    metadata = {column: values.iloc[unit] for column, values in network.metadata.items()}
    assert text.splitlines()[0] == str(network.units[unit])
    assert f"condition: {metadata['condition']}" in text.splitlines()
    assert f"score: {metadata['score']:.4g}" in text.splitlines()
    assert f"moderator: {metadata['moderator']}" in text.splitlines()
    assert console_errors(browser) == []


def test_many_views_make_a_dropdown_and_a_group_of_one_unit_draws_its_own_network(browser, tmp_path):
    network = random_network(seed=5, n_units=31, n_codes=5, zero_columns=(3,))
    # Group "c" keeps one unit: its mean network is that unit's; one unit has no group.
    labels = np.array(["a", "b"] * 14 + [None, "a", "c"], dtype=object)
    network.metadata["group"] = labels
    model = kova.Model(dims=2).fit(network)
    page = model.to_html(tmp_path / "groups.html", by="group", title="Three <groups> & more")
    open_page(browser, page)
    assert browser.title == "Three <groups> & more"
    entries = ["all units", "group = a", "group = b", "group = c", "group a vs b", "group a vs c", "group b vs c"]
    assert control_entries(browser) == entries
    assert browser.find_elements(By.CSS_SELECTOR, ".updatemenu-header"), "a dropdown for seven views"
    legend = browser.execute_script("return [...document.querySelectorAll('.legendtext')].map(t => t.textContent);")
    assert legend[1:] == ["group = a", "group = b", "group = c", "group missing"]
    assert drawn(browser)["units-3"]["points"] == 1
    choose(browser, "group = c")
    weights = unit_rows(model)[labels == "c"].mean(axis=0)
    edges = drawn_edges(browser)
    assert {v for v, _ in edges} == {3}
    assert {k for _, k in edges} == set(np.flatnonzero(weights != 0))
    assert 3 not in {k for _, k in edges}, "a connection no unit holds draws no edge"
    assert console_errors(browser) == []


KEY_LINES = """
return [...document.querySelectorAll('.legendtext')].map(t => {
  const lines = [...t.querySelectorAll('tspan.line')].map(l => l.textContent);
  return lines.length ? lines : [t.textContent];
}).filter(lines => lines[0].startsWith('edge width'));"""


def unit_opacities(driver) -> list[float]:
    return [t["opacity"] for uid, t in sorted(drawn(driver).items()) if uid.startswith("units-")]


def test_each_view_keys_its_own_scale_and_the_difference_views_fade_the_units(browser, tmp_path):
    network = random_network(seed=8, n_units=30, n_codes=5)
    model = kova.Model(dims=2).fit(network)
    open_page(browser, model.to_html(tmp_path / "keys.html", by="group"))
    rows, group = unit_rows(model), network.metadata["group"].to_numpy()
    means = {"all units": rows.mean(axis=0)}
    means.update({f"group = {g}": rows[group == g].mean(axis=0) for g in "abc"})
    differences = {f"group {a} vs {b}": means[f"group = {a}"] - means[f"group = {b}"]
                   for a, b in itertools.combinations("abc", 2)}
    for views, measure, which in ((means, "mean line weight", "the 4 mean networks"),
                                  (differences, "difference of mean line weights", "the 3 differences")):
        widest = max(np.abs(w).max() for w in views.values())
        for label, weights in views.items():
            if label != "all units":
                choose(browser, label)
            # The key names what this view's widths show, their scale, and this view's widest edge.
            assert browser.execute_script(KEY_LINES) == [[f"edge width: {measure}",
                                                          f"full width at {widest:.3g}, shared by {which}",
                                                          f"widest here: {np.abs(weights).max():.3g}"]], label
            edges = drawn_edges(browser)
            for (_, k), edge in edges.items():
                assert edge["width"] == pytest.approx(expected_width(weights[k], widest), abs=0.01), label
            # The units' points fade under the edges of a difference, and only there.
            expected = interactive.FADED_UNIT_OPACITY if views is differences else interactive.UNIT_OPACITY
            assert unit_opacities(browser) == pytest.approx([expected] * 3), label
    assert interactive.FADED_UNIT_OPACITY < interactive.UNIT_OPACITY
    choose(browser, "all units")
    assert unit_opacities(browser) == pytest.approx([interactive.UNIT_OPACITY] * 3)

    # One view alone: its own scale, nothing shared.
    open_page(browser, model.to_html(tmp_path / "one.html"))
    widest = np.abs(means["all units"]).max()
    assert browser.execute_script(KEY_LINES) == [["edge width: mean line weight", f"full width at {widest:.3g}"]]
    assert console_errors(browser) == []


def test_page_opens_offline_and_fetches_nothing(browser, page):
    text = page.read_text(encoding="utf-8")
    # Every script is inline: no tag loads a script, style sheet or picture from a URL.
    outside = re.findall(r"<(?:script|link|img|iframe)\b[^>]*\b(?:src|href)\s*=\s*[\"']?\s*(?:https?:)?//",
                         text, flags=re.IGNORECASE)
    assert outside == []
    assert re.search(r"<script\b[^>]*\bsrc\s*=", text, flags=re.IGNORECASE) is None
    open_page(browser, page)
    urls = requested_urls(browser)
    assert urls and all(url.startswith(("file:", "data:", "blob:")) for url in urls), urls
    assert console_errors(browser) == []


def test_demo_page_screenshot(browser, tmp_path):
    """The page `make demo` writes, switched to the difference of the conditions, with the
    mouse over its strongest edge; the picture is kept under build/test-artifacts (the README
    shows a copy)."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("kova_demo", ROOT / "examples" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    lines = pd.read_csv(ROOT / "examples" / "data" / "lines.csv")
    model = demo.fit_model(demo.accumulate(lines))
    page = demo.write_page(model, lines, demo.over_phases(lines), tmp_path)
    assert page.name == "network.html"
    open_page(browser, page)
    choose(browser, "condition 0 vs 1")
    rows, condition = unit_rows(model), model.network_.metadata["condition"].to_numpy()
    difference = rows[condition == 0].mean(axis=0) - rows[condition == 1].mean(axis=0)
    strongest = int(np.argmax(np.abs(difference)))
    frm, to = model.network_.connection_key
    nodes = model.nodes_.to_numpy()[:, :2]
    text = hover_text(browser, *(nodes[frm[strongest]] + nodes[to[strongest]]) / 2)
    assert text.splitlines()[0] == model.network_.connections[strongest]
    assert text.splitlines()[1] == (f"stronger in condition = {0 if difference[strongest] > 0 else 1} "
                                    f"by {abs(difference[strongest]):.4g}")
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    shot = ARTIFACTS / "network-html.png"
    assert browser.save_screenshot(str(shot))
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert console_errors(browser) == []


@pytest.mark.parametrize("arguments, error, message", [
    (dict(path="{tmp}/missing/page.html"), FileNotFoundError,
     "to_html: the folder '{tmp}/missing' of path '{tmp}/missing/page.html' does not exist; create it "
     "first (pathlib.Path('{tmp}/missing').mkdir(parents=True))"),
    (dict(path="{tmp}"), IsADirectoryError,
     "to_html: path '{tmp}' is a folder; give a file name in it, such as '{tmp}/network.html'"),
    (dict(path=3), TypeError, "to_html: path: expected a file name (a str or pathlib.Path), got 3"),
    (dict(path="{tmp}/page.html", by="colour"), KeyError,
     "to_html: by: 'colour' is neither a metadata column (['group', 'flag', 'score', 'age']) nor a "
     "level of the unit labels (['unit']); name one of them, or keep the column with "
     "kova.accumulate(..., metadata=['colour'])"),
    (dict(path="{tmp}/page.html", by="score"), ValueError,
     "to_html: by='score' has 30 distinct values; the control shows each group and each pair of "
     "groups, so give a grouping with at most 10 values (bin a numeric column first, e.g. with "
     "pandas.cut)"),
    (dict(path="{tmp}/page.html", title=["a"]), TypeError, "to_html: title: expected a string or None, got ['a']"),
    (dict(path="{tmp}/page.html", dims=1), ValueError,
     "to_html: the model keeps 1 axis and the page draws the plane of the first two; fit it with "
     "dims=2 or more (or dims=None)"),
])
def test_arguments_are_checked_before_anything_is_written(tmp_path, arguments, error, message):
    model = kova.Model(dims=arguments.pop("dims", 2)).fit(random_network(seed=2))
    arguments = {k: v.format(tmp=tmp_path) if isinstance(v, str) and k == "path" else v
                 for k, v in arguments.items()}
    path = arguments.pop("path")
    with pytest.raises(error) as raised:
        model.to_html(path, **arguments)
    shown = raised.value.args[0]
    assert shown == message.format(tmp=tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_an_unfitted_model_has_no_page(tmp_path):
    with pytest.raises(kova.NotFittedError,
                       match=r"^to_html: this Model is not fitted yet; call fit\(network\) first$"):
        kova.Model().to_html(tmp_path / "page.html")
    assert list(tmp_path.iterdir()) == []


# -- the panel of lines and the time control ------------------------------------------------------

INJECTION = "</script><script>alert(1)</script>"
LONG = "word " * 130  # 650 characters: cut at the page's limit


@pytest.fixture(scope="module")
def spoken(lines):
    """The bundled lines with words: one line that would be markup, one too long to show whole."""
    spoken = lines.copy()
    spoken["said"] = [f"{s} says line {n}" for s, n in zip(spoken["speaker"], spoken["line"], strict=True)]
    first = spoken.index[spoken["speaker"] == "c2-s1"]
    spoken.loc[first[0], "said"] = INJECTION
    spoken.loc[first[1], "said"] = LONG
    return spoken


@pytest.fixture(scope="module")
def traced(spoken):
    """A model of the spoken lines, their trajectories over the phases and its page with both."""
    arguments = dict(units="speaker", conversation="conversation", codes=CODES, window_back=4,
                     metadata=["condition"])
    network = kova.accumulate(spoken, **arguments)
    model = kova.Model(kova.MeansRotation("condition", 1, 0), dims=2).fit(network)
    paths = kova.trajectories(spoken, time="phase", **arguments)
    return model, paths


@pytest.fixture(scope="module")
def lines_page(traced, spoken, tmp_path_factory):
    model, paths = traced
    return model.to_html(tmp_path_factory.mktemp("lines") / "lines.html", by="condition", lines=spoken,
                         text="said", max_lines=6, trajectories=paths)


def screen_point(driver, x: float, y: float) -> tuple[float, float]:
    return driver.execute_script("""
        const gd = document.querySelector('.js-plotly-plot');
        const xa = gd._fullLayout.xaxis, ya = gd._fullLayout.yaxis;
        const box = gd.getBoundingClientRect();
        return [box.left + xa._offset + xa.l2p(arguments[0]), box.top + ya._offset + ya.l2p(arguments[1])];
        """, float(x), float(y))


def click_at(driver, x: float, y: float) -> None:
    """Clicks the plot at data coordinates (x, y) and waits for the panel to change."""
    before = driver.execute_script("return document.querySelector('#kova-lines .heading').textContent;")
    left, top = screen_point(driver, x, y)
    body = driver.find_element(By.TAG_NAME, "body")
    box = body.rect
    (ActionChains(driver).move_to_element_with_offset(body, int(left - box["width"] / 2),
                                                       int(top - box["height"] / 2)).click().perform())
    WebDriverWait(driver, 10).until(lambda d: d.execute_script(
        "return document.querySelector('#kova-lines .heading').textContent;") != before)


PANEL = """
const panel = document.getElementById('kova-lines');
return {heading: panel.querySelector('.heading').textContent, count: panel.querySelector('.count').textContent,
        blocks: [...panel.querySelectorAll('.list ol')].map(ol => [...ol.querySelectorAll('li')].map(li => ({
          label: li.querySelector('.label').textContent, unit: li.querySelector('.unit').textContent,
          conversation: li.querySelector('.conversation').textContent,
          text: li.querySelector('.text').textContent, focal: li.classList.contains('focal')})))};"""


def expected_windows(found, spoken) -> list:
    """The panel's blocks for a connection_lines result, computed from its rows."""
    blocks = []
    for _, window in found.groupby(level="focal", sort=False):
        blocks.append([dict(label=str(line), unit=row["speaker"], conversation=row["conversation"],
                            text=spoken.loc[line, "said"], focal=bool(row["is_focal"]))
                       for (_, line), row in window.iterrows()])
    return blocks


def test_clicking_an_edge_lists_the_lines_behind_it_in_the_view_shown(browser, traced, spoken, lines_page):
    model, _ = traced
    network = model.network_
    open_page(browser, lines_page)
    nodes = model.nodes_.to_numpy()[:, :2]
    frm, to = network.connection_key
    weights = unit_rows(model).mean(axis=0)
    strongest = max((k for k in range(len(weights)) if frm[k] != to[k]), key=lambda k: weights[k])
    middle = (nodes[frm[strongest]] + nodes[to[strongest]]) / 2
    connection = network.connections[strongest]
    condition = network.metadata["condition"]
    for view, among in [("all units", None), ("condition = 1", list(network.units[condition == 1]))]:
        if view != "all units":
            choose(browser, view)
        click_at(browser, *middle)
        found = kova.connection_lines(spoken, connection, network=network, among=among, max_lines=6)
        shown = browser.execute_script(PANEL)
        assert shown["heading"] == f"{connection} \u2014 {view}"
        assert shown["count"] == f"6 of {found.attrs['total_focal_lines']} lines"
        assert found.attrs["total_focal_lines"] > 6
        assert shown["blocks"] == expected_windows(found, spoken), view
        if among is not None:
            assert {line["unit"] for block in shown["blocks"] for line in block if line["focal"]} <= set(among)
    # The page with its panel open, kept under build/test-artifacts (the docs show a copy).
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    assert browser.save_screenshot(str(ARTIFACTS / "page-lines.png"))
    assert console_errors(browser) == []


def unit_click_point(model, unit: int) -> np.ndarray:
    return model.points_.to_numpy()[unit, :2]


def test_clicking_a_unit_lists_its_lines_and_text_from_the_data_stays_text(browser, traced, spoken, lines_page):
    model, _ = traced
    network = model.network_
    open_page(browser, lines_page)
    points = model.points_.to_numpy()[:, :2]
    nodes = model.nodes_.to_numpy()[:, :2]
    frm, to = network.connection_key
    # The unit with the injected line, zoomed in on so that its own point takes the click.
    unit = list(network.units).index("c2-s1")
    x, y = points[unit]
    others = np.concatenate([np.delete(points, unit, axis=0), nodes, (nodes[frm] + nodes[to]) / 2])
    reach = max(np.linalg.norm(others - points[unit], axis=1).min() / 2, 1e-3)
    browser.execute_script("Plotly.relayout(document.querySelector('.js-plotly-plot'), arguments[0]);",
                           {"xaxis.range": [x - reach, x + reach], "yaxis.range": [y - reach, y + reach]})
    click_at(browser, x, y)
    own = spoken[spoken["speaker"] == "c2-s1"].sort_values("conversation", kind="stable").head(6)
    shown = browser.execute_script(PANEL)
    assert shown["heading"] == "c2-s1"
    assert shown["count"] == f"6 of {int(network.line_counts['c2-s1'])} lines"
    said = [text if len(text) <= interactive.TEXT_LIMIT else text[:interactive.TEXT_LIMIT] + "\u2026"
            for text in own["said"]]
    assert shown["blocks"] == [[dict(label=str(i), unit="c2-s1", conversation=c, text=t, focal=False)
                                for i, c, t in zip(own.index, own["conversation"], said, strict=True)]]
    assert INJECTION in [line["text"] for line in shown["blocks"][0]]
    assert len(said[1]) == interactive.TEXT_LIMIT + 1
    # The line made no element of its own, and the file holds it only in escaped form.
    source = lines_page.read_text(encoding="utf-8")
    assert INJECTION not in source
    assert browser.execute_script("return document.querySelectorAll('script').length;") == len(
        re.findall(r"<script\b", source))
    assert browser.execute_script("return document.querySelectorAll('#kova-lines script').length;") == 0
    assert console_errors(browser) == []


def click_step(driver, label: str) -> None:
    """Clicks the slider's rail over the step `label`."""
    rail = driver.find_element(By.CSS_SELECTOR, ".slider-rail-touch-rect")
    step = [t for t in driver.find_elements(By.CSS_SELECTOR, ".slider-label-group .slider-label")
            if t.text == label][0]
    offset = step.rect["x"] + step.rect["width"] / 2 - (rail.rect["x"] + rail.rect["width"] / 2)
    ActionChains(driver).move_to_element_with_offset(rail, int(offset), 0).click().perform()


MEANS = """
return document.querySelector('.js-plotly-plot')._fullData.filter(t => t.uid.startsWith('means-')).map(t => ({
  name: t.name, x: t.x[0], y: t.y[0], xhigh: t.error_x.array[0], xlow: t.error_x.arrayminus[0],
  yhigh: t.error_y.array[0], ylow: t.error_y.arrayminus[0]}));"""


def test_the_time_control_moves_each_groups_mean_through_the_segments(browser, traced, lines_page):
    model, paths = traced
    means = kova.trajectory_means(model, paths, "condition")
    open_page(browser, lines_page)
    axes = list(model.points_.columns[:2])
    current = "return document.querySelector('.slider-group > text.slider-label').textContent;"
    assert browser.execute_script(current) == "phase: 3", "the page opens at the last segment"
    for segment in (3, 1, 2, 3):
        if segment != 3 or browser.execute_script(current) != "phase: 3":
            click_step(browser, str(segment))
            WebDriverWait(browser, 10).until(lambda d: d.execute_script(current) == f"phase: {segment}")
        shown = browser.execute_script(MEANS)
        assert [m["name"] for m in shown] == ["condition = 0: mean", "condition = 1: mean"]
        for group, mean in zip((0, 1), shown, strict=True):
            row = means.loc[(group, segment)]
            x, y = row[axes[0]], row[axes[1]]
            assert (mean["x"], mean["y"]) == pytest.approx((x, y), abs=1e-12), (group, segment)
            assert (mean["x"] - mean["xlow"], mean["x"] + mean["xhigh"]) == pytest.approx(
                (row[f"{axes[0]}_low"], row[f"{axes[0]}_high"]), abs=1e-12)
            assert (mean["y"] - mean["ylow"], mean["y"] + mean["yhigh"]) == pytest.approx(
                (row[f"{axes[1]}_low"], row[f"{axes[1]}_high"]), abs=1e-12)
    # The segments' means differ, so a step that moved nothing would show.
    assert means.loc[(0, 1), axes[0]] != means.loc[(0, 3), axes[0]]
    assert console_errors(browser) == []


def test_without_groups_the_time_control_moves_the_mean_of_all_units(browser, traced, tmp_path):
    model, paths = traced
    means = kova.trajectory_means(model, paths)
    open_page(browser, model.to_html(tmp_path / "all.html", trajectories=paths))
    current = "return document.querySelector('.slider-group > text.slider-label').textContent;"
    axes = list(model.points_.columns[:2])
    for segment in (3, 1):
        if segment != 3:
            click_step(browser, str(segment))
            WebDriverWait(browser, 10).until(lambda d: d.execute_script(current) == f"phase: {segment}")
        [mean] = browser.execute_script(MEANS)
        assert mean["name"] == "all units: mean"
        assert (mean["x"], mean["y"]) == pytest.approx(tuple(means.loc[segment, axes]), abs=1e-12), segment
    assert console_errors(browser) == []


@pytest.mark.parametrize("change, error, message", [
    (dict(lines=None), ValueError,
     "to_html: text: names a column of `lines`, but no lines were given, got text='said'; pass "
     "lines=<the frame the network was accumulated from> as well"),
    (dict(text="words"), KeyError, "to_html: text: no column 'words' in the data; columns are {columns}"),
    (dict(max_lines=201), ValueError,
     "to_html: max_lines: the page lists at most 200 lines per edge or unit, since it carries every line it "
     "lists, got 201; give 200 or fewer, and read the rest with kova.connection_lines"),
    (dict(max_lines=0), ValueError, "to_html: max_lines: must be at least 1, got 0"),
    (dict(lines="drop Claim"), KeyError,
     "to_html: lines: no column 'Claim' in the data; columns are {dropped}"),
    (dict(lines="last line gone"), ValueError,
     "to_html: lines: the frame does not give the model's network: unit 'c6-s3' has 26 lines in it and 27 in "
     "the network, got a different frame; pass the frame the network was accumulated from"),
    (dict(lines="stranger"), ValueError,
     "to_html: lines: the frame does not give the model's network: its unit 'stranger' is not one of the "
     "network's, got a different frame; pass the frame the network was accumulated from"),
    (dict(trajectories="the model's network"), TypeError,
     "to_html: trajectories: expected a network of trajectories, got an ordinary network; make it with "
     "kova.trajectories(data, time=..., ...) and the arguments the model's network was made with"),
    (dict(trajectories=[1, 2]), TypeError,
     "to_html: trajectories: expected a network of trajectories, got list; make it with "
     "kova.trajectories(data, time=..., ...) and the arguments the model's network was made with"),
    (dict(lines="in Dask"), TypeError,
     "to_html: lines: expected a pandas DataFrame, got a Dask DataFrame; the page reads the lines in memory: "
     "pass lines.compute()"),
    (dict(lines="index repeated"), ValueError,
     "to_html: lines: the frame's index repeats labels, got 0 twice or more; give it a unique index "
     "(lines.reset_index(drop=True)) and accumulate it again"),
])
def test_the_panels_arguments_are_checked_before_anything_is_written(traced, spoken, tmp_path, change, error,
                                                                       message):
    model, _ = traced
    frames = {"drop Claim": spoken.drop(columns="Claim"), "last line gone": spoken.iloc[:-1],
              "stranger": spoken.assign(speaker=spoken["speaker"].where(spoken.index != 7, "stranger")),
              "index repeated": spoken.set_axis([0] * len(spoken))}
    if change.get("lines") == "in Dask":
        import dask.dataframe as dd
        frames["in Dask"] = dd.from_pandas(spoken, npartitions=2)
    arguments = dict(lines="as given", text="said") | change
    arguments["lines"] = frames.get(arguments["lines"], spoken) if arguments["lines"] else None
    if arguments.get("trajectories") == "the model's network":
        arguments["trajectories"] = model.network_
    with pytest.raises(error) as raised:
        model.to_html(tmp_path / "page.html", **arguments)
    assert raised.value.args[0] == message.format(columns=list(spoken.columns),
                                                  dropped=list(frames["drop Claim"].columns))
    assert list(tmp_path.iterdir()) == []
