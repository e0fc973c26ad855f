#!/usr/bin/env bash
# clang's warnings on the project's own code without a clang build: every source and test file
# that the build turns warnings into errors for is compiled by clang, syntax only, with the
# flags a clang build gives it, so that a warning which would stop `make clang-test` fails here.
# The components whose shared data carries clang's thread-safety annotations (platform/mutex.hpp)
# are checked with -Wthread-safety turned into errors as well. No code is generated, and ccache
# keeps the result of each file that passed, so an unchanged file costs a look-up.
#
#   scripts/check-clang.sh <build dir>    configured, not built, with clang++-19 and
#                                         QUORVEL_WERROR=ON; it holds compile_commands.json
#
# A newly annotated component adds its folder or sources to the list below.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:?usage: scripts/check-clang.sh <clang build dir>}" && pwd)

annotated=(
  src/platform/mutex_test.cpp
  src/tensor_store/slabs/slab_router.cpp
  src/tensor_store/slabs/metadata_slab.cpp
  src/graph_engine/
  src/tensor_chain/tcp/connection.cpp
  src/tensor_chain/tcp/places.cpp
)

if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-clang: $build/compile_commands.json is missing; configure first" >&2
  exit 1
fi

exec python3 - "$root" "$build/compile_commands.json" "${JOBS:-2}" "${annotated[@]}" <<'PY'
import concurrent.futures, json, os, shlex, shutil, subprocess, sys

root, database, jobs, *wanted = sys.argv[1:]
wanted = [os.path.join(root, w) for w in wanted]
# The build runs its compiler through ccache when there is one; so does the check, and a
# fresh clone hits the results of an earlier one (the Makefile sets the cache's base folder).
launcher = [shutil.which("ccache")] if shutil.which("ccache") else []


def annotated(source):
    if source in wanted:
        return True
    # A folder brings its sources; its tests need listing one by one.
    return not source.endswith("_test.cpp") and any(
        w.endswith("/") and source.startswith(w) for w in wanted)


checks = {}
for entry in json.load(open(database)):
    source = os.path.normpath(entry["file"])
    words = shlex.split(entry["command"])
    while os.path.basename(words[0]) == "ccache":
        words.pop(0)
    if "clang" not in os.path.basename(words[0]):
        sys.exit(f"check-clang: {database} was configured with {words[0]}, not clang")
    # Third-party code compiled in the build keeps its warnings as warnings; so it does here.
    if source in checks or "-Werror" not in words:
        continue
    args, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word != "-c":
            args.append(word)
    args.append("-fsyntax-only")
    if annotated(source):
        args += ["-Wthread-safety", "-Werror=thread-safety"]
    checks[source] = (entry["directory"], args)
if not checks:
    sys.exit("check-clang: no source is built with -Werror; configure with QUORVEL_WERROR=ON")
if not any(annotated(s) for s in checks):
    sys.exit("check-clang: none of the annotated sources is in the build")


def check(source):
    directory, args = checks[source]
    done = subprocess.run(launcher + args, cwd=directory, capture_output=True, text=True)
    return source, done.returncode, done.stderr


# A read of guarded data without its lock must fail, or the analysis is not on at all (say, the
# annotations expand to nothing) and every annotated source would pass.
directory, args = next(v for s, v in checks.items() if annotated(s))
canary = subprocess.run(
    [a for a in args if not a.endswith((".cpp", ".cc"))] + ["-x", "c++", "-"],
    input='#include "platform/mutex.hpp"\n'
          "struct Canary { quorvel::platform::Mutex m; int v GUARDED_BY(m) = 0;\n"
          "  int read() { return v; } };\n",
    cwd=directory, capture_output=True, text=True)
if canary.returncode == 0 or "-Wthread-safety" not in canary.stderr:
    sys.exit("check-clang: an unguarded read passed; the thread-safety analysis is not working")

failed = 0
with concurrent.futures.ThreadPoolExecutor(int(jobs)) as pool:
    for source, code, errors in pool.map(check, sorted(checks)):
        if code != 0:
            failed += 1
            print(f"--- {os.path.relpath(source, root)}\n{errors}", end="", file=sys.stderr)
if failed:
    sys.exit(f"check-clang: {failed} of {len(checks)} sources fail the check")
annotated_count = sum(annotated(s) for s in checks)
print(f"check-clang: {len(checks)} sources clean, {annotated_count} of them with the "
      "thread-safety analysis")
PY
