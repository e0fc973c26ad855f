"""What reading the words of a statement costs, this build beside other builds of the module.

Times, per call of execute:
  - EMBED of 384 float32 values as Python writes them (about 8 KB of text);
  - INSERT of literal text: unquoted ASCII words, quoted texts, and unquoted words beyond ASCII
    (Zürich, 東京, Москва), each a row of three text columns into a new table;
  - INSERT of a row of literal values of every kind: quoted texts, unquoted words, a date, an
    integer and a float;
  - INSERT of one word of 180 Devanagari code points, unquoted and the same text quoted, into a
    table of one text column, and of two words that mix what a word may mix (a Devanagari word
    with a Latin letter, a Latin one with Arabic-Indic digits).

Usage: word_reading_against.py --against DIR [DIR ...], each DIR the folder that holds another
build's `_native` (build/python of an older commit built in a worktree of its own). The script
runs a worker process per build, all pinned to one core (--cpu, 0 unless given), and asks them
in turn for one timing of each statement, --turns times, the order of the builds turning each
time, so that all meet the same load on the machine. The summary gives each build's median time
per call of each statement, the ratio of this build to each other (below 1 means this build is
faster), and for each build what the unquoted Devanagari word costs against the same text
quoted.

With --instructions, each build instead runs each statement under callgrind, which counts the
instructions it executes whatever else the machine does; the summary gives instructions per call
(the count of a run of many calls less that of a run of few, divided by the calls between them,
so that starting the interpreter and the first call's set-up drop out).

Rounds per timing: 20000, or $QUORVEL_WORD_BENCH_ROUNDS.
"""

import argparse
import os
import random
import re
import statistics
import struct
import subprocess
import sys
import time

ROUNDS = int(os.environ.get("QUORVEL_WORD_BENCH_ROUNDS", "20000"))
# Calls of the short and the long run whose instruction counts are subtracted.
COUNTED_CALLS = (200, 1200)

# नमस्ते, thirty times: letters, a virama and vowel signs, 180 code points in one run.
DEVANAGARI_WORD = "\u0928\u092e\u0938\u094d\u0924\u0947" * 30
UNQUOTED = "INSERT one unquoted Devanagari"
QUOTED = "INSERT the same text quoted"


def vector_text(seed):
    rng = random.Random(seed)
    floats = (struct.unpack("f", struct.pack("f", rng.gauss(0.0, 0.1)))[0] for _ in range(384))
    return "[" + ", ".join(repr(x) for x in floats) + "]"


def workloads():
    text = vector_text(42)
    one_text = "CREATE TABLE t (a:text)"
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
        UNQUOTED: (one_text, [f"INSERT t a={DEVANAGARI_WORD}"] * 64),
        QUOTED: (one_text, [f"INSERT t a='{DEVANAGARI_WORD}'"] * 64),
        "INSERT mixed words": ("CREATE TABLE t (a:text, b:text)",
                               ["INSERT t a=\u0928\u092e\u0938\u094d\u0924\u0947_i, "
                                "b=Z\u00fcrich-\u0661\u0662\u0663"] * 64),
    }


def run_calls(name, calls):
    """Runs `calls` calls of the statement `name` on a new router; the seconds they took."""
    from _native import QueryRouter

    setup, commands = workloads()[name]
    router = QueryRouter()
    if setup:
        router.execute(setup)
    execute = router.execute
    start = time.perf_counter()
    for i in range(calls):
        execute(commands[i & 63])
    return time.perf_counter() - start


def serve():
    """A worker: for each workload name read from standard input, the seconds per call of
    ROUNDS calls of it on a new router, written back."""
    for line in sys.stdin:
        print(run_calls(line.strip(), ROUNDS) / ROUNDS, flush=True)


def builds_of(others):
    """This build's folder and the others', by the names the summary gives them."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "python")
    builds = {"this build": os.environ.get("PYTHONPATH", here)}
    for number, path in enumerate(others, 1):
        builds[f"other {number}"] = path
    return builds


def run_against(others, turns, cpu):
    """A worker a build, all on one core, asked in turn for one timing each, so that all meet
    the same load on the machine within a fraction of a second."""
    builds = builds_of(others)
    workers = {build: subprocess.Popen(
        ["taskset", "-c", str(cpu), sys.executable, __file__, "--serve"],
        env=dict(os.environ, PYTHONPATH=path), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        text=True) for build, path in builds.items()}
    times = {build: {name: [] for name in workloads()} for build in builds}
    names = list(builds)
    for turn in range(turns):
        # Which build goes first turns, so that none always follows another.
        order = names[turn % len(names):] + names[:turn % len(names)]
        for name in workloads():
            for build in order:
                workers[build].stdin.write(name + "\n")
                workers[build].stdin.flush()
                times[build][name].append(float(workers[build].stdout.readline()))
    for worker in workers.values():
        worker.stdin.close()
        worker.wait()
    medians = {build: {name: statistics.median(runs) for name, runs in by_name.items()}
               for build, by_name in times.items()}
    print(f"{ROUNDS} calls per timing, {turns} timings each, interleaved, pinned to cpu {cpu}")
    summarise(builds, {build: {name: t * 1e6 for name, t in by_name.items()}
                       for build, by_name in medians.items()}, "us")


def count_instructions(path, name, calls):
    """The instructions callgrind counts for `calls` calls of `name` with the build at `path`,
    the interpreter's start included."""
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
         __file__, "--calls", name, str(calls)],
        env=dict(os.environ, PYTHONPATH=path), capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", run.stderr).group(1))


def run_instructions(others):
    builds = builds_of(others)
    counts = {}
    for build, path in builds.items():
        counts[build] = {}
        for name in workloads():
            few, many = (count_instructions(path, name, calls) for calls in COUNTED_CALLS)
            counts[build][name] = (many - few) / (COUNTED_CALLS[1] - COUNTED_CALLS[0])
    print(f"instructions per call (callgrind, {COUNTED_CALLS[1]} calls less {COUNTED_CALLS[0]})")
    summarise(builds, counts, "Ir")


def summarise(builds, figures, unit):
    """Each build's figure of each statement, this build's ratio to each other, and what the
    unquoted word costs against the same text quoted in each build."""
    others = [build for build in builds if build != "this build"]
    for build in others:
        print(f"  {build}: {builds[build]}")
    header = f"  {'statement':32s}" + "".join(f" {build:>14s}" for build in builds)
    print(header + "".join(f" {'/ ' + build:>10s}" for build in others))
    for name in workloads():
        row = f"  {name:32s}" + "".join(f" {figures[b][name]:11.2f} {unit}" for b in builds)
        ours = figures["this build"][name]
        print(row + "".join(f" {ours / figures[b][name]:10.3f}" for b in others))
    print(f"  {'unquoted / quoted':32s}" + "".join(
        f" {figures[b][UNQUOTED] / figures[b][QUOTED]:14.3f}" for b in builds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", nargs="+", metavar="DIR",
                        help="folders holding the other builds' _native")
    parser.add_argument("--turns", type=int, default=30)
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--instructions", action="store_true",
                        help="count instructions under callgrind instead of timing")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--calls", nargs=2, metavar=("NAME", "CALLS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve()
    elif args.calls:
        run_calls(args.calls[0], int(args.calls[1]))
    elif not args.against:
        parser.error("--against DIR is needed")
    elif args.instructions:
        run_instructions(args.against)
    else:
        run_against(args.against, args.turns, args.cpu)


if __name__ == "__main__":
    main()
