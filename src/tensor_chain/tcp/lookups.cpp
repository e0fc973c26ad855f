#include "tensor_chain/tcp/internal/lookups.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/ip/tcp.hpp>

namespace quorvel::tensor_chain::tcp::internal {

namespace {

void finish(LookupSlot& slot, std::optional<asio::ip::address> found) {
  slot.found = std::move(found);
  slot.done.store(true);
}

}  // namespace

std::optional<asio::ip::address> Lookups::system_resolver(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* out = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &out) != 0) return std::nullopt;
  std::optional<asio::ip::address> found;
  for (const addrinfo* at = out; at != nullptr && !found; at = at->ai_next) {
    if (at->ai_family == AF_INET || at->ai_family == AF_INET6) {
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
      endpoint.resize(at->ai_addrlen);
      found = endpoint.address();
    }
  }
  ::freeaddrinfo(out);
  return found;
}

struct Lookups::Queue {
  explicit Queue(Resolver resolve) : resolver(std::move(resolve)) {}

  struct Job {
    std::string host;
    Clock::time_point deadline;
    std::shared_ptr<LookupSlot> slot;
  };

  // A lookup thread: takes the jobs in order until none is left.
  static void serve(const std::shared_ptr<Queue>& queue) {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(queue->mutex);
        if (queue->jobs.empty()) {
          --queue->threads;
          return;
        }
        job = std::move(queue->jobs.front());
        queue->jobs.pop_front();
      }
      // Its dial has given up on it already.
      if (Clock::now() >= job.deadline) {
        finish(*job.slot, std::nullopt);
        continue;
      }
      finish(*job.slot, queue->resolver(job.host));
    }
  }

  const Resolver resolver;
  mutable std::mutex mutex;
  std::deque<Job> jobs;     // guarded by mutex
  std::size_t threads = 0;  // guarded by mutex: lookup threads running
};

Lookups::Lookups(Resolver resolver) : queue_(std::make_shared<Queue>(std::move(resolver))) {}

std::shared_ptr<const LookupSlot> Lookups::start(std::string host, Clock::time_point deadline) {
  auto slot = std::make_shared<LookupSlot>();
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back({std::move(host), deadline, slot});
    if (queue_->threads >= kMaxThreads) return slot;
    ++queue_->threads;
  }
  try {
    std::thread([queue = queue_] { Queue::serve(queue); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the lookup fails now, unless a running thread takes it first.
    std::lock_guard lock(queue_->mutex);
    --queue_->threads;
    if (queue_->threads == 0) {
      for (auto& job : queue_->jobs) finish(*job.slot, std::nullopt);
      queue_->jobs.clear();
    }
  }
  return slot;
}

std::size_t Lookups::running() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->threads;
}

}  // namespace quorvel::tensor_chain::tcp::internal
