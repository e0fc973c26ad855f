// The pools of connections by peer: which connection a send takes, the queue of messages that
// wait for a busy writer, the one-certificate rule of a node id, and when a pool goes; and where
// an answer to a peer's request goes (ReplyRoute).

#include <algorithm>
#include <cstdint>

#include "tensor_chain/tcp/internal/internals.hpp"

namespace quorvel::tensor_chain::tcp {

ConnectionPool::ConnectionPool(std::string peer, std::size_t queue_capacity,
                               std::size_t max_connections)
    : peer_(std::move(peer)),
      queue_capacity_(std::max<std::size_t>(1, queue_capacity)),
      max_connections_(std::max<std::size_t>(1, max_connections)) {}

std::shared_ptr<Connection> ConnectionPool::get_connection() {
  return pick([](const Connection&) { return true; });
}

std::shared_ptr<Connection> ConnectionPool::get_connection_with_room(std::size_t bound) {
  return pick([bound](const Connection& connection) {
    return connection.takes_frames() && connection.has_room(bound);
  });
}

std::shared_ptr<Connection> ConnectionPool::get_connection_taking_frames() {
  return pick([](const Connection& connection) { return connection.takes_frames(); });
}

template <typename Takes>
std::shared_ptr<Connection> ConnectionPool::pick(const Takes& takes) {
  std::shared_lock lock(connections_mutex_);
  const std::size_t n = connections_.size();
  if (n == 0) return nullptr;
  // A closing connection stays listed until its reader ends, and one that either end is leaving
  // until it closes; a send skips both.
  const std::uint64_t first = next_.fetch_add(1);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& connection = connections_[(first + k) % n];
    if (connection->usable() && takes(*connection)) return connection;
  }
  return nullptr;
}

bool ConnectionPool::leaving() const {
  std::shared_lock lock(connections_mutex_);
  bool any = false;
  for (const auto& connection : connections_) {
    if (connection->closed()) continue;
    if (!connection->going_away()) return false;
    any = true;
  }
  return any;
}

std::vector<std::shared_ptr<Connection>> ConnectionPool::open_connections() const {
  std::shared_lock lock(connections_mutex_);
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& connection : connections_)
    if (!connection->closed()) out.push_back(connection);
  return out;
}

platform::Result<void, TcpError> ConnectionPool::queue_message(
    Message message, std::shared_ptr<ReplyWaiter> waiter) {
  std::lock_guard lock(queue_mutex_);
  if (closed_) return platform::fail(TcpError::connection_closed());
  if (queue_.size() >= queue_capacity_)
    return platform::fail(TcpError::backpressure(peer_, queue_.size()));
  queue_.push_back({std::move(message), std::move(waiter)});
  return {};
}

std::optional<Message> ConnectionPool::pop_message() {
  auto queued = pop_queued();
  if (!queued) return std::nullopt;
  return std::move(queued->message);
}

std::optional<QueuedMessage> ConnectionPool::pop_queued() {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  QueuedMessage queued = std::move(queue_.front());
  queue_.pop_front();
  return queued;
}

bool ConnectionPool::withdraw(const ReplyWaiter& waiter) {
  std::lock_guard lock(queue_mutex_);
  return std::erase_if(queue_, [&](const QueuedMessage& queued) {
           return queued.waiter.get() == &waiter;
         }) > 0;
}

void ConnectionPool::requeue_front(QueuedMessage message) {
  std::lock_guard lock(queue_mutex_);
  if (!closed_) queue_.push_front(std::move(message));
}

std::vector<QueuedMessage> ConnectionPool::take_queued() {
  std::lock_guard lock(queue_mutex_);
  std::vector<QueuedMessage> out(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::size_t ConnectionPool::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

std::size_t ConnectionPool::connection_count() const {
  std::shared_lock lock(connections_mutex_);
  return connections_.size();
}

std::size_t ConnectionPool::usable_count_locked() const {
  return static_cast<std::size_t>(std::ranges::count_if(
      connections_, [](const auto& connection) { return connection->usable(); }));
}

std::size_t ConnectionPool::usable_count() const {
  std::shared_lock lock(connections_mutex_);
  return usable_count_locked();
}

platform::Result<void, TcpError> ConnectionPool::admits_locked(
    const std::string& fingerprint) const {
  const std::size_t usable = usable_count_locked();
  if (usable > 0 && fingerprint != fingerprint_) {
    return platform::fail(TcpError::identity_verification_failed(
        peer_, "the node already has verified connections made with another certificate"));
  }
  if (usable >= max_connections_)
    return platform::fail(TcpError::pool_exhausted(peer_, usable, max_connections_));
  return {};
}

platform::Result<void, TcpError> ConnectionPool::admits(const std::string& fingerprint) const {
  std::shared_lock lock(connections_mutex_);
  return admits_locked(fingerprint);
}

platform::Result<void, TcpError> ConnectionPool::add_connection(
    std::shared_ptr<Connection> connection, const std::string& fingerprint) {
  std::unique_lock lock(connections_mutex_);
  {
    // A pool closed at shutdown takes no connection afterwards.
    std::lock_guard closing(queue_mutex_);
    if (closed_) return platform::fail(TcpError::shutting_down());
  }
  QUORVEL_RETURN_IF_ERROR(admits_locked(fingerprint));
  fingerprint_ = fingerprint;
  connections_.push_back(std::move(connection));
  return {};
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

platform::Result<void, TcpError> ConnectionManager::add_connection(
    const std::shared_ptr<Connection>& connection, std::size_t queue_capacity,
    std::size_t max_connections) {
  const std::string& peer = connection->peer();
  const auto adopt = [&](const std::shared_ptr<ConnectionPool>& pool) {
    connection->set_pool(pool);
    auto added = pool->add_connection(connection, connection->fingerprint());
    if (!added) connection->set_pool({});
    return added;
  };
  // Held (shared) while the connection goes in, so remove_if_unused cannot take the pool away
  // between the look-up and the add.
  {
    std::shared_lock lock(mutex_);
    if (auto it = pools_.find(peer); it != pools_.end()) return adopt(it->second);
  }
  std::unique_lock lock(mutex_);
  auto& pool = pools_[peer];
  const bool made = !pool;
  if (made) pool = std::make_shared<ConnectionPool>(peer, queue_capacity, max_connections);
  auto added = adopt(pool);
  if (!added && made) pools_.erase(peer);
  return added;
}

void ConnectionManager::remove_if_unused(const ConnectionPool& pool) {
  std::unique_lock lock(mutex_);
  const auto it = pools_.find(pool.peer());
  if (it == pools_.end() || it->second.get() != &pool) return;
  if (pool.connection_count() > 0 || pool.queued() > 0) return;
  pools_.erase(it);
}

std::vector<std::shared_ptr<ConnectionPool>> ConnectionManager::pools() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<ConnectionPool>> out;
  for (const auto& [peer, pool] : pools_) out.push_back(pool);
  return out;
}

platform::Result<void, TcpError> ReplyRoute::send(const Message& message) const {
  if (answered_) answered_->store(true);
  auto transport = transport_.lock();
  auto connection = connection_.lock();
  if (!transport || !connection || connection->closed())
    return platform::fail(TcpError::connection_closed());
  // The answer counts as activity before its place goes (as it is written, or, when it waits
  // its turn, as it goes), so that the idle watch never finds the connection quiet in between.
  if (place_) connection->touch();
  // A handler's error reaches the caller marked as the handler's, whatever it reads: only the
  // transport's own refusals say that a request was not run, and its sender sends those again.
  if (const auto* response = message.get_if<QueryResponse>(); response && response->error) {
    QueryResponse marked = *response;
    marked.error =
        TcpTransport::Internals::executor_failure(transport->node_id(), *response->error);
    return transport->write_on(connection, Message(std::move(marked)), place_);
  }
  return transport->write_on(connection, message, place_);
}

}  // namespace quorvel::tensor_chain::tcp
