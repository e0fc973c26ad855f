"""What reading the words of a statement costs, this build beside another build of the module.

Times, per call of execute:
  - EMBED of 384 float32 values as Python writes them (about 8 KB of text);
  - INSERT of literal text: unquoted ASCII words, quoted texts, and unquoted words beyond ASCII
    (Zürich, 東京, Москва), each a row of three text columns into a new table.

Usage: word_reading_against.py --against DIR, DIR being the folder that holds the other build's
`_native` (build/python of an older commit built in a worktree of its own). The script runs
itself in turns, pinned to one core (--cpu, 0 unless given): a run with this build's module,
then one with the other, --turns times each, so that both meet the same load on the machine.
The summary gives each build's median time per call of each statement and the ratio of this
build to the other (below 1 means this build is faster).

Rounds per timing: 20000, or $QUORVEL_WORD_BENCH_ROUNDS.
"""

import argparse
import json
import os
import random
import statistics
import struct
import subprocess
import sys
import time

ROUNDS = int(os.environ.get("QUORVEL_WORD_BENCH_ROUNDS", "20000"))
REPEATS = 5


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
    }


def measure():
    """Seconds per call of each workload: the fastest of REPEATS timings of ROUNDS calls, each
    timing on a new router."""
    from _native import QueryRouter

    times = {}
    for name, (setup, commands) in workloads().items():
        best = float("inf")
        for _ in range(REPEATS):
            router = QueryRouter()
            if setup:
                router.execute(setup)
            execute = router.execute
            start = time.perf_counter()
            for i in range(ROUNDS):
                execute(commands[i & 63])
            best = min(best, time.perf_counter() - start)
        times[name] = best / ROUNDS
    return times


def run_against(other, turns, cpu):
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "python")
    builds = {"this build": os.environ.get("PYTHONPATH", here), "other build": other}
    results = {build: [] for build in builds}
    for _ in range(turns):
        for build, path in builds.items():
            env = dict(os.environ, PYTHONPATH=path)
            out = subprocess.run(["taskset", "-c", str(cpu), sys.executable, __file__, "--measure"],
                                 env=env, check=True, capture_output=True, text=True).stdout
            results[build].append(json.loads(out))
    print(f"{ROUNDS} calls per timing, {turns} turns each, interleaved, pinned to cpu {cpu}")
    print(f"  {'statement':28s} {'this build':>12s} {'other build':>12s} {'ratio':>7s}")
    for name in workloads():
        ours = statistics.median(run[name] for run in results["this build"])
        theirs = statistics.median(run[name] for run in results["other build"])
        print(f"  {name:28s} {ours * 1e6:9.2f} us {theirs * 1e6:9.2f} us {ours / theirs:7.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", help="folder holding the other build's _native")
    parser.add_argument("--turns", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure()))
    elif args.against:
        run_against(args.against, args.turns, args.cpu)
    else:
        for name, seconds in measure().items():
            print(f"  {name:28s} {seconds * 1e6:9.2f} us")


if __name__ == "__main__":
    main()
