"""kova's local web app, served by `python -m kova.app` on a free loopback port and driven in a
real headless Chromium: loading tables, choosing columns, the figure and the tables it shows,
the files it hands out (the script among them, run here), its messages for wrong files and
wrong choices, its sessions and its temporary files."""
from __future__ import annotations

import importlib.metadata
import importlib.resources
import inspect
import json
import os
import pathlib
import subprocess
import sys
import time
import urllib.error
import urllib.request

import numpy as np
import pandas as pd
import pytest
from selenium.webdriver.common.by import By

import kova
from app_fixtures import CODES, LINES_CSV, RECORD_LOADING, ROOT, WAIT, AppServer, Page, start_chromium, write_large_csv

ARTIFACTS = ROOT / "build" / "test-artifacts"

# Pure Python over kova's public API, driven through a browser: run with the release suite,
# not again under the sanitizers, which check the compiled code.
pytestmark = pytest.mark.app


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    app = AppServer(tmp_path_factory.mktemp("app-server"))
    yield app
    app.stop()


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    driver = start_chromium(tmp_path_factory.mktemp("downloads"))
    yield driver
    driver.quit()


def shown(value) -> str:
    """A number as the page's tables show it."""
    if isinstance(value, (int, np.integer)):
        return str(value)
    return f"{value:.4g}"


def readme_model(lines: pd.DataFrame):
    network = kova.accumulate(lines, units="speaker", conversation="conversation", codes=CODES,
                              window_back=4, metadata=["condition"])
    return kova.Model(kova.MeansRotation("condition", 1, 0), dims=2, circle=True).fit(network)


def message(call) -> str:
    """The message of the error that a kova call raises."""
    with pytest.raises((TypeError, ValueError, KeyError)) as raised:
        call()
    error = raised.value
    return error.args[0] if isinstance(error, KeyError) else str(error)


# -- the package and the app ----------------------------------------------------------------------

def test_import_kova_leaves_the_app_and_its_dependencies_out():
    code = ("import sys, kova\n"
            "loaded = sorted(m for m in sys.modules if m.split('.')[0] in ('dash', 'flask', 'werkzeug') "
            "or m.startswith('kova.app'))\n"
            "print(loaded)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"


def test_demo_data_is_the_bundled_lines_with_their_unit_data(lines):
    demo = importlib.resources.files("kova.app") / "data" / "demo_lines.csv"
    with demo.open("rb") as handle:
        pd.testing.assert_frame_equal(pd.read_csv(handle), lines)


# -- the README's analysis, step by step ----------------------------------------------------------

@pytest.fixture(scope="module")
def readme_page(server, tmp_path_factory):
    """A tab of its own in which the README's analysis is made: the bundled CSV uploaded, the
    columns chosen as the README does, and fitted."""
    downloads = tmp_path_factory.mktemp("readme-downloads")
    driver = start_chromium(downloads, window=(1500, 1250))
    page = Page(driver, server)
    page.downloads = downloads
    page.upload(LINES_CSV)
    page.wait_table("lines.csv")
    page.readme_choices()
    page.fit()
    page.wait_figure(len(CODES))
    yield page
    driver.quit()


def test_upload_shows_the_first_rows_and_the_counts(readme_page):
    lines = pd.read_csv(LINES_CSV)
    assert readme_page.text("preview-summary") == "lines.csv: 465 rows × 14 columns"
    rows = readme_page.driver.execute_script(
        "return [...document.querySelectorAll('#preview-table tr')].map(r => [...r.children].map(c => c.textContent));")
    assert rows[0] == list(lines.columns)
    assert rows[1:] == [[str(v) for v in row] for row in lines.head(len(rows) - 1).itertuples(index=False)]


def test_readme_analysis_gives_the_packages_numbers(readme_page):
    model = readme_model(pd.read_csv(LINES_CSV))
    assert readme_page.errors() == {}
    assert readme_page.text("fit-notices") == ""  # kova warns of nothing in the bundled lines
    # One node marker per code, and the figure's group control of to_html's page.
    assert readme_page.figure_nodes() == len(CODES)
    controls = readme_page.driver.execute_script(
        "return document.querySelector('#network-graph .js-plotly-plot')._fullLayout.updatemenus[0]"
        ".buttons.map(b => b.label);")
    assert controls == ["all units", "condition = 0", "condition = 1", "condition 0 vs 1"]
    comparison = model.compare("condition", 1, 0, dims=2)
    assert readme_page.table("comparison-table").to_dict() == comparison.map(shown).to_dict()
    summary = pd.concat([model.variance_share_, model.fit_quality_], axis=1)
    assert readme_page.table("summary-table").to_dict() == summary.map(shown).to_dict()
    # The downloads hold the full numbers.
    for name, expected in [("comparison.csv", comparison), ("points.csv", model.points_), ("nodes.csv", model.nodes_)]:
        got = pd.read_csv(pd.io.common.BytesIO(readme_page.download(name)), index_col=0)
        np.testing.assert_allclose(got.to_numpy(dtype=float), expected.to_numpy(dtype=float), rtol=1e-12, atol=1e-15)
        assert list(got.index.astype(str)) == [str(i) for i in expected.index]
    assert readme_page.console_errors() == []
    # The screenshot of the README, taken from the page as tested, on the difference of the
    # two conditions.
    readme_page.driver.execute_script("window.scrollTo(0, 0);")
    next(b for b in readme_page.driver.find_elements(By.CSS_SELECTOR, "#network-graph .updatemenu-button")
         if b.text == "condition 0 vs 1").click()
    readme_page.wait_for(lambda d: d.execute_script(
        "return document.querySelector('#network-graph .js-plotly-plot')._fullLayout.updatemenus[0].active;") == 3)
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    targets = [ARTIFACTS / "app.png"] + ([pathlib.Path(os.environ["KOVA_APP_SCREENSHOT"])]
                                         if os.environ.get("KOVA_APP_SCREENSHOT") else [])
    for target in targets:
        assert readme_page.driver.save_screenshot(str(target))


@pytest.mark.parametrize("name, signature", [
    ("network.png", b"\x89PNG\r\n\x1a\n"), ("points.svg", b"<?xml"), ("difference.png", b"\x89PNG\r\n\x1a\n"),
    ("network.html", b"<!DOCTYPE html>"),
])
def test_pictures_and_page_download(readme_page, name, signature):
    body = readme_page.download(name)
    assert signature in body[:200]
    if name.endswith(".svg"):
        assert b"<svg" in body[:2000]


def test_downloaded_script_reproduces_the_apps_numbers(readme_page, tmp_path):
    readme_page.driver.find_element(By.CSS_SELECTOR, "a.download[download='kova_analysis.py']").click()
    script = readme_page.downloads / "kova_analysis.py"
    readme_page.wait_for(lambda d: script.exists() and script.stat().st_size > 0, message="no script downloaded")
    source = script.read_text()
    assert "kova.MeansRotation('condition', 1, 0)" in source
    output = tmp_path / "out"
    subprocess.run([sys.executable, str(script), str(LINES_CSV), str(output)], check=True, cwd=tmp_path,
                   capture_output=True, timeout=300)
    for name in ("points.csv", "nodes.csv", "comparison.csv"):
        app = pd.read_csv(pd.io.common.BytesIO(readme_page.download(name)), index_col=0)
        again = pd.read_csv(output / name, index_col=0)
        assert list(again.index) == list(app.index) and list(again.columns) == list(app.columns)
        np.testing.assert_allclose(again.to_numpy(dtype=float), app.to_numpy(dtype=float), rtol=1e-10, atol=1e-14)
    for picture in ("network.png", "points.png", "difference.png"):
        assert (output / picture).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "condition 0 vs 1" in (output / "network.html").read_text()


def test_figure_as_shown_downloads_as_svg(readme_page):
    readme_page.driver.find_element(By.ID, "figure-svg").click()
    picture = readme_page.downloads / "network-space.svg"
    readme_page.wait_for(lambda d: picture.exists() and picture.stat().st_size > 0, message="no SVG downloaded")
    text = picture.read_text()
    assert text.startswith("<svg") and "Network space of 24 units" in text


def directed_svd(page):
    page.option("rotation", "SVD")
    page.option("ordered", "ordered (directed)")
    page.option("binary", "binary", on=False)
    page.option("window-back-unlimited", "no limit")
    page.number("dims", None)
    page.option("circle", "nodes on the circle", on=False)


def generalized(page):
    page.pick("metadata", ["condition", "score", "experience", "moderator"])
    page.option("rotation", "generalized means rotation")
    page.pick("gmr-x", ["score"])
    page.pick("gmr-covariates", ["experience", "moderator"])
    page.pick("gmr-y", ["condition"])
    page.option("gmr-y-categorical", "y is categorical")
    page.number("dims", 3)


@pytest.mark.parametrize("change, network_arguments, model", [
    (directed_svd, dict(window_back=None, ordered=True, binary=False, metadata=["condition"]),
     lambda: kova.Model("svd", dims=None, circle=False)),
    (generalized, dict(window_back=4, metadata=["condition", "score", "experience", "moderator"]),
     lambda: kova.Model(kova.GeneralizedMeansRotation("score", ["experience", "moderator"], y="condition",
                                                      y_categorical=True), dims=3, circle=True)),
], ids=["directed-svd", "generalized-means"])
def test_other_choices_give_the_packages_points_and_a_script_that_repeats_them(server, browser, lines, tmp_path,
                                                                               change, network_arguments, model):
    page = Page(browser, server)
    page.demo()
    page.wait_table("demo_lines.csv")
    page.clear("compare-by")
    change(page)
    page.fit()
    assert page.errors() == {}
    network = kova.accumulate(lines, units="speaker", conversation="conversation", codes=CODES, **network_arguments)
    expected = model().fit(network)
    page.wait_figure(len(CODES))
    points = pd.read_csv(pd.io.common.BytesIO(page.download("points.csv")), index_col=0)
    assert list(points.columns) == list(expected.points_.columns)
    np.testing.assert_allclose(points.to_numpy(), expected.points_.to_numpy(), rtol=1e-10, atol=1e-13)
    script = tmp_path / "kova_analysis.py"
    script.write_bytes(page.download("kova_analysis.py"))
    data = tmp_path / "demo_lines.csv"
    lines.to_csv(data, index=False)
    subprocess.run([sys.executable, str(script), str(data), str(tmp_path / "out")], check=True, cwd=tmp_path,
                   capture_output=True, timeout=300)
    again = pd.read_csv(tmp_path / "out" / "points.csv", index_col=0)
    np.testing.assert_allclose(again.to_numpy(), points.to_numpy(), rtol=1e-10, atol=1e-13)


@pytest.mark.skipif("order" not in inspect.signature(kova.accumulate).parameters,
                    reason="this kova's accumulate takes no order column")
def test_order_column_puts_shuffled_lines_back_in_order(server, browser, tmp_path):
    lines = pd.read_csv(LINES_CSV)
    shuffled = tmp_path / "shuffled.csv"
    lines.sample(frac=1.0, random_state=3).to_csv(shuffled, index=False)
    page = Page(browser, server)
    page.upload(shuffled)
    page.wait_table("shuffled.csv")
    page.readme_choices()
    page.pick("order", ["line"])
    page.fit()
    page.wait_figure(len(CODES))
    assert page.errors() == {}
    expected = readme_model(lines).compare("condition", 1, 0, dims=2)
    assert page.table("comparison-table").to_dict() == expected.map(shown).to_dict()
    assert "order='line'" in page.download("kova_analysis.py").decode()


def test_what_kova_warns_of_is_shown_with_the_results(server, browser, tmp_path):
    # An analyst who never sees the server's console must still learn that the rows looked out
    # of order, on every fit that meets it, not only on the first one in the process.
    shuffled = tmp_path / "shuffled.csv"
    pd.read_csv(LINES_CSV).sample(frac=1.0, random_state=3).to_csv(shuffled, index=False)
    with pytest.warns(kova.DataWarning) as heard:
        readme_model(pd.read_csv(shuffled))
    expected = [str(warning.message) for warning in heard]
    assert any("several separate runs of rows" in text for text in expected)
    page = Page(browser, server)
    page.upload(shuffled)
    page.wait_table("shuffled.csv")
    page.readme_choices()
    for _ in range(2):
        page.fit()
        page.wait_figure(len(CODES))
        shown = page.text("fit-notices")
        assert shown.startswith("kova warned while accumulating and fitting")
        assert [text for text in expected if text not in shown] == []
    assert page.errors() == {}


def test_demo_is_one_click_from_the_readme_analysis(server, browser):
    page = Page(browser, server)
    page.demo()
    page.wait_table("demo_lines.csv")
    page.fit()
    page.wait_figure(len(CODES))
    assert page.errors() == {}
    lines = pd.read_csv(LINES_CSV)
    expected = readme_model(lines).compare("condition", 1, 0, dims=2)
    assert page.table("comparison-table").to_dict() == expected.map(shown).to_dict()


# -- messages -------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, content, expected", [
    ("ragged.csv", b"a,b,c\n1,2,3\n4,5,6,7,8\n",
     "ragged.csv: could not be read as a CSV file: Error tokenizing data. C error: Expected 3 fields in line 3, saw 5"),
    ("latin.csv", "speaker,code\nJosé,1\n".encode("latin-1"), "latin.csv: this is not a text file in UTF-8"),
    ("empty.csv", b"", "empty.csv: the file is empty; there is no header row and no data"),
    ("header.csv", b"a,b,c\n", "header.csv: the file has a header (3 columns) but no rows"),
    ("sheet.xlsx", b"not a workbook", "sheet.xlsx: could not be read as an Excel file"),
    ("table.parquet", b"PAR1 not really", "table.parquet: could not be read as a Parquet file"),
    ("notes.docx", b"words", "notes.docx: the app reads CSV (.csv), TSV (.tsv), Excel (.xlsx) and Parquet"),
])
def test_unreadable_file_says_why_and_the_app_goes_on(server, browser, tmp_path, name, content, expected):
    path = tmp_path / name
    path.write_bytes(content)
    page = Page(browser, server)
    page.upload(path)
    page.wait_for(lambda d: page.text("load-error"), message="no message for the unreadable file")
    assert page.text("load-error").startswith(expected)
    assert "Traceback" not in page.driver.find_element(By.TAG_NAME, "body").text
    # The same page goes on with a readable file.
    page.demo()
    page.wait_table("demo_lines.csv")
    assert page.text("load-error") == ""
    assert server.answers()


@pytest.mark.parametrize("change, control, call", [
    (lambda page: page.pick("codes", ["Question (numeric)", "Claim (numeric)", "speaker (text)"]), "codes-error",
     lambda lines: kova.accumulate(lines, units="speaker", conversation="conversation",
                                   codes=["Question", "Claim", "speaker"], window_back=4, metadata=["condition"])),
    (lambda page: page.pick("metadata", ["condition", "line"]), "metadata-error",
     lambda lines: kova.accumulate(lines, units="speaker", conversation="conversation", codes=CODES,
                                   window_back=4, metadata=["condition", "line"])),
    (lambda page: page.clear("units"), "units-error",
     lambda lines: kova.accumulate(lines, units=[], conversation="conversation", codes=CODES, window_back=4,
                                   metadata=["condition"])),
    (lambda page: page.number("dims", 40), "dims-error",
     lambda lines: kova.Model(kova.MeansRotation("condition", 1, 0), dims=40, circle=True).fit(
         kova.accumulate(lines, units="speaker", conversation="conversation", codes=CODES, window_back=4,
                         metadata=["condition"]))),
    (lambda page: page.pick("means-b", ["1"]), "means-error",
     lambda lines: kova.Model(kova.MeansRotation("condition", 1, 1), dims=2, circle=True).fit(
         kova.accumulate(lines, units="speaker", conversation="conversation", codes=CODES, window_back=4,
                         metadata=["condition"]))),
], ids=["text-code", "varying-metadata", "no-units", "too-many-axes", "same-groups"])
def test_wrong_choice_shows_kovas_message_beside_it(server, browser, lines, change, control, call):
    page = Page(browser, server)
    page.demo()
    page.wait_table("demo_lines.csv")
    change(page)
    page.fit()
    assert page.errors() == {control: message(lambda: call(lines))}
    assert "Traceback" not in page.driver.find_element(By.TAG_NAME, "body").text
    assert server.answers()


def test_wrong_comparison_shows_kovas_message_beside_it(server, browser, lines):
    page = Page(browser, server)
    page.demo()
    page.wait_table("demo_lines.csv")
    page.fit()
    page.wait_figure(len(CODES))
    page.pick("compare-a", ["0"])
    page.wait_for(lambda d: page.text("compare-error"))
    model = readme_model(lines)
    assert page.errors() == {"compare-error": message(lambda: model.compare("condition", 0, 0, dims=2))}
    page.pick("compare-a", ["1"])
    page.wait_for(lambda d: not page.text("compare-error") and d.find_elements(By.ID, "comparison-table"))


# -- sessions and safety --------------------------------------------------------------------------

def test_two_sessions_each_see_only_their_own(server, browser, tmp_path):
    lines = pd.read_csv(LINES_CSV)
    part = lines[lines["conversation"].isin(["c1", "c2", "c3", "c4"])]
    part.to_csv(tmp_path / "part.csv", index=False)
    first = Page(browser, server)
    first.demo()
    browser.switch_to.new_window("tab")
    second = Page(browser, server)
    second.upload(tmp_path / "part.csv")
    assert first.sid != second.sid
    assert second.wait_table("part.csv") == f"part.csv: {len(part)} rows × 14 columns"
    second.readme_choices()
    second.fit()
    first.focus()
    assert first.wait_table("demo_lines.csv") == "demo_lines.csv: 465 rows × 18 columns"
    first.fit()
    first.wait_figure(len(CODES))
    for page, units in [(first, lines["speaker"]), (second, part["speaker"])]:
        points = pd.read_csv(pd.io.common.BytesIO(page.focus().download("points.csv")), index_col=0)
        assert sorted(points.index) == sorted(units.unique())
    assert second.text("fitted-on").startswith("Fitted on part.csv:")
    browser.close()
    first.focus()
    assert first.text("fitted-on").startswith("Fitted on demo_lines.csv:")
    # A session's files are reached by its own id only.
    status, _ = server.get(f"/kova/download/{'x' * len(first.sid)}/points.csv")
    assert status == 404


def test_upload_limit_is_told_and_kept(tmp_path_factory, browser, tmp_path):
    limited = AppServer(tmp_path_factory.mktemp("limited-server"), "--max-upload-mb", "1")
    try:
        big = tmp_path / "big.csv"
        frame = pd.DataFrame({"conversation": np.arange(200_000) // 50, "code": np.arange(200_000) % 2})
        frame.to_csv(big, index=False)
        assert big.stat().st_size > 2**20
        page = Page(browser, limited)
        page.upload(big)
        page.wait_for(lambda d: page.text("load-error"))
        assert page.text("load-error").startswith(
            f"big.csv is {big.stat().st_size / 2**20:.1f} MB, larger than this app's upload limit of 1.0 MB")
        # The server keeps the limit too, for a client that does not check first.
        request = urllib.request.Request(f"{limited.url}kova/upload/{page.sid}?name=big.csv", data=big.read_bytes(),
                                         method="POST")
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=WAIT)
        assert refused.value.code == 413
        assert json.loads(refused.value.read())["error"].startswith("big.csv is larger than this app's upload limit")
        assert limited.answers()
        page.demo()
        page.wait_table("demo_lines.csv")
    finally:
        limited.stop()


def test_session_files_go_when_the_tab_closes_and_when_the_server_stops(tmp_path_factory, browser):
    own = AppServer(tmp_path_factory.mktemp("cleanup-server"))
    try:
        leaving = Page(browser, own)
        leaving.upload(LINES_CSV)
        leaving.wait_table("lines.csv")
        browser.switch_to.new_window("tab")
        staying = Page(browser, own)
        staying.upload(LINES_CSV)
        staying.wait_table("lines.csv")
        folders = {p.name for p in own.session_folders()}
        assert {leaving.sid, staying.sid} <= folders
        leaving.focus()
        browser.get("about:blank")  # the tab leaves the app: its session ends
        staying.wait_for(lambda d: leaving.sid not in {p.name for p in own.session_folders()},
                         message="the closed tab's files are still there")
        assert staying.sid in {p.name for p in own.session_folders()}
        browser.close()
        staying.focus()
    finally:
        assert own.stop() == 0
    assert list(own.temp.iterdir()) == []
    assert "kova app: stopped" in own.out.read_text()


def test_command_line_checks_the_file_and_warns_for_other_hosts(tmp_path):
    missing = subprocess.run([sys.executable, "-m", "kova.app", str(tmp_path / "none.csv"), "--no-browser"],
                             capture_output=True, text=True, timeout=120)
    assert missing.returncode == 2
    assert missing.stderr.strip() == f"kova app: no file {str(tmp_path / 'none.csv')!r}"
    # An address of the documentation range, on no interface here: the warning, then the refusal.
    other = subprocess.run([sys.executable, "-m", "kova.app", "--host", "192.0.2.1", "--port", "0", "--no-browser"],
                           capture_output=True, text=True, timeout=120)
    assert other.returncode == 2
    assert other.stderr.startswith("kova app: WARNING: serving on 192.0.2.1, not only on this machine: anyone")
    assert "kova app: cannot serve on 192.0.2.1" in other.stderr


def test_console_script_runs_the_app_command():
    script = [e for e in importlib.metadata.entry_points(group="console_scripts") if e.name == "kova"]
    assert [e.value for e in script] == ["kova.app.__main__:main"]
    result = subprocess.run([str(pathlib.Path(sys.executable).parent / "kova"), "app", "--help"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: kova app [-h] [--port PORT] [--host HOST] [--no-browser]")


def test_idle_sessions_end_and_their_files_go(tmp_path, monkeypatch):
    from kova.app.sessions import SessionStore

    monkeypatch.setenv("TMPDIR", str(tmp_path))
    store = SessionStore(idle_timeout=0.5)
    try:
        idle, active = store.new(), store.new()
        for session in (idle, active):
            session.new_file("lines.csv").write_text("a,b\n1,2\n")
        deadline = time.monotonic() + 30
        while not idle.ended or idle.folder.exists():
            assert store.get(active.id) is active  # a page that polls keeps its session
            assert time.monotonic() < deadline, "the idle session was not ended"
            time.sleep(0.1)
        assert active.folder.exists() and store.get(idle.id) is None
    finally:
        store.close()
    assert not store.root.exists()


def test_file_given_at_start_is_each_new_sessions_table(tmp_path_factory, browser, tmp_path):
    table = tmp_path / "lines.tsv"
    pd.read_csv(LINES_CSV).to_csv(table, sep="\t", index=False)
    started = AppServer(tmp_path_factory.mktemp("file-server"), str(table))
    try:
        page = Page(browser, started)
        assert page.wait_table("lines.tsv") == "lines.tsv: 465 rows × 14 columns"
        page.readme_choices()
        page.fit()
        page.wait_figure(len(CODES))
        assert 'pd.read_csv(data_file, sep="\\t")' in page.download("kova_analysis.py").decode()
        # The next page reads the file for itself.
        assert Page(browser, started).wait_table("lines.tsv") == "lines.tsv: 465 rows × 14 columns"
    finally:
        started.stop()


# -- a large table --------------------------------------------------------------------------------

@pytest.mark.slow
def test_million_line_csv_loads_with_progress_and_draws(server, browser, tmp_path):
    large = tmp_path / "million.csv"
    write_large_csv(large)
    page = Page(browser, server)
    page.driver.execute_script(RECORD_LOADING)
    # On loopback a fast machine can send the file between two of the browser's progress
    # events: the upload is held to 16 MB/s, as on a fast local network.
    def limit_upload(bytes_per_second):  # -1: no limit
        page.driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": bytes_per_second})

    page.driver.execute_cdp_cmd("Network.enable", {})
    limit_upload(16 * 2**20)
    started = time.perf_counter()
    try:
        page.upload(large)
        page.wait_table("million.csv", timeout=600)
    finally:
        limit_upload(-1)
        page.driver.execute_cdp_cmd("Network.disable", {})
    loaded = time.perf_counter() - started
    seen = page.driver.execute_script("return window.seen;")
    uploading = [float(v) for v, display, text in seen if text.startswith("Uploading") and v is not None]
    reading = [float(v) for v, display, text in seen if text.startswith("Reading") and v is not None]
    # The bar moved through the upload (the browser's own events) and, when the page asked
    # while the server read, through the reading.
    assert any(0 < v < 1 for v in uploading + reading), seen
    page.readme_choices()
    fit_started = time.perf_counter()
    page.fit(timeout=600)
    page.wait_figure(len(CODES), timeout=600)
    drawn = time.perf_counter() - fit_started
    assert page.errors() == {}
    assert page.text("fitted-on").startswith("Fitted on million.csv: 10,000 units, 8 codes")
    print(f"\n1,000,000-line CSV ({large.stat().st_size / 2**20:.0f} MB) in the app: chosen to loaded "
          f"{loaded:.1f} s ({len(uploading)} upload and {len(reading)} reading progress steps shown), "
          f"Fit to figure drawn {drawn:.1f} s, {loaded + drawn:.1f} s in all")
