#pragma once

// The TLS side of the cluster transport (internal: only the transport includes it, since it
// brings in Asio's SSL layer and OpenSSL).
//
// Strict mode speaks TLS 1.3 and nothing older, with certificates on both ends
// (verify_peer | fail_if_no_peer_cert), checked against the configured CA certificates only
// (the system's trust store is never loaded). A node's certificate names its node id in one
// URI subject alternative name "urn:quorvel:node:<node id>" (kNodeIdUriPrefix); a certificate
// with no such name, or with two, names no node.

#include <asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <openssl/ssl.h>

#include "platform/error.hpp"
#include "tensor_chain/tcp/tcp_error.hpp"
#include "tensor_chain/tcp/transport.hpp"

namespace quorvel::tensor_chain::tcp::tls {

// The context of a Strict node: its CA certificates, its chain and key, TLS 1.3 only, peers
// verified both ways, no session tickets. MutualTlsRequired when a setting is missing,
// TlsError when one cannot be loaded or the key does not match the certificate,
// NodeIdVerificationRequired when the node's own certificate does not name `node_id`.
// Settings that name files are read through `env`.
platform::Result<std::shared_ptr<asio::ssl::context>, TcpError> make_context(
    const TlsConfig& config, std::string_view node_id, platform::Env& env);

// The node id a certificate names, or why it names none.
platform::Result<std::string, std::string> certificate_node_id(X509* certificate);

// The SHA-256 of the certificate's DER form, as 64 lower-case hexadecimal digits.
std::string fingerprint(X509* certificate);

// A readable account of a failed TLS operation on `ssl`: the error's text and, when the
// peer's certificate failed verification, the verifier's reason ("certificate has expired").
std::string describe(const std::error_code& ec, SSL* ssl);

// Whether a server-side handshake failed because the client spoke no TLS at all.
bool is_plaintext_client(const std::error_code& ec);
// Whether a server-side handshake failed because the client offered only protocol versions
// older than TLS 1.3.
bool is_unsupported_version(const std::error_code& ec);
// The protocol version the client of `ssl` offered in its hello, by name ("TLS 1.2").
std::string offered_version(SSL* ssl);
// Whether a server-side handshake failed because the client sent no certificate.
bool is_missing_client_certificate(const std::error_code& ec);

}  // namespace quorvel::tensor_chain::tcp::tls
