import pathlib

import matplotlib
import pandas as pd
import pytest

import kova

matplotlib.use("Agg")

DATA = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data"
CODES = ["Question", "Claim", "Evidence", "Agree", "Disagree", "Plan", "Reflect", "Humor"]
METADATA = ["condition", "experience", "score", "moderator", "words_per_line"]


@pytest.fixture(scope="session")
def lines() -> pd.DataFrame:
    """The bundled lines with each speaker's unit data beside them."""
    lines = pd.read_csv(DATA / "lines.csv")
    units = pd.read_csv(DATA / "units.csv").drop(columns="condition")
    return lines.merge(units, on="speaker", how="left")


@pytest.fixture(scope="session", params=[False, True], ids=["undirected", "directed"])
def network(request, lines):
    return kova.accumulate(lines, units="speaker", conversation="conversation", codes=CODES,
                           window_back=4, ordered=request.param, metadata=METADATA)


@pytest.fixture(scope="session")
def undirected(lines):
    return kova.accumulate(lines, units="speaker", conversation="conversation", codes=CODES,
                           window_back=4, metadata=METADATA)


@pytest.fixture(scope="module")
def client():
    """A real two-process Dask cluster on loopback, started for one test module and closed by it."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client
