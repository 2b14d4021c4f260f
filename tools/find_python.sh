#!/bin/sh
# Prints the first CPython >= 3.12 found: on PATH, then in pyenv's versions.
for candidate in python3.13 python3.12 python3 \
                 "$HOME"/.pyenv/versions/3.1[2-9]*/bin/python3 \
                 /usr/local/bin/python3.1[2-9] /usr/bin/python3.1[2-9]; do
  if "$candidate" -c 'import sys; sys.exit(sys.version_info < (3, 12))' >/dev/null 2>&1; then
    command -v "$candidate" 2>/dev/null || echo "$candidate"
    exit 0
  fi
done
echo "no CPython 3.12 or later found; pass PYTHON=/path/to/python3.12" >&2
exit 1
