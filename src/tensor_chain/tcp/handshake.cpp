// What both ends of the opening exchange share: the node-id preamble, the check of the
// peer's certificate, and the addresses each security mode may bind and dial.

#include <fmt/format.h>

#include <netdb.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "tensor_chain/tcp/internal/common.hpp"
#include "tensor_chain/tcp/tls.hpp"

namespace quorvel::tensor_chain::tcp::internal {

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

std::optional<asio::ip::address> loopback(std::string_view host) {
  if (host == "localhost") return asio::ip::make_address("127.0.0.1");
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  return address;
}

std::optional<asio::ip::address> resolve(asio::io_context& io, const std::string& host) {
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return address;
  tcp::resolver resolver(io);
  const auto found = resolver.resolve(host, "", ec);
  if (ec || found.empty()) return std::nullopt;
  return found.begin()->endpoint().address();
}

platform::Result<asio::ip::address, Lookup> resolve_by(const std::string& host,
                                                       Clock::time_point deadline) {
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  // getaddrinfo has no deadline and cannot be cancelled: it runs on a thread of its own, and a
  // dial whose deadline passes first leaves it to finish alone with the shared slot.
  struct Slot {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<asio::ip::address> found;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, host] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* out = nullptr;
      std::optional<asio::ip::address> found;
      if (::getaddrinfo(host.c_str(), nullptr, &hints, &out) == 0) {
        for (const addrinfo* at = out; at != nullptr && !found; at = at->ai_next) {
          if (at->ai_family == AF_INET || at->ai_family == AF_INET6) {
            tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
            endpoint.resize(at->ai_addrlen);
            found = endpoint.address();
          }
        }
        ::freeaddrinfo(out);
      }
      std::lock_guard lock(slot->mutex);
      slot->found = found;
      slot->done = true;
      slot->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return platform::fail(Lookup::UnknownHost);
  }
  std::unique_lock lock(slot->mutex);
  if (!slot->done_cv.wait_until(lock, deadline, [&] { return slot->done; }))
    return platform::fail(Lookup::TimedOut);
  if (!slot->found) return platform::fail(Lookup::UnknownHost);
  return *slot->found;
}

TcpError plaintext_only(SecurityMode mode, std::string_view host) {
  return TcpError::tls_required(
      mode, fmt::format("{} is not a loopback address; Development mode speaks plaintext on "
                        "loopback only, and peers beyond this host need Strict mode's mutual TLS",
                        host));
}

platform::Result<std::string, TcpError> verified_fingerprint(SSL* ssl, std::string_view who,
                                                             const std::string& expected) {
  X509* certificate = SSL_get0_peer_certificate(ssl);
  auto named = tls::certificate_node_id(certificate);
  if (!named) {
    return platform::fail(TcpError::node_id_verification_required(
        SecurityMode::Strict,
        fmt::format("the certificate of {} names no node id: {}", who, named.error())));
  }
  if (*named != expected) {
    return platform::fail(
        TcpError::handshake_failed(TcpError::node_id_mismatch(*named, expected).message()));
  }
  return tls::fingerprint(certificate);
}

}  // namespace quorvel::tensor_chain::tcp::internal
