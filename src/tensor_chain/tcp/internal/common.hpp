#pragma once

// What the transport's own sources share beside their roles: the names they all use and the
// shape of the opening exchange. Only those sources include this folder's headers, so Asio and
// OpenSSL stay out of transport.hpp.

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/duration.hpp"
#include "tensor_chain/tcp/transport.hpp"

struct ssl_st;

namespace quorvel::tensor_chain::tcp::internal {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
inline constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kTarget = "tensor_chain::tcp";
// A node id in the opening exchange is at most this long.
inline constexpr std::size_t kMaxNodeIdBytes = 256;

inline std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The opening frame of either end: a frame header's length, then `node_id`.
Bytes preamble(std::string_view node_id);

// What counts as loopback, in both security modes: the addresses `host` names on this host by
// definition, with no hosts file and no query. "localhost" and the names below it
// ("db.localhost"), in any letter case and with or without the final dot, name 127.0.0.1 and ::1,
// in that order; a literal loopback address names itself; any other host, nothing.
std::optional<std::vector<asio::ip::address>> loopback_addresses(std::string_view host);

// The loopback address a node binds for `host`: the first of loopback_addresses.
std::optional<asio::ip::address> loopback(std::string_view host);

// The address `host` names: a literal address, a loopback name's, or the first address the
// resolver finds.
std::optional<asio::ip::address> resolve(asio::io_context& io, const std::string& host);

// The order in which a dial tries `addresses`: the families alternate, starting with the first
// address's family, and each family keeps its own order; once one family runs out the rest of
// the other follow. So one family that is broken on a host holds up the other's addresses by one
// attempt's delay at a time, not by all of its own.
std::vector<asio::ip::address> interleave_families(const std::vector<asio::ip::address>& addresses);

TcpError plaintext_only(SecurityMode mode, std::string_view host);

// The fingerprint of the certificate the peer of `ssl` presented, once that certificate is
// known to name node `expected`; `who` names the peer in a refusal.
platform::Result<std::string, TcpError> verified_fingerprint(ssl_st* ssl, std::string_view who,
                                                             const std::string& expected);

}  // namespace quorvel::tensor_chain::tcp::internal
