#!/usr/bin/env bash
# Runs a test program over and over in parallel copies for a while, optionally beside busy loops
# that load the CPUs, and counts per copy the runs that passed, failed, aborted (ended by a
# signal) or hung; names each test that failed, and the test each abort or hang ended in. Meant
# for the cluster's tests, whose verdicts must not depend on how busy the machine is.
#
#   scripts/stress-cluster.sh [-j COPIES] [-d SECONDS] [-b BUSY] [-c CPUS] [-f FILTER]
#                             [-l LIMIT] [-s SEEDS] PROGRAM [ARGUMENT...]
#
#   -j COPIES   copies of PROGRAM running at once (default 6)
#   -d SECONDS  how long the copies start new runs (default 1200); the runs under way then end
#   -b BUSY     busy loops running beside them (default 0; -b "$(nproc)" loads every CPU)
#   -c CPUS     runs the copies and the busy loops on these CPUs only (a taskset list: 0, 2-3)
#   -f FILTER   the tests to run: a gtest filter, or "tsan" for the Makefile's TSAN_FILTER
#               (default: the cluster suites of tensor_chain_test)
#   -l LIMIT    seconds after which a run counts as hung and is killed (default 1800)
#   -s SEEDS    seeds each simulation test runs (QUORVEL_SIM_SEEDS; default: the test's own)
#   ARGUMENT    passed on to each run of PROGRAM
#
# For example, six copies of the cluster suites for 45 minutes beside a busy loop on every CPU:
#   scripts/stress-cluster.sh -j 6 -d 2700 -b "$(nproc)" build/src/tensor_chain/tensor_chain_test
# the concurrency tests under the thread checker, on one CPU shared with a busy loop:
#   scripts/stress-cluster.sh -j 1 -d 600 -b 1 -c 0 -f tsan build-tsan/src/tensor_chain/...
# and the simulations of the room line and the dials' places through 200,000 seeds a run:
#   scripts/stress-cluster.sh -j 2 -d 600 -s 200000 -f '*Simulation.*' build/src/...
#
# The simulations among the tests (RoomLineSimulation, DialPlacesSimulation) start each run at
# seeds no other run of the script did (QUORVEL_SIM_FROM), so a long stress run covers ever more
# shapes; a failing seed names itself in the run's output and replays with QUORVEL_SIM_SEED.
#
# Prints the counts, the tests that failed with how often each did, and the lowest and highest
# 1-minute load average seen; keeps the output of each run that did not pass and says where.
# Exits 1 when a run failed, aborted or hung. Whatever it started is killed however it ends.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cluster_suites='Cluster.*:ConnectionPool.*:*Closing.*:PoolsOfNodeIds.*:Liveness.*:Secure.*'
cluster_suites+=':ConcurrentPeers.*:*NetworkSide.*:NetworkLoop.*:Lookups.*:*NamedDials.*'
cluster_suites+=':*AtMostOnce.*:RefusalTexts.*:*MemoryShares.*:*Slowness.*:DialPlaces*'
cluster_suites+=':RoomLineSimulation.*'

usage() {
  sed -n '7,19p' "${BASH_SOURCE[0]}" >&2
  exit 2
}

copies=6 duration=1200 busy=0 cpus= filter=$cluster_suites limit=1800
while getopts j:d:b:c:f:l:s: option; do
  case $option in
    j) copies=$OPTARG ;;
    d) duration=$OPTARG ;;
    b) busy=$OPTARG ;;
    c) cpus=$OPTARG ;;
    f) filter=$OPTARG ;;
    l) limit=$OPTARG ;;
    s) export QUORVEL_SIM_SEEDS=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
program=$1
shift
[ -x "$program" ] || { echo "stress-cluster: $program is not an executable" >&2; exit 2; }
if [ "$filter" = tsan ]; then
  filter=$(sed -n 's/^TSAN_FILTER := //p' "$here/../Makefile")
fi
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")

work=$(mktemp -d)
started=()  # each copy and each busy loop leads a process group (a session) of its own
finish() {
  trap - EXIT INT TERM
  for id in "${started[@]}"; do kill -- -"$id" 2>/dev/null; done
  wait 2>/dev/null
}
trap finish EXIT
trap 'exit 130' INT TERM

# One copy: runs PROGRAM until the end time, each run in the copy's process group, and appends
# "<copy> <outcome> [test]" lines to the results.
run_copy() {
  local copy=$1 end=$2 run=0 status log last
  shift 2
  while [ "$(date +%s)" -lt "$end" ]; do
    run=$((run + 1))
    log="$work/copy$copy-run$run.log"
    QUORVEL_SIM_FROM=$(((copy * 1000000 + run) * 100000)) \
      timeout --foreground -k 10 "$limit" "${pin[@]}" "$program" --gtest_filter="$filter" "$@" \
      >"$log" 2>&1
    status=$?
    if [ "$status" = 0 ]; then
      echo "$copy passed" >>"$work/results"
      rm -f "$log"
      continue
    fi
    # "[  FAILED  ] Suite.Name (12 ms)", or "..., where GetParam() = ... (12 ms)" for a parameter.
    sed -nE "s/^\[  FAILED  \] ([^ ,]+)(, where .*)? \([0-9]+ ms\)$/$copy failed-test \1/p" \
      "$log" >>"$work/results"
    last=$(grep -o '^\[ RUN      \] .*' "$log" | tail -n 1 | cut -c 14-)
    case $status in
      1) echo "$copy failed" ;;
      124 | 137) echo "$copy hung $last" ;;
      *) echo "$copy aborted $last (exit status $status)" ;;
    esac >>"$work/results"
  done
}

end=$(($(date +%s) + duration))
for ((i = 0; i < busy; i++)); do
  setsid "${pin[@]}" timeout $((duration + limit + 60)) sh -c 'while :; do :; done' &
  started+=($!)
done
copy_ids=()
for ((i = 1; i <= copies; i++)); do
  setsid bash -c "$(declare -f run_copy); $(declare -p work program filter limit pin)
    run_copy \"\$@\"" run_copy "$i" "$end" "$@" 2>>"$work/copy$i.errors" &
  started+=($!)
  copy_ids+=($!)
done
echo "stress-cluster: $copies copies of $program and $busy busy loops${cpus:+ on CPUs $cpus};" \
  "new runs for ${duration}s; outputs in $work"

lowest= highest=
while :; do
  alive=0
  for id in "${copy_ids[@]}"; do kill -0 "$id" 2>/dev/null && alive=1; done
  read -r load _ </proc/loadavg
  if [ -z "$lowest" ] || awk "BEGIN { exit !($load < $lowest) }"; then lowest=$load; fi
  if [ -z "$highest" ] || awk "BEGIN { exit !($load > $highest) }"; then highest=$load; fi
  [ "$alive" = 1 ] || break
  sleep 10
done
finish

touch "$work/results"
count() { grep -cE "^$1 $2( |$)" "$work/results"; }
for ((i = 1; i <= copies; i++)); do
  printf 'copy %d: %d passed, %d failed, %d aborted, %d hung\n' "$i" "$(count "$i" passed)" \
    "$(count "$i" failed)" "$(count "$i" aborted)" "$(count "$i" hung)"
done
printf 'all copies: %d passed, %d failed, %d aborted, %d hung; 1-minute load %s to %s\n' \
  "$(count '[0-9]+' passed)" "$(count '[0-9]+' failed)" "$(count '[0-9]+' aborted)" \
  "$(count '[0-9]+' hung)" "$lowest" "$highest"
if ! grep -qE '^[0-9]+ (failed|aborted|hung)( |$)' "$work/results"; then
  rm -rf "$work"
  exit 0
fi
echo "tests that failed, and those in which runs aborted or hung (times):"
grep -E '^[0-9]+ (failed-test|aborted|hung) ' "$work/results" | cut -d' ' -f2- |
  sed 's/^failed-test //' | sort | uniq -c | sort -rn
echo "the output of each run that did not pass is in $work"
exit 1
