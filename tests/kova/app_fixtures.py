"""The app's server, a headless Chromium and a tab of the app, as the tests (and the app's
benchmark) drive them."""
from __future__ import annotations

import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

import numpy as np
import pandas as pd
from selenium import webdriver
from selenium.common.exceptions import ElementNotInteractableException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ROOT = pathlib.Path(__file__).resolve().parents[2]
LINES_CSV = ROOT / "examples" / "data" / "lines.csv"
CODES = ["Question", "Claim", "Evidence", "Agree", "Disagree", "Plan", "Reflect", "Humor"]
CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
WINDOW = (1500, 1150)
# Starting the server imports Dash, pandas and matplotlib: slow on a busy machine.
START_TIMEOUT = 180
WAIT = 60
OPTIONS = ".dash-dropdown-options [role=option]"


class AppFailure(RuntimeError):
    """The server or the browser could not start."""


# -- the server -----------------------------------------------------------------------------------

class AppServer:
    """`python -m kova.app` in a subprocess, its temporary files in a folder of the test's."""

    def __init__(self, folder: pathlib.Path, *arguments: str):
        self.folder = folder
        self.temp = folder / "tmp"
        self.temp.mkdir(parents=True)
        self.out, self.err = folder / "stdout.txt", folder / "stderr.txt"
        environment = dict(os.environ, TMPDIR=str(self.temp), PYTHONUNBUFFERED="1")
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "kova.app", "--no-browser", "--port", "0", *arguments],
                stdout=out, stderr=err, env=environment, cwd=folder)
        deadline = time.monotonic() + START_TIMEOUT
        self.url = None
        while self.url is None:
            found = re.search(r"serving on (http://127\.0\.0\.1:\d+/)", self.out.read_text())
            if found:
                self.url = found[1]
            elif self.process.poll() is not None or time.monotonic() > deadline:
                self.process.kill()
                raise AppFailure(f"the app did not start: {self.err.read_text()}")
            else:
                time.sleep(0.1)

    def get(self, path: str) -> tuple[int, bytes]:
        try:
            with urllib.request.urlopen(self.url.rstrip("/") + path, timeout=WAIT) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def answers(self) -> bool:
        status, body = self.get("/")
        return status == 200 and b"<title>kova</title>" in body

    def session_folders(self) -> list[pathlib.Path]:
        return [p for root in self.temp.glob("kova-app-*") for p in root.iterdir()]

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=60)


# -- the browser ----------------------------------------------------------------------------------

def start_chromium(downloads: pathlib.Path, window: tuple[int, int] = WINDOW) -> webdriver.Chrome:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--window-size={window[0]},{window[1]}", "--hide-scrollbars",
                     # The app fetches nothing from outside: any other host fails to resolve.
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The sanitizer run preloads its runtime into Python; the browser is not built for it.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    try:
        driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER, env=environment))
    except (WebDriverException, OSError) as error:
        raise AppFailure(f"headless Chromium could not start ({CHROMIUM} driven by {CHROMEDRIVER}): {error}. "
                         f"Install the Debian packages chromium and chromium-driver") from None
    # Headless Chromium saves a download only when told where.
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


class Page:
    """One tab of the app: one session."""

    def __init__(self, driver, server: AppServer):
        self.driver, self.server = driver, server
        driver.get(server.url)
        self.wait_for(lambda d: d.execute_script(
            "return !!(document.getElementById('file-input') && document.getElementById('fit'));"))
        self.sid = driver.find_element(By.ID, "app").get_attribute("data-session")
        self.handle = driver.current_window_handle

    def wait_for(self, condition, timeout=WAIT, message="", ignoring=()):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05, ignored_exceptions=ignoring).until(
            condition, message)

    def focus(self) -> Page:
        self.driver.switch_to.window(self.handle)
        return self

    def text(self, element_id: str) -> str:
        return self.driver.execute_script(f"return document.getElementById('{element_id}').textContent;")

    # loading
    def upload(self, path: pathlib.Path) -> None:
        self.driver.find_element(By.ID, "file-input").send_keys(str(path))

    def demo(self) -> None:
        self.driver.find_element(By.ID, "demo").click()

    def wait_table(self, name: str, timeout=WAIT) -> str:
        self.wait_for(lambda d: self.text("preview-summary").startswith(f"{name}:"), timeout,
                      f"the table {name} was not shown; load error: {self.text('load-error')!r}")
        return self.text("preview-summary")

    # choosing
    def pick(self, control: str, labels: list[str]) -> None:
        """Opens dropdown `control` and clicks each option named in `labels` (a multiple choice
        stays open and adds each; a single choice closes on its one click)."""
        self.clear(control)
        # The page's callbacks fill and show the controls a moment after the table arrives.
        self.wait_for(lambda d: d.find_element(By.ID, control).click() is None, message=f"{control} did not open",
                      ignoring=(ElementNotInteractableException,))
        for label in labels:
            option = self.wait_for(
                lambda d: next((o for o in d.find_elements(By.CSS_SELECTOR, OPTIONS) if o.text == label), None),
                message=f"no option {label!r} in {control}",
            )
            option.click()
        self.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        self.wait_for(lambda d: not d.find_elements(By.CSS_SELECTOR, ".dash-dropdown-options"))

    def clear(self, control: str) -> None:
        for button in self.driver.find_elements(By.CSS_SELECTOR, f"#{control} .dash-dropdown-clear"):
            button.click()

    def number(self, control: str, value) -> None:
        field = self.driver.find_element(By.CSS_SELECTOR, f"input#{control}")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.DELETE)
        if value is not None:
            field.send_keys(str(value))
        field.send_keys(Keys.TAB)

    def option(self, control: str, label: str, on: bool = True) -> None:
        """Ticks (or unticks) the checkbox or radio button `label` of `control`."""
        item = next(o for o in self.driver.find_elements(By.CSS_SELECTOR, f"#{control} [role=option]")
                    if o.text == label)
        if ("selected" in item.get_attribute("class").split()) != on:
            item.click()

    def fit(self, timeout=WAIT) -> None:
        count = int(self.text("fit-count"))
        self.driver.find_element(By.ID, "fit").click()
        self.wait_for(lambda d: int(self.text("fit-count")) > count, timeout, "the fit did not come back")

    def readme_choices(self) -> None:
        """The choices of the README's example."""
        self.pick("conversation", ["conversation"])
        self.pick("units", ["speaker"])
        self.pick("codes", [f"{code} (numeric)" for code in CODES])
        self.pick("metadata", ["condition"])
        self.number("window-back", 4)
        self.option("rotation", "means rotation between two groups")
        self.pick("means-by", ["condition"])
        self.pick("means-a", ["1"])
        self.pick("means-b", ["0"])
        self.number("dims", 2)
        self.option("circle", "nodes on the circle")

    # what the page shows
    def errors(self) -> dict[str, str]:
        return self.driver.execute_script(
            "return Object.fromEntries([...document.querySelectorAll('.error[id]')]"
            ".filter(e => e.textContent).map(e => [e.id, e.textContent]));")

    def table(self, table_id: str) -> pd.DataFrame:
        rows = self.driver.execute_script(
            f"return [...document.querySelectorAll('#{table_id} tr')]"
            ".map(r => [...r.children].map(c => c.textContent));")
        return pd.DataFrame([row[1:] for row in rows[1:]], index=[row[0] for row in rows[1:]], columns=rows[0][1:])

    def figure_nodes(self) -> int:
        """The node markers drawn in the page's figure."""
        return self.driver.execute_script(
            "const g = document.querySelector('#network-graph g.trace.scatter.tracenodes');"
            "return g ? [...g.querySelectorAll('path.point')].length : -1;")

    def wait_figure(self, n_codes: int, timeout=WAIT) -> None:
        self.wait_for(lambda d: self.figure_nodes() == n_codes, timeout,
                      f"the figure shows {self.figure_nodes()} node markers, not {n_codes}")

    def download(self, name: str) -> bytes:
        href = self.driver.find_element(By.CSS_SELECTOR, f"a.download[download='{name}']").get_attribute("href")
        status, body = self.server.get(href[len(self.server.url) - 1:])
        assert status == 200, body[:300]
        return body

    def console_errors(self) -> list:
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]


def write_large_csv(path: pathlib.Path, n_lines: int = 1_000_000) -> None:
    """Coded lines of 2,000 conversations of five speakers each, the codes more frequent in
    one condition."""
    rng = np.random.default_rng(25)
    conversation = np.arange(n_lines) * 2000 // n_lines
    speaker = conversation * 5 + rng.integers(0, 5, n_lines)
    condition = conversation % 2
    columns = {"conversation": conversation, "line": np.arange(n_lines), "speaker": speaker, "condition": condition}
    for j, code in enumerate(CODES):
        rate = 0.1 + 0.02 * j + 0.05 * condition * (j % 3 == 0)
        columns[code] = (rng.random(n_lines) < rate).astype(np.int8)
    pd.DataFrame(columns).to_csv(path, index=False)


RECORD_LOADING = """
window.seen = [];
const observer = new MutationObserver(() => {
  const bar = document.getElementById('load-progress'), status = document.getElementById('load-status');
  window.seen.push([bar.getAttribute('value'), getComputedStyle(bar).display, status.textContent]);
});
for (const id of ['load-progress', 'load-status']) {
  observer.observe(document.getElementById(id),
                   {attributes: true, childList: true, subtree: true, characterData: true});
}"""
