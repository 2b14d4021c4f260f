"""The app's web server: the Dash page, the upload and download routes, the sessions, and a
threaded server that serves many requests at once, so that one session's long work leaves the
others answered."""

from __future__ import annotations

import json
import logging
import pathlib
import secrets
import socket
import sys
import threading
import traceback

import dash
from flask import Response, abort, request
from werkzeug.serving import make_server

from kova.app import notices, tables, ui
from kova.app.analysis import ChoiceError
from kova.app.sessions import Session, SessionStore

HERE = pathlib.Path(__file__).parent
DEMO_FILE = HERE / "data" / "demo_lines.csv"
DEMO_NAME = "demo_lines.csv"
DEFAULT_MAX_UPLOAD_MB = 500
_UPLOAD_CHUNK = 1 << 20
_CONTENT_TYPES = {
    ".csv": "text/csv",
    ".html": "text/html",
    ".py": "text/x-python",
    ".png": "image/png",
    ".svg": "image/svg+xml",
}


class ServerState:
    """What the routes and callbacks share: the sessions, the upload limit, the file given at
    start (each new session reads it for itself)."""

    def __init__(self, store: SessionStore, max_upload_bytes: int, start_file: pathlib.Path | None):
        self.store = store
        self.max_upload_bytes = max_upload_bytes
        self.start_file = start_file

    # Each read runs in its own thread, so that the page keeps answering (and shows progress).
    def start_reading(self, session: Session, path: pathlib.Path, name: str, *, remove: bool) -> None:
        with session.lock:
            loading = session.loading
            loading.state, loading.name, loading.fraction, loading.message = "reading", name, 0.0, ""
            ticket = secrets.token_hex(8)
            session.reading_ticket = ticket

        def report(fraction: float) -> None:
            if session.reading_ticket == ticket:
                loading.fraction = fraction

        def work() -> None:
            table: tables.Table | None
            try:
                table = tables.read_table(path, name, report)
                outcome, message = (
                    "ready",
                    (f"{name}: {len(table.frame):,} rows × {table.frame.shape[1]:,} columns read."),
                )
            except tables.UnreadableFile as error:
                table, outcome, message = None, "failed", str(error)
            except MemoryError:
                table, outcome, message = None, "failed", f"{name}: the table does not fit in memory"
            except Exception as error:  # noqa: BLE001 - reported in one line; the traceback to the console
                traceback.print_exc(file=sys.stderr)
                table, outcome, message = None, "failed", f"{name}: could not be read ({type(error).__name__}: {error})"
            finally:
                if remove:
                    path.unlink(missing_ok=True)
            with session.lock:
                if session.reading_ticket != ticket or session.ended:
                    return  # a newer file was chosen meanwhile, or the session ended
                if table is not None:
                    session.table = table
                    loading.generation += 1
                loading.state, loading.message, loading.fraction = outcome, message, None

        threading.Thread(target=work, name=f"kova-read-{session.id[:6]}", daemon=True).start()

    def start_demo(self, session: Session) -> None:
        self.start_reading(session, DEMO_FILE, DEMO_NAME, remove=False)

    @staticmethod
    def is_demo(table) -> bool:
        return table.source == DEMO_FILE


def create_app(
    *,
    start_file: str | pathlib.Path | None = None,
    max_upload_mb: float = DEFAULT_MAX_UPLOAD_MB,
    idle_timeout: float = 3600.0,
):
    """The Dash app and its session store (close the store when the server stops: it removes
    every session's files)."""
    notices.route_warnings()
    store = SessionStore(idle_timeout=idle_timeout)
    start = pathlib.Path(start_file).expanduser().resolve() if start_file is not None else None
    state = ServerState(store, int(max_upload_mb * 2**20), start)
    app = dash.Dash(
        __name__, title="kova", update_title="", assets_folder=str(HERE / "assets"), suppress_callback_exceptions=True
    )

    def page():
        session = store.new()
        if start is not None:
            state.start_reading(session, start, start.name, remove=False)
        return ui.layout(session, max_upload_bytes=state.max_upload_bytes, loading_at_start=start is not None)

    app.layout = page
    ui.register(app, store, state)
    _routes(app.server, state)
    return app, store


def _json(payload: dict, status: int = 200) -> Response:
    return Response(json.dumps(payload), status=status, mimetype="application/json")


def _routes(server, state: ServerState) -> None:
    store = state.store

    @server.post("/kova/upload/<sid>")
    def upload(sid):
        session = store.get(sid)
        if session is None:
            return _json({"error": ui.SESSION_ENDED}, 404)
        name = request.args.get("name", "")
        try:
            tables.format_of(name)
        except tables.UnreadableFile as error:
            return _json({"error": str(error)}, 415)
        limit = state.max_upload_bytes
        too_large = (
            f"{name} is larger than this app's upload limit of {ui.size_text(limit)}; start the app "
            f"with a larger --max-upload-mb, or give the file on the command line (kova app FILE)"
        )
        if request.content_length is not None and request.content_length > limit:
            return _json({"error": too_large}, 413)
        target = session.new_file(name)
        written = 0
        with open(target, "wb") as out:
            while chunk := request.stream.read(_UPLOAD_CHUNK):
                written += len(chunk)
                if written > limit:
                    out.close()
                    target.unlink(missing_ok=True)
                    return _json({"error": too_large}, 413)
                out.write(chunk)
        if session.ended:
            target.unlink(missing_ok=True)
            return _json({"error": ui.SESSION_ENDED}, 404)
        state.start_reading(session, target, name, remove=True)
        return _json({"ok": True, "bytes": written})

    @server.post("/kova/end/<sid>")
    def end(sid):
        # The page says so as its tab closes (or reloads); its files go at once.
        return _json({"ended": store.end(sid)})

    @server.get("/kova/download/<sid>/<item>")
    def download(sid, item):
        session = store.get(sid)
        if session is None:
            abort(404)
        fitted = session.analysis
        if fitted is None:
            return Response("Fit a model first: the downloads are the results of a fit.", 409, mimetype="text/plain")
        stem, _, suffix = item.rpartition(".")
        try:
            with session.lock:
                if item in ("points.csv", "nodes.csv", "comparison.csv"):
                    body = fitted.csv(stem).encode("utf-8")
                elif item == "kova_analysis.py":
                    body = fitted.script().encode("utf-8")
                elif item == "network.html":
                    path = session.new_file("network.html")
                    try:
                        fitted.page(path)
                        body = path.read_bytes()
                    finally:
                        path.unlink(missing_ok=True)
                elif stem in ("network", "points", "difference") and suffix in ("png", "svg"):
                    body = fitted.picture(stem, suffix)
                else:
                    abort(404)
        except (LookupError, ChoiceError) as error:
            return Response(str(error), 409, mimetype="text/plain")
        return Response(
            body,
            mimetype=_CONTENT_TYPES[f".{suffix}"],
            headers={"Content-Disposition": f'attachment; filename="{item}"'},
        )


class Server:
    """The app on a threaded server at host:port (port 0: any free port), until `stop`.

    Raises OSError when the address cannot be had (the port taken, the host not this machine's).
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, **options):
        # One line per request would bury what the app says on the console.
        logging.getLogger("werkzeug").setLevel(logging.WARNING)
        # The socket is bound here, so that a refused address is an OSError to report (the
        # server's own binding would end the process).
        family, _, _, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
        listening = socket.socket(family, socket.SOCK_STREAM)
        try:
            listening.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listening.bind(address)
            listening.listen(128)
            self.app, self.store = create_app(**options)
            self._server = make_server(host, port, self.app.server, threaded=True, fd=listening.fileno())
        finally:
            listening.close()  # the server holds its own duplicate
        self.host, self.port = host, self._server.socket.getsockname()[1]

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}/"

    def serve_forever(self) -> None:
        try:
            self._server.serve_forever()
        finally:
            self.store.close()

    def stop(self) -> None:
        self._server.shutdown()
        self.store.close()
