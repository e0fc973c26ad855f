#!/usr/bin/env bash
# Runs the tests of `make tsan` under ThreadSanitizer, then the thread checker's canary.
#
#   scripts/tsan-run.sh BUILD FILTER PROGRAM...
#
# Each PROGRAM (a path under BUILD/src) runs the tests that FILTER (a gtest filter without
# negative patterns) matches. The canary, a race planted between a thread and the pool's work,
# runs on its own afterwards: a checker that does not report it is blind to races in the code
# the pool runs. The canary needs a pool thread besides the caller and skips itself without one,
# and a skip proves nothing, so it runs on two CPUs, whatever CPUs this run was confined to; the
# target fails unless it ran and its race was reported. Where this process can have one CPU
# only, the pool starts no thread of its own and runs all its work on the threads that ask for
# it, which the checker sees like any other code: the target then says plainly that the check
# was not made, and does not fail for it.
set -uo pipefail

if [ $# -lt 3 ]; then
  echo "usage: scripts/tsan-run.sh BUILD FILTER PROGRAM..." >&2
  exit 2
fi
build=$1
filter=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
canary_program=platform/platform_test
canary=ParallelRacing.ThreadCheckerReportsAThreadRacingPoolWork

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tsan-suppressions.txt \
external_symbolizer_path=/usr/lib/llvm-19/bin/llvm-symbolizer ${TSAN_OPTIONS:-}"

failed=
for program in "$@"; do
  "$build/src/$program" --gtest_filter="$filter-$canary" --gtest_brief=1 ||
    failed="$failed $program"
done

# The first two of a CPU list such as "0-3,8", joined by a comma.
first_two() {
  local part cpu chosen=()
  local -a parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    for ((cpu = ${part%-*}; cpu <= ${part#*-} && ${#chosen[@]} < 2; cpu++)); do
      chosen+=("$cpu")
    done
  done
  (IFS=,; echo "${chosen[*]}")
}

# Asked for every online CPU, the kernel grants those that the process's cpuset allows.
online=$(cat /sys/devices/system/cpu/online)
allowed=$(taskset -c "$online" sh -c 'taskset -cp $$' 2>/dev/null) || allowed=$(taskset -cp $$)
cpus=$(first_two "${allowed##*: }")

canary_failed=
if [ "${cpus/,/}" = "$cpus" ]; then
  echo "tsan: the check that races in the pool's work are reported was NOT made: this process" \
    "may use one CPU only (CPU $cpus), so the pool starts no thread of its own and $canary" \
    "cannot run (the pool's work runs on the threads that ask for it, seen like any other code)" >&2
else
  log=$(mktemp)
  taskset -c "$cpus" "$build/src/$canary_program" --gtest_filter="$canary" >"$log" 2>&1
  status=$?
  if [ "$status" = 0 ] && grep -qF "[       OK ] $canary" "$log"; then
    echo "tsan: the race planted in the pool's work was reported (CPUs $cpus)"
  else
    cat "$log" >&2
    echo "tsan: $canary, run on CPUs $cpus, did not report its race (skipped, or the checker" \
      "missed it): races in the pool's work may go unreported" >&2
    canary_failed=1
  fi
  rm -f "$log"
fi

if [ -n "$failed" ]; then echo "tsan: reports or failures in$failed" >&2; fi
if [ -n "$failed" ] || [ -n "$canary_failed" ]; then exit 1; fi
