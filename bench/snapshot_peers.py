"""Saving and loading a store of embeddings through the Python class, side by side with zstd
(level 3, one thread) over the raw floats of the same vectors.

    PYTHONPATH=build/python taskset -c 2,3 .venv/bin/python bench/snapshot_peers.py [--rows N]

The store holds the vectors vector_search_peers.py stores (100000 x 384 floats, key "v{row}"),
one EMBED each. Timed, each the median of a few runs: `save` (the compressed form, or the
whole form when that is smaller), `save_uncompressed`, `with_path` of each file, and zstd-3
compressing and decompressing the raw floats. Prints times, file sizes and the ratios the
goals name: save over save_uncompressed (time and size), with_path over zstd-3 decompression.
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np
import zstandard

from graph_algorithms_peers import splitmix64_draws
from vector_search_peers import DIM, vector_text

RUNS = 3


def timed(work):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    args = parser.parse_args()

    from _native import QueryRouter

    draws = splitmix64_draws(args.rows * DIM)
    values = ((draws >> np.uint64(40)).astype(np.float64) * 2.0**-23 - 1.0).astype(np.float32)
    data = values.reshape(args.rows, DIM)
    router = QueryRouter()
    for i, row in enumerate(data):
        router.execute(f"EMBED v{i} {vector_text(row)}")

    raw = data.tobytes()
    compressor = zstandard.ZstdCompressor(level=3, threads=0)
    frame = compressor.compress(raw)
    decompressor = zstandard.ZstdDecompressor()
    zstd_in = timed(lambda: compressor.compress(raw))
    zstd_out = timed(lambda: decompressor.decompress(frame))

    with tempfile.TemporaryDirectory() as folder:
        packed = os.path.join(folder, "packed.db")
        whole = os.path.join(folder, "whole.db")
        save = timed(lambda: router.save(packed))
        save_whole = timed(lambda: router.save_uncompressed(whole))
        load = timed(lambda: QueryRouter.with_path(packed))
        load_whole = timed(lambda: QueryRouter.with_path(whole))
        size = os.path.getsize(packed)
        size_whole = os.path.getsize(whole)
        answer = QueryRouter.with_path(packed).execute("SIMILAR v0 TOP 1")
        assert answer["data"][0]["key"] == "v0", answer

    mib = 1024 * 1024
    print(f"{args.rows} x {DIM} floats, medians of {RUNS} runs")
    print(f"  save              {save:7.3f} s  {size / mib:7.1f} MiB")
    print(f"  save_uncompressed {save_whole:7.3f} s  {size_whole / mib:7.1f} MiB")
    print(f"  zstd-3 raw        {zstd_in:7.3f} s  {len(frame) / mib:7.1f} MiB")
    print(f"  with_path (save)  {load:7.3f} s")
    print(f"  with_path (whole) {load_whole:7.3f} s")
    print(f"  zstd-3 decompress {zstd_out:7.3f} s")
    print(f"  save / save_uncompressed: time {save / save_whole:.2f}x, size {size / size_whole:.3f}x")
    print(f"  with_path (save) / zstd-3 decompress: {load / zstd_out:.2f}x")


if __name__ == "__main__":
    main()
