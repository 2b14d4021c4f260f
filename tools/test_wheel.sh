#!/usr/bin/env bash
# Usage: tools/test_wheel.sh WHEEL ENVS_DIR PYTHON... [-- PYTEST_ARG...]
# Installs WHEEL (with its "test" extra) into a fresh virtual environment ENVS_DIR/X.Y for
# each PYTHON, checks where its compiled modules load their libraries from, and runs the
# Python test suite against the installed package: from the repository root, with nothing
# of the source tree on the import path (python -P, no PYTHONPATH).
set -euo pipefail
wheel=$(realpath "$1")
envs=$(realpath -m "$2")
shift 2
pythons=()
while [[ $# -gt 0 && $1 != "--" ]]; do pythons+=("$1"); shift; done
[[ $# -gt 0 ]] && shift
pytest_args=("$@")

cd "$(dirname "$0")/.."
unset PYTHONPATH
if [[ ${#pythons[@]} -eq 0 ]]; then
  echo "test_wheel.sh: no interpreter given" >&2
  exit 2
elif [[ ${#pythons[@]} -eq 1 ]]; then
  echo "note: only one CPython >= 3.12 found (${pythons[0]}); the wheel is tested on it alone"
fi
for python in "${pythons[@]}"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  env=$envs/$version
  echo "== $(basename "$wheel") on CPython $version ($python), in $env"
  rm -rf "$env"
  "$python" -m venv "$env"
  # Byte-compiling every installed module (pandas, SciPy, Dask, ...) would take as long as
  # the rest of the install; the suite compiles what it imports.
  "$env/bin/python" -m pip install -q --no-compile "$wheel[test]"
  "$env/bin/python" tools/check_wheel_libraries.py
  "$env/bin/python" -P -m pytest -p no:cacheprovider "${pytest_args[@]}"
done
