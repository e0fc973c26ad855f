"""EMBED of one vector written as Python writes it, side by side with json.loads of the same
list text, and optionally with another build of the module.

The vector is 384 float32 values, each written as repr() of the Python float it widens to (as
`repr(float(np.float32(x)))` writes it: about 8 KB of text). One run times, in turns:
  - execute("EMBED k [..]"): the router reads the text, checks it is one statement, reads the
    floats and stores the vector (the key cycles over 64 names, so the store stays small);
  - json.loads("[..]") of the same list text: Python's own reader of such a list.
Prints the microseconds of each and ours over json.loads (below 1 means we are faster).

With --against DIR (the folder holding another build's `_native`, e.g. build/python of an
older commit built in a worktree of its own), the script runs itself in turns, pinned to one
core (--cpu, 0 unless given): a run with this build's module, then one with the other, --turns
times each, so that both meet the same load on the machine. Each run times EMBED and json.loads
alternately, and the summary gives each build's best and median EMBED time, its ratio to
json.loads measured in the same runs, and the ratio of the two builds.

Rounds per timing: 20000, or $QUORVEL_EMBED_BENCH_ROUNDS.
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

ROUNDS = int(os.environ.get("QUORVEL_EMBED_BENCH_ROUNDS", "20000"))
DIMENSION = 384
REPEATS = 5


def float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def vector_text(seed):
    rng = random.Random(seed)
    return "[" + ", ".join(repr(float32(rng.gauss(0.0, 0.1))) for _ in range(DIMENSION)) + "]"


def measure():
    """The fastest of REPEATS timings of ROUNDS calls each, EMBED and json.loads taking turns,
    in seconds per call."""
    from _native import QueryRouter

    text = vector_text(42)
    commands = [f"EMBED k{i} {text}" for i in range(64)]
    router = QueryRouter()
    execute = router.execute
    loads = json.loads

    def ours():
        for i in range(ROUNDS):
            execute(commands[i & 63])

    def peer():
        for _ in range(ROUNDS):
            loads(text)

    assert router.execute("EMBED k0 " + text)["type"] == "empty"
    assert loads(text) == [float(x) for x in text[1:-1].split(", ")]
    best = {ours: float("inf"), peer: float("inf")}
    for _ in range(REPEATS):
        for work in (ours, peer):
            start = time.perf_counter()
            work()
            best[work] = min(best[work], time.perf_counter() - start)
    return len(text), best[ours] / ROUNDS, best[peer] / ROUNDS


def run_alone():
    size, ours, peer = measure()
    print(f"EMBED of {DIMENSION} float32 values as Python writes them ({size} bytes), "
          f"{ROUNDS} calls")
    print(f"  EMBED          {ours * 1e6:8.2f} us")
    print(f"  json.loads     {peer * 1e6:8.2f} us")
    print(f"  ours/json.loads {ours / peer:6.2f}")


def run_turns(against, cpu, turns):
    """This build and the one in `against`, in alternating child runs on one core."""
    here = os.path.dirname(os.path.abspath(__import__("_native").__file__))
    builds = {"this build": here, "other build": os.path.abspath(against)}
    runs = {name: [] for name in builds}
    for _ in range(turns):
        for name, path in builds.items():
            child = subprocess.run(
                ["taskset", "-c", str(cpu), sys.executable, os.path.abspath(__file__), "--child"],
                env={**os.environ, "PYTHONPATH": path}, check=True, capture_output=True,
                text=True)
            runs[name].append(json.loads(child.stdout))
    print(f"EMBED of {DIMENSION} float32 values beside json.loads, {ROUNDS} calls a timing, "
          f"{turns} alternating runs per build on CPU {cpu}")
    medians = {}
    for name, path in builds.items():
        embed = [run["embed"] * 1e6 for run in runs[name]]
        ratio = [run["embed"] / run["json"] for run in runs[name]]
        medians[name] = statistics.median(embed)
        print(f"  {name:12} ({path})")
        print(f"    EMBED best {min(embed):7.2f} us, median {medians[name]:7.2f} us; "
              f"EMBED/json.loads median {statistics.median(ratio):5.2f} "
              f"(runs {min(ratio):.2f} to {max(ratio):.2f})")
    print(f"  this build / other build, medians: "
          f"{medians['this build'] / medians['other build']:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--against", help="folder of another build's _native to run in turns")
    parser.add_argument("--cpu", type=int, default=0, help="the core the turns run on")
    parser.add_argument("--turns", type=int, default=5, help="runs per build")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        _, ours, peer = measure()
        print(json.dumps({"embed": ours, "json": peer}))
    elif arguments.against:
        run_turns(arguments.against, arguments.cpu, arguments.turns)
    else:
        run_alone()


if __name__ == "__main__":
    main()
