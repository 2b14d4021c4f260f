"""Stanza-window accumulation against a direct NumPy computation of the same counts."""
import numpy as np
import pytest
from numpy.testing import assert_array_equal

from _libkova import accumulate_stanza

pytestmark = pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")

UNBOUNDED = 2**31 - 1


def window_bounds(j, n_rows, window_back, window_forward):
    if window_back == UNBOUNDED:
        start = 0
    elif window_back == 0:
        start = j
    else:
        start = max(0, j - window_back + 1)
    end = n_rows - 1 if window_forward == UNBOUNDED else min(j + max(window_forward, 0), n_rows - 1)
    return start, end


def pair_products(v):
    """v[a] * v[c] for c = 1..n-1 (outer), a = 0..c-1 (inner)."""
    return np.array([v[a] * v[c] for c in range(1, len(v)) for a in range(c)])


def direct_undirected(codes, window_back, window_forward):
    n_rows, n_codes = codes.shape
    out = np.zeros((n_rows, n_codes * (n_codes - 1) // 2))
    for j in range(n_rows):
        start, end = window_bounds(j, n_rows, window_back, window_forward)
        row = pair_products(codes[start:end + 1].sum(axis=0))
        if j > start:
            row = row - pair_products(codes[start:j].sum(axis=0))
        if end > j:
            row = row - pair_products(codes[j + 1:end + 1].sum(axis=0))
        out[j] = row
    return out


def direct_directed(codes, window_back):
    n_rows, n_codes = codes.shape
    out = np.zeros((n_rows, n_codes * n_codes))
    for k in range(n_rows):
        start, _ = window_bounds(k, n_rows, window_back, 0)
        ground = codes[start:k].sum(axis=0) if start < k else np.zeros(n_codes)
        response = codes[k]
        m = np.outer(ground, response) + 0.5 * np.outer(response, response)
        np.fill_diagonal(m, ground * response)
        out[k] = m.T.ravel()  # column m*n + i holds M[i, m]
    return out


def binarised(a):
    return np.where(a > 0, 1.0, a)


@pytest.fixture(scope="module")
def codes():
    rng = np.random.default_rng(11)
    c = (rng.random((37, 5)) < 0.4).astype(float)
    c[5] *= 2.0  # small integers beyond 0/1 stay exact
    c[8] = [-1.0, 1.0, -2.0, 1.0, 0.0]  # negative weights: the binary step keeps them
    return c


WINDOWS = [
    (1, 0), (0, 0), (2, 0), (4, 0), (4, 2), (3, -5), (1, 3),
    (UNBOUNDED, 0), (UNBOUNDED, UNBOUNDED), (2, UNBOUNDED), (UNBOUNDED, 3), (100, 100),
]


@pytest.mark.parametrize("window_back, window_forward", WINDOWS)
@pytest.mark.parametrize("binary", [False, True])
def test_undirected_counts_match_direct_computation(codes, window_back, window_forward, binary):
    expected = direct_undirected(codes, window_back, window_forward)
    if binary:
        expected = binarised(expected)
    got = accumulate_stanza(codes, window_back, window_forward, binary=binary)
    assert got.shape == (37, 10) and got.dtype == np.float64
    assert_array_equal(got, expected)


@pytest.mark.parametrize("window_back", [1, 0, 2, 5, -3, -(2**31), UNBOUNDED])
@pytest.mark.parametrize("binary", [False, True])
def test_directed_counts_match_direct_computation(codes, window_back, binary):
    expected = direct_directed(codes, window_back)
    if binary:
        expected = binarised(expected)
    got = accumulate_stanza(codes, window_back, window_forward=7, binary=binary, ordered=True)
    assert got.shape == (37, 25)
    assert_array_equal(got, expected)


def test_small_worked_cases():
    # Codes A and C in one line: A & C only.
    assert_array_equal(accumulate_stanza(np.array([[1.0, 0.0, 1.0]])), [[0.0, 1.0, 0.0]])
    two_lines = np.array([[1.0, 0.0], [0.0, 1.0]])
    assert_array_equal(accumulate_stanza(two_lines, 2, binary=False), [[0.0], [1.0]])
    directed = accumulate_stanza(two_lines, 2, binary=False, ordered=True)
    assert_array_equal(directed, [[0, 0, 0, 0], [0, 0, 1.0, 0]])
    # Two codes in the focal line split half to each direction, never to themselves.
    both = accumulate_stanza(np.array([[1.0, 1.0]]), binary=False, ordered=True)
    assert_array_equal(both, [[0.0, 0.5, 0.5, 0.0]])
    assert_array_equal(accumulate_stanza(np.array([[1.0, 1.0]]), ordered=True), [[0.0, 1.0, 1.0, 0.0]])
    # Weighted codes multiply; the binary step maps positives to 1 and keeps the rest.
    assert_array_equal(accumulate_stanza(np.array([[2.0, 2.0, -1.0]]), binary=False), [[4.0, -2.0, -2.0]])
    assert_array_equal(accumulate_stanza(np.array([[2.0, 2.0, -1.0]])), [[1.0, -2.0, -2.0]])


@pytest.mark.parametrize("shape, ordered, expected", [
    ((4, 1), False, (4, 0)), ((4, 0), False, (4, 0)), ((4, 0), True, (4, 0)),
    ((0, 5), False, (0, 10)), ((0, 5), True, (0, 25)), ((0, 0), False, (0, 0)),
])
def test_zero_sizes(shape, ordered, expected):
    for window in [(1, 0), (UNBOUNDED, UNBOUNDED), (-4, 2)] if shape[0] == 0 or ordered else [(1, 0), (9, 9)]:
        out = accumulate_stanza(np.ones(shape), *window, ordered=ordered)
        assert out.shape == expected and out.dtype == np.float64


@pytest.mark.parametrize("window_back, window_forward, message", [
    (-1, 0, "Mat::rows(): indices out of bounds or incorrectly used"),
    (-2**31, 2**31 - 2, "Mat::rows(): indices out of bounds or incorrectly used"),
    (-1, 2, "Mat::tail_rows(): size out of bounds"),
    (-3, UNBOUNDED, "Mat::tail_rows(): size out of bounds"),
])
def test_negative_window_back_is_refused_in_undirected_mode(window_back, window_forward, message):
    for n_codes in (3, 1):
        with pytest.raises(IndexError, match=r"^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
            accumulate_stanza(np.ones((10, n_codes)), window_back, window_forward)


def test_column_counts_beyond_32_bits_are_refused():
    # No rows, so only the column count is at stake; the arrays hold no data.
    assert accumulate_stanza(np.empty((0, 46341))).shape == (0, 46341 * 46340 // 2)
    assert accumulate_stanza(np.empty((0, 65535)), ordered=True).shape == (0, 65535**2)
    for n_codes, ordered in [(46342, False), (65537, False), (65536, True)]:
        with pytest.raises(RuntimeError, match=r"^Mat::init\(\): requested size is too large$"):
            accumulate_stanza(np.empty((0, n_codes)), ordered=ordered)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("window_back, window_forward", [(5, 0), (5, 3), (UNBOUNDED, 0), (3, UNBOUNDED)])
def test_non_finite_values_reach_exactly_the_windows_that_hold_them(value, window_back, window_forward):
    rng = np.random.default_rng(3)
    codes = (rng.random((60, 4)) < 0.5).astype(float)
    bad_row = 20
    codes[bad_row, 1] = value
    got = accumulate_stanza(codes, window_back, window_forward, binary=False)
    assert_array_equal(got, direct_undirected(codes, window_back, window_forward))
    for j in range(60):
        start, end = window_bounds(j, 60, window_back, window_forward)
        if not start <= bad_row <= end:
            assert np.isfinite(got[j]).all(), j
    directed = accumulate_stanza(codes, window_back, ordered=True, binary=False)
    assert_array_equal(directed, direct_directed(codes, window_back))
    for k in range(60):
        start, _ = window_bounds(k, 60, window_back, 0)
        if k != bad_row and not start <= bad_row < k:
            assert np.isfinite(directed[k]).all(), k


def test_long_windows_stay_exact_on_long_conversations():
    # Window sums are kept incrementally; integer codes must still give exact counts.
    rng = np.random.default_rng(5)
    codes = rng.integers(0, 3, size=(3000, 4)).astype(float)
    for window_back, window_forward in [(700, 0), (UNBOUNDED, 0), (50, 900)]:
        got = accumulate_stanza(codes, window_back, window_forward, binary=False)
        for j in (0, 1, 699, 700, 1500, 2999):
            start, end = window_bounds(j, 3000, window_back, window_forward)
            whole = codes[start:end + 1].sum(axis=0)
            before = codes[start:j].sum(axis=0)
            after = codes[j + 1:end + 1].sum(axis=0)
            expected = pair_products(whole) - pair_products(before) - pair_products(after)
            assert_array_equal(got[j], expected)
