"""Errors for people: each checked before any call of the compiled core, naming the argument
or column and the fix."""
import re
import sys

import numpy as np
import pandas as pd
import pytest

import kova
import kova._engine
import kova.model
from networks import network_from_weights, random_network

NETWORK = random_network(seed=1, n_units=30, n_codes=5)  # 10 connections; group a/b/c, flag, score, age
DIRECTED = random_network(seed=1, n_units=30, n_codes=5, ordered=True)
OTHER_CODES = network_from_weights(NETWORK.line_weights.to_numpy(), ["A", "B", "C", "D", "E"],
                                   metadata=NETWORK.metadata, units=NETWORK.units)
LONELY = network_from_weights(NETWORK.line_weights.to_numpy(), NETWORK.codes,
                              metadata=NETWORK.metadata.assign(
                                  group=["solo"] + ["a", "b"] * 14 + ["a"],
                                  label=[f"x{i}" for i in range(30)],
                                  hole=[np.nan] + [1.0] * 29, same=1.0),
                              units=NETWORK.units)
SAME = network_from_weights(np.tile(NETWORK.line_weights.to_numpy()[:1], (30, 1)), NETWORK.codes,
                            metadata=NETWORK.metadata, units=NETWORK.units)
HUGE = network_from_weights(NETWORK.line_weights.to_numpy() * np.where(np.arange(30) == 4, 1e160, 1.0)[:, None],
                            NETWORK.codes, metadata=NETWORK.metadata, units=NETWORK.units)
TWINS = network_from_weights(np.repeat(NETWORK.line_weights.to_numpy()[:15], 2, axis=0), NETWORK.codes,
                             metadata=NETWORK.metadata.assign(twin=np.arange(30) % 2),
                             units=NETWORK.units)


FITTED = kova.Model(dims=3).fit(NETWORK)
FITTED_LONELY = kova.Model(dims=2).fit(LONELY)


def fitted(**options):
    return kova.Model(dims=3, **options).fit(NETWORK) if options else FITTED


def gmr(**options):
    return kova.Model(kova.GeneralizedMeansRotation(**options)).fit(LONELY)


CASES = {
    # groups
    "label not present": (
        lambda: kova.Model(kova.MeansRotation("group", "a", "z")).fit(NETWORK), ValueError,
        "MeansRotation(by='group', a='a', b='z'): no unit has group == 'z'; "
        "the values of 'group' are ['a', 'b', 'c']"),
    "label of another type": (
        lambda: kova.Model(kova.MeansRotation("flag", "1", 0)).fit(NETWORK), ValueError,
        "no unit has flag == '1' (did you mean 1, of type int?)"),
    "group of one unit": (
        lambda: kova.Model(kova.MeansRotation("group", "solo", "a")).fit(LONELY), ValueError,
        "the group group == 'solo' has only 1 unit; each group needs at least two units"),
    "a equals b": (
        lambda: kova.Model(kova.MeansRotation("group", "a", "a")).fit(NETWORK), ValueError,
        "a and b are both 'a'; compare two different groups"),
    "groups with the same mean": (
        lambda: kova.Model(kova.MeansRotation("twin", 0, 1)).fit(TWINS), ValueError,
        "the two groups have the same mean network, so no axis runs between them"),
    "by neither column nor level": (
        lambda: kova.Model(kova.MeansRotation("team", "a", "b")).fit(NETWORK), KeyError,
        "'team' is neither a metadata column (['group', 'flag', 'score', 'age']) nor a level of the "
        "unit labels (['unit'])"),
    "more means rotations than axes": (
        lambda: kova.Model([kova.MeansRotation("group", "a", "b")] * 11).fit(NETWORK), ValueError,
        "11 means rotations need 11 axes, beyond the space of 10 connections"),
    "compare: label not present": (
        lambda: fitted().compare("group", "a", "q"), ValueError, "no unit has group == 'q'"),
    "compare: by unknown": (
        lambda: fitted().compare("colour", "a", "b"), KeyError, "'colour' is neither a metadata column"),
    "plot_difference: group of one": (
        lambda: FITTED_LONELY.plot_difference("group", "solo", "a"), ValueError,
        "has only 1 unit"),
    # parameters
    "conf_level 0": (lambda: fitted(conf_level=0), ValueError,
                     "conf_level: must lie strictly between 0 and 1, got 0"),
    "conf_level 1": (lambda: fitted(conf_level=1.0), ValueError,
                     "conf_level: must lie strictly between 0 and 1, got 1.0"),
    "conf_level 95": (lambda: fitted(conf_level=95), ValueError,
                      "conf_level: must lie strictly between 0 and 1, got 95 (for 95%, write 0.95)"),
    "conf_level text": (lambda: fitted(conf_level="0.95"), TypeError, "conf_level: expected a number between 0 and 1"),
    "dims beyond the space": (
        lambda: kova.Model(dims=11).fit(NETWORK), ValueError,
        "dims: 11 is beyond the space: a network of 5 codes (10 connections) has 10 axes; give at most 10"),
    "dims zero": (lambda: kova.Model(dims=0).fit(NETWORK), ValueError, "dims: must be at least 1, got 0"),
    "dims float": (lambda: kova.Model(dims=2.0).fit(NETWORK), TypeError,
                   "dims: expected a whole number (or None for every axis), got 2.0"),
    "compare dims beyond the model": (
        lambda: fitted().compare("group", "a", "b", dims=4), ValueError,
        "dims: 4 is beyond the space: the model has 3 axes; give at most 3"),
    "plot axes beyond the model": (
        lambda: fitted().plot_points(axes=(0, 3)), ValueError, "axes: axis 3 is beyond the space"),
    "circle with one axis": (
        lambda: kova.Model(dims=1, circle=True).fit(NETWORK), ValueError,
        "circle: True moves the nodes in the plane of the first two axes, so it needs dims >= 2, got dims=1"),
    "normalize not a flag": (lambda: fitted(normalize="yes"), TypeError,
                             "normalize: expected True or False, got 'yes'"),
    "unknown rotation": (
        lambda: kova.Model("pca").fit(NETWORK), ValueError,
        "rotation: expected \"svd\", a kova.MeansRotation, a list of them, or a "
        "kova.GeneralizedMeansRotation, got 'pca'"),
    "empty rotation list": (lambda: kova.Model([]).fit(NETWORK), ValueError,
                            "an empty list names no axis"),
    "list with a GMR": (
        lambda: kova.Model([kova.GeneralizedMeansRotation("score")]).fit(NETWORK), TypeError,
        "a list of rotations may hold only kova.MeansRotation objects"),
    "not a network": (lambda: kova.Model().fit(NETWORK.line_weights), TypeError,
                      "fit: network: expected a kova.Network (made by kova.accumulate), got DataFrame"),
    "too few units": (
        lambda: kova.Model().fit(network_from_weights(NETWORK.line_weights.iloc[:2], NETWORK.codes)),
        ValueError, "fit: the network has 2 unit(s); a model needs at least three"),
    "no connections": (lambda: kova.Model(dims=None).fit(network_from_weights(np.zeros((5, 0)), ["A"])), ValueError,
                       "fit: the network has no connections (1 code(s)); a model needs at least one"),
    "identical units": (lambda: kova.Model().fit(SAME), ValueError,
                        "every unit has the same line weights after normalisation"),
    "weights whose squares overflow": (lambda: kova.Model(normalize=False).fit(HUGE), ValueError,
                                       "fit: the line weights are too large to fit without normalising (the "
                                       "largest is 6e+160)"),
    "the same, with a named rotation": (
        lambda: kova.Model(kova.MeansRotation("group", "a", "b"), normalize=False).fit(HUGE), ValueError,
        "their sums of squares could overflow a double. Divide them by a constant, or fit with normalize=True"),
    # targets and covariates
    "non-numeric target": (lambda: gmr(x="label"), ValueError,
                           "metadata column 'label' is not numeric (dtype"),
    "non-numeric covariate": (lambda: gmr(x="score", covariates=["group"]), ValueError,
                              "covariate: metadata column 'group' is not numeric"),
    "target not a column": (lambda: gmr(x="height"), KeyError, "'height' is not a metadata column"),
    "missing target values": (lambda: gmr(x="hole"), ValueError,
                              "metadata column 'hole' is missing or infinite for 1 unit(s) (first: 'u0')"),
    "constant target": (lambda: gmr(x="same"), ValueError,
                        "the target 'same' has the same value for every unit"),
    "constant covariate": (lambda: gmr(x="score", covariates=["same"]), ValueError,
                           "covariate 'same' has the same value for every unit"),
    "covariate equal to the target": (lambda: gmr(x="score", covariates=["score"]), ValueError,
                                      "covariate 'score' equals the target 'score'"),
    "categorical with one level": (
        lambda: kova.Model(kova.GeneralizedMeansRotation("same", x_categorical=True)).fit(LONELY),
        ValueError, "categorical column 'same' has only the value 1.0"),
    "y the same as x": (lambda: gmr(x="score", y="score"), ValueError,
                        "GeneralizedMeansRotation('score', y='score'): y names the same column as x"),
    "k_folds of one": (lambda: gmr(x="score", k_folds=1), ValueError, "k_folds: must be at least 2, got 1"),
    "n_lambda zero": (lambda: gmr(x="score", n_lambda=0), ValueError, "n_lambda: must be at least 1, got 0"),
    # transform and fitting state
    "transform before fit": (lambda: kova.Model().transform(NETWORK), kova.NotFittedError,
                             "transform: this Model is not fitted yet; call fit(network) first"),
    "compare before fit": (lambda: kova.Model().compare("group", "a", "b"), kova.NotFittedError,
                           "compare: this Model is not fitted yet"),
    "plot before fit": (lambda: kova.Model().plot_network(), kova.NotFittedError,
                        "plot_network: this Model is not fitted yet"),
    "fit_quality_ before fit": (lambda: kova.Model().fit_quality_, kova.NotFittedError,
                               "fit_quality_: this Model is not fitted yet"),
    "transform with other codes": (
        lambda: fitted().transform(OTHER_CODES), ValueError,
        "transform: network: the network's codes ['A', 'B', 'C', 'D', 'E'] differ from the model's "
        "['C0', 'C1', 'C2', 'C3', 'C4']; accumulate the new data with codes=['C0', 'C1', 'C2', 'C3', 'C4']"),
    "transform with another layout": (
        lambda: fitted().transform(DIRECTED), ValueError,
        "transform: network: the network is directed (ordered=True) but the model was fitted on a "
        "undirected (ordered=False) network; accumulate it with ordered=False"),
    "plot units not in the network": (
        lambda: fitted().plot_network(units=["u1", "nobody"]), ValueError,
        "plot_network: units: no unit 'nobody' in the network"),
}


def replace_engine(monkeypatch, engine):
    """Every kova module that holds the compiled engine sees `engine` instead."""
    for name, module in list(sys.modules.items()):
        if name.startswith("kova.") and hasattr(module, "_engine"):
            monkeypatch.setattr(module, "_engine", engine)


@pytest.fixture
def no_core(monkeypatch):
    """The compiled engine must not be reached by any of these calls."""
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"kova._engine.{name} was called before the arguments were checked")
    replace_engine(monkeypatch, Untouchable())


@pytest.mark.parametrize("name", CASES)
def test_error_names_the_problem_and_the_fix(name, no_core):
    call, kind, text = CASES[name]
    with pytest.raises(kind, match=re.escape(text)):
        call()


def test_not_fitted_error_is_a_value_and_attribute_error():
    assert issubclass(kova.NotFittedError, ValueError) and issubclass(kova.NotFittedError, AttributeError)


@pytest.mark.parametrize("name", CASES)
def test_no_matrix_library_text_reaches_the_user(name):
    call, kind, _ = CASES[name]
    with pytest.raises(kind) as caught:
        call()
    assert not re.search(r"Mat::|arma::|kova_svd:|gmr_direction:|solve\(\)", str(caught.value))


def test_the_core_failure_of_a_degenerate_second_axis_is_explained():
    # Two codes: one connection, so a generalized means rotation has no room for a second axis.
    two = random_network(seed=2, n_units=12, n_codes=2)
    with pytest.raises(ValueError, match="places two axes; the network has only 1 connection"):
        kova.Model(kova.GeneralizedMeansRotation("score")).fit(two)


def test_a_frame_that_is_not_a_column_name_is_refused():
    with pytest.raises(TypeError, match="by: must name one metadata column or unit level"):
        fitted().compare(["group"], "a", "b")


def test_infinite_line_weights_are_refused():
    weights = NETWORK.line_weights.copy()
    weights.iloc[3, 2] = np.inf
    network = network_from_weights(weights, NETWORK.codes, units=NETWORK.units)
    with pytest.raises(ValueError, match=re.escape("the line weights of 1 unit(s) hold NaN or infinite "
                                                   "values (first: 'u3')")):
        kova.Model().fit(network)


def test_a_categorical_column_with_missing_values_is_refused():
    metadata = NETWORK.metadata.assign(group=pd.Series(["a", None] * 15, index=NETWORK.units))
    network = network_from_weights(NETWORK.line_weights, NETWORK.codes, metadata=metadata, units=NETWORK.units)
    with pytest.raises(ValueError, match="metadata column 'group' is missing for 15 unit"):
        kova.Model(kova.GeneralizedMeansRotation("group", x_categorical=True)).fit(network)


@pytest.mark.parametrize("reason, expected", [
    ("second_axis_zero_norm",
     "GeneralizedMeansRotation('score', y='age'): the target 'age' gives no direction apart from the first axis"),
    ("direction_zero_norm",
     "GeneralizedMeansRotation('score', y='age'): the target (x 'score' or y 'age') leaves no direction"),
])
def test_core_failures_of_the_generalized_means_rotation_are_explained(monkeypatch, reason, expected):
    class Failing:
        CoreError = kova._engine.CoreError

        def __getattr__(self, name):
            def fail(*args, **kwargs):
                error = kova._engine.CoreError(f"the core failed: {reason}")
                error.reason = reason
                raise error
            return fail
    replace_engine(monkeypatch, Failing())
    with pytest.raises(ValueError, match=re.escape(expected)) as caught:
        kova.Model(kova.GeneralizedMeansRotation("score", y="age")).fit(NETWORK)
    assert isinstance(caught.value.__cause__, kova._engine.CoreError)
