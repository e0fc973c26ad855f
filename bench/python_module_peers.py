"""The Python module's per-statement cost side by side with Python's sqlite3 (in memory).

Both engines run the same work from Python, one statement text per call:
  - N single-row inserts;
  - N point selects of one row by an indexed key;
  - one select answering all N rows as Python objects (sqlite3: fetchall).
Prints each figure and sqlite3's time over ours (above 1 means we are faster).

N is 100000, or $QUORVEL_PY_BENCH_ROWS.
"""

import os
import sqlite3
import time

from _native import QueryRouter

N = int(os.environ.get("QUORVEL_PY_BENCH_ROWS", "100000"))


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def measure(insert, point, scan):
    """Runs the three phases in order (each needs the rows the inserts left)."""
    return {"insert": timed(insert), "point": timed(point), "scan": timed(scan)}


def ours():
    router = QueryRouter()
    execute = router.execute
    execute("CREATE TABLE t (k:int, name:text, score:float)")
    execute("CREATE INDEX t k")

    def insert():
        for i in range(N):
            execute(f"INSERT t k={i}, name='user{i}', score={i * 0.5}")

    def point():
        for i in range(N):
            execute(f"SELECT t WHERE k = {(i * 7919) % N}")

    def scan():
        rows = execute("SELECT t")["data"]
        assert len(rows) == N

    return measure(insert, point, scan)


def peer():
    db = sqlite3.connect(":memory:")
    execute = db.execute
    execute("CREATE TABLE t (k INTEGER, name TEXT, score REAL)")
    execute("CREATE INDEX t_k ON t (k)")

    def insert():
        for i in range(N):
            execute(f"INSERT INTO t (k, name, score) VALUES ({i}, 'user{i}', {i * 0.5})")
        db.commit()

    def point():
        for i in range(N):
            execute(f"SELECT * FROM t WHERE k = {(i * 7919) % N}").fetchall()

    def scan():
        rows = execute("SELECT * FROM t").fetchall()
        assert len(rows) == N

    return measure(insert, point, scan)


def main():
    a, b = ours(), peer()
    print(f"Python module vs sqlite3 (in memory), {N} rows")
    for name, label in [("insert", "single-row INSERT"), ("point", "point SELECT by indexed key")]:
        print(f"  {label:32s} ours {a[name] / N * 1e6:8.2f} us/stmt   sqlite3 "
              f"{b[name] / N * 1e6:8.2f} us/stmt   sqlite3/ours {b[name] / a[name]:5.2f}")
    print(f"  {'SELECT of all rows':32s} ours {N / a['scan'] / 1e6:8.2f} Mrows/s   sqlite3 "
          f"{N / b['scan'] / 1e6:8.2f} Mrows/s   ours/sqlite3 {b['scan'] / a['scan']:5.2f}")


if __name__ == "__main__":
    main()
