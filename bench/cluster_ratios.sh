#!/usr/bin/env bash
# Runs the cluster round-trip comparison (BM_SideBySide of cluster_security_bench) several times
# and prints, for each run, the node/echo ratios and the microseconds of each side, on one CPU
# and spread over six, with the machine's load average before each run. The goal is a ratio of
# at most 2 for TLS (Strict node / TLS echo) and for plaintext (Development node / TCP echo) in
# every run; the last line counts the runs that miss it.
#
#   bench/cluster_ratios.sh [runs] [benchmark program]
#
# The program defaults to build-bench/bench/cluster_security_bench (`make bench` builds it).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-9}
program=${2:-$root/build-bench/bench/cluster_security_bench}
if [ ! -x "$program" ]; then
  echo "cluster_ratios: $program is missing; build it with make bench" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

printf '%-4s %-5s %-6s %8s %8s %8s %8s %8s %8s\n' run load cpus tls_x strict tls_echo \
  plain_x dev tcp_echo
for run in $(seq 1 "$runs"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  "$program" --benchmark_filter='^BM_SideBySide' --benchmark_format=json \
    >"$out/run.json" 2>"$out/run.err" || {
    cat "$out/run.err" >&2
    exit 1
  }
  python3 - "$out/run.json" "$run" "$load" >>"$out/table" <<'PY'
import json, sys

path, run, load = sys.argv[1:]
for b in json.load(open(path))["benchmarks"]:
    print(f"{run:<4} {load:<5} {int(b['cpus']):<6} {b['strict_ratio']:8.2f} {b['strict_us']:8.1f} "
          f"{b['tls_echo_us']:8.1f} {b['dev_ratio']:8.2f} {b['dev_us']:8.1f} {b['tcp_echo_us']:8.1f}")
PY
  tail -n 2 "$out/table"
done
awk '$4 > 2 || $7 > 2 { missed++ } END { printf "runs over 2x (per CPU setting): %d of %d\n", missed, NR }' \
  "$out/table"
