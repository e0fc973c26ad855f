/*
 * Builds each transport error as a pair of kind and finished text, formatted at the moment of the
 * call, so an error holds no reference to the views passed in. The kind is what code branches on,
 * while the text is for the people who read it. Several factories share one kind on purpose, and
 * there the wording alone says whether a request never went, may have run or did run. The
 * factories for errors that a security mode causes put the mode's name in their text through
 * security_mode_name.
 */
#include "tensor_chain/tcp/tcp_error.hpp"

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace quorvel::tensor_chain::tcp {

// The views returned point at string literals, so they stay valid for the whole run. The switch
// has no default, which lets a compiler warn when a new mode is added without a name.
std::string_view security_mode_name(SecurityMode mode) {
  switch (mode) {
    case SecurityMode::Strict:
      return "Strict";
    case SecurityMode::Permissive:
      return "Permissive";
    case SecurityMode::Development:
      return "Development";
    case SecurityMode::Legacy:
      return "Legacy";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "Strict";
}

using K = TcpError::Kind;

TcpError TcpError::connection_failed(std::string_view address, std::string_view reason) {
  return {K::ConnectionFailed, fmt::format("connection to {} failed: {}", address, reason)};
}
// Builds a new error and leaves this one as it was. The kind is kept, so code that branches on it
// behaves the same: "io error: reset" noted with "(n2)" becomes "io error: reset (n2)", still Io.
TcpError TcpError::noted(std::string_view note) const {
  return {kind(), fmt::format("{} {}", message(), note)};
}
TcpError TcpError::connection_closed() {
  return {K::ConnectionClosed, "connection closed by peer"};
}
// Shares its kind with closed_before_sent, so a caller learns only from the text that repeating
// the request could run it twice.
TcpError TcpError::closed_before_reply(std::string_view peer) {
  return {K::ConnectionClosed,
          fmt::format("connection to {} closed before the reply; it may have run there", peer)};
}
TcpError TcpError::closed_before_sent(std::string_view peer) {
  return {K::ConnectionClosed,
          fmt::format("connection to {} closed before the request was sent", peer)};
}
TcpError TcpError::timeout(std::string_view operation, std::uint64_t millis) {
  return {K::Timeout, fmt::format("{} timed out after {}ms", operation, millis)};
}
// The placeholders touch because kNotSentInTime begins with its own "; ": a time-out of 0 reads
// "... timed out after 0ms; not run: the request was not sent in time".
TcpError TcpError::timeout_before_sent(std::string_view operation, std::uint64_t millis) {
  return {K::Timeout, fmt::format("{} timed out after {}ms{}", operation, millis, kNotSentInTime)};
}
TcpError TcpError::message_too_large(std::uint64_t size, std::uint64_t limit) {
  return {K::MessageTooLarge, fmt::format("message too large: {} bytes (max {})", size, limit)};
}
// Says "may have run", where answer_without_room says "ran". Sizes go through grouped_digits,
// unlike the plain numbers of message_too_large.
TcpError TcpError::answer_too_large(std::string_view peer, std::string_view node,
                                    std::uint64_t size, std::uint64_t limit) {
  return {K::MessageTooLarge,
          fmt::format("the answer of {} bytes from {} is more than {}'s max_frame_length ({}); it "
                      "may have run there",
                      platform::text::grouped_digits(size), peer, node,
                      platform::text::grouped_digits(limit))};
}
TcpError TcpError::answer_without_room(std::string_view peer, std::string_view node,
                                       std::uint64_t size, std::uint64_t budget) {
  return {K::MessageTooLarge,
          fmt::format("the answer of {} bytes from {} found no room in {}'s memory_budget ({}); it "
                      "ran there",
                      platform::text::grouped_digits(size), peer, node,
                      platform::text::grouped_digits(budget))};
}
TcpError TcpError::serialization(std::string_view reason) {
  return {K::Serialization, fmt::format("serialization error: {}", reason)};
}
// In the transport's send and drain, an Io error from a frame's write means that the connection is
// lost, while another kind means that the message could not be encoded and the connection is kept.
// Giving an encoding failure this kind would therefore close a working connection.
TcpError TcpError::io(std::string_view reason) {
  return {K::Io, fmt::format("io error: {}", reason)};
}
TcpError TcpError::peer_not_found(std::string_view peer) {
  return {K::PeerNotFound, fmt::format("peer not found: {}", peer)};
}
// Has the kind of peer_not_found, so only the text separates a peer that is leaving from one that
// is unknown.
TcpError TcpError::peer_shutting_down(std::string_view peer) {
  return {K::PeerNotFound, fmt::format("not run: {} is shutting down", peer)};
}
TcpError TcpError::backpressure(std::string_view peer, std::uint64_t pending) {
  return {K::Backpressure,
          fmt::format("backpressure: queue full for {} ({} pending)", peer, pending)};
}
TcpError TcpError::tls(std::string_view reason) {
  return {K::TlsError, fmt::format("TLS error: {}", reason)};
}
TcpError TcpError::shutting_down() { return {K::ShuttingDown, "transport is shutting down"}; }
TcpError TcpError::invalid_frame(std::string_view reason) {
  return {K::InvalidFrame, fmt::format("invalid frame: {}", reason)};
}
TcpError TcpError::handshake_failed(std::string_view reason) {
  return {K::HandshakeFailed, fmt::format("handshake failed: {}", reason)};
}
TcpError TcpError::identity_verification_failed(std::string_view node_id, std::string_view reason) {
  return {K::IdentityVerificationFailed,
          fmt::format("identity verification failed for node '{}': {}", node_id, reason)};
}
// Both parameters have the same type, so swapped arguments compile and blame the wrong side; the
// certificate's id comes first.
TcpError TcpError::node_id_mismatch(std::string_view certificate_id, std::string_view claimed_id) {
  return {K::NodeIdMismatch, fmt::format("certificate NodeId mismatch: cert='{}', claimed='{}'",
                                         certificate_id, claimed_id)};
}
TcpError TcpError::client_cert_required() {
  return {K::ClientCertRequired, "client certificate required but not provided"};
}
TcpError TcpError::compression(std::string_view operation, std::string_view reason) {
  return {K::CompressionError, fmt::format("compression {} error: {}", operation, reason)};
}
TcpError TcpError::rate_limited(std::string_view peer, std::uint32_t tokens) {
  return {K::RateLimited,
          fmt::format("rate limited: peer {} (available tokens: {})", peer, tokens)};
}
TcpError TcpError::pool_exhausted(std::string_view peer, std::uint64_t active,
                                  std::uint64_t limit) {
  return {K::PoolExhausted,
          fmt::format("pool exhausted for {}: {}/{} active connections", peer, active, limit)};
}
TcpError TcpError::tls_required(SecurityMode mode, std::string_view reason) {
  return {K::TlsRequired,
          fmt::format("TLS required by security mode {}: {}", security_mode_name(mode), reason)};
}
// Covers both a Strict node that lacks a certificate setting and a mode refused for taking peers
// without certificates; the reason tells them apart.
TcpError TcpError::mutual_tls_required(SecurityMode mode, std::string_view reason) {
  return {K::MutualTlsRequired, fmt::format("mutual TLS required by security mode {}: {}",
                                            security_mode_name(mode), reason)};
}
TcpError TcpError::node_id_verification_required(SecurityMode mode, std::string_view reason) {
  return {K::NodeIdVerificationRequired,
          fmt::format("NodeId verification required by security mode {}: {}",
                      security_mode_name(mode), reason)};
}
TcpError TcpError::plaintext_rejected(std::string_view address) {
  return {K::PlaintextRejected,
          fmt::format("plaintext connection rejected from {}: TLS is required", address)};
}
// Worded much like client_cert_required but of another kind, ClientCertMissing, and it names the
// address that connected.
TcpError TcpError::client_cert_missing(std::string_view address) {
  return {K::ClientCertMissing,
          fmt::format("connection from {} rejected: client certificate required but not provided",
                      address)};
}
TcpError TcpError::invalid_config(std::string_view reason) {
  return {K::InvalidConfig, fmt::format("invalid configuration: {}", reason)};
}

}  // namespace quorvel::tensor_chain::tcp
