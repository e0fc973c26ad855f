"""Relational queries side by side with peer engines.

Runs bench/relational_query_bench (Google Benchmark, JSON output) for this engine's figures,
then the same filter, join and aggregates over the same data in duckdb (one thread) and in
Python's sqlite3 (in memory), and prints each peer's time over ours.

The data is the benchmark's: big(k, v, x) with i = 0..999999, k = i % 100000,
v = (i * 7919) % 1000003, x = v / 8.0; small(k, w) with j = 0..99999, k = j, w = 3 * j.

The benchmark binary is taken from $QUORVEL_RELATIONAL_BENCH, else build-bench/bench/ beside
this script's repository.

Then the statement texts through the Python module (`execute`), against sqlite3 in memory:
  - 1 M single-row inserts into a table with an index on a 100-value column, and the same with
    the index on a unique column (ours only: their ratio is the figure);
  - one SELECT answering 100,000 rows as dicts, against sqlite3's fetchall of tuples;
  - SELECT t WHERE v < X over 1 M rows matching 1 %, against sqlite3 without an index.
$QUORVEL_PEERS_PART picks "engine" or "module" only, or "dicts" for the SELECT as dicts alone;
$QUORVEL_INSERT_ROWS scales the inserts.
"""

import json
import os
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import duckdb

BIG = 1_000_000
SMALL = 100_000
CUT = 10_000
HALF = 500_000

# Our benchmark, and the SQL the peers run for the same work.
CASES = [
    ("filter v < 10000 (rows)", "BM_ColumnarSelectOnePercent",
     f"SELECT k, v, x FROM big WHERE v < {CUT}"),
    ("hash join 1M x 100k (pairs)", "BM_HashJoinMillionByHundredThousand/threads:1",
     "SELECT big.k, big.v, big.x, small.k, small.w FROM big JOIN small ON big.k = small.k"),
    ("parsed join 1M x 100k (rows)", "BM_ParsedHashJoinMillionByHundredThousand/threads:1",
     "SELECT big.k, big.v, big.x, small.k, small.w FROM big JOIN small ON big.k = small.k"),
    ("count v < 10000", "BM_Count/threads:1", f"SELECT count(*) FROM big WHERE v < {CUT}"),
    ("sum(v)", "BM_Sum/threads:1", "SELECT sum(v) FROM big"),
    ("avg(x)", "BM_Avg/threads:1", "SELECT avg(x) FROM big"),
    ("min(v)", "BM_Min/threads:1", "SELECT min(v) FROM big"),
    ("max(x)", "BM_Max/threads:1", "SELECT max(x) FROM big"),
    ("count v < 500000", "BM_CountHalf/threads:1", f"SELECT count(*) FROM big WHERE v < {HALF}"),
    ("sum(v) v < 500000", "BM_SumHalf/threads:1", f"SELECT sum(v) FROM big WHERE v < {HALF}"),
    ("avg(x) v < 500000", "BM_AvgHalf/threads:1", f"SELECT avg(x) FROM big WHERE v < {HALF}"),
    ("min(v) v < 500000", "BM_MinHalf/threads:1", f"SELECT min(v) FROM big WHERE v < {HALF}"),
    ("max(x) v < 500000", "BM_MaxHalf/threads:1", f"SELECT max(x) FROM big WHERE v < {HALF}"),
]


def our_times_ms():
    default = Path(__file__).resolve().parent.parent / "build-bench" / "bench" / "relational_query_bench"
    binary = Path(os.environ.get("QUORVEL_RELATIONAL_BENCH", default))
    if not binary.exists():
        sys.exit(f"benchmark binary not found: {binary}")
    names = "|".join(name for _, name, _ in CASES)
    out = subprocess.run(
        [str(binary), "--benchmark_format=json", f"--benchmark_filter=^({names})$"],
        check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    return {b["name"]: b["real_time"] * scale[b["time_unit"]] for b in json.loads(out)["benchmarks"]}


def rows():
    big = [(i % SMALL, (i * 7919) % 1_000_003, ((i * 7919) % 1_000_003) / 8.0) for i in range(BIG)]
    small = [(j, j * 3) for j in range(SMALL)]
    return big, small


def best_ms(run, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, (time.perf_counter() - start) * 1e3)
    return best


def dict_rows_case(execute, lite):
    """SELECT of SMALL rows as dicts, against sqlite3's fetchall of tuples."""
    execute("CREATE TABLE s (k:int, name:text, score:float)")
    lite.execute("CREATE TABLE s (k INTEGER, name TEXT, score REAL)")
    for i in range(SMALL):
        execute(f"INSERT s k={i}, name='user{i}', score={i * 0.5}")
    lite.executemany("INSERT INTO s VALUES (?, ?, ?)",
                     [(i, f"user{i}", i * 0.5) for i in range(SMALL)])
    ours_ms = best_ms(lambda: execute("SELECT s")["data"], 5)
    lite_ms = best_ms(lambda: lite.execute("SELECT * FROM s").fetchall(), 5)
    print(f"SELECT {SMALL} rows as dicts {ours_ms:.1f} ms, sqlite3 fetchall {lite_ms:.1f} ms: "
          f"ours/sqlite3 {ours_ms / lite_ms:.2f}x (goal <= 1.0x)")


def module_cases():
    from _native import QueryRouter

    if os.environ.get("QUORVEL_PEERS_PART", "") == "dicts":
        dict_rows_case(QueryRouter().execute, sqlite3.connect(":memory:"))
        return

    inserts = int(os.environ.get("QUORVEL_INSERT_ROWS", BIG))

    def insert_ms(indexed):
        router = QueryRouter()
        execute = router.execute
        execute("CREATE TABLE t (k:int, c:int)")
        execute(f"CREATE INDEX t {indexed}")
        start = time.perf_counter()
        for i in range(inserts):
            execute(f"INSERT t k={i}, c={i % 100}")
        return (time.perf_counter() - start) * 1e3

    unique_ms = insert_ms("k")
    low_ms = insert_ms("c")
    print(f"{inserts} inserts, index on 100 values {low_ms:.0f} ms, on unique column "
          f"{unique_ms:.0f} ms: {low_ms / unique_ms:.2f}x (goal <= 1.5x)")

    router = QueryRouter()
    execute = router.execute
    lite = sqlite3.connect(":memory:")
    dict_rows_case(execute, lite)

    execute("CREATE TABLE big (k:int, v:int, x:float)")
    lite.execute("CREATE TABLE big (k INTEGER, v INTEGER, x REAL)")
    big, _ = rows()
    for k, v, x in big:
        execute(f"INSERT big k={k}, v={v}, x={x}")
    lite.executemany("INSERT INTO big VALUES (?, ?, ?)", big)
    ours_ms = best_ms(lambda: execute(f"SELECT big WHERE v < {CUT}")["data"], 5)
    lite_ms = best_ms(lambda: lite.execute(f"SELECT * FROM big WHERE v < {CUT}").fetchall(), 5)
    print(f"text SELECT big WHERE v < {CUT} {ours_ms:.1f} ms, sqlite3 {lite_ms:.1f} ms: "
          f"ours/sqlite3 {ours_ms / lite_ms:.2f}x (goal <= 1.0x)")


def main():
    part = os.environ.get("QUORVEL_PEERS_PART", "")
    if part != "engine":
        module_cases()
    if part in ("module", "dicts"):
        return
    ours = our_times_ms()
    big, small = rows()

    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE big (k INTEGER, v INTEGER, x REAL)")
    lite.execute("CREATE TABLE small (k INTEGER, w INTEGER)")
    lite.executemany("INSERT INTO big VALUES (?, ?, ?)", big)
    lite.executemany("INSERT INTO small VALUES (?, ?)", small)

    duck = duckdb.connect()
    duck.execute("SET threads TO 1")
    duck.execute("CREATE TABLE big (k BIGINT, v BIGINT, x DOUBLE)")
    duck.execute("CREATE TABLE small (k BIGINT, w BIGINT)")
    duck.execute("INSERT INTO big SELECT i % 100000, (i * 7919) % 1000003, "
                 "((i * 7919) % 1000003) / 8.0 FROM range(1000000) t(i)")
    duck.execute("INSERT INTO small SELECT j, j * 3 FROM range(100000) t(j)")

    print(f"{'work':32} {'ours ms':>10} {'sqlite3 ms':>11} {'ratio':>7} {'duckdb-1t ms':>13} {'ratio':>7}")
    for label, name, sql in CASES:
        mine = ours[name]
        lite_ms = best_ms(lambda: lite.execute(sql).fetchall())
        duck_ms = best_ms(lambda: duck.execute(sql).fetchall())
        print(f"{label:32} {mine:10.2f} {lite_ms:11.2f} {lite_ms / mine:6.1f}x "
              f"{duck_ms:13.2f} {duck_ms / mine:6.1f}x")


if __name__ == "__main__":
    main()
