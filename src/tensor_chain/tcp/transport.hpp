#pragma once

// The cluster's TCP transport. A node listens on one address, connects to its peers, and
// sends each message as one frame over a connection of the target peer, after the peer's
// token-bucket check. Both ends of a connection first exchange their node ids; after that a
// connection carries frames both ways, so a node answers on the connection it was asked on.
//
// Receiving: one reader task per connection decodes frames and hands each message to the
// transport's dispatcher, which gives a QueryResponse to the request waiting for its request
// id from that sender (dropping replies nobody waits for), a QueryRequest to the installed
// query handler, and every other message (and requests while no handler is installed) to the
// bounded incoming queue that receive_one reads. A frame whose header declares more than the
// maximum closes its connection before anything is allocated for it.
//
// Security: without TLS the transport speaks plaintext and therefore binds and connects only
// to loopback addresses; any other address is refused when the transport starts or connects.
//
// Thread-safe: any number of threads may send at once. Sending completes before it returns:
// a frame is written directly on a free connection or queued on the peer's pool (refused at
// once when the queue is full), and queued frames are written by whichever send next holds
// the connection. The runtime runs the listener and the readers; it must outlive the
// transport's shutdown (which the destructor runs when nobody did).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "tensor_chain/chain_error.hpp"
#include "tensor_chain/messages.hpp"
#include "tensor_chain/tcp/framing.hpp"
#include "tensor_chain/tcp/rate_limiter.hpp"
#include "tensor_chain/tcp/tcp_error.hpp"

namespace quorvel::platform {
class AsyncRuntime;
}

namespace quorvel::tensor_chain::tcp {

struct TcpTransportConfig {
  std::string node_id;
  // A loopback address unless TLS is configured (this build has no TLS).
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  SecurityMode security_mode = SecurityMode::Development;
  std::size_t max_frame_length = 16 * 1024 * 1024;
  std::size_t outgoing_queue_capacity = 1024;  // per peer
  std::size_t incoming_queue_capacity = 4096;
  RateLimitConfig rate_limit;
};

// The sending side of a node, used through shared references.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `message` to the node `target`; NetworkError with the transport's text on failure.
  virtual Result<void> send(const std::string& target, const Message& message) = 0;
};

class Connection;

// The connections to one peer, and the bounded queue of messages waiting for one of them.
class ConnectionPool {
 public:
  ConnectionPool(std::string peer, std::size_t queue_capacity);

  const std::string& peer() const { return peer_; }
  // The connections in round-robin order; nothing when there are none.
  std::shared_ptr<Connection> get_connection();
  // Queues without waiting: Backpressure when full, ConnectionClosed once the pool is closed.
  platform::Result<void, TcpError> queue_message(Message message);
  std::optional<Message> pop_message();
  std::size_t queued() const;
  std::size_t connection_count() const;

  void add_connection(std::shared_ptr<Connection> connection);
  void remove_connection(const Connection* connection);
  void close();

 private:
  std::string peer_;
  std::size_t queue_capacity_;
  mutable std::mutex queue_mutex_;
  std::deque<Message> queue_;
  bool closed_ = false;  // guarded by queue_mutex_
  mutable std::shared_mutex connections_mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::atomic<std::uint64_t> next_{0};
};

class ConnectionManager {
 public:
  std::shared_ptr<ConnectionPool> get_pool(const std::string& peer) const;
  // The pool of `peer`, made on first use.
  std::shared_ptr<ConnectionPool> pool_for(const std::string& peer, std::size_t queue_capacity);
  std::vector<std::shared_ptr<ConnectionPool>> pools() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<ConnectionPool>, std::less<>> pools_;
};

class TcpTransport : public Transport, public std::enable_shared_from_this<TcpTransport> {
 public:
  using QueryHandler = std::function<void(const std::string& sender, QueryRequest request)>;

  // Binds and starts listening on `runtime`. TlsRequired for an address that is not loopback;
  // ConnectionFailed when the address cannot be bound.
  static platform::Result<std::shared_ptr<TcpTransport>, TcpError> start(
      TcpTransportConfig config, platform::AsyncRuntime& runtime);
  ~TcpTransport() override;

  const std::string& node_id() const { return config_.node_id; }
  std::uint16_t port() const { return port_; }
  const LengthDelimitedCodec& codec() const { return codec_; }
  PeerRateLimiter& rate_limiter() { return rate_limiter_; }
  ConnectionManager& connections() { return connections_; }

  // Opens one more connection to `peer` at host:port and checks that the node there is `peer`.
  // TlsRequired for a host that is not loopback; ConnectionFailed or HandshakeFailed
  // otherwise.
  platform::Result<void, TcpError> connect(const std::string& peer, const std::string& host,
                                           std::uint16_t port);

  Result<void> send(const std::string& target, const Message& message) override;

  // The next queued incoming (sender, message) without waiting; nothing when the queue is
  // empty; NetworkError "transport closed" once the transport has shut down and the queue is
  // drained.
  Result<std::optional<std::pair<std::string, Message>>> receive_one();

  // Takes every incoming QueryRequest, on a reader's thread (so it should hand the work on).
  void set_query_handler(QueryHandler handler);

  // A reply slot for the QueryResponse with `request_id` from `sender`.
  class ReplyWaiter;
  std::shared_ptr<ReplyWaiter> expect_reply(const std::string& sender, std::uint64_t request_id);
  // Waits until the reply arrives or `deadline` passes; nothing on time-out.
  std::optional<QueryResponse> wait_reply(const std::shared_ptr<ReplyWaiter>& waiter,
                                          std::chrono::steady_clock::time_point deadline);
  void forget_reply(const std::shared_ptr<ReplyWaiter>& waiter);

  // Stops listening, closes every connection and wakes every waiter. Idempotent.
  void shutdown();

  // For the listener and the readers.
  struct Internals;

 private:
  TcpTransport(TcpTransportConfig config, platform::AsyncRuntime& runtime);

  platform::Result<void, TcpError> write_frame(Connection& connection, const Message& message);
  void drain(ConnectionPool& pool, const std::shared_ptr<Connection>& connection);
  // Hands `message` on; gives it back when it is bound for a full incoming queue.
  std::optional<Message> dispatch_or_return(const std::string& sender, Message message);
  void connection_lost(const std::shared_ptr<Connection>& connection);
  void register_connection(const std::string& peer, std::shared_ptr<Connection> connection);

  TcpTransportConfig config_;
  platform::AsyncRuntime& runtime_;
  LengthDelimitedCodec codec_;
  PeerRateLimiter rate_limiter_;
  ConnectionManager connections_;
  std::unique_ptr<Internals> internals_;
  std::uint16_t port_ = 0;
  std::atomic<bool> shut_down_{false};

  std::mutex incoming_mutex_;
  std::deque<std::pair<std::string, Message>> incoming_;

  std::mutex handler_mutex_;
  std::shared_ptr<const QueryHandler> handler_;

  std::mutex waiters_mutex_;
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<ReplyWaiter>> waiters_;

  friend struct Internals;
};

class TcpTransport::ReplyWaiter {
 public:
  ReplyWaiter(std::string sender, std::uint64_t request_id)
      : sender_(std::move(sender)), request_id_(request_id) {}

 private:
  friend class TcpTransport;
  std::string sender_;
  std::uint64_t request_id_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<QueryResponse> reply_;
  bool cancelled_ = false;
};

}  // namespace quorvel::tensor_chain::tcp
