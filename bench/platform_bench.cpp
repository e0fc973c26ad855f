// The platform's cryptography and asynchronous runtime, each beside the bare library call it
// wraps where one exists, in the same run.
//
//   sha256/256MiB         one SHA-256 over a 256 MiB buffer whose byte i is i mod 256 (the
//                         label is the digest text, for the peer script to check its own)
//   aes256gcm/N           AES-256-GCM encryption of N bytes (a fresh context per call, as the
//                         services use it)
//   blake2b256/N          BLAKE2b with a 32-byte digest of N bytes
//   block_on/inline       block_on of an empty task on a runtime without workers: the caller
//                         drives the loop
//   asio_run_one/inline   the bare peer: post an empty handler and run it on the caller
//   asio_co_spawn_run/inline  the bare coroutine peer: co_spawn an empty task and run the loop
//   asio_co_spawn_future/workers/N  the bare coroutine peer: co_spawn an empty task to a loop
//                         that N threads run (with the timer driver) and wait on its future
//   block_on/workers/N    block_on of an empty task once N workers run: handed to a worker and
//                         waited for
//   asio_post_wait/worker the bare peer: post an empty handler to a loop that one thread runs
//                         and wait for it
//   queue_handoff/inline  the same on one thread: send, then let the loop run until the waiting
//                         task has taken the item and waits again
//   asio_post_handoff/inline  the bare peer: post an empty handler, then let the loop run it
//   queue_handoff/workers/N  try_send to a task waiting in `receive` on a worker, which answers
//                         through an atomic the sender waits on

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "platform/async/async_runtime.hpp"
#include "platform/async/async_sync.hpp"
#include "platform/crypto/crypto.hpp"

namespace {

namespace crypto = quorvel::platform::crypto;
using quorvel::platform::AsyncReceiver;
using quorvel::platform::AsyncRuntime;
using quorvel::platform::make_async_queue;

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i);
  return data;
}

void BM_Sha256(benchmark::State& state) {
  auto data = pattern(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 32> digest{};
  for (auto _ : state) {
    digest = crypto::sha256(data);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel(crypto::sha256_text(digest));
}
BENCHMARK(BM_Sha256)->Name("sha256")->Arg(64)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

void BM_Aes256Gcm(benchmark::State& state) {
  auto data = pattern(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  for (auto _ : state) {
    auto sealed = crypto::aes256gcm_encrypt(key, nonce, data);
    if (!sealed) state.SkipWithError(sealed.error().message.c_str());
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aes256Gcm)->Name("aes256gcm")->Arg(256)->Arg(64 << 10);

void BM_Blake2b256(benchmark::State& state) {
  auto data = pattern(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::blake2b_256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake2b256)->Name("blake2b256")->Arg(32)->Arg(64)->Arg(1024);

asio::awaitable<int> empty_task() { co_return 1; }

void BM_BlockOnInline(benchmark::State& state) {
  auto runtime = AsyncRuntime::create(1);
  for (auto _ : state) benchmark::DoNotOptimize((*runtime)->block_on(empty_task()));
}
BENCHMARK(BM_BlockOnInline)->Name("block_on/inline");

// The bare peers run on a loop of their own; with `reactor`, the loop also has the timer and
// socket driver that a runtime always has (idle threads then sleep in the driver, not on a
// condition variable).
void make_reactor(asio::io_context& context) { asio::steady_timer drivers(context); }

void BM_AsioRunOneInline(benchmark::State& state) {
  asio::io_context context;
  if (state.range(0)) make_reactor(context);
  int value = 0;
  for (auto _ : state) {
    asio::post(context, [&] { value = 1; });
    context.restart();
    context.run_one();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_AsioRunOneInline)->Name("asio_run_one/inline")->ArgName("reactor")->Arg(0)->Arg(1);

void BM_AsioCoSpawnInline(benchmark::State& state) {
  asio::io_context context;
  make_reactor(context);
  int value = 0;
  for (auto _ : state) {
    asio::co_spawn(context, empty_task(), [&](std::exception_ptr, int v) { value = v; });
    context.restart();
    context.run();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_AsioCoSpawnInline)->Name("asio_co_spawn_run/inline");

asio::awaitable<void> idle() { co_return; }

void BM_BlockOnWorkers(benchmark::State& state) {
  auto runtime = AsyncRuntime::create(static_cast<std::size_t>(state.range(0)));
  (*runtime)->spawn(idle());  // starts the worker
  for (auto _ : state) benchmark::DoNotOptimize((*runtime)->block_on(empty_task()));
}
BENCHMARK(BM_BlockOnWorkers)->Name("block_on/workers")->Arg(1)->Arg(2)->UseRealTime();

// One thread runs the loop; each round posts an empty handler that flips an atomic the caller
// waits on.
struct BareLoop {
  explicit BareLoop(bool reactor, int threads = 1) {
    if (reactor) make_reactor(context);
    for (int i = 0; i < threads; ++i) runners.emplace_back([this] { context.run(); });
  }
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> keep{context.get_executor()};
  std::vector<std::thread> runners;
  ~BareLoop() {
    keep.reset();
    for (auto& runner : runners) runner.join();
  }
};

void BM_AsioPostWaitWorker(benchmark::State& state) {
  BareLoop loop(state.range(0) != 0);
  std::atomic<std::uint64_t> done{0};
  std::uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    asio::post(loop.context, [&done, round] {
      done.store(round, std::memory_order_release);
      done.notify_one();
    });
    for (std::uint64_t seen = done.load(std::memory_order_acquire); seen != round;
         seen = done.load(std::memory_order_acquire))
      done.wait(seen, std::memory_order_acquire);
  }
}
BENCHMARK(BM_AsioPostWaitWorker)
    ->Name("asio_post_wait/worker")
    ->ArgName("reactor")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime();

void BM_AsioCoSpawnFutureWorker(benchmark::State& state) {
  BareLoop loop(true, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = asio::co_spawn(loop.context, empty_task(), asio::use_future);
    benchmark::DoNotOptimize(value.get());
  }
}
BENCHMARK(BM_AsioCoSpawnFutureWorker)
    ->Name("asio_co_spawn_future/workers")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime();

asio::awaitable<void> answer_each(AsyncReceiver<std::uint64_t> receiver,
                                  std::atomic<std::uint64_t>* done) {
  while (auto round = co_await receiver.receive()) {
    done->store(*round, std::memory_order_release);
    done->notify_one();
  }
}

void BM_QueueHandoff(benchmark::State& state) {
  auto runtime = AsyncRuntime::create(static_cast<std::size_t>(state.range(0)));
  std::atomic<std::uint64_t> done{0};
  auto [sender, receiver] = make_async_queue<std::uint64_t>(64);
  (*runtime)->spawn(answer_each(std::move(receiver), &done));
  std::uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    if (!sender.try_send(round)) state.SkipWithError("queue refused an item");
    for (std::uint64_t seen = done.load(std::memory_order_acquire); seen != round;
         seen = done.load(std::memory_order_acquire))
      done.wait(seen, std::memory_order_acquire);
  }
}
BENCHMARK(BM_QueueHandoff)->Name("queue_handoff/workers")->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

// The hand-off on one thread, where the scheduler of a busy machine cannot blur it: each round
// sends one item to a task waiting in `receive` and lets the loop run until that task has taken
// it and waits again. The peer posts an empty handler instead and lets it run.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> count_each(AsyncReceiver<std::uint64_t> receiver, std::uint64_t* taken) {
  while (auto round = co_await receiver.receive()) *taken = *round;
}

asio::awaitable<void> drive_queue(benchmark::State* state) {
  auto [sender, receiver] = make_async_queue<std::uint64_t>(64);
  std::uint64_t taken = 0, round = 0;
  asio::co_spawn(co_await asio::this_coro::executor, count_each(std::move(receiver), &taken),
                 asio::detached);
  co_await yield();
  for (auto _ : *state) {
    if (!sender.try_send(++round)) state->SkipWithError("queue refused an item");
    co_await yield();
    if (taken != round) state->SkipWithError("the receiver did not run");
  }
}

void BM_QueueHandoffInline(benchmark::State& state) {
  auto runtime = AsyncRuntime::create(1);
  (*runtime)->block_on(drive_queue(&state));
}
BENCHMARK(BM_QueueHandoffInline)->Name("queue_handoff/inline");

asio::awaitable<void> drive_posts(benchmark::State* state) {
  auto executor = co_await asio::this_coro::executor;
  std::uint64_t taken = 0, round = 0;
  for (auto _ : *state) {
    ++round;
    asio::post(executor, [&taken, round] { taken = round; });
    co_await yield();
    if (taken != round) state->SkipWithError("the handler did not run");
  }
}

void BM_AsioPostHandoffInline(benchmark::State& state) {
  asio::io_context context;
  make_reactor(context);
  asio::co_spawn(context, drive_posts(&state), asio::detached);
  context.run();
}
BENCHMARK(BM_AsioPostHandoffInline)->Name("asio_post_handoff/inline");
