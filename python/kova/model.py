"""The network space of a set of units: a rotation of their line weights, the codes placed
as nodes in it, and how well the nodes reproduce the units' points."""

from __future__ import annotations

import dataclasses
import warnings
from collections.abc import Sequence

import numpy as np
import pandas as pd

from kova import _engine
from kova import _validation as validation
from kova import network as lookups
from kova.exceptions import DataWarning
from kova.network import Network

# Below this share of the data's size, a spread or a difference of means counts as none.
_ZERO_DIFFERENCE = 1e-12
# Spearman's rho of the pair differences is exact (all pairs) up to this many units; beyond,
# it ranks this many units' worth of pairs, drawn uniformly with this seed.
SPEARMAN_EXACT_UNITS = 3000
SPEARMAN_SEED = 20240611


class _Rotation(validation.Constraint):
    """ "svd", a MeansRotation, a non-empty list of them, or a GeneralizedMeansRotation."""

    def check(self, value, name: str):
        if isinstance(value, (MeansRotation, GeneralizedMeansRotation)) or (isinstance(value, str) and value == "svd"):
            return value
        if isinstance(value, (list, tuple)):
            if not value:
                raise ValueError(
                    f'{name}: an empty list names no axis; give at least one kova.MeansRotation, or rotation="svd"'
                )
            wrong = [r for r in value if not isinstance(r, MeansRotation)]
            if wrong:
                raise TypeError(
                    f"{name}: a list of rotations may hold only kova.MeansRotation objects, got {wrong[0]!r}"
                )
            return list(value)
        error = ValueError if isinstance(value, str) else TypeError
        raise error(
            f'{name}: expected "svd", a kova.MeansRotation, a list of them, or a '
            f"kova.GeneralizedMeansRotation, got {value!r}"
        )


# The parameters of Model, checked by fit (scikit-learn's convention: __init__ stores them as given).
_FIT_CONSTRAINTS = {
    "normalize": validation.Flag(),
    "circle": validation.Flag(),
    "conf_level": validation.Fraction(),
    "rotation": _Rotation(),
    "dims": validation.Dims(),
}
_GMR_CONSTRAINTS = {
    "x_categorical": validation.Flag(),
    "y_categorical": validation.Flag(),
    "n_lambda": validation.Whole(1),
    "k_folds": validation.Whole(2),
}


@dataclasses.dataclass(frozen=True)
class MeansRotation:
    """An axis through the difference of two group means.

    The axis runs from the mean point of the units whose `by` is `b` towards that of the
    units whose `by` is `a`; the model turns it so that group `a` scores higher. Give a list
    of several for one axis per pair, in order ("MR1", "MR2", ...).

    Parameters
    ----------
    by : hashable
        A metadata column or, failing that, a level of the unit labels.
    a, b : object
        The two values of `by` whose units make the two groups (at least two units each).
    """

    by: object
    a: object
    b: object


@dataclasses.dataclass(frozen=True, repr=False)
class GeneralizedMeansRotation:
    """The axis most explained by a metadata column once covariates are accounted for.

    The first axis ("GMR1") follows `x` after a cross-validated lasso adjustment for the
    `covariates`; the second follows `y` in the same way or, without `y`, is the leading SVD
    axis of what remains.

    Parameters
    ----------
    x : hashable
        The first target: a metadata column.
    covariates : sequence of hashable, default ()
        Numeric metadata columns to adjust for.
    y : hashable, optional
        The second target.
    x_categorical, y_categorical : bool, default False
        Treat the target as groups: it is coded 0 … g − 1 in the order of its pandas
        categories, else of its sorted values (the model keeps the mapping in
        `categories_`).
    n_lambda : int, default 50
        Penalties on the lasso path.
    k_folds : int, default 5
        Folds of the cross-validation.
    """

    x: object
    covariates: Sequence = ()
    y: object = None
    x_categorical: bool = False
    y_categorical: bool = False
    n_lambda: int = 50
    k_folds: int = 5

    def __repr__(self) -> str:
        shown = [repr(self.x)] + [
            f"{field.name}={getattr(self, field.name)!r}"
            for field in dataclasses.fields(self)[1:]
            if getattr(self, field.name) != field.default
        ]
        return f"GeneralizedMeansRotation({', '.join(shown)})"


class Model:
    """A network space fitted to the units of a `kova.Network`.

    Parameters
    ----------
    rotation : "svd", MeansRotation, list of MeansRotation, or GeneralizedMeansRotation
        How the axes are chosen.
    normalize : bool, default True
        Scale each unit's line weights to unit Euclidean length first (all-zero rows stay zero).
    dims : int or None, default None
        The number of leading axes kept for the points and the node fit (None: all).
    circle : bool, default False
        Move the nodes onto the circle in the first two axes (mode "equal") and recompute
        the centroids.
    conf_level : float, default 0.95
        Level of the intervals of `fit_quality_`, strictly between 0 and 1.

    Attributes
    ----------
    points_ : DataFrame
        The units' points, units × axes.
    nodes_ : DataFrame
        The codes' nodes, codes × axes.
    centroids_ : DataFrame
        Each unit's node centroid, units × axes.
    rotation_ : DataFrame
        The axes, connections × axes.
    eigenvalues_ : Series
        Per axis (0.0 for a named axis).
    variance_share_ : Series
        Each axis's share of the total variance of the centred matrix.
    fit_quality_ : DataFrame
        Per axis, the correlation of the points' and the centroids' pair differences:
        Pearson's (columns r, ci_low, ci_high) and Spearman's, on their ranks (rho,
        rho_low, rho_high). Both intervals are Fisher's z over the pairs, Spearman's with
        the Bonett–Wright standard error √((1 + ρ²/2)/(M − 3)), which allows for the
        larger spread of a rank correlation. Spearman's uses every pair up to 3,000 units,
        beyond a seeded uniform sample of 3,000 units' worth of pairs; `attrs` say which
        (``rank_pairs``, ``rank_sampled``). It is computed when first read: on a large
        network, ranking those pairs takes longer than the fit itself.
    means_ : Series
        The fitted column means.
    network_ : Network
        The fitted network.
    categories_ : dict
        For each categorical target column, the mapping level -> code.
    """

    def __init__(self, rotation="svd", *, normalize=True, dims=None, circle=False, conf_level=0.95):
        self.rotation = rotation
        self.normalize = normalize
        self.dims = dims
        self.circle = circle
        self.conf_level = conf_level

    # scikit-learn's parameter protocol, so that the model can be cloned and searched over.
    _PARAMS = ("rotation", "normalize", "dims", "circle", "conf_level")

    def get_params(self, deep: bool = True) -> dict:
        return {name: getattr(self, name) for name in self._PARAMS}

    def set_params(self, **params) -> Model:
        for name, value in params.items():
            if name not in self._PARAMS:
                raise ValueError(
                    f"set_params: Model has no parameter {name!r}; its parameters are {list(self._PARAMS)}"
                )
            setattr(self, name, value)
        return self

    def __repr__(self) -> str:
        defaults = Model().get_params()
        shown = [
            f"{name}={value!r}"
            for name, value in self.get_params().items()
            if name != "rotation" and not _same(value, defaults[name])
        ]
        if not _same(self.rotation, "svd"):
            shown.insert(0, repr(self.rotation))
        return f"Model({', '.join(shown)})"

    # -- fitting ----------------------------------------------------------------------------

    def fit(self, network: Network) -> Model:
        """Fit the space to the units of `network`.

        Parameters
        ----------
        network : Network
            At least three units, made by `kova.accumulate`.

        Returns
        -------
        Model
            The model itself, fitted.
        """
        network = lookups.checked_network(network, "fit: network", finite=False)  # see _svd_axes
        checked = validation.validate(_FIT_CONSTRAINTS, self.get_params())
        normalize, circle, conf_level = checked["normalize"], checked["circle"], checked["conf_level"]
        rotation = checked["rotation"]
        n_units, n_connections = network.line_weights.shape
        if n_units < 3:
            raise ValueError(f"fit: the network has {n_units} unit(s); a model needs at least three")
        if n_connections == 0:
            raise ValueError(
                f"fit: the network has no connections ({len(network.codes)} code(s)); a model needs at least one"
            )
        space = f"a network of {len(network.codes)} codes ({n_connections} connections)"
        dims = (
            n_connections
            if checked["dims"] is None
            else validation.dims_within(checked["dims"], n_connections, "dims", space)
        )
        if circle and dims < 2:
            raise ValueError(
                f"circle: True moves the nodes in the plane of the first two axes, so it needs "
                f"dims >= 2, got dims={dims}; keep two axes or more, or circle=False"
            )
        svd = isinstance(rotation, str)
        # The points, the centroids and the node weights (the working blocks and the Gram
        # matrix or R are small); a named rotation also takes the scaled and centred weights
        # and copies of them.
        validation.require_memory(
            8.0 * (n_units * ((0 if svd else 4) * n_connections + 2 * dims + len(network.codes)))
            + 8.0 * 4 * n_connections**2,
            f"fit: a model of {n_units:,} units × {n_connections:,} connections",
        )
        raw = network.line_weights.to_numpy(dtype=float)
        # Unit rows bound every scaled weight by 1; raw ones need their largest.
        largest_weight = 1.0 if normalize else _largest_unscaled_weight(raw)
        if svd:
            # One pass scales the weights and reduces the centred rows to the small matrix whose
            # decomposition gives the axes; a second gives the points and the nodes' fit. The
            # left singular vectors are never formed, nor a scaled copy of the weights.
            if not _first_units_vary(raw, normalize, largest_weight):
                _require_variance(_scaled(raw, normalize), normalize)
            fitted = _svd_axes(network, raw, normalize, dims)
            n_unconnected = _warn_unconnected(network) if fitted["zero_rows"] else 0
            means, largest = fitted["means"], fitted["column_largest"]
            names = [f"SVD{j + 1}" for j in range(dims)]
            full_rotation, eigenvalues = fitted["rotation"], fitted["eigenvalues"]
            categories: dict = {}
        else:
            lookups.checked_network(network, "fit: network")
            n_unconnected = _warn_unconnected(network)
            # The named rotations keep their own scaling and means: their trailing axes,
            # arbitrary where the units span less than the space, stay the core's.
            weights = _scaled(raw, normalize)
            means, largest = weights.mean(axis=0), np.abs(weights).max(axis=0)
            centred = _require_variance(weights, normalize)
            result, categories, contrasts = _rotate(rotation, centred, network)
            _orient(result["rotation"], centred, contrasts)
            del centred, weights
            names = list(result["column_names"])[:dims]
            full_rotation, eigenvalues = result["rotation"], result["eigenvalues"]
            fitted = _engine.centred_qr(raw, normalize)  # R, for the nodes' rank and the total variance
            fitted["total"] = np.square(fitted["r"]).sum()
        points, nodes, centroids, point_sums, point_squares = _fit_nodes(
            raw,
            normalize,
            means,
            np.ascontiguousarray(full_rotation[:, :dims]),
            largest,
            network,
            circle,
            lambda exact: _engine.centred_qr(raw, normalize) if exact else fitted,
        )
        # Each axis's variance from its points; on the Gram route it is the kept axes' variance,
        # a Rayleigh quotient, second-order accurate in the axis's error where the Gram
        # matrix's own eigenvalue is first-order.
        variances = (point_squares - point_sums**2 / n_units) / (n_units - 1)
        if "gram" in fitted:
            eigenvalues = eigenvalues.copy()
            eigenvalues[:dims] = variances
        fit_quality = _engine.kova_correlation(points, centroids, conf_level)
        _warn_degenerate_intervals(fit_quality, names, n_units, n_units - n_unconnected)

        # New index objects: a name set on a result must not rename the network's labels.
        units, connections = network.units.copy(), network.connections.copy()
        codes = pd.Index(network.codes, name="code")
        axes = pd.Index(names, name="axis")
        # The engine's new arrays become the frames' own, uncopied.
        self.points_ = pd.DataFrame(points, index=units, columns=axes, copy=False)
        self.nodes_ = pd.DataFrame(nodes, index=codes, columns=axes, copy=False)
        self.centroids_ = pd.DataFrame(centroids, index=units, columns=axes, copy=False)
        self.rotation_ = pd.DataFrame(full_rotation[:, :dims], index=connections, columns=axes)
        self.eigenvalues_ = pd.Series(eigenvalues[:dims], index=axes, name="eigenvalue")
        total = fitted["total"] / (n_units - 1)  # the centred matrix's sum of squares
        self.variance_share_ = pd.Series(variances / total, index=axes, name="variance share")
        # Pearson's columns now; Spearman's, which ranks millions of pair differences on a
        # large network, when fit_quality_ is first read.
        self._pearson_fit = pd.DataFrame(fit_quality, index=axes, columns=["r", "ci_low", "ci_high"])
        self._fit_quality: pd.DataFrame | None = None
        self._fitted_conf_level = conf_level
        self.means_ = pd.Series(means, index=connections, name="mean")
        self.categories_ = categories
        self.network_ = network
        self._normalized = normalize  # as fitted, whatever set_params does later
        return self

    @property
    def fit_quality_(self) -> pd.DataFrame:
        # Documented with the attributes above; computed once, on first reading.
        validation.require_fitted(self, "fit_quality_")
        if self._fit_quality is None:
            points, centroids = self.points_.to_numpy(), self.centroids_.to_numpy()
            rank_fit = _engine.pair_difference_spearman(
                points, centroids, self._fitted_conf_level, SPEARMAN_EXACT_UNITS, SPEARMAN_SEED
            )
            rank_columns = pd.DataFrame(
                rank_fit["table"], index=self._pearson_fit.index, columns=["rho", "rho_low", "rho_high"]
            )
            table = pd.concat([self._pearson_fit, rank_columns], axis=1)
            table.attrs.update(rank_pairs=rank_fit["pairs"], rank_sampled=rank_fit["sampled"])
            self._fit_quality = table
        return self._fit_quality

    def transform(self, network: Network) -> pd.DataFrame:
        """The points of another network's units in the fitted space.

        The same normalisation, the fitted means and rotation; on the fitting network this
        reproduces `points_`.

        Parameters
        ----------
        network : Network
            Accumulated with the model's codes and direction.

        Returns
        -------
        DataFrame
            Units × axes.
        """
        validation.require_fitted(self, "transform")
        network = lookups.checked_network(network, "transform: network")
        lookups.require_same_layout(self.network_, network, "transform: network")
        weights = _scaled(network.line_weights.to_numpy(dtype=float), self._normalized)
        points = (weights - self.means_.to_numpy()) @ self.rotation_.to_numpy()
        return pd.DataFrame(points, index=network.units.copy(), columns=self.rotation_.columns.copy())

    def fit_transform(self, network: Network) -> pd.DataFrame:
        """Fit the space to `network` and return its points.

        Parameters
        ----------
        network : Network
            As for `fit`.

        Returns
        -------
        DataFrame
            A copy of `points_`.
        """
        return self.fit(network).points_.copy()

    def mean_network(self, units=None) -> pd.Series:
        """The mean line weights of some units, scaled as the model scales them.

        This is what `plot_network` draws.

        Parameters
        ----------
        units : None, boolean mask, or list of unit labels
            The units (None: all).

        Returns
        -------
        Series
            One weight per connection.
        """
        validation.require_fitted(self, "mean_network")
        chosen = lookups.selected_units(self.network_, units, "mean_network: units")
        weights = _scaled(self.network_.line_weights.to_numpy(dtype=float), self._normalized)
        return pd.Series(weights[chosen].mean(axis=0), index=self.network_.connections.copy(), name="mean line weight")

    # -- comparison and pictures ------------------------------------------------------------

    def compare(self, by, a=None, b=None, dims=2):
        """Group `a` against group `b` on each of the first `dims` axes, or, without `a` and
        `b`, every group of `by` (a `kova.GroupComparison`).

        See `kova.compare`, which this calls.
        """
        from kova.compare import compare

        return compare(self, by, a, b, dims=dims)

    def plot_network(self, ax=None, units=None, **options):
        """The mean network of the selected units.

        See `kova.plot.plot_network`, which this calls.
        """
        from kova.plot import plot_network

        return plot_network(self, ax=ax, units=units, **options)

    def plot_points(self, by=None, **options):
        """The units' points and the group means with 95 % intervals.

        See `kova.plot.plot_points`, which this calls.
        """
        from kova.plot import plot_points

        return plot_points(self, by=by, **options)

    def plot_difference(self, by, a, b, **options):
        """The subtracted network of two groups.

        See `kova.plot.plot_difference`, which this calls.
        """
        from kova.plot import plot_difference

        return plot_difference(self, by, a, b, **options)

    def plot_group_networks(self, by, groups=None, **options):
        """The mean network of each group, side by side on one width scale.

        See `kova.plot.plot_group_networks`, which this calls.
        """
        from kova.plot import plot_group_networks

        return plot_group_networks(self, by, groups=groups, **options)

    def trajectory_means(self, trajectories, by=None, **options):
        """Each group's mean point at each time segment, with its interval per axis.

        See `kova.trajectory_means`, which this calls.
        """
        from kova.trajectories import trajectory_means

        return trajectory_means(self, trajectories, by, **options)

    def plot_trajectories(self, trajectories, by=None, **options):
        """Each group's means joined in time order by arrows, with the nodes behind.

        See `kova.plot.plot_trajectories`, which this calls.
        """
        from kova.plot import plot_trajectories

        return plot_trajectories(self, trajectories, by, **options)

    def to_html(self, path, *, by=None, title=None, lines=None, text=None, max_lines=20, trajectories=None):
        """Write one self-contained interactive page of the space.

        The page shows the mean network at the nodes' positions in the first two axes and
        the units as points (hover for a unit's label and metadata, or an edge's codes and
        weight) and, with `by`, a control that switches between all units, each group's mean
        network and the difference of each pair of groups. With `lines` (and `text`), a
        panel beside the plot lists the lines behind a clicked edge, or a clicked unit's
        lines; with `trajectories`, a slider moves each group's mean through time. It opens
        offline; see `kova.interactive`.

        Parameters
        ----------
        path : str or os.PathLike
            A file in an existing folder.
        by : hashable, optional
            A metadata column or unit level that groups the units.
        title : str, optional
            The page's heading (by default, what the space holds).
        lines : pandas DataFrame, optional
            The frame the model's network was accumulated from: the panel of lines.
        text : column name, optional
            The column of `lines` with each line's words (cut after 500 characters).
        max_lines : int from 1 to 200
            The most lines the panel lists per edge and view, or per unit; the page grows
            as (edges drawn in all views + units) x max_lines x window x text length.
        trajectories : Network, optional
            A trajectory network (`kova.trajectories`) of the model's layout: the slider
            over its segments, opening at the last.

        Returns
        -------
        pathlib.Path
            The path written.
        """
        from kova.interactive import write_html

        return write_html(
            self,
            path,
            by=by,
            title=title,
            lines=lines,
            text=text,
            max_lines=max_lines,
            trajectories=trajectories,
        )


def _svd_axes(network: Network, raw: np.ndarray, normalize: bool, dims: int) -> dict:
    """The engine's first pass, which refuses non-finite weights as it reads them: the full
    check then names the first unit that holds one."""
    try:
        return _engine.svd_axes(raw, normalize, dims)
    except ValueError:
        lookups.checked_network(network, "fit: network")
        raise


def _warn_unconnected(network: Network) -> int:
    """Warns of units without any connection, and counts them."""
    unconnected = network.unconnected
    if len(unconnected):
        warnings.warn(
            f"fit: {len(unconnected):,} of the {len(network.units):,} units have no connection (every line weight "
            f"0, e.g. {validation.plain(unconnected[0])!r}); they all sit at one point and can drive the "
            "first axes. Fit without them: model.fit(network.drop_unconnected())",
            DataWarning,
            stacklevel=3,
        )
    return len(unconnected)


def _warn_degenerate_intervals(fit_quality: np.ndarray, axes: list, n_units: int, n_connected: int) -> None:
    """Says why an axis's interval of r is a point or undefined, rather than leaving a bare NaN."""
    r, low, high = fit_quality.T
    n_pairs = n_units * (n_units - 1) // 2
    for what, where in [
        (f"only {n_units} units give {n_pairs} pairs, and an interval needs at least 4", np.full(len(r), n_pairs < 4)),
        ("r is undefined: the points or their centroids do not vary along the axis", np.isnan(r)),
        (
            f"r is exactly ±1 (the centroids follow the points perfectly, as when only {n_connected} unit(s) "
            "have connections), so the interval is that point",
            np.abs(r) == 1,
        ),
        ("the interval could not be computed", np.isnan(low) | np.isnan(high)),
    ]:
        if where.any():
            warnings.warn(
                f"fit_quality_: on {[axes[i] for i in np.flatnonzero(where)]}, {what}",
                DataWarning,
                stacklevel=4,
            )
            return


def _same(value, default) -> bool:
    return type(value) is type(default) and value == default


def _scaled(weights: np.ndarray, normalize: bool) -> np.ndarray:
    """Each row scaled to unit Euclidean length when `normalize`; all-zero rows stay zero.
    As in the engine, a row whose sum of squares overflowed or lost its digits to underflow
    is measured again scaled by a power of two (exact), so that no row of finite weights
    becomes zeros; one whose largest weight is subnormal counts as all-zero."""
    if not normalize:
        return weights
    with np.errstate(over="ignore", under="ignore"):
        squares = np.einsum("ij,ij->i", weights, weights)
    lengths = np.sqrt(squares)[:, None]
    scaled = np.divide(weights, lengths, out=np.zeros_like(weights), where=lengths > 0)
    out_of_range = np.flatnonzero(~((squares >= 2.0**-960) & (squares <= 2.0**960)))
    if len(out_of_range):
        rows = weights[out_of_range]
        largest = np.abs(rows).max(axis=1)
        measurable = (largest > 0) & np.isfinite(largest)
        rows, exponent = rows[measurable], np.frexp(largest[measurable])[1]
        shifted = np.ldexp(rows, -exponent[:, None])
        with np.errstate(over="ignore", under="ignore"):
            inverse = np.ldexp(1.0 / np.sqrt(np.einsum("ij,ij->i", shifted, shifted)), -exponent)
            inverse[~np.isfinite(inverse)] = 0.0
            scaled[out_of_range[measurable]] = rows * inverse[:, None]
    return scaled


def _require_variance(weights: np.ndarray, normalize: bool) -> np.ndarray:
    """The centred weights, unless every unit has the same weights."""
    centred = weights - weights.mean(axis=0)
    if np.abs(centred).max() <= _ZERO_DIFFERENCE * np.abs(weights).max():
        raise ValueError(
            "fit: every unit has the same line weights"
            f"{' after normalisation' if normalize else ''}; there is no "
            "variance to place them by"
        )
    return centred


def _largest_unscaled_weight(raw: np.ndarray) -> float:
    """The largest absolute weight, refused where the sums of squares that a fit without
    normalising forms (at most units × connections × (2 × largest)²) could overflow."""
    largest = float(max(raw.max(), -raw.min()))
    if largest > np.sqrt(np.finfo(float).max / (4.0 * raw.size)):
        raise ValueError(
            f"fit: the line weights are too large to fit without normalising (the largest is {largest:.3g}): "
            "their sums of squares could overflow a double. Divide them by a constant, or fit with "
            "normalize=True"
        )
    return largest


def _first_units_vary(raw: np.ndarray, normalize: bool, bound: float, n_first: int = 64) -> bool:
    """Whether the first units already show that the weights vary as `_require_variance`
    asks, without a pass over all units: every unit is within the largest centred weight c of
    the mean (at most `bound`, the largest scaled weight), so two units that differ by d put
    c >= d / 2."""
    first = _scaled(raw[:n_first], normalize)
    return bool(np.abs(first - first[0]).max() > 2 * _ZERO_DIFFERENCE * bound)


def _weights_factor(fitted: dict, n_units: int) -> np.ndarray:
    """A square F with F'F = W'W for the scaled weights W: the centred matrix's R with the
    means as one more row, weighted by the root of the unit count, reduced by a small QR."""
    stacked = np.vstack([fitted["r"], np.sqrt(n_units) * fitted["means"]])
    return np.linalg.qr(stacked, mode="r")


def _rotate(rotation, centred: np.ndarray, network: Network) -> tuple[dict, dict, list]:
    """The rotation dict of the core for the centred matrix, the category mappings, and per
    named axis a contrast over the units that its scores should follow (see `_orient`)."""
    if isinstance(rotation, GeneralizedMeansRotation):
        return _generalized_means_rotation(rotation, centred, network)
    pairs = rotation if isinstance(rotation, list) else [rotation]
    return _means_rotation(pairs, centred, network)


def _orient(rotation: np.ndarray, centred: np.ndarray, contrasts: list) -> None:
    """Turns named axis j (in place) so that its scores rise with contrasts[j]: group a's mean
    above group b's, or the scores growing with the target. The core leaves these signs to
    its QR and eigen decompositions."""
    for j, contrast in enumerate(contrasts):
        if contrast @ (centred @ rotation[:, j]) < 0:
            rotation[:, j] *= -1.0


def _means_rotation(pairs: list[MeansRotation], centred: np.ndarray, network: Network):
    n_connections = centred.shape[1]
    if len(pairs) > n_connections:
        raise ValueError(
            f"rotation: {len(pairs)} means rotations need {len(pairs)} axes, beyond "
            f"the space of {n_connections} connections; give at most {n_connections}"
        )
    group_pairs, contrasts = [], []
    deflated = centred.copy()
    scale = np.linalg.norm(centred, axis=1).max()
    for i, pair in enumerate(pairs):
        role = repr(pair)
        a, b = lookups.two_groups(network, pair.by, pair.a, pair.b, role)
        # The axis is the normalised difference of the two means on the data less the earlier
        # axes; equal means leave it undefined.
        difference = deflated[a].mean(axis=0) - deflated[b].mean(axis=0)
        length = np.linalg.norm(difference)
        if not length > _ZERO_DIFFERENCE * scale:
            earlier = f" once the {i} earlier ax{'is is' if i == 1 else 'es are'} removed" if i else ""
            raise ValueError(
                f"{role}: the two groups have the same mean network{earlier}, so no "
                f"axis runs between them; choose groups that differ"
            )
        axis = difference / length
        deflated -= np.outer(deflated @ axis, axis)
        group_pairs.append((a.tolist(), b.tolist()))
        contrast = np.zeros(len(centred))
        np.add.at(contrast, a, 1.0 / len(a))
        np.add.at(contrast, b, -1.0 / len(b))
        contrasts.append(contrast)
    return _engine.means_rotation(centred, group_pairs), {}, contrasts


def _target(network: Network, name, categorical: bool, role: str, categories: dict):
    """Target columns of the model matrix, the target values and the group count."""
    if categorical:
        codes, mapping = lookups.categorical_metadata(network, name, role)
        categories[name] = mapping
        n_groups = len(mapping)
        # One indicator column per group after the first, so that the fit is free for each group.
        indicators = (codes[:, None] == np.arange(1, n_groups)[None, :]).astype(float)
        return indicators, codes, n_groups
    values = lookups.numeric_metadata(network, name, role)
    if np.ptp(values) == 0:
        raise ValueError(
            f"{role}: the target {name!r} has the same value for every unit; it "
            f"explains no direction (choose a target that varies)"
        )
    return values[:, None], values, 0


def _generalized_means_rotation(gmr: GeneralizedMeansRotation, centred: np.ndarray, network: Network):
    role = repr(gmr)
    checked = validation.validate(_GMR_CONSTRAINTS, dataclasses.asdict(gmr), where=role)
    x_categorical, y_categorical = checked["x_categorical"], checked["y_categorical"]
    covariate_names = [gmr.covariates] if isinstance(gmr.covariates, str) else list(gmr.covariates)
    if centred.shape[1] < 2:
        raise ValueError(
            f"{role}: a generalized means rotation places two axes; the network has only {centred.shape[1]} connection"
        )
    has_y = gmr.y is not None
    if has_y and not isinstance(gmr.y, (list, tuple)) and gmr.y == gmr.x:
        raise ValueError(
            f"{role}: y names the same column as x, so the second axis would repeat "
            f"the first; give another y, or none for the SVD fallback"
        )
    categories: dict = {}
    x_columns, x_target, x_groups = _target(network, gmr.x, x_categorical, f"{role}: x", categories)
    if has_y:
        y_columns, y_target, y_groups = _target(network, gmr.y, y_categorical, f"{role}: y", categories)
    covariates = []
    for name in covariate_names:
        values = lookups.numeric_metadata(network, name, f"{role}: covariate")
        if np.ptp(values) == 0:
            raise ValueError(
                f"{role}: covariate {name!r} has the same value for every unit and adjusts for nothing; leave it out"
            )
        for target_name, columns in [(gmr.x, x_columns)] + ([(gmr.y, y_columns)] if has_y else []):
            if any(np.array_equal(values, column) for column in columns.T):
                raise ValueError(
                    f"{role}: covariate {name!r} equals the target {target_name!r}; "
                    f"a target cannot be adjusted for itself (leave it out)"
                )
        covariates.append(values)

    # The engine puts the covariates beside each target's columns and adjusts for them.
    y_arguments = (
        dict(y_design=y_columns, y_target=y_target, y_categorical=y_categorical, y_groups=y_groups) if has_y else {}
    )
    try:
        result = _engine.generalized_means_rotation(
            centred,
            x_design=x_columns,
            x_target=x_target,
            x_categorical=x_categorical,
            x_groups=x_groups,
            covariates=np.column_stack(covariates) if covariates else None,
            n_lambda=checked["n_lambda"],
            k_folds=checked["k_folds"],
            **y_arguments,
        )
    except _engine.CoreError as error:
        raise ValueError(_gmr_failure(gmr, error)) from error
    contrasts = [x_target - x_target.mean()] + ([y_target - y_target.mean()] if has_y else [])
    return result, categories, contrasts


def _gmr_failure(gmr: GeneralizedMeansRotation, error: Exception) -> str:
    """What a failure of the engine's generalized means rotation means for its caller."""
    role = repr(gmr)
    reason = getattr(error, "reason", None)
    if reason == "second_axis_zero_norm":
        second = f"the target {gmr.y!r}" if gmr.y is not None else "the leading SVD axis"
        return (
            f"{role}: {second} gives no direction apart from the first axis (the network "
            "space is too small or the two targets point the same way); choose another y"
        )
    if reason == "direction_zero_norm":
        targets = f"x {gmr.x!r}" + (f" or y {gmr.y!r}" if gmr.y is not None else "")
        return (
            f"{role}: the target ({targets}) leaves no direction in the points once the "
            "covariates (and, for y, the first axis) are accounted for; try fewer covariates "
            "or another target"
        )
    return f"{role}: the rotation failed ({error})"


def _sharing(frm: list, to: list, n_codes: int) -> np.ndarray:
    """Connections × codes: how the engine's keyed node weights share each connection out,
    1 to each of its two codes, or the self weight 2 to a self-connection's one code."""
    frm_codes, to_codes = np.asarray(frm, dtype=np.int64), np.asarray(to, dtype=np.int64)
    rows = np.arange(len(frm_codes))
    sharing = np.zeros((len(frm_codes), n_codes))
    np.add.at(sharing, (rows, frm_codes), np.where(frm_codes == to_codes, 2.0, 1.0))
    other = frm_codes != to_codes
    np.add.at(sharing, (rows[other], to_codes[other]), 1.0)
    return sharing


def _fit_nodes(
    raw: np.ndarray,
    normalize: bool,
    means: np.ndarray,
    axes: np.ndarray,
    largest: np.ndarray,
    network: Network,
    circle: bool,
    reduction,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The points in the kept axes and the least-squares nodes with their centroids (the
    engine's pass over the weights), then the optional move onto the circle; and the points'
    sums and sums of squares per axis. `largest` is each
    connection's largest absolute scaled weight; `reduction(exact)` gives the fit's reduction of
    the centred weights, its Gram matrix or (always when exact) its R."""
    frm, to = (np.asarray(k, dtype=np.int64) for k in network.connection_key)
    codes = list(network.codes)
    fit = _engine.fit_points_and_nodes(raw, normalize, means, axes, largest, frm.tolist(), to.tolist(), len(codes))
    # A code that no unit connects has no node weight anywhere: the engine fits it apart (at
    # the origin, where the minimum-norm solution puts it) so the system of the others is regular.
    connected = fit["connected"] > 0
    if not connected.all():
        absent = [codes[c] for c in np.flatnonzero(~connected)]
        warnings.warn(f"no unit connects code(s) {absent}: their nodes stay at the origin", UserWarning, stacklevel=3)
    kept_columns = connected[frm] & connected[to]
    renumber = np.cumsum(connected) - 1
    n_fitted = int(connected.sum())
    rank = _node_weights_rank(
        reduction,
        kept_columns,
        _sharing(renumber[frm[kept_columns]], renumber[to[kept_columns]], n_fitted),
        len(raw),
    )
    if rank < n_fitted:
        warnings.warn(
            f"the units' node weights span only {rank} of the {n_fitted} connected codes, "
            f"so the nodes are not all determined by the data; they are the "
            f"minimum-norm least-squares solution (more units, or fewer codes, "
            f"determine them)",
            UserWarning,
            stacklevel=3,
        )
    nodes, centroids = fit["nodes"], fit["centroids"]
    if circle:
        moved = _engine.move_nodes_to_unit_circle_by_key(
            _scaled(raw, normalize), nodes, 0, 1, "equal", frm.tolist(), to.tolist()
        )
        nodes, centroids = moved["nodes"], moved["centroids"]
    return fit["points"], nodes, centroids, fit["point_sums"], fit["point_squares"]


def _small_product(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """a @ b in einsum's own loops: NumPy's BLAS would wake its threads for a product of this
    size and leave them spinning on the cores that the next fit needs."""
    return np.einsum("ij,jk->ik", a, b)


def _node_weights_rank(reduction, kept_columns: np.ndarray, sharing: np.ndarray, n_units: int) -> int:
    """The rank of the node weights. They are W·S (S shares each connection out to its codes),
    each unit's row then divided by a positive sum, so they have the rank of F·S for any F with
    F'F = W'W: a matrix of as many rows as connections, not units. The tolerance is that of the
    larger of the two. The Gram matrix settles a full rank when every squared singular value
    clears the tolerance by more than its error bound; otherwise R is taken and decides."""
    eps = np.finfo(float).eps
    largest = max(n_units, *sharing.shape)
    fitted = reduction(False)
    if "gram" in fitted:
        means = fitted["means"]
        kept = np.ix_(kept_columns, kept_columns)
        gram = fitted["gram"][kept] + n_units * np.outer(means[kept_columns], means[kept_columns])
        squares = np.linalg.eigvalsh(_small_product(_small_product(sharing.T, gram), sharing))
        # The Gram matrix's own bound, and the rounding of the products and the eigensolver.
        scale = np.linalg.norm(sharing, 2) ** 2
        margin = scale * (fitted["gram_error"] + 4 * len(gram) * eps * np.trace(gram))
        tolerance = np.sqrt(max(squares.max(initial=0.0), 0.0)) * largest * eps
        if len(squares) and squares.min() - margin > tolerance**2:
            return len(squares)
        fitted = reduction(True)
    factor = _weights_factor(fitted, n_units)
    values = np.linalg.svd(_small_product(factor[:, kept_columns], sharing), compute_uv=False)
    return int((values > values.max(initial=0.0) * largest * eps).sum())
