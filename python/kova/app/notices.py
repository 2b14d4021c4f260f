"""What kova warns of while it works for a session, kept for that session's page: an analyst
who does not read the server's console must still learn that the data looked suspicious.

The warnings module's filters and display hook belong to the whole process, while the server
answers many sessions on threads at once. So the hook is replaced once, and it hands each
warning to the thread that is listening, if any; the console gets the rest.
"""

from __future__ import annotations

import contextlib
import threading
import warnings
from collections.abc import Iterator

# The warnings that are for the analyst: UserWarning and its kin, kova's DataWarning among
# them. NumPy's RuntimeWarnings and the libraries' deprecations are for the developer.
FOR_THE_ANALYST = UserWarning


class _Listening(threading.local):
    heard: list[str] | None = None


_LISTENING = _Listening()
_ROUTED = threading.Lock()
_console_show = None


def route_warnings() -> None:
    """Once per process, before the server answers: each warning for the analyst is shown
    every time it is raised (not once per place in the code, which would keep it from the
    next session), to the thread listening for it."""
    global _console_show
    with _ROUTED:
        if _console_show is not None:
            return
        _console_show = warnings.showwarning
        warnings.showwarning = _show
        warnings.filterwarnings("always", category=FOR_THE_ANALYST)


def _show(message, category, filename, lineno, file=None, line=None) -> None:
    heard = _LISTENING.heard
    if heard is not None and issubclass(category, FOR_THE_ANALYST):
        text = str(message)
        if text not in heard:
            heard.append(text)
        return
    assert _console_show is not None
    _console_show(message, category, filename, lineno, file, line)


@contextlib.contextmanager
def listening() -> Iterator[list[str]]:
    """The messages of the warnings for the analyst raised on this thread within the block,
    each once, in order. Without `route_warnings` the list stays empty."""
    outer = _LISTENING.heard
    heard: list[str] = []
    _LISTENING.heard = heard
    try:
        yield heard
    finally:
        _LISTENING.heard = outer
