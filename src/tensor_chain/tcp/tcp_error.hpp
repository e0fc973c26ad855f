#pragma once

// TcpError: the errors of the cluster's TCP transport, each a kind and its exact text, and
// SecurityMode, whose names those texts use. The sending path reports them to its callers as
// ChainError::NetworkError carrying the text ("network error: peer not found: n2").

#include <cstdint>
#include <string>
#include <string_view>

#include "tensor_chain/kinded_error.hpp"

namespace quorvel::tensor_chain::tcp {

enum class SecurityMode : std::uint8_t { Strict, Permissive, Development, Legacy };

// "Strict", "Permissive", "Development", "Legacy".
std::string_view security_mode_name(SecurityMode mode);

// What follows the text of a caller's time-out that passed before its request went out (a time-out
// of 0, a dial that outlasted it, a queue it waited in, a refusal it was to go again after): the
// peer never read the request, so it did not run it, and it may be sent again.
inline constexpr std::string_view kNotSentInTime = "; not run: the request was not sent in time";

enum class TcpErrorKind : std::uint8_t {
  ConnectionFailed,
  ConnectionClosed,
  Timeout,
  MessageTooLarge,
  Serialization,
  Io,
  PeerNotFound,
  Backpressure,
  TlsError,
  ShuttingDown,
  InvalidFrame,
  HandshakeFailed,
  IdentityVerificationFailed,
  NodeIdMismatch,
  ClientCertRequired,
  CompressionError,
  RateLimited,
  PoolExhausted,
  TlsRequired,
  MutualTlsRequired,
  NodeIdVerificationRequired,
  PlaintextRejected,
  ClientCertMissing,
  InvalidConfig,
};

class TcpError : public KindedError<TcpErrorKind> {
 public:
  using Kind = TcpErrorKind;

  static TcpError connection_failed(std::string_view address, std::string_view reason);
  static TcpError connection_closed();
  // The connection a request went out on closed before its reply came (kind ConnectionClosed).
  static TcpError closed_before_reply(std::string_view peer);
  // A request waiting in a pool's queue lost the pool's last connection (kind ConnectionClosed).
  static TcpError closed_before_sent(std::string_view peer);
  static TcpError timeout(std::string_view operation, std::uint64_t millis);
  // A caller's time-out that passed before its request went out (kind Timeout): timeout's text
  // followed by kNotSentInTime.
  static TcpError timeout_before_sent(std::string_view operation, std::uint64_t millis);
  static TcpError message_too_large(std::uint64_t size, std::uint64_t limit);
  // An answer of `size` bytes from `peer` was more than the max_frame_length of `node`, which read
  // past it (kind MessageTooLarge).
  static TcpError answer_too_large(std::string_view peer, std::string_view node, std::uint64_t size,
                                   std::uint64_t limit);
  // An answer of `size` bytes from `peer` found no room in the memory budget of `node` (`budget`
  // bytes), which read past it (kind MessageTooLarge).
  static TcpError answer_without_room(std::string_view peer, std::string_view node,
                                      std::uint64_t size, std::uint64_t budget);
  static TcpError serialization(std::string_view reason);
  static TcpError io(std::string_view reason);
  static TcpError peer_not_found(std::string_view peer);
  // Every connection to `peer` is one on which it said it shuts down: the request was not sent,
  // and may go again once the peer is back (kind PeerNotFound).
  static TcpError peer_shutting_down(std::string_view peer);
  static TcpError backpressure(std::string_view peer, std::uint64_t pending);
  static TcpError tls(std::string_view reason);
  static TcpError shutting_down();
  static TcpError invalid_frame(std::string_view reason);
  static TcpError handshake_failed(std::string_view reason);
  static TcpError identity_verification_failed(std::string_view node_id, std::string_view reason);
  static TcpError node_id_mismatch(std::string_view certificate_id, std::string_view claimed_id);
  static TcpError client_cert_required();
  static TcpError compression(std::string_view operation, std::string_view reason);
  static TcpError rate_limited(std::string_view peer, std::uint32_t tokens);
  static TcpError pool_exhausted(std::string_view peer, std::uint64_t active, std::uint64_t limit);
  static TcpError tls_required(SecurityMode mode, std::string_view reason);
  static TcpError mutual_tls_required(SecurityMode mode, std::string_view reason);
  static TcpError node_id_verification_required(SecurityMode mode, std::string_view reason);
  static TcpError plaintext_rejected(std::string_view address);
  static TcpError client_cert_missing(std::string_view address);
  // A setting that cannot work, refused as the transport starts: "invalid configuration: {}",
  // naming the setting, its bound and why.
  static TcpError invalid_config(std::string_view reason);

  // The same error, its text followed by a space and `note`.
  TcpError noted(std::string_view note) const;

  friend bool operator==(const TcpError&, const TcpError&) = default;

 private:
  using KindedError::KindedError;
};

}  // namespace quorvel::tensor_chain::tcp
