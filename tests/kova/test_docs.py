"""The examples of the README and of the documentation pages run as written and print what
they say they print; every gallery script runs and draws."""
import doctest
import pathlib
import runpy

import matplotlib
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
# Folders that Sphinx and the gallery write into docs/ when the site is built.
GENERATED = {"_build", "auto_examples"}


def _pages_with_examples() -> list[pathlib.Path]:
    pages = [ROOT / "README.md"]
    for page in sorted(DOCS.rglob("*.rst")):
        if GENERATED.isdisjoint(page.relative_to(DOCS).parts) and _examples(page):
            pages.append(page)
    return pages


def _examples(page: pathlib.Path) -> list[doctest.Example]:
    text = page.read_text(encoding="utf-8")
    if page.suffix == ".md":
        # A closing code fence right after an expected output would read as part of it.
        text = text.replace("\n```", "\n\n```")
    return doctest.DocTestParser().get_examples(text, str(page))


PAGES = _pages_with_examples()
GALLERY = sorted((ROOT / "examples" / "gallery").glob("plot_*.py"))


@pytest.fixture
def no_open_figures():
    plt.close("all")
    yield
    plt.close("all")


def test_the_guide_and_the_reference_hold_examples():
    # A page renamed or a folder moved must not silently take its examples out of the suite.
    names = {page.relative_to(ROOT).as_posix() for page in PAGES}
    assert {"README.md", "docs/libkova.rst", "docs/user_guide/accumulating.rst"} <= names
    assert len(GALLERY) >= 4


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.relative_to(ROOT).as_posix())
def test_page_examples(page, monkeypatch, no_open_figures):
    monkeypatch.chdir(ROOT)  # the examples read the bundled data by its relative path
    test = doctest.DocTest(_examples(page), {}, page.name, str(page), 0, None)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.attempted > 0
    assert result.failed == 0


@pytest.mark.parametrize("script", GALLERY, ids=lambda script: script.name)
def test_gallery_example_draws(script, tmp_path, monkeypatch, no_open_figures):
    monkeypatch.chdir(tmp_path)  # whatever a script writes lands here
    runpy.run_path(str(script), run_name="__main__")
    figures = [plt.figure(number) for number in plt.get_fignums()]
    assert figures, f"{script.name} drew no figure"
    for figure in figures:
        assert any(ax.has_data() for ax in figure.axes), f"{script.name}: an empty figure"
