#pragma once

// Builders for tests of the chain and the cluster: keys, signed blocks, short chains and
// query messages, the heap in use, a transport's connections to a peer, whether a port is free,
// bounded waits for what another thread does, and threads that wait on a socket.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <malloc.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "tensor_chain/block.hpp"
#include "tensor_chain/messages.hpp"
#include "tensor_chain/tcp/transport.hpp"

namespace quorvel::tensor_chain::test {

using Seed = std::array<std::uint8_t, 32>;

// Bytes of the heap in use, for before-and-after comparisons.
inline std::size_t heap_in_use() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// How long a test waits for what another thread does when no setting bounds it (a statement
// started, a counter moved after a close). It only ends a test that fails: a slow machine (a
// thread checker on a busy core) may take seconds for what takes milliseconds here.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// How many times its setting a test waits for what the transport promises within a setting (a
// silent peer found dead, an idle connection closed, a dial given up): room for a slow machine,
// while a behaviour that takes many times its setting, a minute where it promised a second, fails.
inline constexpr int kSettingsMargin = 6;

// The longest wait for what `setting` bounds.
constexpr std::chrono::milliseconds within(std::chrono::milliseconds setting) {
  return kSettingsMargin * setting;
}

// The shortest a test makes a setting by which something live must have happened (a peer's Pong
// to a Ping, a handshake, a request written before its time-out): a busy machine keeps a ready
// thread waiting now and then for hundreds of milliseconds, and a test whose verdict turns on
// whether a thread ran within a shorter time fails while the code is right. A test that does not
// check what such a setting ends gives it kPatience instead.
inline constexpr std::chrono::milliseconds kLiveRoom = std::chrono::seconds(1);

// Waits, at most `limit`, for a condition that another thread makes true; whether it held.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// A thread of a test that waits on a socket only the test can end (an accept, a read of a peer
// that may say nothing): it is joined on every way out of the test, a failed ASSERT among them.
// One left without a join has its socket shut first, which wakes a thread waiting on it where a
// close would not, so that the join cannot hang; the socket's owner still closes it.
class SocketThread {
 public:
  SocketThread() = default;
  template <typename Body>
  SocketThread(int socket, Body body) : socket_(socket), thread_(std::move(body)) {}
  SocketThread(SocketThread&&) noexcept = default;
  SocketThread& operator=(SocketThread&& other) noexcept {
    end();
    socket_ = other.socket_;
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~SocketThread() { end(); }

  // Waits for the thread to end of itself.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void end() {
    if (!thread_.joinable()) return;
    ::shutdown(socket_, SHUT_RDWR);
    thread_.join();
  }

  int socket_ = -1;
  std::jthread thread_;
};

// Whether a node may listen at `port` of 127.0.0.1: no socket listens there any more.
inline bool port_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) acceptor.listen(1, ec);
  return !ec;
}

inline Seed seed_of(std::uint8_t fill) {
  Seed seed{};
  seed.fill(fill);
  return seed;
}

inline PublicIdentity identity_of(const Seed& seed) {
  return PublicIdentity{platform::crypto::ed25519_public_key(seed)};
}

inline void sign(BlockHeader& header, const Seed& seed) {
  const auto signature = platform::crypto::ed25519_sign(seed, header.signing_bytes());
  header.signature.assign(signature.begin(), signature.end());
}

// The successor of `previous` holding `transactions`, linked and with its tx_root computed;
// signed by `seed` when given.
inline Block next_block(const BlockHeader& previous, std::vector<block::Transaction> transactions,
                        const Seed* seed = nullptr, const std::string& proposer = "node-a") {
  Block block;
  block.header.height = previous.height + 1;
  block.header.prev_hash = previous.hash();
  block.header.timestamp = previous.timestamp + 1;
  block.header.proposer = proposer;
  block.transactions = std::move(transactions);
  block.header.tx_root = block.compute_tx_root();
  if (seed != nullptr) sign(block.header, *seed);
  return block;
}

inline Block genesis_block() {
  Block block;
  block.header.timestamp = 1000;
  block.header.proposer = "genesis";
  return block;
}

// A query request with a fresh id, for tests that send queries between nodes. Its time-out is
// long enough for a slow machine; a test that wants one to pass asks for a short one.
inline QueryRequest query_request(std::string query, std::uint64_t timeout_ms = 30'000) {
  static std::atomic<std::uint64_t> next{1};
  return {next++, std::move(query), 0, std::nullopt, timeout_ms};
}

// How many connections `transport` holds to `peer`, closing ones among them; nothing when it
// holds no pool for the peer.
inline std::optional<std::size_t> connections_to(tcp::TcpTransport& transport,
                                                 const std::string& peer) {
  const auto pool = transport.connections().get_pool(peer);
  if (!pool) return std::nullopt;
  return pool->connection_count();
}

// A query response's result read as text.
inline std::string reply_text(const QueryResponse& response) {
  return {response.result.begin(), response.result.end()};
}

}  // namespace quorvel::tensor_chain::test
