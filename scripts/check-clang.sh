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
# Most of a file's time goes to the headers it includes, so the sources that share their flags
# share the headers they open with, precompiled once per run (see `shared` below).
#
# A newly annotated component adds its folder or sources to the list below.
set -euo pipefail

# ccache runs a file's compile through this script when it holds no result for the file
# (CCACHE_PREFIX, set below); the file is then read after its group's precompiled headers. The
# result is stored under the same key as a compile without them.
if [ -n "${CHECK_CLANG_PCH:-}" ]; then
  exec "$@" -include-pch "$CHECK_CLANG_PCH"
fi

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

exec python3 - "$root" "$build" "$root/scripts/check-clang.sh" "${JOBS:-2}" "${annotated[@]}" <<'PY'
import collections, concurrent.futures, functools, json, os, re, shlex, shutil, subprocess, sys
import tempfile, threading

root, build, this_script, jobs, *wanted = sys.argv[1:]
database = os.path.join(build, "compile_commands.json")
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


src = os.path.join(root, "src")


@functools.cache
def included(path, opening=True):
    """The headers a file includes, a project header by its path, any other by its name in <>
    or "". Opening, only those it includes before any other line: an include after a #define
    or code may depend on it."""
    found = []
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if opening and (not line or line.startswith("//") or line == "#pragma once"):
            continue
        match = re.match(r'#\s*include\s*(([<"])([^>"]+)[>"])', line)
        if not match:
            if opening:
                break
            continue
        written, bracket, name = match.groups()
        near = [os.path.join(os.path.dirname(path), name), os.path.join(src, name)]
        project = [p for p in near if bracket == '"' and os.path.isfile(p)]
        found.append(os.path.normpath(project[0]) if project else written)
    return tuple(found)


def component(path):
    parts = os.path.relpath(path, root).split(os.sep)
    return parts[1] if parts[0] == "src" and len(parts) > 2 else parts[0]


def library(source):
    return not source.endswith("_test.cpp") and component(source) != "fuzz"


# Which headers are shared. clang reports a private field that no member uses only in a file
# that parsed the class itself and defines all of its members; a class read from precompiled
# headers is not checked so. A component's sources define the members of its classes: so a
# library source shares no header of its own component, only headers from outside the project
# and those of other components (tests and fuzz targets define none, and share those of any).
# A project header is shared only if a library source of its component parses it, so that its
# classes are checked there, and never with a component whose headers it includes.
checked = set()
for source in checks:
    if library(source):
        pending = list(included(source))
        while pending:
            header = pending.pop()
            if header[0] == "/" and component(header) == component(source) and (
                    header not in checked):
                checked.add(header)
                pending += included(header)


def components_reached(header):
    seen, pending = set(), [header]
    while pending:
        h = pending.pop()
        if h not in seen:
            seen.add(h)
            pending += [i for i in included(h, opening=False) if i[0] == "/"]
    return {component(h) for h in seen}


def shared(sources, own):
    headers = []

    def visit(header):
        if header in headers or header in parsed:
            return
        if header[0] != "/" or (header in checked and own not in components_reached(header)):
            headers.append(header)
        else:
            parsed.add(header)
            for h in included(header):
                visit(h)

    parsed = set()
    for source in sources:
        for header in included(source):
            visit(header)
    return headers


class Group:
    """Sources checked with the same flags, and the headers they share, precompiled by the first
    of them that needs it. A warning in those headers fails the precompile; the sources are
    then checked without, each reporting it as the clang build would."""

    def __init__(self, path, directory, args, own, sources):
        self.path, self.directory, self.args = path, directory, args
        # For a few sources, the precompile would cost about what it saves.
        self.headers = shared(sources, own) if len(sources) >= 4 else []
        self.lock, self.built, self.pch = threading.Lock(), not self.headers, None

    def precompiled(self):
        with self.lock:
            if not self.built:
                with open(self.path, "w") as header:
                    header.writelines(
                        f'#include "{h}"\n' if h[0] == "/" else f"#include {h}\n"
                        for h in self.headers)
                # Templates the headers use are instantiated once here, not in every source.
                command = [a for a in self.args if a != "-fsyntax-only"] + [
                    "-fpch-instantiate-templates", "-x", "c++-header", self.path, "-o",
                    self.path + ".pch"]
                done = subprocess.run(command, cwd=self.directory, capture_output=True, text=True)
                self.pch = self.path + ".pch" if done.returncode == 0 else None
                self.built = True
        return self.pch


def check(source):
    directory, args = checks[source]
    group = group_of[source]

    def run(pch=None, look_up_only=False):
        if not launcher:
            return subprocess.run(args + ["-include-pch", pch] if pch else args, cwd=directory,
                                  capture_output=True, text=True)
        # ccache hashes the file and the headers it includes, never the precompiled ones; when
        # it holds no result, it runs the compile through its prefix command.
        env = dict(os.environ)
        if look_up_only:
            env["CCACHE_PREFIX"] = "false"
        elif pch:
            env.update(CCACHE_PREFIX=this_script, CHECK_CLANG_PCH=pch)
        return subprocess.run(launcher + args, cwd=directory, env=env, capture_output=True,
                              text=True)

    # A result in the cache needs no precompiled headers: ask for one before making them.
    if launcher and not group.built and run(look_up_only=True).returncode == 0:
        return source, 0, ""
    pch = group.precompiled()
    done = run(pch)
    if done.returncode != 0 and pch:
        # The shared headers may bring a name that clashes with one of the file's own.
        done = run()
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

members = collections.defaultdict(list)
for source, (directory, args) in sorted(checks.items()):
    own = component(source) if library(source) else None
    members[(directory, tuple(a for a in args if a != source), own)].append(source)
failed = 0
with tempfile.TemporaryDirectory(prefix="pch-", dir=build) as scratch:
    group_of, order = {}, []
    for index, ((directory, args, own), sources) in enumerate(members.items()):
        group = Group(os.path.join(scratch, f"{index}.hpp"), directory, list(args), own, sources)
        group_of.update((s, group) for s in sources)
        order += [(rank, index, s) for rank, s in enumerate(sources)]
    # One source of each group in turn, so that the workers precompile different groups' headers
    # side by side rather than wait for each other's.
    with concurrent.futures.ThreadPoolExecutor(int(jobs)) as pool:
        for source, code, errors in pool.map(check, [s for _, _, s in sorted(order)]):
            if code != 0:
                failed += 1
                print(f"--- {os.path.relpath(source, root)}\n{errors}", end="", file=sys.stderr)
if failed:
    sys.exit(f"check-clang: {failed} of {len(checks)} sources fail the check")
annotated_count = sum(annotated(s) for s in checks)
print(f"check-clang: {len(checks)} sources clean, {annotated_count} of them with the "
      "thread-safety analysis")
PY
