"""Runs every peer comparison in bench/bench_*.py and prints one Markdown table.

Each bench module defines `cases()`, yielding `Case` rows: ours and a peer timed on the
same input in this process; the ratio is ours / peer (below 1 means we are faster).
Run with `make bench`; `make bench ONLY=accumulate` runs the modules whose name holds it.
"""

from __future__ import annotations

import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from harness import print_table  # noqa: E402


def main(argv: list[str]) -> None:
    only = argv[1] if len(argv) > 1 else ""
    here = pathlib.Path(__file__).parent
    rows = []
    for path in sorted(here.glob("bench_*.py")):
        if only and only not in path.stem:
            continue
        module = importlib.import_module(path.stem)
        for case in module.cases():
            rows.append(case.run())
            print(rows[-1].progress_line(), file=sys.stderr, flush=True)
    print_table(rows)


if __name__ == "__main__":
    main(sys.argv)
