"""Sphinx configuration of the kova documentation site.

Built by `make docs` (sphinx-build -W --keep-going: a warning fails the build) against the
package installed in .venv, fully offline: no intersphinx, nothing fetched by the theme.
"""

from __future__ import annotations

import pathlib

import matplotlib

matplotlib.use("Agg")  # the gallery draws without a screen

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

project = "libkova"
author = "the libkova developers"
copyright = "the libkova developers"  # noqa: A001 (Sphinx's own setting name)

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]

exclude_patterns = ["_build", "Thumbs.db", ".DS_Store"]
# A page is reStructuredText; its `>>>` blocks are run by tests/kova/test_docs.py.
source_suffix = {".rst": "restructuredtext"}
root_doc = "index"

# -- autodoc and numpydoc ---------------------------------------------------------------------
autodoc_default_options = {"member-order": "bysource"}
autodoc_typehints = "none"  # the docstrings' Parameters sections say what each argument takes
# Methods are listed by autodoc's :members: on each class page; numpydoc's own member tables
# would need generated stub pages.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_attributes_as_param_list = True

# -- the gallery ------------------------------------------------------------------------------
sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples" / "gallery"),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    # Run every example on every build, so the pictures always come from the installed kova.
    "run_stale_examples": True,
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "show_memory": False,
    # A script prints what it wants shown; the value of its last line is not echoed.
    "capture_repr": (),
    "min_reported_time": 10,
}

# -- HTML -------------------------------------------------------------------------------------
# furo: a clean, readable theme with few dependencies, that lays out sphinx-gallery's pages
# well and loads nothing from the network.
html_theme = "furo"
html_title = "libkova"
html_static_path: list[str] = []
html_show_sourcelink = False


# -- the compiled core's docstrings -----------------------------------------------------------
# _libkova's docstrings are plain text, laid out for help() (aligned columns, indented
# formulas), not reStructuredText; they are shown as written, after numpydoc has had its turn.
def _plain_core_docstring(app, what, name, obj, options, lines):
    if not name.startswith("_libkova."):
        return
    text = (getattr(obj, "__doc__", None) or "").strip("\n").splitlines()
    if text and text[0].startswith(name.rsplit(".", 1)[1] + "("):
        text = text[1:]  # the signature, which autodoc shows in the heading
    while text and not text[0].strip():
        text = text[1:]
    lines[:] = ["::", ""] + ["   " + line for line in text] + [""] if text else []


def setup(app):
    app.connect("autodoc-process-docstring", _plain_core_docstring, priority=900)
