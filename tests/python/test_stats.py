"""Fit statistics (kova_correlation) and the conversation window analysis (ccd_window)."""
import math

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from scipy import stats

from _libkova import ccd_window, kova_correlation

ACKLAM_MAX_RELATIVE_ERROR = 1.15e-9


# --- kova_correlation -------------------------------------------------------------


def pairwise_reference(points, centroids, conf_level=0.95):
    """The definition: every pair i < j, earlier minus later, Pearson per dimension,
    Fisher bounds with the exact normal quantile and SE = 1/sqrt(M - 3)."""
    n, p = points.shape
    i, j = np.triu_indices(n, 1)
    dp = points[i] - points[j]
    dc = centroids[i] - centroids[j]
    z = stats.norm.ppf((conf_level + 1.0) / 2.0)
    se = 1.0 / math.sqrt(len(i) - 3)
    rows = []
    for d in range(p):
        r = stats.pearsonr(dp[:, d], dc[:, d]).statistic
        rows.append((r, math.tanh(math.atanh(r) - se * z), math.tanh(math.atanh(r) + se * z)))
    return np.array(rows).reshape(p, 3)


def recovered_quantile(result, n):
    """The z of each row, read back from its upper bound."""
    se = 1.0 / math.sqrt(n * (n - 1) // 2 - 3)
    return (np.arctanh(result[:, 2]) - np.arctanh(result[:, 0])) / se


def related_pair(rng, n, p, offset=0.0, scale=1.0, trend=0.0, slope=0.6):
    points = offset + scale * rng.normal(size=(n, p)) + trend * np.arange(n)[:, None]
    centroids = slope * points + scale * rng.normal(size=(n, p))
    return points, centroids


@pytest.mark.parametrize(
    "n, p, kwargs",
    [
        (4, 1, {}),
        (5, 3, {}),
        (40, 2, {"slope": -0.4}),
        (300, 4, {}),
        (300, 3, {"offset": 1e6}),  # large means: the closed forms must not cancel
        (200, 2, {"trend": 0.05}),  # differences of one sign dominate
        (150, 2, {"scale": 1e-150}),  # products of the sums leave the double range
        (150, 2, {"scale": 1e150}),
        (2000, 2, {"slope": 0.05}),
    ],
)
def test_matches_explicit_pairwise_computation(n, p, kwargs):
    rng = np.random.default_rng(n * 10 + p)
    points, centroids = related_pair(rng, n, p, **kwargs)
    result = kova_correlation(points, centroids)
    expected = pairwise_reference(points, centroids)
    assert result.shape == (p, 3)
    assert_allclose(result[:, 0], expected[:, 0], rtol=1e-12, atol=1e-14)
    # The bounds differ only by the quantile approximation: SE·z·1.15e-9 at most.
    assert_allclose(result[:, 1:], expected[:, 1:], rtol=0, atol=3e-9)


@pytest.mark.parametrize("conf_level", [-0.99, -0.96, -0.5, 0.5, 0.9, 0.95, 0.96, 0.99, 0.999999])
def test_quantile_is_within_the_approximation_error_in_every_region(conf_level):
    # conf_level ±0.96 puts q beyond 0.02425 and 0.97575: the two tails.
    rng = np.random.default_rng(3)
    points, centroids = related_pair(rng, 100, 2, slope=0.3)
    z = recovered_quantile(kova_correlation(points, centroids, conf_level), 100)
    exact = stats.norm.ppf((conf_level + 1.0) / 2.0)
    assert_allclose(z, exact, rtol=ACKLAM_MAX_RELATIVE_ERROR * 1.05)


def test_default_level_uses_the_central_formula_value():
    rng = np.random.default_rng(4)
    points, centroids = related_pair(rng, 50, 1)
    z = recovered_quantile(kova_correlation(points, centroids), 50)
    assert z[0] == pytest.approx(1.9599639861, abs=2e-10)
    assert abs(z[0] - 1.9599639845) > 1e-9  # the approximation, not the exact quantile


def test_ten_units_with_pair_correlation_point_eight():
    # y = x + t·e with e uncorrelated with x over the pair differences gives r = 0.8.
    rng = np.random.default_rng(5)
    x, e = rng.normal(size=10), rng.normal(size=10)
    i, j = np.triu_indices(10, 1)
    dx = x[i] - x[j] - (x[i] - x[j]).mean()
    de = e[i] - e[j] - (e[i] - e[j]).mean()
    e -= (de @ dx) / (dx @ dx) * x
    de = e[i] - e[j] - (e[i] - e[j]).mean()
    t = math.sqrt((1 / 0.64 - 1) * (dx @ dx) / (de @ de))
    result = kova_correlation(x[:, None], (x + t * e)[:, None])
    r, lower, upper = result[0]
    assert r == pytest.approx(0.8, abs=1e-13)
    assert lower == pytest.approx(0.66190, abs=5e-6)
    assert upper == pytest.approx(0.88558, abs=5e-6)
    z = 1.9599639861
    assert lower == pytest.approx(math.tanh(math.atanh(r) - z / math.sqrt(42)), abs=1e-10)


def test_three_units_have_the_widest_interval():
    points = np.array([[0.0, 1.0], [1.0, 3.0], [3.0, 2.0]])
    centroids = np.array([[0.5, 0.0], [0.7, 1.0], [2.0, 1.5]])
    result = kova_correlation(points, centroids, 0.9)
    assert np.all(np.abs(result[:, 0]) < 1)
    assert_array_equal(result[:, 1], [-1.0, -1.0])
    assert_array_equal(result[:, 2], [1.0, 1.0])


def test_level_zero_and_negative_levels():
    rng = np.random.default_rng(6)
    points, centroids = related_pair(rng, 30, 3)
    zero = kova_correlation(points, centroids, 0.0)
    assert_allclose(zero[:, 1], zero[:, 0], rtol=1e-14)
    assert_allclose(zero[:, 2], zero[:, 0], rtol=1e-14)
    negative = kova_correlation(points, centroids, -0.5)
    assert np.all(negative[:, 1] > negative[:, 2])


@pytest.mark.parametrize("conf_level", [1.0, 1.5, -1.0, -2.0, math.nan])
def test_levels_outside_the_open_interval_give_nan_bounds(conf_level):
    rng = np.random.default_rng(7)
    points, centroids = related_pair(rng, 20, 2)
    result = kova_correlation(points, centroids, conf_level)
    assert np.all(np.isfinite(result[:, 0]))
    assert np.all(np.isnan(result[:, 1:]))


def test_identical_points_and_centroids_correlate_exactly():
    rng = np.random.default_rng(8)
    points = rng.normal(size=(60, 4)) * [1.0, 1e-3, 1e3, 7.0] + 5.0
    result = kova_correlation(points, points.copy())
    assert_allclose(result[:, 0], 1.0, rtol=1e-14)
    exact = result[:, 0] == 1.0
    assert_array_equal(result[exact, 1:], 1.0)
    assert np.all(np.isnan(result[result[:, 0] > 1.0, 1:]))


def test_negative_linear_transform_correlates_minus_one():
    rng = np.random.default_rng(9)
    points = rng.normal(size=(40, 3))
    result = kova_correlation(points, -2.5 * points + 4.0)
    assert_allclose(result[:, 0], -1.0, rtol=1e-13)


def test_constant_and_non_finite_dimensions_are_nan_alone():
    rng = np.random.default_rng(10)
    points, centroids = related_pair(rng, 25, 5)
    points[:, 1] = 0.1  # constant: every pair difference is zero
    centroids[:, 2] = -3.7
    points[4, 3] = math.nan
    centroids[7, 4] = math.inf
    result = kova_correlation(points, centroids)
    assert np.all(np.isnan(result[1:, :]))
    assert_allclose(result[0], pairwise_reference(points[:, :1], centroids[:, :1])[0], rtol=1e-8)


def test_shifts_change_nothing_and_unit_order_counts():
    rng = np.random.default_rng(11)
    points, centroids = related_pair(rng, 80, 3)
    base = kova_correlation(points, centroids)
    shifted = kova_correlation(points + [10.0, -3.0, 1e4], centroids - 2.0)
    assert_allclose(shifted, base, rtol=1e-11)
    order = rng.permutation(80)
    reordered = kova_correlation(points[order], centroids[order])
    assert_allclose(reordered[:, 0], pairwise_reference(points[order], centroids[order])[:, 0], rtol=1e-12)


def test_extra_centroid_rows_and_columns_are_not_read():
    rng = np.random.default_rng(12)
    points, centroids = related_pair(rng, 30, 2)
    wider = np.hstack([centroids, np.full((30, 2), math.nan)])
    taller = np.vstack([wider, np.full((5, 4), math.nan)])
    assert_array_equal(kova_correlation(points, taller), kova_correlation(points, centroids))


def test_one_pair_and_one_dimension_is_nan():
    result = kova_correlation(np.array([[1.0], [2.0]]), np.array([[0.0], [5.0]]))
    assert result.shape == (1, 3)
    assert np.all(np.isnan(result))


@pytest.mark.parametrize("n", [0, 1, 2, 5])
def test_no_dimensions_give_an_empty_result(n):
    assert kova_correlation(np.empty((n, 0)), np.empty((n, 0))).shape == (0, 3)


@pytest.mark.parametrize(
    "points_shape, centroids_shape, error, message",
    [
        ((5, 2), (4, 2), IndexError, "Mat::elem(): index out of bounds"),
        ((2, 1), (1, 1), IndexError, "Mat::elem(): index out of bounds"),
        ((5, 0), (3, 0), IndexError, "Mat::elem(): index out of bounds"),
        ((5, 2), (5, 1), IndexError, "Mat::operator(): index out of bounds"),
        ((5, 2), (5, 0), IndexError, "Mat::operator(): index out of bounds"),
        ((1, 2), (1, 2), IndexError, "Mat::operator(): index out of bounds"),
        ((0, 1), (0, 1), IndexError, "Mat::operator(): index out of bounds"),
        ((2, 2), (2, 2), IndexError, "Mat::operator(): index out of bounds"),
        # One pair is correlated as a vector, so its widths must agree.
        ((2, 1), (2, 2), RuntimeError, "cor(): incompatible matrix dimensions"),
    ],
)
def test_failures(points_shape, centroids_shape, error, message):
    rng = np.random.default_rng(13)
    with pytest.raises(error) as info:
        kova_correlation(rng.normal(size=points_shape), rng.normal(size=centroids_shape))
    assert str(info.value).startswith(message)


def pair_sums_by_prefix(x, y):
    """Σ over i < j of d_x, d_y, d_x², d_y², d_x·d_y, from prefix sums over the later units."""
    n = len(x)
    later = lambda v: v.sum() - np.cumsum(v)  # noqa: E731  Σ_{j > i} v_j
    count = n - 1 - np.arange(n)
    sx = np.sum(count * x - later(x))
    sy = np.sum(count * y - later(y))
    sxx = np.sum(count * x * x - 2 * x * later(x) + later(x * x))
    syy = np.sum(count * y * y - 2 * y * later(y) + later(y * y))
    sxy = np.sum(count * x * y - x * later(y) - y * later(x) + later(x * y))
    return sx, sy, sxx, syy, sxy


def test_fifty_thousand_units_count_their_pairs_exactly():
    # n(n-1) no longer fits 32 bits here; the pair count and the bounds must still be right.
    n = 50_000
    rng = np.random.default_rng(14)
    points, centroids = related_pair(rng, n, 2)
    result = kova_correlation(points, centroids)
    pairs = n * (n - 1) // 2
    for d in range(2):
        sx, sy, sxx, syy, sxy = pair_sums_by_prefix(points[:, d] - points[:, d].mean(),
                                                    centroids[:, d] - centroids[:, d].mean())
        r = (sxy - sx * sy / pairs) / math.sqrt((sxx - sx * sx / pairs) * (syy - sy * sy / pairs))
        assert result[d, 0] == pytest.approx(r, rel=1e-12)
    z = (np.arctanh(result[:, 2]) - np.arctanh(result[:, 0])) * math.sqrt(pairs - 3)
    assert_allclose(z, stats.norm.ppf(0.975), rtol=ACKLAM_MAX_RELATIVE_ERROR)


@pytest.mark.slow
def test_fifty_thousand_units_match_every_pair():
    # Every one of the 1.25e9 pairs, formed block by block so that memory stays small.
    n, block = 50_000, 2_500
    rng = np.random.default_rng(15)
    points, centroids = related_pair(rng, n, 2)
    pairs = n * (n - 1) // 2
    result = kova_correlation(points, centroids)
    for d in range(2):
        x, y = points[:, d], centroids[:, d]
        sx = sy = sxx = syy = sxy = 0.0
        for a in range(0, n, block):
            for b in range(a, n, block):
                dx = np.subtract.outer(x[a:a + block], x[b:b + block]).ravel()
                dy = np.subtract.outer(y[a:a + block], y[b:b + block]).ravel()
                if a == b:  # only i < j: the rest of the block counts as zero
                    dx = np.triu(dx.reshape(block, block), 1).ravel()
                    dy = np.triu(dy.reshape(block, block), 1).ravel()
                sx, sy = sx + dx.sum(), sy + dy.sum()
                sxx, syy, sxy = sxx + dx @ dx, syy + dy @ dy, sxy + dx @ dy
        r = (sxy - sx * sy / pairs) / math.sqrt((sxx - sx * sx / pairs) * (syy - sy * sy / pairs))
        assert result[d, 0] == pytest.approx(r, rel=1e-12)


# --- ccd_window -------------------------------------------------------------------


def reference_window(conversations, max_window=20, min_overlap=10):
    """The lag-by-lag pooling and the peak and window rules, in plain NumPy."""
    d = max(max_window, 0)
    out = {
        "lag": np.arange(d + 1, dtype=float),
        "frob": np.full(d + 1, np.nan),
        "frob_sq_unbiased": np.full(d + 1, np.nan),
        "frob_unbiased_signed": np.full(d + 1, np.nan),
        "total_weight": np.zeros(d + 1),
    }
    widths = [c.shape[1] for c in conversations if c.shape[1] > 0]
    if widths:
        for lag in range(d + 1):
            s, w, e = np.zeros((widths[0], widths[0])), 0.0, 0.0
            for x in conversations:
                n = x.shape[0] - lag
                if n < min_overlap:
                    continue
                later, earlier = x[lag:], x[: x.shape[0] - lag]
                c = earlier.T @ later / n - np.outer(earlier.mean(0), later.mean(0))
                ss_later = ((later - later.mean(0)) ** 2).sum()
                ss_earlier = ((earlier - earlier.mean(0)) ** 2).sum()
                s += n * c
                w += n
                with np.errstate(divide="ignore", invalid="ignore"):
                    e += n * (ss_later / np.float64(n - 1)) * (ss_earlier / np.float64(n - 1))
            if w > 0:
                f = np.sum((s / w) ** 2)
                u = f - e / w**2
                out["frob"][lag] = math.sqrt(f)
                out["frob_sq_unbiased"][lag] = u
                out["frob_unbiased_signed"][lag] = np.sign(u) * math.sqrt(abs(u)) if not math.isnan(u) else u
                out["total_weight"][lag] = w
    peak_lag, window_size = 0, 1
    v = out["frob_unbiased_signed"]
    candidates = [lag for lag in range(1, max_window + 1) if np.isfinite(v[lag]) and v[lag] > 0]
    if candidates:
        peak_lag = max(candidates, key=lambda lag: (v[lag], -lag))
        falls = [lag for lag in range(peak_lag, max_window + 1) if v[lag] / v[peak_lag] <= 0.5]
        finite = [lag for lag in range(peak_lag, max_window + 1) if np.isfinite(v[lag])]
        window_size = falls[0] if falls else finite[-1]
    return {"window_size": window_size, "peak_lag": peak_lag, **out}


def assert_same_window(result, expected):
    assert list(result) == ["window_size", "peak_lag", "lag", "frob", "frob_sq_unbiased",
                            "frob_unbiased_signed", "total_weight"]
    assert type(result["window_size"]) is int and type(result["peak_lag"]) is int
    assert (result["window_size"], result["peak_lag"]) == (expected["window_size"], expected["peak_lag"])
    for key in ["lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight"]:
        assert result[key].dtype == np.float64
        assert_allclose(result[key], expected[key], rtol=1e-10, atol=1e-14, err_msg=key)


def coded(rng, lengths, n_codes=4, rate=0.3):
    return [(rng.random((t, n_codes)) < rate).astype(float) for t in lengths]


def planted(rng, lags, n_conversations=40, length=300, n_codes=5):
    """Code 1 on a line repeats code 0 from each of `lags` lines before."""
    conversations = []
    for _ in range(n_conversations):
        x = (rng.random((length, n_codes)) < 0.3).astype(float)
        for lag in lags:
            x[lag:, 1] = np.maximum(x[lag:, 1], x[:-lag, 0])
        conversations.append(x)
    return conversations


@pytest.mark.parametrize(
    "lengths, max_window, min_overlap",
    [
        ([50, 12, 200, 9, 31], 20, 10),
        ([50, 12, 200, 9, 31], 7, 3),
        ([40, 25], 30, 10),  # lags that no conversation reaches keep their initial values
        ([5, 6, 8], 7, 1),  # single-line overlaps: 0/0 noise
        ([300], 0, 10),
        ([300], -4, 10),
    ],
)
def test_matches_lag_by_lag_reference(lengths, max_window, min_overlap):
    rng = np.random.default_rng(len(lengths) * 100 + max_window)
    conversations = coded(rng, lengths)
    assert_same_window(ccd_window(conversations, max_window, min_overlap),
                       reference_window(conversations, max_window, min_overlap))


def test_real_valued_codes_match_reference():
    rng = np.random.default_rng(20)
    conversations = [rng.normal(size=(t, 6)) + np.arange(6) for t in (80, 120, 15)]
    conversations[1][3:, 2] += 0.8 * conversations[1][:-3, 4]
    assert_same_window(ccd_window(conversations, 12, 5), reference_window(conversations, 12, 5))


@pytest.mark.parametrize("conversations", [[], [np.empty((30, 0)), np.empty((0, 0))]])
def test_nothing_to_pool_keeps_initial_values(conversations):
    result = ccd_window(conversations)
    assert (result["window_size"], result["peak_lag"]) == (1, 0)
    assert_array_equal(result["lag"], np.arange(21.0))
    for key in ["frob", "frob_sq_unbiased", "frob_unbiased_signed"]:
        assert result[key].shape == (21,) and np.all(np.isnan(result[key]))
    assert_array_equal(result["total_weight"], np.zeros(21))


@pytest.mark.parametrize(
    "conversations, max_window",
    [
        ([], 2**31 - 1),  # five vectors of 2**31 lags: about 86 GB
        ([np.zeros((12, 40_000))], 20),  # 40,000² accumulators and temporaries: about 51 GB
    ],
)
def test_work_larger_than_memory_is_refused(conversations, max_window):
    with pytest.raises(MemoryError):
        ccd_window(conversations, max_window)


@pytest.mark.parametrize("max_window", [0, -1, -(2**31)])
def test_no_lag_beyond_zero_still_computes_lag_zero(max_window):
    x = coded(np.random.default_rng(21), [40])[0]
    result = ccd_window([x], max_window)
    assert (result["window_size"], result["peak_lag"]) == (1, 0)
    assert_array_equal(result["lag"], [0.0])
    # Lag 0 compares each line with itself: the covariance with divisor n.
    assert result["frob"][0] == pytest.approx(np.linalg.norm(np.cov(x, rowvar=False, bias=True)), rel=1e-12)
    assert result["total_weight"][0] == 40.0


def test_fifteen_lines_reach_five_lags():
    x = coded(np.random.default_rng(22), [15])[0]
    result = ccd_window([x])
    lags = np.arange(21)
    assert_array_equal(result["total_weight"], np.where(lags <= 5, 15.0 - lags, 0.0))
    assert np.all(np.isfinite(result["frob"][:6]))
    assert np.all(np.isnan(result["frob"][6:]))


def test_single_line_overlap_has_no_noise_estimate():
    x = coded(np.random.default_rng(23), [4], rate=0.5)[0]
    result = ccd_window([x], 3, 1)
    assert result["total_weight"][3] == 1.0
    assert np.isfinite(result["frob"][3])
    assert np.isnan(result["frob_sq_unbiased"][3]) and np.isnan(result["frob_unbiased_signed"][3])


def test_planted_dependence_peaks_at_its_lag_and_falls_after_it():
    conversations = planted(np.random.default_rng(24), lags=[3])
    result = ccd_window(conversations, 10)
    assert result["peak_lag"] == 3
    assert result["window_size"] == 4  # the half-fall rule
    assert_same_window(result, reference_window(conversations, 10))


def test_curve_that_never_falls_takes_its_last_finite_lag():
    # Fifteen lines reach lags 0 … 5 only; the dependence peaks at the last of them.
    conversations = planted(np.random.default_rng(25), lags=[5], n_conversations=400, length=15)
    result = ccd_window(conversations)
    assert np.isnan(result["frob_unbiased_signed"][6:]).all()
    assert (result["peak_lag"], result["window_size"]) == (5, 5)
    assert_same_window(result, reference_window(conversations))


def test_conversations_that_do_not_take_part_may_differ_in_codes():
    rng = np.random.default_rng(26)
    three = coded(rng, [40, 25], n_codes=3)
    short_four = coded(rng, [9], n_codes=4)  # below min_overlap: never read
    assert_same_window(ccd_window([np.empty((5, 0))] + three + short_four), reference_window(three))


@pytest.mark.parametrize(
    "shapes, max_window, min_overlap, error, message",
    [
        ([(20, 3), (20, 4)], 20, 10, RuntimeError, "addition: incompatible matrix dimensions: 3x3 and 4x4"),
        ([(20, 3), (20, 0)], 20, 10, RuntimeError, "addition: incompatible matrix dimensions: 3x3 and 0x0"),
        ([(20, 3), (5, 3)], 20, 0, IndexError, "Mat::rows(): indices out of bounds or incorrectly used"),
        ([(20, 3), (0, 3)], 20, 0, IndexError, "Mat::rows(): indices out of bounds or incorrectly used"),
        ([(3, 3), (5, 3)], 4, -2, IndexError, "Mat::rows(): indices out of bounds or incorrectly used"),
        # Lags are pooled in turn: the mismatch at lag 0 comes before the short
        # conversation's failure at lag 5.
        ([(5, 3), (20, 4)], 20, 0, RuntimeError, "addition: incompatible matrix dimensions: 3x3 and 4x4"),
        ([(0, 3), (20, 4)], 20, 0, IndexError, "Mat::rows(): indices out of bounds or incorrectly used"),
    ],
)
def test_failures_of_the_analysis(shapes, max_window, min_overlap, error, message):
    rng = np.random.default_rng(27)
    with pytest.raises(error) as info:
        ccd_window([rng.random(shape) for shape in shapes], max_window, min_overlap)
    assert str(info.value) == message


def test_short_conversations_are_fine_while_they_reach_every_lag():
    x = coded(np.random.default_rng(28), [6])[0]
    assert_same_window(ccd_window([x], 5, 0), reference_window([x], 5, 0))


class RaisingArray:
    def __array__(self, dtype=None, copy=None):
        raise ValueError("not an array")


@pytest.mark.parametrize(
    "element", [[[1.0, 0.0]] * 12, np.ones(12), np.ones((12, 2, 1)), "codes", None, np.ones((12, 2), complex),
                RaisingArray()]
)
def test_elements_that_are_not_code_matrices_fail_the_cast(element):
    good = np.ones((12, 2))
    with pytest.raises(RuntimeError, match="^std::bad_cast$"):
        ccd_window([good, element])


def test_elements_convert_like_array_arguments():
    rng = np.random.default_rng(29)
    x = coded(rng, [60])[0]
    expected = ccd_window([x, x[::-1].copy()], 8)
    wide = np.zeros((60, 8))
    wide[:, ::2] = x
    for variant in [np.asfortranarray(x), x.astype(np.int64), x.astype(np.float32), wide[:, ::2]]:
        assert_same_window(ccd_window([variant, x[::-1]], 8), expected)

    class Conversations(list):
        pass

    assert_same_window(ccd_window(Conversations([x, x[::-1]]), 8), expected)


@pytest.mark.parametrize(
    "args", [((np.ones((12, 2)),),), ([], 2.0), ([], "3"), ([], 20, 2**31), ([], None), (None,)]
)
def test_arguments_of_the_wrong_kind(args):
    with pytest.raises(TypeError, match=r"^ccd_window\(\): incompatible function arguments"):
        ccd_window(*args)


def test_signatures_and_docstrings():
    assert ccd_window.__doc__ == "ccd_window(conversations: list, max_window: int = 20, min_overlap: int = 10) -> dict"
    assert kova_correlation.__doc__.endswith(
        "\n\nPearson correlation + CI between unit points and centroids.\n"
        "Returns (n_dims \u00d7 3) array: columns are [r, ci_lower, ci_upper]."
    )
    assert "conf_level: float = 0.95" in kova_correlation.__doc__
