"""What reading the words of a statement costs, this build beside another build of the module.

Times, per call of execute:
  - EMBED of 384 float32 values as Python writes them (about 8 KB of text);
  - INSERT of literal text: unquoted ASCII words, quoted texts, and unquoted words beyond ASCII
    (Zürich, 東京, Москва), each a row of three text columns into a new table;
  - INSERT of a row of literal values of every kind: quoted texts, unquoted words, a date, an
    integer and a float.

Usage: word_reading_against.py --against DIR, DIR being the folder that holds the other build's
`_native` (build/python of an older commit built in a worktree of its own). The script runs
a worker process per build, both pinned to one core (--cpu, 0 unless given), and asks them in
turn for one timing of each statement, --turns times, so that both meet the same load on the
machine. The summary gives each build's median time per call of each statement and the ratio
of this build to the other (below 1 means this build is faster).

Rounds per timing: 20000, or $QUORVEL_WORD_BENCH_ROUNDS.
"""

import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import time

ROUNDS = int(os.environ.get("QUORVEL_WORD_BENCH_ROUNDS", "20000"))


def vector_text(seed):
    rng = random.Random(seed)
    floats = (struct.unpack("f", struct.pack("f", rng.gauss(0.0, 0.1)))[0] for _ in range(384))
    return "[" + ", ".join(repr(x) for x in floats) + "]"


def workloads():
    text = vector_text(42)
    return {
        "EMBED 384 floats": (None, [f"EMBED k{i} {text}" for i in range(64)]),
        "INSERT ASCII words": ("CREATE TABLE t (a:text, b:text, c:text)",
                               [f"INSERT t a=Ada_Lovelace{i}, b=https://x.org/a?b={i}, "
                                f"c=2024-01-05" for i in range(64)]),
        "INSERT quoted texts": ("CREATE TABLE t (a:text, b:text, c:text)",
                                [f"INSERT t a='Ada Lovelace {i}', b='x, y', c='it''s'"
                                 for i in range(64)]),
        "INSERT words beyond ASCII": ("CREATE TABLE t (a:text, b:text, c:text)",
                                      [f"INSERT t a=Z\u00fcrich{i}, b=\u6771\u4eac, "
                                       f"c=\u041c\u043e\u0441\u043a\u0432\u0430" for i in range(64)]),
        "INSERT literal values": ("CREATE TABLE t (name:text, city:text, note:text, day:text, "
                                  "n:int, x:float)",
                                  [f"INSERT t name='Ada Lovelace', city=Oslo, note='it''s fine', "
                                   f"day=2024-01-05, n={i}, x=1.5e3" for i in range(64)]),
    }


def serve():
    """A worker: for each workload name read from standard input, the seconds per call of
    ROUNDS calls of it on a new router, written back."""
    from _native import QueryRouter

    loads = workloads()
    for line in sys.stdin:
        setup, commands = loads[line.strip()]
        router = QueryRouter()
        if setup:
            router.execute(setup)
        execute = router.execute
        start = time.perf_counter()
        for i in range(ROUNDS):
            execute(commands[i & 63])
        print((time.perf_counter() - start) / ROUNDS, flush=True)


def run_against(other, turns, cpu):
    """Two workers, one a build, on one core, asked in turn for one timing each, so that both
    meet the same load on the machine within a fraction of a second."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "python")
    builds = {"this build": os.environ.get("PYTHONPATH", here), "other build": other}
    workers = {build: subprocess.Popen(
        ["taskset", "-c", str(cpu), sys.executable, __file__, "--serve"],
        env=dict(os.environ, PYTHONPATH=path), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        text=True) for build, path in builds.items()}
    times = {build: {name: [] for name in workloads()} for build in builds}
    for turn in range(turns):
        for name in workloads():
            # Which build goes first alternates, so that neither always follows the other.
            order = list(builds) if turn % 2 == 0 else list(reversed(builds))
            for build in order:
                workers[build].stdin.write(name + "\n")
                workers[build].stdin.flush()
                times[build][name].append(float(workers[build].stdout.readline()))
    for worker in workers.values():
        worker.stdin.close()
        worker.wait()
    print(f"{ROUNDS} calls per timing, {turns} timings each, interleaved, pinned to cpu {cpu}")
    print(f"  {'statement':28s} {'this build':>12s} {'other build':>12s} {'ratio':>7s}")
    for name in workloads():
        ours = statistics.median(times["this build"][name])
        theirs = statistics.median(times["other build"][name])
        print(f"  {name:28s} {ours * 1e6:9.2f} us {theirs * 1e6:9.2f} us {ours / theirs:7.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", help="folder holding the other build's _native")
    parser.add_argument("--turns", type=int, default=30)
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve()
    elif args.against:
        run_against(args.against, args.turns, args.cpu)
    else:
        parser.error("--against DIR is needed")


if __name__ == "__main__":
    main()
