"""kova's web app against the same steps in a Python script, on a CSV of 1,000,000 coded lines.

The app's time runs from the file chosen to the first figure drawn in headless Chromium: the
upload and the reading (with its progress), then from the Fit button to the figure (the
accumulation, the fit and the figure). The choice of columns between the two, the analyst's
own time, is left out: the choices are made on a small file with the same columns first, and
the app keeps them for the large one. The peer is the script an analyst would write, in this
process: read_csv, accumulate, fit and to_html. Each round times both; the ratio is app / script.
"""

from __future__ import annotations

import os
import pathlib
import sys
import tempfile
import time

import pandas as pd

import kova
from harness import Result

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "kova"))
from app_fixtures import CODES, AppServer, Page, start_chromium, write_large_csv  # noqa: E402

N_LINES = int(os.environ.get("KOVA_BENCH_APP_LINES", 1_000_000))
ROUNDS = 3


def script(data: pathlib.Path, page: pathlib.Path) -> float:
    started = time.perf_counter()
    lines = pd.read_csv(data)
    network = kova.accumulate(
        lines, units="speaker", conversation="conversation", codes=CODES, window_back=4, metadata=["condition"]
    )
    model = kova.Model(kova.MeansRotation("condition", 1, 0), dims=2, circle=True).fit(network)
    model.to_html(page, by="condition")
    return time.perf_counter() - started


def in_app(driver, server: AppServer, head: pathlib.Path, data: pathlib.Path) -> tuple[float, float]:
    """(file chosen to table read, Fit to figure drawn) in a new tab of the app."""
    page = Page(driver, server)
    page.upload(head)
    page.wait_table(head.name)
    page.readme_choices()
    started = time.perf_counter()
    page.upload(data)
    page.wait_table(data.name, timeout=600)
    loaded = time.perf_counter()
    page.fit(timeout=600)
    page.wait_figure(len(CODES), timeout=600)
    drawn = time.perf_counter()
    if page.errors():
        raise RuntimeError(f"the app refused the benchmark's choices: {page.errors()}")
    return loaded - started, drawn - loaded


class AppAgainstScript:
    function = "kova app"

    def run(self) -> Result:
        with tempfile.TemporaryDirectory() as folder:
            folder = pathlib.Path(folder)
            data, head = folder / "lines.csv", folder / "head.csv"
            write_large_csv(data, N_LINES)
            pd.read_csv(data, nrows=5_000).to_csv(head, index=False)
            size = data.stat().st_size / 2**20
            server = AppServer(folder / "server")
            driver = start_chromium(folder / "downloads")
            try:
                in_app(driver, server, head, head)  # warm: the page's scripts and plotly.js cached
                script(head, folder / "warm.html")
                rounds = []
                for i in range(ROUNDS):
                    peer = script(data, folder / f"page-{i}.html")
                    load, fit = in_app(driver, server, head, data)
                    rounds.append((load + fit, load, fit, peer))
            finally:
                driver.quit()
                server.stop()
        best = min(rounds)
        ratios = ", ".join(f"{app / peer:.2f}" for app, _, _, peer in rounds)
        note = f"best round: upload and read {best[1]:.2f} s + Fit to figure {best[2]:.2f} s; ratio per round {ratios}"
        return Result(
            self.function,
            f"{N_LINES:,}-line CSV ({size:.0f} MB), file chosen to first figure",
            "script: read_csv, accumulate, fit, to_html",
            best[0],
            min(r[3] for r in rounds),
            note,
        )


def cases():
    yield AppAgainstScript()
