// The dial: connect opens one more connection to a peer within one handshake_timeout (TCP
// connect by poll, then dial_handshake: TLS and the node-id exchange by the socket's read
// deadline) and hands it to a reader.

#include "tensor_chain/tcp/internal/internals.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "platform/async/async_runtime.hpp"
#include "tensor_chain/tcp/tls.hpp"

namespace quorvel::tensor_chain::tcp {

using namespace internal;

platform::Result<void, TcpError> TcpTransport::connect(const std::string& peer,
                                                       const std::string& host,
                                                       std::uint16_t port) {
  // One deadline for the whole dial, whatever the other side sends.
  QUORVEL_ASSIGN_OR_RETURN(auto connection,
                           dial(peer, host, port, Clock::now() + config_.handshake_timeout));
  Internals::adopt(*this, connection, host, port, true);
  return {};
}

platform::Result<std::shared_ptr<Connection>, TcpError> TcpTransport::dial(
    const std::string& peer, const std::string& host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline) {
  if (shut_down_) return platform::fail(TcpError::shutting_down());
  const bool strict = config_.security_mode == SecurityMode::Strict;
  const std::string where = fmt::format("{}:{}", host, port);
  std::optional<asio::ip::address> address;
  if (strict) {
    auto found = resolve_by(host, deadline);
    if (!found && found.error() == Lookup::TimedOut) {
      return platform::fail(
          TcpError::timeout(fmt::format("resolving {}", host), config_.handshake_timeout.count()));
    }
    if (found) address = *found;
  } else {
    address = loopback(host);
  }
  if (!address) {
    if (!strict) return platform::fail(plaintext_only(config_.security_mode, host));
    return platform::fail(TcpError::connection_failed(where, "unknown host"));
  }
  if (auto pool = connections_.get_pool(peer)) {
    const std::size_t held = pool->connection_count();
    if (held >= config_.max_connections_per_peer) {
      return platform::fail(TcpError::pool_exhausted(peer, held, config_.max_connections_per_peer));
    }
  }
  auto slot = Internals::admit(internals_->shared, config_.max_connections);
  if (!slot) {
    return platform::fail(
        TcpError::pool_exhausted(peer, internals_->shared->open.load(), config_.max_connections));
  }

  const tcp::endpoint endpoint(*address, port);
  tcp::socket socket(runtime_.context());
  std::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return platform::fail(TcpError::connection_failed(where, ec.message()));
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) !=
      0) {
    if (errno != EINPROGRESS) {
      return platform::fail(TcpError::connection_failed(
          where, std::error_code(errno, std::system_category()).message()));
    }
    const int ready = poll_until(socket.native_handle(), POLLOUT, deadline);
    if (ready == 0)
      return platform::fail(TcpError::timeout(fmt::format("connect to {}", where),
                                              config_.handshake_timeout.count()));
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (ready < 0) error = errno;
    if (error != 0) {
      return platform::fail(TcpError::connection_failed(
          where, std::error_code(error, std::system_category()).message()));
    }
  }
  socket.set_option(tcp::no_delay(true), ec);

  auto connection =
      std::make_shared<Connection>(std::move(socket), internals_->tls.get(), internals_->shared);
  connection->take_slot(std::move(*slot));
  connection->raw().set_read_deadline(deadline);
  auto fingerprint = dial_handshake(*connection, peer, where);
  if (!fingerprint) {
    connection->close();
    return platform::fail(std::move(fingerprint.error()));
  }
  connection->set_identity(peer, std::move(*fingerprint));
  connection->set_dialled();
  connection->raw().set_read_deadline(std::nullopt);
  if (auto registered = register_connection(connection); !registered) {
    connection->close();
    return platform::fail(std::move(registered.error()));
  }
  return connection;
}

platform::Result<std::string, TcpError> TcpTransport::dial_handshake(Connection& connection,
                                                                     const std::string& peer,
                                                                     const std::string& where) {
  // Every read below waits no later than the dial's deadline (the socket's read deadline).
  const auto late = [&](std::string_view step) {
    return TcpError::timeout(fmt::format("{} with {}", step, where),
                             config_.handshake_timeout.count());
  };
  std::string fingerprint;
  if (connection.is_tls()) {
    std::error_code ec;
    connection.tls().handshake(asio::ssl::stream_base::client, ec);
    connection.flush_later();
    if (ec == asio::error::timed_out) return platform::fail(late("TLS handshake"));
    if (ec) {
      return platform::fail(TcpError::tls(
          fmt::format("handshake with {} failed: {}", where, tls::describe(ec, connection.ssl()))));
    }
    QUORVEL_ASSIGN_OR_RETURN(fingerprint, verified_fingerprint(connection.ssl(), where, peer));
  }
  const Bytes hello = preamble(config_.node_id);
  std::error_code ec = connection.write_all(hello);
  std::array<std::uint8_t, kFrameHeaderBytes> header{};
  if (!ec) ec = connection.read_exactly(header);
  if (ec == asio::error::timed_out) return platform::fail(late("node-id exchange"));
  if (ec) {
    return platform::fail(TcpError::handshake_failed(fmt::format(
        "{} did not answer with its node id: {}", where, tls::describe(ec, connection.ssl()))));
  }
  const std::uint32_t length = read_be32(header.data());
  if (length == 0 || length > kMaxNodeIdBytes)
    return platform::fail(TcpError::handshake_failed("malformed node id"));
  std::string answered(length, '\0');
  ec = connection.read_exactly(
      std::span(reinterpret_cast<std::uint8_t*>(answered.data()), answered.size()));
  if (ec == asio::error::timed_out) return platform::fail(late("node-id exchange"));
  if (ec) return platform::fail(TcpError::handshake_failed(ec.message()));
  if (answered != peer) {
    return platform::fail(TcpError::handshake_failed(
        fmt::format("expected node {} at {}, found {}", peer, where, answered)));
  }
  return fingerprint;
}

}  // namespace quorvel::tensor_chain::tcp
