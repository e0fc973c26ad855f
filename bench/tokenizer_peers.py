"""cl100k_base token counting beside the two tiktoken encoders, on one thread each.

Writes 1 MB and 10 MB of mixed text (by bytes: 50 % English prose, 25 % source code, 15 % CJK,
10 % emoji) into a temporary folder, then times on the same files:
  - this system's counter (build-bench/bench/token_count_timer),
  - the PyPI `tiktoken` package, built from the local vocabulary file (no network),
  - the npm `tiktoken` package's encoder under Node.js (installed into a temporary folder
    unless --npm-dir names a folder that already has node_modules/tiktoken).
Each figure is the median of --runs timed runs; the counts must agree.

    .venv/bin/python bench/tokenizer_peers.py [--timer PATH] [--vocab PATH] [--runs N]
"""

import argparse
import base64
import json
import pathlib
import random
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

ENGLISH = (
    "The committee met on Tuesday to review the quarterly figures. It wasn't clear whether "
    "the new policy, announced in March, had reduced costs; they'd hoped for a 12% drop but "
    "we're still waiting on 3 of the 14 regional reports. "
)
CODE = (
    "def merge(ranks, parts):\n    while len(parts) > 1:\n        best = min(range(len(parts) - 1),"
    " key=lambda i: ranks.get(parts[i] + parts[i + 1], 1 << 30))\n        if (x := 42) != 0:\n"
    "            return {\"key\": [1, 2, 3], 'v': None}\n\nfor (int i = 0; i < n; ++i) { a[i] += b[i]; }\n"
)
CJK = "東京都の天気予報によると、明日は晴れのち曇りでしょう。中文文本处理与分词。한국어 문장도 포함합니다。"
EMOJI = "😀🎉👍🏽🚀✨❤️👨‍👩‍👧‍👦🇯🇵🔥💡 "


def mixed_text(size, seed=1):
    rng = random.Random(seed)
    shares = [(ENGLISH, 0.50), (CODE, 0.25), (CJK, 0.15), (EMOJI, 0.10)]
    parts, counts = [], {s: 0 for s, _ in shares}
    total = 0
    while total < size:
        # Pick the source furthest below its share, then a random slice of it.
        source = min(shares, key=lambda p: counts[p[0]] / size - p[1])[0]
        words = source.split(" ") if source is not CJK else list(source)
        start = rng.randrange(len(words))
        chunk = (" " if source is not CJK else "").join(words[start:start + rng.randint(3, 12)]) + " "
        data = chunk.encode()
        parts.append(data)
        counts[source] += len(data)
        total += len(data)
    return b"".join(parts)[:size].decode("utf-8", errors="ignore").encode()


def time_python(vocab, paths, runs):
    import tiktoken

    spec = json.loads(pathlib.Path(vocab).read_text())
    ranks = {}
    for line in spec["bpe_ranks"].splitlines():
        if not line:
            continue
        words = line.split(" ")
        first = int(words[1])
        for i, token in enumerate(w for w in words[2:] if w):
            ranks[base64.b64decode(token)] = first + i
    enc = tiktoken.Encoding("cl100k_local", pat_str=spec["pat_str"], mergeable_ranks=ranks,
                            special_tokens=spec["special_tokens"])
    out = {}
    for path in paths:
        text = pathlib.Path(path).read_text(encoding="utf-8")
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            n = len(enc.encode_ordinary(text))
            times.append(time.perf_counter() - start)
        out[path] = (n, statistics.median(times))
    return out, f"tiktoken {tiktoken.__version__} (PyPI)"


NODE_SCRIPT = r"""
const { Tiktoken } = require("tiktoken/lite");
const fs = require("fs");
const spec = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const enc = new Tiktoken(spec.bpe_ranks, spec.special_tokens, spec.pat_str);
const runs = Number(process.argv[3]);
for (const path of process.argv.slice(4)) {
  const text = fs.readFileSync(path, "utf8");
  const times = [];
  let n = 0;
  for (let r = 0; r < runs; r++) {
    const start = process.hrtime.bigint();
    n = enc.encode_ordinary(text).length;
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
  }
  times.sort((a, b) => a - b);
  console.log(`${path} ${n} ${times[Math.floor(times.length / 2)]}`);
}
"""


def parse_lines(text):
    out = {}
    for line in text.strip().splitlines():
        path, n, seconds = line.rsplit(" ", 2)
        out[path] = (int(n), float(seconds))
    return out


def time_node(npm_dir, vocab, paths, runs):
    script = pathlib.Path(npm_dir) / "count.js"
    script.write_text(NODE_SCRIPT)
    version = json.loads((pathlib.Path(npm_dir) / "node_modules/tiktoken/package.json").read_text())["version"]
    result = subprocess.run(["node", str(script), vocab, str(runs), *paths], cwd=npm_dir,
                            check=True, capture_output=True, text=True)
    return parse_lines(result.stdout), f"tiktoken {version} (npm, Node.js)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timer", default=str(ROOT / "build-bench/bench/token_count_timer"))
    parser.add_argument("--vocab", default=str(ROOT / ".cache/vocab/cl100k_base.json"))
    parser.add_argument("--npm-dir", help="folder with node_modules/tiktoken")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for mb in (1, 10):
            path = pathlib.Path(tmp) / f"mixed_{mb}mb.txt"
            path.write_bytes(mixed_text(mb << 20))
            paths.append(str(path))
        npm_dir = args.npm_dir
        if npm_dir is None:
            npm_dir = tempfile.mkdtemp(dir=tmp)
            subprocess.run(["npm", "install", "--silent", "--no-audit", "--no-fund", "tiktoken@1.0.22"],
                           cwd=npm_dir, check=True, capture_output=True)

        env_timer = subprocess.run([args.timer, "--runs", str(args.runs), *paths], check=True,
                                   capture_output=True, text=True,
                                   env={"QUORVEL_CL100K_PATH": args.vocab})
        results = [("quorvel", parse_lines(env_timer.stdout))]
        py, py_name = time_python(args.vocab, paths, args.runs)
        results.append((py_name, py))
        js, js_name = time_node(npm_dir, args.vocab, paths, args.runs)
        results.append((js_name, js))

        for path in paths:
            name = pathlib.Path(path).name
            print(f"{name}")
            own_n, own_s = results[0][1][path]
            for label, table in results:
                n, s = table[path]
                agree = "" if n == own_n else f"  COUNT DIFFERS ({n} vs {own_n})"
                print(f"  {label:<34} {n:>9} tokens {s * 1000:>9.1f} ms {n / s / 1e6:>7.2f} M tokens/s"
                      f"  quorvel {s / own_s:>5.2f}x as fast{agree}")


if __name__ == "__main__":
    main()
