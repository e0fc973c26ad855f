// What both ends of the opening exchange share: the node-id preamble, the check of the
// peer's certificate, and the addresses each security mode may bind and dial.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "tensor_chain/tcp/internal/common.hpp"
#include "tensor_chain/tcp/tls.hpp"

namespace quorvel::tensor_chain::tcp::internal {

// For the id "db1" the result is 00 00 00 03 64 62 31: four header bytes, then the three of the
// id.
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

namespace {

// "localhost" and the names below it, in any case.
bool names_this_host(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  // Just one final dot goes: "localhost." matches, "localhost.." does not.
  if (host.ends_with('.')) host.remove_suffix(1);
  // Keeps the unsigned subtraction below from wrapping, which would make substr throw.
  if (host.size() < kName.size()) return false;
  const std::string_view tail = host.substr(host.size() - kName.size());
  const bool same = std::equal(tail.begin(), tail.end(), kName.begin(), [](char a, char b) {
    // The cast is needed because tolower is undefined for a negative char. Only the host's side is
    // lowered, since kName is lower case already.
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  // The suffix must be the whole name or follow a dot. In "db.localhost" (12 characters) index 12
  // - 9 - 1 = 2 is the dot, so it passes; "mylocalhost" has 'y' at index 1 and fails. Equal sizes
  // are tested first, since the index would wrap for them.
  return same && (host.size() == kName.size() || host[host.size() - kName.size() - 1] == '.');
}

}  // namespace

std::optional<std::vector<asio::ip::address>> loopback_addresses(std::string_view host) {
  // IPv4 first: a node bound to a loopback name binds it, so a dial of that name reaches it at
  // its first attempt.
  if (names_this_host(host))
    return std::vector<asio::ip::address>{asio::ip::address_v4::loopback(),
                                          asio::ip::address_v6::loopback()};
  std::error_code ec;
  // The error_code overload reports a host that is no literal address through `ec` instead of
  // throwing.
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  return std::vector<asio::ip::address>{address};
}

std::optional<asio::ip::address> loopback(std::string_view host) {
  auto addresses = loopback_addresses(host);
  if (!addresses) return std::nullopt;
  // front() has an element to return: a list, when there is one, holds one address or two.
  return addresses->front();
}

std::optional<asio::ip::address> resolve(asio::io_context& io, const std::string& host) {
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return address;
  if (auto here = loopback(host)) return here;
  tcp::resolver resolver(io);
  // A synchronous lookup: the calling thread blocks until it ends. The service is left empty
  // because only the address is used.
  const auto found = resolver.resolve(host, "", ec);
  if (ec || found.empty()) return std::nullopt;
  return found.begin()->endpoint().address();
}

std::vector<asio::ip::address> interleave_families(
    const std::vector<asio::ip::address>& addresses) {
  // front() below needs at least one address.
  if (addresses.empty()) return {};
  std::vector<asio::ip::address> first;
  std::vector<asio::ip::address> other;
  for (const auto& address : addresses)
    (address.is_v4() == addresses.front().is_v4() ? first : other).push_back(address);
  std::vector<asio::ip::address> ordered;
  ordered.reserve(addresses.size());
  // Runs to the length of the longer list. With IPv4 a, b, c and IPv6 x, the rounds add a and x,
  // then b, then c.
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) ordered.push_back(first[i]);
    if (i < other.size()) ordered.push_back(other[i]);
  }
  return ordered;
}

TcpError plaintext_only(SecurityMode mode, std::string_view host) {
  return TcpError::tls_required(
      mode, fmt::format("{} is not a loopback address; Development mode speaks plaintext on "
                        "loopback only, and peers beyond this host need Strict mode's mutual TLS",
                        host));
}

platform::Result<std::string, TcpError> verified_fingerprint(SSL* ssl, std::string_view who,
                                                             const std::string& expected) {
  // A get0 call lends the certificate without adding a reference, so it is not freed here and must
  // not be used once `ssl` is gone.
  X509* certificate = SSL_get0_peer_certificate(ssl);
  auto named = tls::certificate_node_id(certificate);
  if (!named) {
    return platform::fail(TcpError::node_id_verification_required(
        SecurityMode::Strict,
        fmt::format("the certificate of {} names no node id: {}", who, named.error())));
  }
  if (*named != expected) {
    // The mismatch is passed on as the text of a handshake failure, so callers see that kind of
    // error and still read both ids.
    return platform::fail(
        TcpError::handshake_failed(TcpError::node_id_mismatch(*named, expected).message()));
  }
  return tls::fingerprint(certificate);
}

}  // namespace quorvel::tensor_chain::tcp::internal
