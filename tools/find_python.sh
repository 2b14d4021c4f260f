#!/bin/sh
# Prints the first CPython >= 3.12 found: on PATH, then in pyenv's versions.
# With --all, prints one interpreter for each such CPython version found (3.12, 3.13, ...),
# one a line, in the same order of preference.
all=false
[ "${1-}" = "--all" ] && all=true
seen=" "
for candidate in python3.13 python3.12 python3 \
                 "$HOME"/.pyenv/versions/3.1[2-9]*/bin/python3 \
                 /usr/local/bin/python3.1[2-9] /usr/bin/python3.1[2-9]; do
  # A usable one is a CPython 3.12+ that can make virtual environments.
  version=$("$candidate" -c 'import sys, venv, ensurepip
if sys.implementation.name == "cpython" and sys.version_info >= (3, 12):
    print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || continue
  [ -n "$version" ] || continue
  case "$seen" in *" $version "*) continue ;; esac
  seen="$seen$version "
  command -v "$candidate" 2>/dev/null || echo "$candidate"
  $all || exit 0
done
[ "$seen" != " " ] && exit 0
echo "no CPython 3.12 or later found; pass PYTHON=/path/to/python3.12" >&2
exit 1
