"""Connection keys of the three layouts."""
import numpy as np
import pytest
from numpy.testing import assert_array_equal

from _libkova import directed_connection_key, undirected_connection_key


def expected_undirected(n, diagonal):
    pairs = [(a, c) for c in range(n) for a in range(c + (1 if diagonal else 0))]
    return [p[0] for p in pairs], [p[1] for p in pairs]


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 7])
@pytest.mark.parametrize("diagonal", [False, True])
def test_undirected_key_walks_the_upper_triangle_column_by_column(n, diagonal):
    key = undirected_connection_key(n, diagonal)
    assert isinstance(key, tuple) and len(key) == 2
    for got, expected in zip(key, expected_undirected(n, diagonal), strict=True):
        assert got.dtype == np.int64 and got.ndim == 1
        assert_array_equal(got, expected)
    # The pair (a, c) sits in column c(c-1)/2 + a, or c(c+1)/2 + a with the diagonal.
    frm, to = key
    offset = to * (to + 1) // 2 if diagonal else to * (to - 1) // 2
    assert_array_equal(offset + frm, np.arange(len(frm)))


def test_worked_keys():
    assert_array_equal(undirected_connection_key(4), ([0, 0, 1, 0, 1, 2], [1, 2, 2, 3, 3, 3]))
    assert_array_equal(undirected_connection_key(3, diagonal=True), ([0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]))
    assert_array_equal(directed_connection_key(2), ([0, 1, 0, 1], [0, 0, 1, 1]))
    assert_array_equal(undirected_connection_key(1, True), ([0], [0]))
    assert_array_equal(directed_connection_key(1), ([0], [0]))


@pytest.mark.parametrize("n", [0, 1, 3, 5])
def test_directed_key_names_ground_then_response(n):
    frm, to = directed_connection_key(n)
    assert frm.dtype == np.int64 and to.dtype == np.int64
    assert_array_equal(to * n + frm, np.arange(n * n))  # column j*n + i is i -> j


def test_keys_share_no_memory():
    frm, to = undirected_connection_key(5)
    frm[:] = -1
    assert_array_equal(to, expected_undirected(5, False)[1])
    assert_array_equal(undirected_connection_key(5)[0], expected_undirected(5, False)[0])


@pytest.mark.parametrize("call", [
    lambda: undirected_connection_key(-1),
    lambda: undirected_connection_key(-(2**31), True),
    lambda: directed_connection_key(-5),
])
def test_negative_counts_are_refused(call):
    with pytest.raises(ValueError, match="n_codes must not be negative"):
        call()


@pytest.mark.parametrize("n, diagonal", [(46342, False), (65537, False), (65536, True), (2**31 - 1, False)])
def test_counts_beyond_32_bits_are_refused(n, diagonal):
    # 65537 would wrap to a small count (32768) in 32-bit arithmetic.
    with pytest.raises(RuntimeError, match=r"^Mat::init\(\): requested size is too large$"):
        undirected_connection_key(n, diagonal)


@pytest.mark.parametrize("call", [
    lambda: directed_connection_key(2**31 - 1),
    # Tens of gigabytes: refused up front rather than overcommitted and killed on writing.
    lambda: directed_connection_key(65537),
    lambda: undirected_connection_key(46341),
])
def test_keys_larger_than_memory_are_memory_errors(call):
    with pytest.raises(MemoryError):
        call()
