"""The platform's cryptography and runtime side by side with their peers, in one run.

  SHA-256 of one 256 MiB buffer (byte i = i mod 256): ours beside Python's hashlib over the
    same buffer (both on the same library) and beside `sha256sum` reading it from a file in
    the page cache; the digests are checked equal.
  AES-256-GCM of 256 B and 64 KiB: ours (a whole message each: key set-up, encryption and
    tag) beside `openssl speed -evp aes-256-gcm` (updates of one running stream).
  block_on and queue hand-off: beside a bare Asio post of an empty handler and wait, both
    measured by bench/platform_bench in the same run.

Figures are medians: of 15 short runs of the benchmark program, interleaved at random with the
bare peers it also measures, and of five runs of the other peers. The benchmark binary is taken from $QUORVEL_PLATFORM_BENCH,
else build-bench/bench/ beside this script's repository.
"""

import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNS = 5
# Hand-offs between threads take either a few microseconds or a hundred, as the scheduler
# places the threads on a busy machine; many short runs, interleaved with the peers', give a
# median that compares like with like.
BENCH_RUNS = 15
MIB = 1 << 20


def our_medians():
    default = Path(__file__).resolve().parent.parent / "build-bench" / "bench" / "platform_bench"
    binary = Path(os.environ.get("QUORVEL_PLATFORM_BENCH", default))
    if not binary.exists():
        sys.exit(f"benchmark binary not found: {binary}")
    out = subprocess.run(
        [str(binary), "--benchmark_format=json", f"--benchmark_repetitions={BENCH_RUNS}",
         "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = (b["real_time"] * scale[b["time_unit"]], b.get("label", ""))
    return medians


def median_secs(run):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def openssl_speed_kbps(size):
    rates = []
    for _ in range(3):
        out = subprocess.run(
            ["openssl", "speed", "-evp", "aes-256-gcm", "-bytes", str(size), "-seconds", "1"],
            check=True, capture_output=True, text=True).stdout
        match = re.search(r"^AES-256-GCM\s+([0-9.]+)k", out, re.MULTILINE)
        rates.append(float(match.group(1)) * 1000)
    return statistics.median(rates)


def main():
    ours = our_medians()
    print(f"{'work':44} {'ours':>14} {'peer':>14} {'peer/ours':>10}")

    size = 256 * MIB
    buffer = bytes(range(256)) * (size // 256)
    sha_ns, label = ours["sha256/268435456"]
    peer_digest = "sha256:" + hashlib.sha256(buffer).hexdigest()
    if peer_digest != label:
        sys.exit(f"digests differ: ours {label}, hashlib {peer_digest}")
    ours_mibs = size / MIB / (sha_ns / 1e9)
    hashlib_mibs = size / MIB / median_secs(lambda: hashlib.sha256(buffer).digest())
    print(f"{'SHA-256 256 MiB vs hashlib (MiB/s)':44} {ours_mibs:14.0f} {hashlib_mibs:14.0f} "
          f"{hashlib_mibs / ours_mibs:9.2f}x")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "buffer"
        path.write_bytes(buffer)
        out = subprocess.run(["sha256sum", str(path)], check=True, capture_output=True, text=True)
        if "sha256:" + out.stdout.split()[0] != label:
            sys.exit("sha256sum disagrees with our digest")
        sum_mibs = size / MIB / median_secs(
            lambda: subprocess.run(["sha256sum", str(path)], check=True, capture_output=True))
    print(f"{'SHA-256 256 MiB vs sha256sum file (MiB/s)':44} {ours_mibs:14.0f} {sum_mibs:14.0f} "
          f"{sum_mibs / ours_mibs:9.2f}x")
    del buffer

    for n in (256, 65536):
        gcm_ns, _ = ours[f"aes256gcm/{n}"]
        ours_mbs = n / gcm_ns * 1e3
        peer_mbs = openssl_speed_kbps(n) / 1e6
        print(f"{f'AES-256-GCM {n} B vs openssl speed (MB/s)':44} {ours_mbs:14.0f} {peer_mbs:14.0f} "
              f"{peer_mbs / ours_mbs:9.2f}x")

    pairs = [
        ("block_on inline vs post+run_one (ns)", "block_on/inline", "asio_run_one/inline/reactor:0"),
        ("block_on inline vs post+run_one, reactor", "block_on/inline",
         "asio_run_one/inline/reactor:1"),
        ("block_on inline vs co_spawn+run, reactor", "block_on/inline", "asio_co_spawn_run/inline"),
        ("queue hand-off inline vs post+run, reactor", "queue_handoff/inline",
         "asio_post_handoff/inline"),
        ("block_on 1 worker vs post+wait (ns)", "block_on/workers/1/real_time",
         "asio_post_wait/worker/reactor:0/real_time"),
        ("block_on 1 worker vs post+wait, reactor", "block_on/workers/1/real_time",
         "asio_post_wait/worker/reactor:1/real_time"),
        ("block_on 2 workers vs post+wait, reactor", "block_on/workers/2/real_time",
         "asio_post_wait/worker/reactor:1/real_time"),
        ("block_on 1 worker vs co_spawn+future", "block_on/workers/1/real_time",
         "asio_co_spawn_future/workers/1/real_time"),
        ("block_on 2 workers vs co_spawn+future", "block_on/workers/2/real_time",
         "asio_co_spawn_future/workers/2/real_time"),
        ("queue hand-off 1 worker vs post+wait", "queue_handoff/workers/1/real_time",
         "asio_post_wait/worker/reactor:0/real_time"),
        ("queue hand-off 1 worker vs post+wait, reactor", "queue_handoff/workers/1/real_time",
         "asio_post_wait/worker/reactor:1/real_time"),
        ("queue hand-off 2 workers vs post+wait, reactor", "queue_handoff/workers/2/real_time",
         "asio_post_wait/worker/reactor:1/real_time"),
    ]
    for label, mine, peer in pairs:
        ours_ns, peer_ns = ours[mine][0], ours[peer][0]
        print(f"{label:44} {ours_ns:14.0f} {peer_ns:14.0f} {peer_ns / ours_ns:9.2f}x")
    for name in ("sha256/64", "blake2b256/32", "blake2b256/64", "blake2b256/1024"):
        print(f"{name + ' (ns, no peer)':44} {ours[name][0]:14.0f}")


if __name__ == "__main__":
    main()
