#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format makes of it, naming each file
# and the first lines that differ. Run by ctest (the source_format test), so `make test` fails
# on unformatted code; fix it with
#   git ls-files '*.cpp' '*.hpp' | xargs clang-format-19 -i
#
# The formatter's version is pinned: another major version lays out some code differently,
# which would make this check flip between machines. CLANG_FORMAT names another binary.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
clang_format=${CLANG_FORMAT:-clang-format-19}

if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format is not installed; scripts/bootstrap.sh installs it" \
    "(Debian package clang-format-19)" >&2
  exit 1
fi

# The tracked sources when this is a git checkout; otherwise (an exported tree) every source
# under the folders that hold them.
if command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp')
else
  mapfile -t files < <(find src fuzz bench -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-format: found no C++ sources under $root" >&2
  exit 1
fi

# A file listed by git but deleted in the work tree is not there to check.
present=()
for f in "${files[@]}"; do
  [ -f "$f" ] && present+=("$f")
done

report=$(printf '%s\0' "${present[@]}" |
  xargs -0 "$clang_format" --dry-run --Werror --ferror-limit=3 2>&1)
status=$?
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$report" | head -n 60 >&2
  unformatted=$(printf '%s\n' "$report" | grep -oE '^[^:]+\.(cpp|hpp):[0-9]+:[0-9]+: error' |
    cut -d: -f1 | sort -u)
  if [ -n "$unformatted" ]; then
    echo "check-format: not formatted with $clang_format:" >&2
    printf '%s\n' "$unformatted" | sed 's/^/  /' >&2
    echo "check-format: run: git ls-files '*.cpp' '*.hpp' | xargs $clang_format -i" >&2
  else
    echo "check-format: $clang_format failed (exit status $status)" >&2
  fi
  exit 1
fi
echo "check-format: ${#present[@]} sources formatted"
