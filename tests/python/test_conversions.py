"""The binding rules shared by every function: argument acceptance, results, errors."""
import numpy as np
import pytest
from numpy.testing import assert_array_equal

import _libkova
from _libkova import accumulate_stanza, undirected_connection_key


def test_module_docstring():
    assert _libkova.__doc__ == "_libkova \u2014 nanobind bindings for libkova (KOVA rotations, node positions, CCD)"


@pytest.fixture
def codes():
    return (np.random.default_rng(2).random((9, 4)) < 0.5).astype(float)


@pytest.mark.parametrize("convert", [
    np.asfortranarray,
    lambda c: c.astype(np.float32),
    lambda c: c.astype(np.int64),
    lambda c: np.repeat(c, 2, axis=1)[:, ::2],  # a strided view
    lambda c: np.lib.stride_tricks.as_strided(c, c.shape, c.strides, writeable=False),
])
def test_array_arguments_are_converted_like_c_ordered_float64(codes, convert):
    converted = convert(codes)
    assert_array_equal(accumulate_stanza(converted, 3, binary=False), accumulate_stanza(codes, 3, binary=False))


@pytest.mark.parametrize(
    "bad", [np.ones(3), np.ones((2, 2, 2)), [[1.0, 0.0]], None, np.ones((2, 2), dtype=complex), "x"]
)
def test_arrays_of_the_wrong_kind_are_type_errors(bad):
    with pytest.raises(TypeError, match=r"^accumulate_stanza\(\): incompatible function arguments\. The following "
                                        r"argument types are supported:") as info:
        accumulate_stanza(bad)
    assert "Invoked with types: " in str(info.value)


@pytest.mark.parametrize("value, accepted", [
    (3, True), (True, True), (np.int32(3), True), (np.int64(3), True), (2**31 - 1, True), (-(2**31), True),
    (2**31, False), (-(2**31) - 1, False), (3.0, False), (np.float64(3.0), False), ("1", False), ("01", False),
    (None, False),
])
def test_int_parameters(value, accepted, codes):
    if accepted:
        accumulate_stanza(codes, window_back=value, ordered=True)
    else:
        with pytest.raises(TypeError):
            accumulate_stanza(codes, window_back=value, ordered=True)


def test_true_is_one_for_an_int_parameter():
    assert_array_equal(undirected_connection_key(True, diagonal=True), undirected_connection_key(1, diagonal=True))


@pytest.mark.parametrize("value", [1, 0, np.bool_(True), "True", None])
def test_bool_parameters_take_only_true_and_false(value, codes):
    with pytest.raises(TypeError):
        accumulate_stanza(codes, ordered=value)


def test_arguments_bind_by_keyword_and_reject_unknown_ones(codes):
    assert_array_equal(accumulate_stanza(codes=codes, ordered=True, window_back=2),
                       accumulate_stanza(codes, 2, 0, True, True))
    with pytest.raises(TypeError, match=r"kwargs = \{"):
        accumulate_stanza(codes, window=2)
    with pytest.raises(TypeError):
        accumulate_stanza(codes, 1, 0, True, False, 5)
    with pytest.raises(TypeError):
        accumulate_stanza()


def test_results_are_new_arrays(codes):
    before = codes.copy()
    out = accumulate_stanza(codes)
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata is False
    assert not np.shares_memory(out, codes)
    out[:] = 7.0
    assert_array_equal(codes, before)
    assert not np.shares_memory(accumulate_stanza(codes), out)


def test_signature_and_docstring_render(codes):
    doc = accumulate_stanza.__doc__
    assert doc.startswith(
        "accumulate_stanza(codes: ndarray[dtype=float64, shape=(*, *), order='C', device='cpu'], window_back: int = 1, "
        "window_forward: int = 0, binary: bool = True, ordered: bool = False) -> "
        "numpy.ndarray[dtype=float64, shape=(*, *)]\n\n"
        "Stanza-window accumulation.\n")
    assert undirected_connection_key.__doc__.startswith(
        "undirected_connection_key(n_codes: int, diagonal: bool = False) -> tuple\n\n(from, to) code indices")
