"""kova's local web app: load a table of coded lines, choose the columns and the model, see the
network space, compare groups, and take away the pictures, the tables, the interactive page
and a Python script that repeats the analysis.

Start it with `kova app [DATA_FILE]` (or `python -m kova.app`). It needs the app's extra:
`pip install 'libkova[app]'`. `import kova` does not import it.
"""

__all__ = ["Server", "create_app"]


def __getattr__(name):
    # Dash is imported when the app is made, not when the package is: the command line can
    # then say that the extra is missing.
    if name in __all__:
        from kova.app import server

        return getattr(server, name)
    raise AttributeError(f"module 'kova.app' has no attribute {name!r}")
