"""One Google Benchmark program of this build beside the same program of other builds.

Runs each build's program in turn, --turns times, the order of the builds turning each time, so
that all meet the same load on the machine, and gives for each benchmark each build's median
time per iteration (wall clock and CPU) and the ratio of this build to each other (below 1 means
this build is faster). A benchmark that one build lacks, or that fails in it, is shown for the
builds that ran it.

Usage: benchmark_against.py PROGRAM --against PROGRAM [PROGRAM ...] [--filter REGEX]
       [--turns N] [--cpu N]

PROGRAM is this build's program (build-bench/bench/cypher_bench, which `make bench` builds), each
--against the same program built from an older commit in a worktree of its own. --cpu pins every
run to that core; without it the runs may use every core (the graph's batches run on a pool).
Extra arguments after -- go to every program (--benchmark_min_time=..., say).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys


def run(program, pattern, cpu, extra):
    command = [program, f"--benchmark_filter={pattern}", "--benchmark_format=json", *extra]
    if cpu is not None:
        command = ["taskset", "-c", str(cpu), *command]
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"{program} failed:\n{done.stderr}")
    times = {}
    for bench in json.loads(done.stdout)["benchmarks"]:
        if bench.get("run_type") != "iteration" or bench.get("error_occurred"):
            continue
        times[bench["name"]] = (bench["real_time"], bench["cpu_time"], bench["time_unit"])
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program")
    parser.add_argument("--against", nargs="+", required=True)
    parser.add_argument("--filter", default=".")
    parser.add_argument("--turns", type=int, default=7)
    parser.add_argument("--cpu", type=int)
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()

    builds = [args.program, *args.against]
    samples = {build: {} for build in builds}
    for turn in range(args.turns):
        order = builds[turn % len(builds):] + builds[:turn % len(builds)]
        for build in order:
            for name, sample in run(build, args.filter, args.cpu, args.extra).items():
                samples[build].setdefault(name, []).append(sample)
        print(f"turn {turn + 1} of {args.turns}, load {os.getloadavg()[0]:.2f}", file=sys.stderr)

    names = sorted({name for build in builds for name in samples[build]})
    for name in names:
        print(name)
        medians = {}
        for build in builds:
            taken = samples[build].get(name)
            if not taken:
                continue
            real = statistics.median(t[0] for t in taken)
            cpu = statistics.median(t[1] for t in taken)
            medians[build] = (real, cpu)
            print(f"  {build}: {real:.4g} {taken[0][2]} wall, {cpu:.4g} CPU ({len(taken)} runs)")
        if args.program in medians:
            mine = medians[args.program]
            for other in args.against:
                if other in medians:
                    theirs = medians[other]
                    print(f"  ratio to {other}: {mine[0] / theirs[0]:.3f} wall, "
                          f"{mine[1] / theirs[1]:.3f} CPU")


if __name__ == "__main__":
    main()
