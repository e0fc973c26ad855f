"""SIMILAR scores the true cosine similarity of the stored vectors, whatever their scale.

Random directions scaled from 1e-30 to 1e30, one scale a vector or one a component, score as
numpy's float64 cosine of the same 32-bit vectors does, to 32-bit precision, searched by a
written vector and by a stored key. (The query language's other metrics, which only a C++ host
reaches, are checked the same way in the router's C++ tests.)"""

import numpy as np
import pytest

from _native import QueryRouter

DIM = 16
ROWS = 48
# A few roundings of sums of DIM terms in 32 bits.
TOLERANCE = 4 * (DIM + 2) * 2.0**-24


def vector_text(v):
    # repr of the float64 holding a float32 value reads back as that very float32.
    return "[" + ", ".join(repr(float(x)) for x in v) + "]"


def scaled_vectors(rng, count, per_component):
    directions = rng.standard_normal((count, DIM))
    shape = (count, DIM) if per_component else (count, 1)
    return (directions * 10.0 ** rng.uniform(-30, 30, shape)).astype(np.float32)


def float64_cosines(stored, query):
    s = stored.astype(np.float64)
    q = query.astype(np.float64)
    return (s @ q) / (np.linalg.norm(s, axis=1) * np.linalg.norm(q))


def scores_of(answer):
    return {hit["key"]: hit["score"] for hit in answer["data"]}, [h["score"] for h in answer["data"]]


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("per_component", [False, True], ids=["per vector", "per component"])
def test_scores_are_the_float64_cosines_of_the_stored_vectors(seed, per_component):
    rng = np.random.default_rng(seed)
    stored = scaled_vectors(rng, ROWS, per_component)
    router = QueryRouter()
    for i, row in enumerate(stored):
        router.execute(f"EMBED v{i} {vector_text(row)}")

    queries = [(vector_text(q), q) for q in scaled_vectors(rng, 6, per_component)]
    queries += [(f"v{i}", stored[i]) for i in (0, 7, 19)]
    for target, query in queries:
        got, ranked = scores_of(router.execute(f"SIMILAR {target} TOP {ROWS}"))
        want = float64_cosines(stored, query)
        assert sorted(got) == sorted(f"v{i}" for i in range(ROWS)), target
        for i, cosine in enumerate(want):
            assert abs(got[f"v{i}"] - cosine) <= TOLERANCE, (target, i, got[f"v{i}"], cosine)
        assert ranked == sorted(ranked, reverse=True), target
