"""EMBED of one vector written as Python writes it, side by side with json.loads of the same
list text.

The vector is 384 float32 values, each written as repr() of the Python float it widens to (as
`repr(float(np.float32(x)))` writes it: about 8 KB of text). One run times, in turns:
  - execute("EMBED k [..]"): the router reads the text, checks it is one statement, reads the
    floats and stores the vector (the key cycles over 64 names, so the store stays small);
  - json.loads("[..]") of the same list text: Python's own reader of such a list.
Prints the microseconds of each and ours over json.loads (below 1 means we are faster).

Rounds: 20000, or $QUORVEL_EMBED_BENCH_ROUNDS.
"""

import json
import os
import random
import struct
import time

from _native import QueryRouter

ROUNDS = int(os.environ.get("QUORVEL_EMBED_BENCH_ROUNDS", "20000"))
DIMENSION = 384


def float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def vector_text(seed):
    rng = random.Random(seed)
    return "[" + ", ".join(repr(float32(rng.gauss(0.0, 0.1))) for _ in range(DIMENSION)) + "]"


def best_of(work, repeats=5):
    """The fastest of `repeats` runs of ROUNDS calls, in seconds per call."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best / ROUNDS


def main():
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
    a, b = best_of(ours), best_of(peer)
    print(f"EMBED of {DIMENSION} float32 values as Python writes them ({len(text)} bytes), "
          f"{ROUNDS} calls")
    print(f"  EMBED          {a * 1e6:8.2f} us")
    print(f"  json.loads     {b * 1e6:8.2f} us")
    print(f"  ours/json.loads {a / b:6.2f}")


if __name__ == "__main__":
    main()
