"""Demo step: a generalized means rotation whose first axis follows the speakers' score
once their covariates are accounted for."""
from __future__ import annotations

import types

import numpy as np

import _libkova as kova

SHOWN_AXES = 4


def show_gmr(analysis: types.SimpleNamespace) -> None:
    """GMR1 = the direction of the points most explained by unit_score, adjusted by a
    cross-validated lasso for the covariates; SVD2 and onwards fill the rest."""
    points = analysis.points
    score = np.asarray(analysis.unit_score, dtype=float)
    model = np.column_stack([score, analysis.covariates])  # column 0 is the target
    empty = np.zeros((0, 0))
    result = kova.generalized_means_rotation(points, model, score, [0], False, 0, [], False,
                                             empty, np.zeros(0), [], False, 0)
    analysis.gmr = result

    rotation = result["rotation"]
    scores = points @ rotation
    variance = scores.var(axis=0, ddof=1)
    total = points.var(axis=0, ddof=1).sum()
    print(f"x axis: unit score, adjusted for {', '.join(analysis.covariate_names)} "
          f"(lasso, penalty by 5-fold cross-validation)")
    print(f"  {'axis':<6}{'variance':>10}{'share':>8}")
    for j in range(min(SHOWN_AXES, rotation.shape[1])):
        print(f"  {result['column_names'][j]:<6}{variance[j]:>10.4f}{variance[j] / total:>8.1%}")
    rest = variance[SHOWN_AXES:].sum()
    print(f"  {'rest':<6}{rest:>10.4f}{rest / total:>8.1%}   ({rotation.shape[1] - SHOWN_AXES} more axes)")
    r = np.corrcoef(scores[:, 0], score)[0, 1]
    print(f"  correlation of the GMR1 coordinate with the score: {r:+.2f}")
