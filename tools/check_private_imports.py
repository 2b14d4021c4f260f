"""Checks two rules of the kova package that no linter knows.

1. A module never reaches into another kova module's private names: no
   `from kova.plot import _scale`, no `plot._scale` read off an imported kova module.
   Private modules themselves may be imported (`from kova import _engine`,
   `import kova._pandas`), and dunder names (`__version__`) are public.
2. kova's modules import each other without a cycle, counting the imports inside
   functions as well as those at the top of a module.

Usage: python tools/check_private_imports.py [package directory, default python/kova]
Prints file:line for each finding and exits with 1 if there is any.
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path

PACKAGE = "kova"
# Compiled modules have no source here but are modules all the same.
COMPILED = {"kova._engine"}


def module_names(package_dir: Path) -> dict[str, Path]:
    """Every module of the package by dotted name (a package by its __init__.py)."""
    names = {}
    for path in sorted(package_dir.rglob("*.py")):
        parts = list(path.relative_to(package_dir.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        names[".".join(parts)] = path
    return names


def is_private(name: str) -> bool:
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


class ModuleImports(ast.NodeVisitor):
    """The kova modules one module imports, and its reads of other modules' private names."""

    def __init__(self, name: str, is_package: bool, modules: set[str]) -> None:
        self.name = name
        self.package = name if is_package else name.rpartition(".")[0]
        self.modules = modules
        self.imported: dict[str, int] = {}  # kova module -> first line importing it
        self.aliases: dict[str, str] = {}  # local name -> kova module it stands for
        self.findings: list[tuple[int, str]] = []

    def is_module(self, name: str) -> bool:
        return name in self.modules or name in COMPILED

    def absolute(self, module: str | None, level: int) -> str:
        if level == 0:
            return module or ""
        base = self.package.split(".")
        base = base[: len(base) - (level - 1)]
        return ".".join(base + ([module] if module else []))

    def note_import(self, module: str, line: int) -> None:
        if module != self.name and self.is_module(module):
            self.imported.setdefault(module, line)

    def visit_Import(self, node: ast.Import) -> None:
        for alias in node.names:
            if alias.name == PACKAGE or alias.name.startswith(PACKAGE + "."):
                self.note_import(alias.name, node.lineno)
                if alias.asname:
                    self.aliases[alias.asname] = alias.name
                else:
                    self.aliases[PACKAGE] = PACKAGE

    def visit_ImportFrom(self, node: ast.ImportFrom) -> None:
        source = self.absolute(node.module, node.level)
        if source != PACKAGE and not source.startswith(PACKAGE + "."):
            return
        for alias in node.names:
            submodule = f"{source}.{alias.name}"
            if self.is_module(submodule):
                self.note_import(submodule, node.lineno)
                self.aliases[alias.asname or alias.name] = submodule
                continue
            self.note_import(source, node.lineno)
            if is_private(alias.name) and source != self.name:
                self.findings.append((node.lineno, f"imports private name {alias.name} from {source}"))

    def dotted_module(self, node: ast.expr) -> str | None:
        """The kova module an expression such as `kova.plot` or `lookups` names, if any."""
        if isinstance(node, ast.Name):
            return self.aliases.get(node.id)
        if isinstance(node, ast.Attribute):
            owner = self.dotted_module(node.value)
            if owner is not None and self.is_module(f"{owner}.{node.attr}"):
                return f"{owner}.{node.attr}"
        return None

    def visit_Attribute(self, node: ast.Attribute) -> None:
        owner = self.dotted_module(node.value)
        if (
            owner is not None
            and owner != self.name
            and is_private(node.attr)
            and not self.is_module(f"{owner}.{node.attr}")
        ):
            self.findings.append((node.lineno, f"reads private name {node.attr} of {owner}"))
        self.generic_visit(node)


def find_cycles(graph: dict[str, dict[str, int]]) -> list[list[str]]:
    """One cycle through each back edge found by a depth-first walk."""
    cycles, state, path = [], {}, []

    def walk(module: str) -> None:
        state[module] = "open"
        path.append(module)
        for target in sorted(graph.get(module, {})):
            if state.get(target) == "open":
                cycles.append(path[path.index(target) :] + [target])
            elif target not in state:
                walk(target)
        path.pop()
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            walk(module)
    return cycles


def main(argv: list[str]) -> int:
    package_dir = Path(argv[1] if len(argv) > 1 else "python/kova")
    modules = module_names(package_dir)
    graph: dict[str, dict[str, int]] = {}
    problems = []
    for name, path in modules.items():
        visitor = ModuleImports(name, path.name == "__init__.py", set(modules))
        visitor.visit(ast.parse(path.read_text(encoding="utf-8"), filename=str(path)))
        graph[name] = visitor.imported
        problems += [f"{path}:{line}: {message}" for line, message in visitor.findings]
    for cycle in find_cycles(graph):
        first = cycle[0]
        problems.append(f"{modules[first]}:{graph[first][cycle[1]]}: import cycle {' -> '.join(cycle)}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
