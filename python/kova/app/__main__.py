"""`kova app [DATA_FILE] [--port N] [--host H] [--no-browser]`: the local web app.

`python -m kova.app [DATA_FILE] ...` is the same command.
"""

from __future__ import annotations

import argparse
import ipaddress
import pathlib
import signal
import sys
import threading
import webbrowser

DEFAULT_PORT = 8050


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="kova", description="kova: network analysis of coded discourse")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    app = commands.add_parser(
        "app",
        help="the local web app",
        description=("Serves kova's web app on this machine and opens it in the browser."),
    )
    app.add_argument(
        "data_file", nargs="?", metavar="DATA_FILE", help="a table to start with: .csv, .tsv, .xlsx or .parquet"
    )
    app.add_argument(
        "--port",
        type=int,
        default=None,
        help=f"the port (default {DEFAULT_PORT}, or a free one if that is taken; 0: any free port)",
    )
    app.add_argument(
        "--host",
        default="127.0.0.1",
        help=(
            "the address to serve on (default 127.0.0.1: this machine only). Any other address lets "
            "every machine that reaches it use the app, with no password, over unencrypted HTTP"
        ),
    )
    app.add_argument("--no-browser", action="store_true", help="do not open the browser")
    app.add_argument(
        "--max-upload-mb",
        type=float,
        default=None,
        metavar="MB",
        help="the largest file a page may upload (default 500)",
    )
    return parser


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def main(argv: list[str] | None = None) -> int:
    options = _parser().parse_args(sys.argv[1:] if argv is None else argv)
    start_file = None
    if options.data_file is not None:
        start_file = pathlib.Path(options.data_file).expanduser()
        if not start_file.is_file():
            print(f"kova app: no file {options.data_file!r}", file=sys.stderr)
            return 2
    if not is_loopback(options.host):
        print(
            f"kova app: WARNING: serving on {options.host}, not only on this machine: anyone who can reach "
            f"this address can use the app, with no password, and the traffic is unencrypted (tables, "
            f"results and the pages' session identifiers cross the network as plain text). Use it only "
            f"on a network you trust.",
            file=sys.stderr,
        )
    # Dash comes with the app's extra only; say how to get it rather than fail on an import.
    try:
        from kova.app.server import DEFAULT_MAX_UPLOAD_MB, Server
    except ImportError as error:
        print(
            f"kova app: {error.name or error} is not installed; the app needs its extra: pip install 'libkova[app]'",
            file=sys.stderr,
        )
        return 2
    max_upload_mb = DEFAULT_MAX_UPLOAD_MB if options.max_upload_mb is None else options.max_upload_mb
    settings = dict(host=options.host, start_file=start_file, max_upload_mb=max_upload_mb)
    port = DEFAULT_PORT if options.port is None else options.port
    try:
        try:
            server = Server(port=port, **settings)
        except OSError:
            if options.port is not None:
                raise
            server = Server(port=0, **settings)  # the default port is taken: any free one
    except OSError as error:
        print(f"kova app: cannot serve on {options.host}:{port}: {error.strerror or error}", file=sys.stderr)
        return 2
    print(f"kova app: serving on {server.url} (Ctrl+C stops it)", flush=True)
    # A terminate signal stops the server as Ctrl+C does, so that the sessions' files are removed.
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.stop, daemon=True).start())
    if not options.no_browser:
        threading.Timer(0.5, webbrowser.open, args=(server.url,)).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.store.close()
    print("kova app: stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(["app", *sys.argv[1:]]))
