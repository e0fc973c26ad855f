"""Exhaustive top-10 cosine search through the Python class, side by side with numpy, over the
vectors that vector_engine_bench stores: splitmix64 from seed 42, draw d giving the float32
(d >> 40) * 2^-23 - 1, row-major, 384 floats a row, key "v{row}"; the 16 queries continue the
stream after the data.

    PYTHONPATH=build/python taskset -c 3 .venv/bin/python bench/vector_search_peers.py [--rows N]

Pinned to one core (taskset), both sides run on one thread; numpy is held to one BLAS thread
in any case. The engine is filled with one "EMBED v{i} [...]" per row (timed: the cost of an
EMBED of 384 floats, text parse included) and queried with "SIMILAR [...] TOP 10". numpy
takes the norms of the stored rows once, outside the timing, as an index would; each of its
queries is one matrix-vector product, a division by the norms and a top-10 selection. Both
sides must name the same best keys. Prints each figure and our time over numpy's.
"""

import argparse
import os
import statistics
import time

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

# The same generator as the graph benchmark's peers.
from graph_algorithms_peers import splitmix64_draws  # noqa: E402

DIM = 384
QUERIES = 16
PASSES = 5


def vector_text(row):
    return "[" + ", ".join(np.format_float_positional(x, unique=True) for x in row) + "]"


def per_query(run, queries):
    """The median over PASSES passes of the time `run` takes a query."""
    passes = []
    for _ in range(PASSES):
        start = time.perf_counter()
        for q in queries:
            run(q)
        passes.append((time.perf_counter() - start) / len(queries))
    return statistics.median(passes)


def numpy_side(data, queries):
    norms = np.linalg.norm(data, axis=1)

    def search(q):
        scores = (data @ q) / (norms * np.linalg.norm(q))
        top = np.argpartition(-scores, 10)[:10]
        return top[np.argsort(-scores[top], kind="stable")]

    best = search(queries[0])  # also warms the library up
    return per_query(search, queries), [f"v{i}" for i in best]


def our_side(data, queries):
    from _native import QueryRouter

    router = QueryRouter()
    execute = router.execute
    texts = [f"EMBED v{i} {vector_text(row)}" for i, row in enumerate(data)]
    start = time.perf_counter()
    for text in texts:
        execute(text)
    embed = (time.perf_counter() - start) / len(texts)

    commands = [f"SIMILAR {vector_text(q)} TOP 10" for q in queries]
    first = execute(commands[0])  # also warms the engine up
    return embed, per_query(execute, commands), first


def keys_of(answer):
    """The hit keys of a SIMILAR answer, in order."""
    data = answer["data"] if isinstance(answer, dict) and "data" in answer else answer
    return [hit["key"] if isinstance(hit, dict) else hit[0] for hit in data]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    args = parser.parse_args()

    draws = splitmix64_draws((args.rows + QUERIES) * DIM)
    values = ((draws >> np.uint64(40)).astype(np.float64) * 2.0**-23 - 1.0).astype(np.float32)
    data = values[: args.rows * DIM].reshape(args.rows, DIM)
    queries = values[args.rows * DIM :].reshape(QUERIES, DIM)

    embed, ours, answer = our_side(data, queries)
    peer, peer_best = numpy_side(data, queries)
    our_best = keys_of(answer)
    print(f"EMBED of {DIM} floats: {embed * 1e6:.1f} us a call")
    print(f"exact top-10 cosine, {args.rows} x {DIM}, one thread (medians of {PASSES} passes):")
    print(f"  ours  SIMILAR [..] TOP 10   {ours * 1000:8.2f} ms a query")
    print(f"  numpy matrix product        {peer * 1000:8.2f} ms a query")
    print(f"  ratio ours / numpy          {ours / peer:8.2f}x")
    print("  same best keys:", our_best == peer_best, " ".join(our_best[:3]))


if __name__ == "__main__":
    main()
