#include "tensor_chain/tcp/transport.hpp"

// g++ 12 takes the frame allocator of Asio's coroutines for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>

#include "platform/async/async_runtime.hpp"
#include "platform/logging.hpp"

namespace quorvel::tensor_chain::tcp {

namespace {

using asio::ip::tcp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tensor_chain::tcp";
// A node id in the opening exchange is at most this long.
constexpr std::size_t kMaxNodeIdBytes = 256;
// How long a reader waits before it retries a full incoming queue.
constexpr auto kQueueRetry = std::chrono::milliseconds(1);

ChainError network(const TcpError& error) { return ChainError::network(error.message()); }

Bytes preamble(std::string_view node_id) {
  Bytes out(kFrameHeaderBytes + node_id.size());
  const auto n = static_cast<std::uint32_t>(node_id.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(node_id.begin(), node_id.end(), out.begin() + kFrameHeaderBytes);
  return out;
}

std::uint32_t read_be32(const std::array<std::uint8_t, 4>& header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

// The loopback address `host` names, or nothing for any other host.
std::optional<asio::ip::address> loopback(std::string_view host) {
  if (host == "localhost") return asio::ip::make_address("127.0.0.1");
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  return address;
}

TcpError plaintext_only(SecurityMode mode, std::string_view host) {
  return TcpError::tls_required(
      mode, fmt::format("{} is not a loopback address; peers beyond this host need mutual TLS, "
                        "which this transport does not provide",
                        host));
}

}  // namespace

class Connection {
 public:
  Connection(tcp::socket socket, std::string peer)
      : socket_(std::move(socket)), peer_(std::move(peer)) {}

  const std::string& peer() const { return peer_; }
  tcp::socket& socket() { return socket_; }

  // The writer slot: taking it leaves the slot empty until it is put back.
  bool take_writer() {
    std::unique_lock lock(slot_mutex_);
    if (!writer_present_ || closed_) return false;
    writer_present_ = false;
    return true;
  }
  void put_writer_back() {
    std::unique_lock lock(slot_mutex_);
    writer_present_ = true;
  }

  // Ends both directions; the reader sees the end and the descriptor closes with the last
  // reference.
  void close() {
    if (closed_.exchange(true)) return;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  tcp::socket socket_;
  std::string peer_;
  std::shared_mutex slot_mutex_;
  bool writer_present_ = true;
  std::atomic<bool> closed_{false};
};

// ---- pools -------------------------------------------------------------------------------

ConnectionPool::ConnectionPool(std::string peer, std::size_t queue_capacity)
    : peer_(std::move(peer)), queue_capacity_(std::max<std::size_t>(1, queue_capacity)) {}

std::shared_ptr<Connection> ConnectionPool::get_connection() {
  std::vector<std::shared_ptr<Connection>> copy;
  {
    std::shared_lock lock(connections_mutex_);
    copy = connections_;
  }
  if (copy.empty()) return nullptr;
  const std::uint64_t i = next_.fetch_add(1);
  return copy[i % copy.size()];
}

platform::Result<void, TcpError> ConnectionPool::queue_message(Message message) {
  std::lock_guard lock(queue_mutex_);
  if (closed_) return platform::fail(TcpError::connection_closed());
  if (queue_.size() >= queue_capacity_)
    return platform::fail(TcpError::backpressure(peer_, queue_.size()));
  queue_.push_back(std::move(message));
  return {};
}

std::optional<Message> ConnectionPool::pop_message() {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  Message message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::size_t ConnectionPool::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

std::size_t ConnectionPool::connection_count() const {
  std::shared_lock lock(connections_mutex_);
  return connections_.size();
}

void ConnectionPool::add_connection(std::shared_ptr<Connection> connection) {
  std::unique_lock lock(connections_mutex_);
  connections_.push_back(std::move(connection));
}

void ConnectionPool::remove_connection(const Connection* connection) {
  std::unique_lock lock(connections_mutex_);
  std::erase_if(connections_, [&](const auto& c) { return c.get() == connection; });
}

void ConnectionPool::close() {
  {
    std::lock_guard lock(queue_mutex_);
    closed_ = true;
    queue_.clear();
  }
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::unique_lock lock(connections_mutex_);
    closing.swap(connections_);
  }
  for (auto& connection : closing) connection->close();
}

std::shared_ptr<ConnectionPool> ConnectionManager::get_pool(const std::string& peer) const {
  std::shared_lock lock(mutex_);
  auto it = pools_.find(peer);
  return it == pools_.end() ? nullptr : it->second;
}

std::shared_ptr<ConnectionPool> ConnectionManager::pool_for(const std::string& peer,
                                                            std::size_t queue_capacity) {
  std::unique_lock lock(mutex_);
  auto& pool = pools_[peer];
  if (!pool) pool = std::make_shared<ConnectionPool>(peer, queue_capacity);
  return pool;
}

std::vector<std::shared_ptr<ConnectionPool>> ConnectionManager::pools() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<ConnectionPool>> out;
  for (const auto& [peer, pool] : pools_) out.push_back(pool);
  return out;
}

// ---- listener and readers ----------------------------------------------------------------

struct TcpTransport::Internals {
  std::shared_ptr<tcp::acceptor> acceptor;

  static asio::awaitable<void> read_loop(std::weak_ptr<TcpTransport> weak,
                                         std::shared_ptr<Connection> connection,
                                         std::size_t max_frame_length) {
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    Bytes payload;
    auto& socket = connection->socket();
    for (;;) {
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kAwait);
      if (ec) break;
      const std::uint32_t length = read_be32(header);
      if (length > max_frame_length) {
        const auto error = TcpError::message_too_large(length, max_frame_length);
        platform::log::warn(kTarget, "closing a connection that announced an oversized frame",
                            {{"peer", connection->peer()}, {"error", error.message()}});
        break;
      }
      payload.resize(length);
      if (length > 0) {
        auto [body_ec, body_n] = co_await asio::async_read(socket, asio::buffer(payload), kAwait);
        if (body_ec) break;
      }
      auto message = LengthDelimitedCodec::decode_payload(payload);
      if (!message) {
        platform::log::warn(kTarget, "closing a connection that sent an undecodable frame",
                            {{"peer", connection->peer()}, {"error", message.error().message()}});
        break;
      }
      std::optional<Message> pending = std::move(*message);
      bool stopped = false;
      for (;;) {
        auto self = weak.lock();
        if (!self || self->shut_down_) {
          stopped = true;
          break;
        }
        pending = self->dispatch_or_return(connection->peer(), std::move(*pending));
        if (!pending) break;
        // The incoming queue is full: leave the rest on the socket until it has room.
        asio::steady_timer timer(socket.get_executor(), kQueueRetry);
        self.reset();
        co_await timer.async_wait(kAwait);
      }
      if (stopped) break;
    }
    if (auto self = weak.lock()) self->connection_lost(connection);
  }

  static asio::awaitable<void> serve(std::weak_ptr<TcpTransport> weak, tcp::socket socket,
                                     std::string own_id, std::size_t max_frame_length) {
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), kAwait);
    if (ec) co_return;
    const std::uint32_t length = read_be32(header);
    if (length == 0 || length > kMaxNodeIdBytes) co_return;
    std::string peer(length, '\0');
    auto [id_ec, id_n] = co_await asio::async_read(socket, asio::buffer(peer), kAwait);
    if (id_ec) co_return;
    const Bytes answer = preamble(own_id);
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(answer), kAwait);
    if (write_ec) co_return;
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(peer));
    {
      auto self = weak.lock();
      if (!self || self->shut_down_) co_return;
      self->register_connection(connection->peer(), connection);
    }
    co_await read_loop(std::move(weak), std::move(connection), max_frame_length);
  }

  static asio::awaitable<void> accept_loop(std::weak_ptr<TcpTransport> weak,
                                           std::shared_ptr<tcp::acceptor> acceptor,
                                           std::string own_id, std::size_t max_frame_length) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kAwait);
      if (ec) {
        if (!acceptor->is_open()) co_return;
        continue;
      }
      auto self = weak.lock();
      if (!self || self->shut_down_) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      self->runtime_.spawn(serve(weak, std::move(socket), own_id, max_frame_length));
    }
  }
};

// ---- the transport -----------------------------------------------------------------------

TcpTransport::TcpTransport(TcpTransportConfig config, platform::AsyncRuntime& runtime)
    : config_(std::move(config)),
      runtime_(runtime),
      codec_(config_.max_frame_length),
      rate_limiter_(config_.rate_limit),
      internals_(std::make_unique<Internals>()) {}

TcpTransport::~TcpTransport() { shutdown(); }

platform::Result<std::shared_ptr<TcpTransport>, TcpError> TcpTransport::start(
    TcpTransportConfig config, platform::AsyncRuntime& runtime) {
  if (config.security_mode == SecurityMode::Strict ||
      config.security_mode == SecurityMode::Permissive) {
    return platform::fail(TcpError::mutual_tls_required(
        config.security_mode, "this transport speaks plaintext on loopback only"));
  }
  const auto address = loopback(config.bind_address);
  if (!address) return platform::fail(plaintext_only(config.security_mode, config.bind_address));
  std::shared_ptr<TcpTransport> transport(new TcpTransport(std::move(config), runtime));
  // The accept loop and the close at shutdown touch the acceptor from different threads; one
  // strand orders them.
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(transport->runtime_.context()));
  const tcp::endpoint endpoint(*address, transport->config_.port);
  std::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return platform::fail(TcpError::connection_failed(
        fmt::format("{}:{}", transport->config_.bind_address, transport->config_.port),
        ec.message()));
  }
  transport->port_ = acceptor->local_endpoint(ec).port();
  transport->internals_->acceptor = acceptor;
  transport->runtime_.spawn(acceptor->get_executor(),
                            Internals::accept_loop(transport, acceptor, transport->config_.node_id,
                                                   transport->config_.max_frame_length));
  return transport;
}

platform::Result<void, TcpError> TcpTransport::connect(const std::string& peer,
                                                       const std::string& host,
                                                       std::uint16_t port) {
  if (shut_down_) return platform::fail(TcpError::shutting_down());
  const auto address = loopback(host);
  if (!address) return platform::fail(plaintext_only(config_.security_mode, host));
  const std::string where = fmt::format("{}:{}", host, port);
  tcp::socket socket(runtime_.context());
  std::error_code ec;
  socket.connect(tcp::endpoint(*address, port), ec);
  if (ec) return platform::fail(TcpError::connection_failed(where, ec.message()));
  socket.set_option(tcp::no_delay(true), ec);
  const Bytes hello = preamble(config_.node_id);
  asio::write(socket, asio::buffer(hello), ec);
  std::array<std::uint8_t, kFrameHeaderBytes> header{};
  if (!ec) asio::read(socket, asio::buffer(header), ec);
  if (ec) return platform::fail(TcpError::handshake_failed(ec.message()));
  const std::uint32_t length = read_be32(header);
  if (length == 0 || length > kMaxNodeIdBytes)
    return platform::fail(TcpError::handshake_failed("malformed node id"));
  std::string answered(length, '\0');
  asio::read(socket, asio::buffer(answered), ec);
  if (ec) return platform::fail(TcpError::handshake_failed(ec.message()));
  if (answered != peer) {
    return platform::fail(TcpError::handshake_failed(
        fmt::format("expected node {} at {}, found {}", peer, where, answered)));
  }
  auto connection = std::make_shared<Connection>(std::move(socket), peer);
  register_connection(peer, connection);
  runtime_.spawn(Internals::read_loop(weak_from_this(), connection, config_.max_frame_length));
  return {};
}

void TcpTransport::register_connection(const std::string& peer,
                                       std::shared_ptr<Connection> connection) {
  connections_.pool_for(peer, config_.outgoing_queue_capacity)
      ->add_connection(std::move(connection));
}

void TcpTransport::connection_lost(const std::shared_ptr<Connection>& connection) {
  connection->close();
  if (auto pool = connections_.get_pool(connection->peer()))
    pool->remove_connection(connection.get());
}

platform::Result<void, TcpError> TcpTransport::write_frame(Connection& connection,
                                                           const Message& message) {
  QUORVEL_ASSIGN_OR_RETURN(Bytes frame, codec_.encode(message));
  std::error_code ec;
  const std::size_t written = asio::write(connection.socket(), asio::buffer(frame), ec);
  if (!ec && written != frame.size()) ec = std::make_error_code(std::errc::io_error);
  if (ec) return platform::fail(TcpError::io(ec.message()));
  return {};
}

void TcpTransport::drain(ConnectionPool& pool, const std::shared_ptr<Connection>& connection) {
  // Whoever puts the writer back looks at the queue again afterwards, and whoever queues
  // tries to take the writer afterwards, so no queued message waits for a later send.
  while (pool.queued() > 0) {
    if (!connection->take_writer()) return;
    bool failed = false;
    while (auto message = pool.pop_message()) {
      if (auto written = write_frame(*connection, *message); !written) {
        platform::log::warn(kTarget, "dropping queued messages of a failed connection",
                            {{"peer", pool.peer()}, {"error", written.error().message()}});
        failed = true;
        break;
      }
    }
    connection->put_writer_back();
    if (failed) {
      connection_lost(connection);
      return;
    }
  }
}

Result<void> TcpTransport::send(const std::string& target, const Message& message) {
  if (shut_down_) return platform::fail(network(TcpError::shutting_down()));
  if (!rate_limiter_.check(target)) {
    return platform::fail(
        network(TcpError::rate_limited(target, rate_limiter_.available_tokens(target))));
  }
  auto pool = connections_.get_pool(target);
  if (!pool) return platform::fail(network(TcpError::peer_not_found(target)));
  auto connection = pool->get_connection();
  if (!connection) return platform::fail(network(TcpError::peer_not_found(pool->peer())));
  if (connection->take_writer()) {
    auto written = write_frame(*connection, message);
    connection->put_writer_back();
    if (!written) {
      if (written.error().kind() == TcpError::Kind::Io) connection_lost(connection);
      return platform::fail(network(written.error()));
    }
  } else if (auto queued = pool->queue_message(message); !queued) {
    return platform::fail(network(queued.error()));
  }
  drain(*pool, connection);
  return {};
}

std::optional<Message> TcpTransport::dispatch_or_return(const std::string& sender,
                                                        Message message) {
  if (const auto* response = message.get_if<QueryResponse>()) {
    std::shared_ptr<ReplyWaiter> waiter;
    {
      std::lock_guard lock(waiters_mutex_);
      auto it = waiters_.find({sender, response->request_id});
      if (it != waiters_.end()) {
        waiter = std::move(it->second);
        waiters_.erase(it);
      }
    }
    if (waiter) {
      std::lock_guard lock(waiter->mutex_);
      waiter->reply_ = *response;
      waiter->ready_.notify_all();
    }
    return std::nullopt;  // a reply nobody waits for is stray traffic
  }
  if (message.get_if<QueryRequest>() != nullptr) {
    std::shared_ptr<const QueryHandler> handler;
    {
      std::lock_guard lock(handler_mutex_);
      handler = handler_;
    }
    if (handler) {
      (*handler)(sender, *message.get_if<QueryRequest>());
      return std::nullopt;
    }
  }
  std::lock_guard lock(incoming_mutex_);
  if (incoming_.size() >= config_.incoming_queue_capacity) return message;
  incoming_.emplace_back(sender, std::move(message));
  return std::nullopt;
}

Result<std::optional<std::pair<std::string, Message>>> TcpTransport::receive_one() {
  std::lock_guard lock(incoming_mutex_);
  if (!incoming_.empty()) {
    auto pair = std::move(incoming_.front());
    incoming_.pop_front();
    return std::optional(std::move(pair));
  }
  if (shut_down_) return platform::fail(ChainError::network("transport closed"));
  return std::optional<std::pair<std::string, Message>>{};
}

void TcpTransport::set_query_handler(QueryHandler handler) {
  auto shared = handler ? std::make_shared<const QueryHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(shared);
}

std::shared_ptr<TcpTransport::ReplyWaiter> TcpTransport::expect_reply(const std::string& sender,
                                                                      std::uint64_t request_id) {
  auto waiter = std::make_shared<ReplyWaiter>(sender, request_id);
  std::lock_guard lock(waiters_mutex_);
  if (shut_down_) waiter->cancelled_ = true;
  waiters_.insert_or_assign({sender, request_id}, waiter);
  return waiter;
}

std::optional<QueryResponse> TcpTransport::wait_reply(
    const std::shared_ptr<ReplyWaiter>& waiter, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(waiter->mutex_);
  waiter->ready_.wait_until(lock, deadline,
                            [&] { return waiter->reply_.has_value() || waiter->cancelled_; });
  return std::move(waiter->reply_);
}

void TcpTransport::forget_reply(const std::shared_ptr<ReplyWaiter>& waiter) {
  std::lock_guard lock(waiters_mutex_);
  auto it = waiters_.find({waiter->sender_, waiter->request_id_});
  if (it != waiters_.end() && it->second == waiter) waiters_.erase(it);
}

void TcpTransport::shutdown() {
  if (shut_down_.exchange(true)) return;
  if (auto acceptor = internals_->acceptor) {
    asio::post(acceptor->get_executor(), [acceptor] {
      std::error_code ignored;
      acceptor->close(ignored);
    });
  }
  for (auto& pool : connections_.pools()) pool->close();
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<ReplyWaiter>> waiters;
  {
    std::lock_guard lock(waiters_mutex_);
    waiters.swap(waiters_);
  }
  for (auto& [key, waiter] : waiters) {
    std::lock_guard lock(waiter->mutex_);
    waiter->cancelled_ = true;
    waiter->ready_.notify_all();
  }
}

}  // namespace quorvel::tensor_chain::tcp
