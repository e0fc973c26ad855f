#!/usr/bin/env bash
# Checks the locking of the components whose shared data carries clang's thread-safety
# annotations (platform/mutex.hpp): each of their sources is compiled by clang with
# -Wthread-safety turned into errors, syntax only, with the flags the build gives it. No code is
# generated, so the check costs a fraction of a build.
#
#   scripts/check-thread-safety.sh [build dir]    the build dir holds compile_commands.json
#
# A newly annotated component adds its folder or sources to the list below.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
clang=${CLANGXX:-clang++-19}

annotated=(
  src/platform/mutex_test.cpp
  src/tensor_store/slabs/slab_router.cpp
  src/tensor_store/slabs/metadata_slab.cpp
  src/graph_engine/
  src/tensor_chain/tcp/places.cpp
)

if ! command -v "$clang" >/dev/null; then
  echo "check-thread-safety: $clang is missing; run scripts/bootstrap.sh" >&2
  exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-thread-safety: $build/compile_commands.json is missing; configure first" >&2
  exit 1
fi

exec python3 - "$root" "$build/compile_commands.json" "$clang" "${JOBS:-2}" "${annotated[@]}" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

root, database, clang, jobs, *wanted = sys.argv[1:]
wanted = [os.path.join(root, w) for w in wanted]


def annotated(source):
    if source in wanted:
        return True
    # A folder brings its sources; its tests need listing one by one.
    return not source.endswith("_test.cpp") and any(
        w.endswith("/") and source.startswith(w) for w in wanted)


checks = {}
for entry in json.load(open(database)):
    source = os.path.normpath(entry["file"])
    if source in checks or not annotated(source):
        continue
    words = shlex.split(entry["command"])
    while os.path.basename(words[0]) == "ccache":  # a launcher before the compiler
        words.pop(0)
    args, skip = [clang], False
    for word in words[1:]:
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word != "-c":
            args.append(word)
    args += ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
    checks[source] = (entry["directory"], args)
if not checks:
    sys.exit("check-thread-safety: none of the annotated sources is in the build")


def check(source):
    directory, args = checks[source]
    done = subprocess.run(args, cwd=directory, capture_output=True, text=True)
    return source, done.returncode, done.stderr


# A read of guarded data without its lock must fail, or the analysis is not on at all (say, the
# annotations expand to nothing) and every source would pass.
directory, args = next(iter(checks.values()))
canary = subprocess.run(
    [a for a in args if not a.endswith((".cpp", ".cc"))] + ["-x", "c++", "-"],
    input='#include "platform/mutex.hpp"\n'
          "struct Canary { quorvel::platform::Mutex m; int v GUARDED_BY(m) = 0;\n"
          "  int read() { return v; } };\n",
    cwd=directory, capture_output=True, text=True)
if canary.returncode == 0 or "-Wthread-safety" not in canary.stderr:
    sys.exit("check-thread-safety: an unguarded read passed; the analysis is not working")

failed = 0
with concurrent.futures.ThreadPoolExecutor(int(jobs)) as pool:
    for source, code, errors in pool.map(check, sorted(checks)):
        if code != 0:
            failed += 1
            print(f"--- {os.path.relpath(source, root)}\n{errors}", end="", file=sys.stderr)
if failed:
    sys.exit(f"check-thread-safety: {failed} of {len(checks)} sources fail the check")
print(f"check-thread-safety: {len(checks)} sources clean")
PY
