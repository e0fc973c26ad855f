#!/usr/bin/env bash
# Regenerates src/tensor_cache/testdata/cl100k_counts.json: texts and their cl100k_base token
# counts as the npm `tiktoken` package's own encoder computes them (ordinary text, no special
# tokens). The package goes into a throw-away folder; the repository is not touched beyond the
# fixture. The unit test reads the committed fixture and needs no Node.js.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/src/tensor_cache/testdata/cl100k_counts.json"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm install --silent --no-audit --no-fund tiktoken@1.0.22 >/dev/null)
cp "$root/scripts/token_fixture.js" "$work/"
(cd "$work" && node token_fixture.js) > "$out"
echo "wrote $out"
