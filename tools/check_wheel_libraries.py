"""Checks that the installed compiled modules load their libraries from the wheel.

Run with the interpreter of the environment the wheel was installed into. For each module,
ldd must resolve every library either inside that environment (the copies the repaired
wheel carries) or, for the C and C++ runtimes that every Linux system has, from the system.
Anything else (Armadillo, BLAS/LAPACK, the Fortran runtime from the system, or a library
not found) means the wheel only works where the build machine's packages are installed.
"""

import importlib
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

MODULES = ["_libkova", "kova._engine"]
# The libraries that the manylinux policies let a wheel take from the system, as far as a
# C++ module can need them.
SYSTEM_RUNTIMES = re.compile(
    r"^(linux-vdso|ld-linux-x86-64|ld-linux-aarch64|libc|libm|libdl|libpthread|librt"
    r"|libstdc\+\+|libgcc_s)\.so"
)


def resolved_libraries(module_file):
    """(name, path or None) for each library ldd lists; None when it is not found."""
    listing = subprocess.run(["ldd", module_file], capture_output=True, text=True, check=True).stdout
    libraries = []
    for line in listing.splitlines():
        name, _, target = line.strip().partition(" => ")
        if not target:  # the vDSO and the loader: "name (address)"
            libraries.append((name.split()[0], name.split()[0]))
        elif target.startswith("not found"):
            libraries.append((name, None))
        else:
            libraries.append((name, target.split(" (")[0]))
    return libraries


def main():
    environment = Path(sysconfig.get_paths()["purelib"]).resolve()
    failures = []
    for module_name in MODULES:
        module_file = importlib.import_module(module_name).__file__
        if not Path(module_file).resolve().is_relative_to(environment):
            failures.append(f"{module_name} is imported from {module_file}, not from {environment}")
            continue
        from_wheel, from_system = [], []
        for name, path in resolved_libraries(module_file):
            if path is None:
                failures.append(f"{module_name}: {name} not found")
            elif Path(path).resolve().is_relative_to(environment):
                from_wheel.append(name)
            elif SYSTEM_RUNTIMES.match(Path(path).name):
                from_system.append(name)
            else:
                failures.append(f"{module_name}: {name} comes from the system ({path})")
        print(
            f"{module_name}: from the wheel: {', '.join(from_wheel) or 'none'}; "
            f"from the system: {', '.join(from_system)}"
        )
    for failure in failures:
        print("error:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
