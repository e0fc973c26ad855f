"""Vector search beside its peers, in two parts.

Exhaustive top-10 cosine search through the Python class, side by side with numpy, over the
vectors that vector_engine_bench stores: splitmix64 from seed 42, draw d giving the float32
(d >> 40) * 2^-23 - 1, row-major, 384 floats a row, key "v{row}"; the 16 queries continue the
stream after the data.

The HNSW index beside hnswlib from PyPI (the bench extra's pin) on the data sets of
hnsw_bench (normal and clustered, 128 dimensions): for each set the script has that program
write the data and its exact answers to a scratch folder, indexes the very same bytes with
hnswlib (M 16, ef_construction 200, one thread), times hnswlib's queries, runs the program's
Quorvel benchmarks, times hnswlib's queries again, and prints both sides: build time, recall@10
and queries per second at each ef, and the rate at recall 0.90 and 0.95 (interpolated between
the two ef that bracket it, log rate linear in recall). Times are processor seconds of the
working thread on both sides; query rates are medians of five passes over all queries (ten
for hnswlib, five before ours and five after).

    PYTHONPATH=build-bench/python taskset -c 3 .venv/bin/python bench/vector_search_peers.py \
        [--rows N] [--hnsw-rows N] [--hnsw-queries N] [--only exhaustive|hnsw] \
        [--baseline FOLDER]

Pinned to one core (taskset), both sides run on one thread; numpy is held to one BLAS thread
in any case. The engine is filled with one "EMBED v{i} [...]" per row (timed: the cost of an
EMBED of 384 floats, text parse included, in wall time and in the thread's processor time) and
queried with "SIMILAR [...] TOP 10". numpy takes the norms of the stored rows once, outside the
timing, as an index would; each of its queries is one matrix-vector product, a division by the
norms and a top-10 selection. Both sides must name the same best keys. Prints each figure and
our time over numpy's.

The engine runs in a worker process of its own, and with --baseline a second worker runs the
module of another build (a folder holding its _native module, say an earlier commit's
build/python) on the same data: the passes of numpy, ours and the baseline's take turns, so a
change in the machine's load weighs on every side alike, and the script prints each side's
time over numpy's and ours over the baseline's.
"""

import argparse
import json
import math
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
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
    # trim="-" writes a whole number without its point ("0", not "0."), as statements write one.
    return "[" + ", ".join(np.format_float_positional(x, unique=True, trim="-") for x in row) + "]"


def one_pass(run, queries):
    """The time `run` takes a query, over one pass of all queries."""
    start = time.perf_counter()
    for q in queries:
        run(q)
    return (time.perf_counter() - start) / len(queries)


class NumpySide:
    def __init__(self, data, queries):
        norms = np.linalg.norm(data, axis=1)

        def search(q):
            scores = (data @ q) / (norms * np.linalg.norm(q))
            top = np.argpartition(-scores, 10)[:10]
            return top[np.argsort(-scores[top], kind="stable")]

        self.search = search
        self.queries = queries
        self.best = [f"v{i}" for i in search(queries[0])]  # also warms the library up

    def time_pass(self):
        return one_pass(self.search, self.queries)


def serve(rows):
    """A worker: fills a router of the _native module on its path with the rows, reports the
    cost of an EMBED and the best keys of the first query, then times one pass over the
    queries for each "pass" line it reads, until its input ends."""
    from _native import QueryRouter

    data, queries = exhaustive_data(rows)
    router = QueryRouter()
    execute = router.execute
    texts = [f"EMBED v{i} {vector_text(row)}" for i, row in enumerate(data)]
    start, start_cpu = time.perf_counter(), time.thread_time()
    for text in texts:
        execute(text)
    embed = (
        (time.perf_counter() - start) / len(texts),
        (time.thread_time() - start_cpu) / len(texts),
    )
    del texts
    commands = [f"SIMILAR {vector_text(q)} TOP 10" for q in queries]
    first = execute(commands[0])  # also warms the engine up
    print(json.dumps({"embed": embed, "best": keys_of(first)}), flush=True)
    for line in sys.stdin:
        if line.strip() == "pass":
            print(json.dumps({"seconds": one_pass(execute, commands)}), flush=True)


class EngineSide:
    """A worker process running the _native module found in `folder`."""

    def __init__(self, folder, rows):
        env = dict(os.environ, PYTHONPATH=str(pathlib.Path(folder).resolve()))
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--serve", "--rows", str(rows)],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        ready = json.loads(self.process.stdout.readline())
        self.embed, self.best = ready["embed"], ready["best"]

    def time_pass(self):
        self.process.stdin.write("pass\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())["seconds"]

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def keys_of(answer):
    """The hit keys of a SIMILAR answer, in order."""
    data = answer["data"] if isinstance(answer, dict) and "data" in answer else answer
    return [hit["key"] if isinstance(hit, dict) else hit[0] for hit in data]


HNSW_DIM = 128
HNSW_K = 10
HNSW_SETS = ("normal", "clustered")
HNSW_TARGETS = (0.90, 0.95)
# hnsw_bench's ef values.
HNSW_EFS = (10, 16, 32, 64, 128, 256, 512, 1024, 1536, 2048)


def hnsw_bench_path():
    """hnsw_bench of the build whose module is on the path."""
    import _native

    return pathlib.Path(_native.__file__).resolve().parent.parent / "bench" / "hnsw_bench"


def run_hnsw_bench(program, folder, rows, queries, pattern):
    """The runs of hnsw_bench's benchmarks matching `pattern`, as its JSON report gives them."""
    env = dict(os.environ)
    env.update(
        QUORVEL_HNSW_BENCH_DUMP=folder,
        QUORVEL_HNSW_BENCH_N=str(rows),
        QUORVEL_HNSW_BENCH_QUERIES=str(queries),
    )
    out = subprocess.run(
        [str(program), f"--benchmark_filter={pattern}", "--benchmark_format=json"],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)["benchmarks"]


def our_figures(runs):
    """Build seconds and {ef: (recall, qps)} from hnsw_bench's Quorvel runs of one data set."""
    build, curve = None, {}
    for run in runs:
        parts = run["run_name"].split("/")
        if parts[0] == "BM_BuildQuorvel":
            build = run["build_s"]
        elif run.get("aggregate_name") == "median":
            curve[int(parts[2])] = (run["recall@10"], run["qps"])
    return build, curve


class Peer:
    """hnswlib on the data set `name` written to `folder`: built once, its queries timed in
    passes that the caller can spread around our run."""

    def __init__(self, folder, name):
        import hnswlib

        base = np.fromfile(f"{folder}/{name}.base.f32", dtype=np.float32).reshape(-1, HNSW_DIM)
        self.queries = np.fromfile(f"{folder}/{name}.query.f32", dtype=np.float32).reshape(
            -1, HNSW_DIM
        )
        self.truth = np.fromfile(f"{folder}/{name}.truth.u32", dtype=np.uint32).reshape(
            -1, HNSW_K
        )
        self.index = hnswlib.Index(space="l2", dim=HNSW_DIM)
        self.index.init_index(max_elements=len(base), M=16, ef_construction=200, random_seed=100)
        start = time.thread_time()
        self.index.add_items(base, np.arange(len(base)), num_threads=1)
        self.build = time.thread_time() - start
        self.passes = {}
        self.recall = {}

    def time_queries(self, efs):
        for ef in efs:
            self.index.set_ef(ef)
            for _ in range(PASSES):
                start = time.thread_time()
                labels, _ = self.index.knn_query(self.queries, k=HNSW_K, num_threads=1)
                self.passes.setdefault(ef, []).append(time.thread_time() - start)
            found = sum(len(set(labels[q]) & set(self.truth[q])) for q in range(len(labels)))
            self.recall[ef] = found / (len(labels) * HNSW_K)

    def curve(self):
        count = len(self.queries)
        return {ef: (self.recall[ef], count / statistics.median(p)) for ef, p in self.passes.items()}


def rate_at(curve, target):
    """Queries per second at recall `target`, between the ef that bracket it; None when the
    curve never reaches it."""
    points = sorted(curve.values())
    for (r0, q0), (r1, q1) in zip(points, points[1:]):
        if r0 <= target <= r1:
            if r1 == r0:
                return max(q0, q1)
            t = (target - r0) / (r1 - r0)
            return math.exp(math.log(q0) + t * (math.log(q1) - math.log(q0)))
    if points and points[0][0] >= target:
        return max(q for r, q in points if r >= target)
    return None


def rate_text(rate):
    return f"{rate:9.0f}" if rate else "  not met"


def ratio_text(ours, peer):
    return f"{ours / peer:6.2f}x" if ours and peer else "     -"


def hnsw_part(rows, queries):
    program = hnsw_bench_path()
    if not program.exists():
        print(f"HNSW beside hnswlib: {program} is missing (configure with QUORVEL_BENCH=ON and")
        print("  the hnswlib header, which scripts/bootstrap.sh --bench installs)")
        return
    import hnswlib  # noqa: F401  (fail early when the peer is missing)

    with tempfile.TemporaryDirectory() as folder:
        for name in HNSW_SETS:
            # The peer's queries are timed before and after ours, and their median taken, so
            # that a change in the machine's load over our run weighs on both sides.
            run_hnsw_bench(program, folder, rows, queries, f"^BM_DataSet/{name}/")
            peer = Peer(folder, name)
            peer.time_queries(HNSW_EFS)
            build, curve = our_figures(
                run_hnsw_bench(program, folder, rows, queries, f"Quorvel/{name}/")
            )
            peer.time_queries(HNSW_EFS)
            peer_curve = peer.curve()
            print(f"HNSW {name}, {rows} x {HNSW_DIM}, {queries} queries, M 16, ef_construction 200,")
            print(
                f"one thread (query rates: medians of {PASSES} passes, the peer's of "
                f"{2 * PASSES} around ours; processor time):"
            )
            print(
                f"  build s       ours {build:8.2f}   hnswlib {peer.build:8.2f}   "
                f"ratio {ratio_text(build, peer.build)}"
            )
            print("     ef   recall ours  hnswlib     qps ours   hnswlib   ratio")
            for ef in sorted(curve):
                r, q = curve[ef]
                pr, pq = peer_curve[ef]
                print(f"  {ef:5d}   {r:11.4f} {pr:8.4f}   {q:10.0f} {pq:9.0f}  {ratio_text(q, pq)}")
            for target in HNSW_TARGETS:
                q, pq = rate_at(curve, target), rate_at(peer_curve, target)
                print(
                    f"  qps at recall {target:.2f}: ours {rate_text(q)}   hnswlib {rate_text(pq)}   "
                    f"ratio {ratio_text(q, pq)}"
                )


def exhaustive_data(rows):
    draws = splitmix64_draws((rows + QUERIES) * DIM)
    values = ((draws >> np.uint64(40)).astype(np.float64) * 2.0**-23 - 1.0).astype(np.float32)
    return values[: rows * DIM].reshape(rows, DIM), values[rows * DIM :].reshape(QUERIES, DIM)


def module_folder():
    """The folder of the _native module on this script's path."""
    import _native

    return pathlib.Path(_native.__file__).resolve().parent


def exhaustive_part(rows, passes, baseline):
    sides = {"ours": EngineSide(module_folder(), rows)}
    if baseline:
        sides["baseline"] = EngineSide(baseline, rows)
    peer = NumpySide(*exhaustive_data(rows))
    times = {name: [] for name in [*sides, "numpy"]}
    for _ in range(passes):
        times["numpy"].append(peer.time_pass())
        for name, side in sides.items():
            times[name].append(side.time_pass())
    for side in sides.values():
        side.close()
    median = {name: statistics.median(t) for name, t in times.items()}

    for name, side in sides.items():
        print(
            f"EMBED of {DIM} floats ({name}): {side.embed[0] * 1e6:.1f} us a call "
            f"({side.embed[1] * 1e6:.1f} us of processor time)"
        )
    print(
        f"exact top-10 cosine, {rows} x {DIM}, one thread (medians of {passes} passes, "
        "the sides taking turns):"
    )
    for name in sides:
        print(f"  {name + ' SIMILAR [..] TOP 10':28s} {median[name] * 1000:8.2f} ms a query")
    print(f"  {'numpy matrix product':28s} {median['numpy'] * 1000:8.2f} ms a query")
    ratios = [(name, "numpy") for name in sides] + ([("ours", "baseline")] if baseline else [])
    for a, b in ratios:
        print(f"  {f'ratio {a} / {b}':28s} {median[a] / median[b]:8.2f}x")
    for name, side in sides.items():
        print(f"  same best keys ({name}):", side.best == peer.best, " ".join(side.best[:3]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--hnsw-rows", type=int, default=100_000)
    parser.add_argument("--hnsw-queries", type=int, default=1_000)
    parser.add_argument("--only", choices=("exhaustive", "hnsw"))
    parser.add_argument("--passes", type=int, default=PASSES)
    parser.add_argument("--baseline", help="a folder holding another build's _native module")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.rows)
        return
    if args.only != "hnsw":
        exhaustive_part(args.rows, args.passes, args.baseline)
    if args.only != "exhaustive":
        hnsw_part(args.hnsw_rows, args.hnsw_queries)


if __name__ == "__main__":
    main()
