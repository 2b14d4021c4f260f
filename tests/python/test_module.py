"""The module as a whole: its nineteen functions, in registration order."""
import importlib
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _libkova

FUNCTION_TABLE = [
    "kova_correlation", "node_positions", "directed_node_positions", "directed_node_positions_combine_pairs",
    "move_nodes_to_unit_circle", "undirected_connection_key", "directed_connection_key", "node_weights_by_key",
    "node_positions_by_key", "node_centroids_by_key", "move_nodes_to_unit_circle_by_key", "kova_svd", "deflate",
    "orthogonal_svd", "complete_rotation", "means_rotation", "generalized_means_rotation", "ccd_window",
    "accumulate_stanza",
]


def test_exactly_the_nineteen_functions_in_table_order():
    public = [name for name in vars(_libkova) if not name.startswith("_")]
    assert public == FUNCTION_TABLE


@pytest.mark.parametrize("name", FUNCTION_TABLE)
def test_signature_heads_the_docstring_and_none_is_refused(name):
    function = getattr(_libkova, name)
    signature = function.__doc__.split("\n", 1)[0]
    assert signature.startswith(name + "(")
    n_parameters = signature.count(": ")  # one "name: type" per parameter
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        function(*[None] * n_parameters)


def test_required_parameters_of_the_keyed_move():
    lw = np.ones((2, 1))
    nodes = np.ones((2, 2))
    _libkova.move_nodes_to_unit_circle(lw, nodes)  # dim_x, dim_y and mode have defaults here
    with pytest.raises(TypeError):
        _libkova.move_nodes_to_unit_circle_by_key(lw, nodes, from_=[0], to=[1])


def test_a_routine_value_error_arrives_unchanged():
    with pytest.raises(ValueError, match=r"^points contains NaN or Inf \u2014 filter or impute rows with non-finite "
                                         r"values before calling$"):
        _libkova.kova_svd(np.array([[np.nan]]))


COMPILED_MODULES = [("_libkova", "PyInit__libkova"), ("kova._engine", "PyInit__engine")]


@pytest.mark.skipif(sys.platform == "win32", reason="Windows names stable-ABI modules plain .pyd")
@pytest.mark.parametrize("name", [name for name, _ in COMPILED_MODULES])
def test_the_compiled_modules_are_built_for_the_stable_abi(name):
    # One wheel serves every CPython >= 3.12 only if no module is tied to one version.
    assert ".abi3." in Path(importlib.import_module(name).__file__).name


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
@pytest.mark.parametrize("name, init_function", COMPILED_MODULES)
def test_the_only_exported_symbol_is_the_initialisation_function(name, init_function):
    table = subprocess.run(["nm", "-D", "--defined-only", importlib.import_module(name).__file__],
                           capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in table.splitlines()] == [init_function]
