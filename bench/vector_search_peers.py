"""Exhaustive top-10 cosine search in numpy over the vectors that vector_engine_bench stores:
splitmix64 from seed 42, draw d giving the float32 (d >> 40) * 2^-23 - 1, row-major, 384
floats a row, key "v{row}"; the 16 queries continue the stream after the data.

Run it beside the engine's figures:
    build-bench/bench/vector_engine_bench
    .venv/bin/python bench/vector_search_peers.py [--rows N]

The norms of the stored rows are taken once, outside the timing, as an index would; each query
is one matrix-vector product, a division by the norms and a top-10 selection.
"""

import argparse
import time

import numpy as np

# The same generator as the graph benchmark's peers.
from graph_algorithms_peers import splitmix64_draws

DIM = 384
QUERIES = 16


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    args = parser.parse_args()

    draws = splitmix64_draws((args.rows + QUERIES) * DIM)
    values = ((draws >> np.uint64(40)).astype(np.float64) * 2.0**-23 - 1.0).astype(np.float32)
    data = values[: args.rows * DIM].reshape(args.rows, DIM)
    queries = values[args.rows * DIM :].reshape(QUERIES, DIM)
    norms = np.linalg.norm(data, axis=1)

    def search(q):
        scores = (data @ q) / (norms * np.linalg.norm(q))
        top = np.argpartition(-scores, 10)[:10]
        return top[np.argsort(-scores[top], kind="stable")]

    best = search(queries[0])[:3]  # also warms the library up
    passes = []
    for _ in range(5):
        start = time.perf_counter()
        for q in queries:
            search(q)
        passes.append((time.perf_counter() - start) / QUERIES)
    per_query = min(passes)
    print(f"numpy matrix product, {args.rows} x {DIM}: {per_query * 1000:.2f} ms a query")
    print("first query's best keys:", " ".join(f"v{i}" for i in best))


if __name__ == "__main__":
    main()
