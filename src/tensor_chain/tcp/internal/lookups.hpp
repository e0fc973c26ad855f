#pragma once

// Host name lookups for dials. getaddrinfo has no deadline and cannot be cancelled, so each
// lookup runs on a thread of its own, at most kMaxThreads at once per transport; more wait their
// turn in order, and one whose dial's deadline passes before its turn is dropped unstarted. The
// dial waits for its slot by its own deadline and leaves a lookup that outlives it to finish
// alone: a lookup thread touches nothing but its slots and the queue, so it harms nothing when
// it ends after its dial, its transport or their loop.

#include <asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tensor_chain/tcp/internal/common.hpp"

namespace quorvel::tensor_chain::tcp::internal {

// The outcome of one lookup: `found` is written before `done`.
struct LookupSlot {
  std::atomic<bool> done{false};
  std::optional<asio::ip::address> found;  // nothing: the name is unknown or the lookup failed
};

class Lookups {
 public:
  static constexpr std::size_t kMaxThreads = 4;

  // Looks a host name up: its first IPv4 or IPv6 address, or nothing. Runs on a lookup thread.
  using Resolver = std::function<std::optional<asio::ip::address>(const std::string& host)>;
  // The system's resolver (getaddrinfo).
  static std::optional<asio::ip::address> system_resolver(const std::string& host);

  explicit Lookups(Resolver resolver = system_resolver);

  // Looks `host` up by `deadline`; the slot is done when the lookup ends or is dropped.
  std::shared_ptr<const LookupSlot> start(std::string host, Clock::time_point deadline);
  // Lookups running now (for tests).
  std::size_t running() const;

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace quorvel::tensor_chain::tcp::internal
