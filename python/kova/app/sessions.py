"""Each browser tab is a session: its own table, its own models and its own folder of files,
reached only through a random id that the page holds. Nothing is shared between sessions."""

from __future__ import annotations

import dataclasses
import pathlib
import secrets
import shutil
import tempfile
import threading
import time
from typing import Any


@dataclasses.dataclass
class Loading:
    """Where the reading of a table stands, as the page shows it."""

    state: str = "idle"  # idle, reading, ready, failed
    name: str = ""
    fraction: float | None = None  # None while the reader cannot tell
    message: str = ""
    generation: int = 0  # grows with each table made ready, so the page redraws once per table


class Session:
    def __init__(self, sid: str, folder: pathlib.Path):
        self.id = sid
        self.folder = folder
        self.lock = threading.RLock()  # one piece of work at a time within a session
        self.last_seen = time.monotonic()
        self.loading = Loading()
        self.table: Any = None  # tables.Table
        self.analysis: Any = None  # analysis.Analysis of the last successful fit
        self.ended = False
        self.reading_ticket = ""  # the read whose table this session will take

    def touch(self) -> None:
        self.last_seen = time.monotonic()

    def new_file(self, name: str) -> pathlib.Path:
        """A path in this session's folder for an uploaded file (the name kept for its format)."""
        safe = "".join(c if c.isalnum() or c in "._-" else "_" for c in pathlib.PurePath(name).name)
        self.folder.mkdir(exist_ok=True)
        return self.folder / f"upload-{secrets.token_hex(4)}-{safe[-80:]}"


class SessionStore:
    """The sessions of one server, each with a folder under one temporary root that is
    removed when the server stops."""

    def __init__(self, idle_timeout: float = 3600.0):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="kova-app-"))
        self.idle_timeout = idle_timeout
        self._sessions: dict[str, Session] = {}
        self._lock = threading.Lock()
        self._closed = False
        self._stop = threading.Event()
        self._reaper = threading.Thread(target=self._reap_loop, name="kova-app-reaper", daemon=True)
        self._reaper.start()

    def new(self) -> Session:
        sid = secrets.token_urlsafe(24)
        with self._lock:
            if self._closed:
                raise RuntimeError("the server is stopping")
            # The folder is made when a file first needs it: a page that uploads nothing leaves none.
            session = self._sessions[sid] = Session(sid, self.root / sid)
        return session

    def get(self, sid) -> Session | None:
        if not isinstance(sid, str):
            return None
        with self._lock:
            session = self._sessions.get(sid)
        if session is not None:
            session.touch()
        return session

    def end(self, sid: str) -> bool:
        with self._lock:
            session = self._sessions.pop(sid, None)
        if session is None:
            return False
        session.ended = True
        with session.lock:  # let a running piece of work finish before its files go
            session.table = session.analysis = None
            shutil.rmtree(session.folder, ignore_errors=True)
        return True

    def __len__(self) -> int:
        with self._lock:
            return len(self._sessions)

    def reap(self) -> list[str]:
        """Ends the sessions not heard from within the idle timeout (a tab closed without
        saying so, a browser that crashed)."""
        now = time.monotonic()
        with self._lock:
            idle = [sid for sid, s in self._sessions.items() if now - s.last_seen > self.idle_timeout]
        return [sid for sid in idle if self.end(sid)]

    def close(self) -> None:
        self._stop.set()
        with self._lock:
            self._closed = True
            sids = list(self._sessions)
        for sid in sids:
            self.end(sid)
        shutil.rmtree(self.root, ignore_errors=True)

    def _reap_loop(self) -> None:
        period = min(max(self.idle_timeout / 4, 0.5), 60.0)
        while not self._stop.wait(period):
            self.reap()
