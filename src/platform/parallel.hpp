#pragma once

// The process-wide data-parallel pool: one oneTBB arena shared by every engine, with a few
// helpers whose results do not depend on how the work was scheduled.
//
// - `for_each_index` runs a body for every index, in any order, on any thread.
// - `map_indexed` gathers one result per index in index order.
// - `map_reduce` maps in parallel and then folds the mapped values left to right on the
//   calling thread, so its result equals the sequential fold bit for bit even for
//   non-associative operations such as floating-point addition.
// - `chunked_map_reduce` maps fixed chunks of indices (the boundaries depend only on `n` and
//   `chunk`, never on the number of threads) and folds the chunk results in order: the
//   result is reproducible across runs and machines, and equals the sequential fold over
//   the same chunking.
//
// Bodies must not throw and must not touch Python objects. The pool starts its worker
// threads on first use only.

#include <cstddef>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace quorvel::platform::parallel {

oneapi::tbb::task_arena& arena();

// The number of threads the pool may use.
std::size_t concurrency();

template <typename Body>
void for_each_index(std::size_t n, Body&& body, std::size_t grain = 1) {
  if (n == 0) return;
  arena().execute([&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                              });
  });
}

template <typename Map>
auto map_indexed(std::size_t n, Map&& map, std::size_t grain = 1) {
  using R = decltype(map(std::size_t{0}));
  std::vector<R> out(n);
  for_each_index(n, [&](std::size_t i) { out[i] = map(i); }, grain);
  return out;
}

template <typename R, typename Map, typename Reduce>
R map_reduce(std::size_t n, R init, Map&& map, Reduce&& reduce, std::size_t grain = 1) {
  auto mapped = map_indexed(n, std::forward<Map>(map), grain);
  for (auto& value : mapped) init = reduce(std::move(init), std::move(value));
  return init;
}

// `map_chunk(begin, end)` computes the partial result of indices [begin, end).
template <typename R, typename MapChunk, typename Reduce>
R chunked_map_reduce(std::size_t n, std::size_t chunk, R init, MapChunk&& map_chunk,
                     Reduce&& reduce) {
  if (chunk == 0) chunk = 1;
  std::size_t chunks = (n + chunk - 1) / chunk;
  auto partials = map_indexed(chunks, [&](std::size_t c) {
    std::size_t begin = c * chunk;
    std::size_t end = begin + chunk < n ? begin + chunk : n;
    return map_chunk(begin, end);
  });
  for (auto& value : partials) init = reduce(std::move(init), std::move(value));
  return init;
}

}  // namespace quorvel::platform::parallel
