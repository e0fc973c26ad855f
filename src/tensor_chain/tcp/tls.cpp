/*
 * Turns a node's TLS settings into an OpenSSL context and explains what certificates and failed
 * handshakes say. make_context checks that the settings are present, pins the protocol version,
 * loads the CA, the chain and the key, and lastly compares the node id in the node's own
 * certificate with the configured one, returning at the first failure. certificate_node_id does
 * that reading for any certificate it is given. The remaining functions work on a finished or
 * failed handshake, sorting error codes by their OpenSSL reason and producing text for people.
 */
#include "tensor_chain/tcp/tls.hpp"

#include <fmt/format.h>
#include <asio/buffer.hpp>
#include <asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "platform/text/hex.hpp"

namespace quorvel::tensor_chain::tcp::tls {

namespace {

// Names a file by its path but inline text only as "PEM text", so that a private key given inline
// never ends up in an error message.
TcpError load_failure(std::string_view what, const Pem& pem, std::string_view reason) {
  return TcpError::tls(fmt::format("cannot load the {} from {}: {}", what,
                                   pem.is_file ? std::string_view(pem.value) : "PEM text", reason));
}

// The PEM text a setting holds or names. A named file is read through `env`, as every file of
// the system is.
platform::Result<std::string, TcpError> pem_text(std::string_view what, const Pem& pem,
                                                 platform::Env& env) {
  if (!pem.is_file) return pem.value;
  auto bytes = env.read_file(pem.value);
  if (!bytes) {
    return platform::fail(load_failure(what, pem, bytes.error().message()));
  }
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

platform::Result<std::shared_ptr<asio::ssl::context>, TcpError> make_context(
    const TlsConfig& config, std::string_view node_id, platform::Env& env) {
  constexpr auto kStrict = SecurityMode::Strict;
  // Missing settings are looked for before anything is loaded, so they come back as
  // MutualTlsRequired naming the setting rather than as a parse failure of empty text.
  if (config.ca_certificates.empty())
    return platform::fail(TcpError::mutual_tls_required(kStrict, "no CA certificate is set"));
  if (config.certificate_chain.empty()) {
    return platform::fail(
        TcpError::mutual_tls_required(kStrict, "no certificate chain is set for this node"));
  }
  if (config.private_key.empty()) {
    return platform::fail(
        TcpError::mutual_tls_required(kStrict, "no private key is set for this node"));
  }

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls);
  SSL_CTX* native = context->native_handle();
  // The generic tls method negotiates a range of versions; setting both ends of the range to the
  // same value leaves exactly one.
  if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return platform::fail(TcpError::tls("this OpenSSL cannot restrict itself to TLS 1.3"));
  }
  // Every connection makes a full handshake: no tickets, no session cache.
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);

  std::error_code ec;
  const auto& ca = config.ca_certificates;
  QUORVEL_ASSIGN_OR_RETURN(const std::string ca_text, pem_text("CA certificates", ca, env));
  context->add_certificate_authority(asio::buffer(ca_text), ec);
  if (ec) return platform::fail(load_failure("CA certificates", ca, ec.message()));

  const auto& chain = config.certificate_chain;
  QUORVEL_ASSIGN_OR_RETURN(const std::string chain_text, pem_text("certificate chain", chain, env));
  // The node's own certificate must come first in the text, followed by any intermediates; the key
  // check and the node id check below both look at that first one.
  context->use_certificate_chain(asio::buffer(chain_text), ec);
  if (ec) return platform::fail(load_failure("certificate chain", chain, ec.message()));

  const auto& key = config.private_key;
  QUORVEL_ASSIGN_OR_RETURN(const std::string key_text, pem_text("private key", key, env));
  context->use_private_key(asio::buffer(key_text), asio::ssl::context::pem, ec);
  if (ec) return platform::fail(load_failure("private key", key, ec.message()));
  if (SSL_CTX_check_private_key(native) != 1) {
    // OpenSSL keeps errors in a queue for each thread, and an entry left there could be taken for
    // the failure of a later, unrelated call.
    ERR_clear_error();
    return platform::fail(
        TcpError::tls("the private key does not belong to the node's certificate"));
  }

  // On the accepting side verify_peer alone only asks for a certificate and goes on without one;
  // the second flag makes its absence fail the handshake.
  context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  if (ec) return platform::fail(TcpError::tls(ec.message()));

  // The certificate is borrowed from the context, so it is not freed here.
  auto own = certificate_node_id(SSL_CTX_get0_certificate(native));
  if (!own) {
    return platform::fail(TcpError::node_id_verification_required(
        kStrict, fmt::format("the node's own certificate names no node id: {}", own.error())));
  }
  // Catches a certificate installed on the wrong node as the context is built, before any peer is
  // dialled.
  if (*own != node_id) {
    return platform::fail(TcpError::node_id_verification_required(
        kStrict,
        fmt::format("the node's own certificate names node '{}', not '{}'", *own, node_id)));
  }
  return context;
}

// The error is a bare reason, worded to follow the caller's own text, as in "the node's own
// certificate names no node id: it names more than one node id".
platform::Result<std::string, std::string> certificate_node_id(X509* certificate) {
  if (certificate == nullptr) return platform::fail(std::string("no certificate"));
  // Returns a decoded copy that this function owns, or null when the extension is absent or cannot
  // be decoded.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) {
    return platform::fail(
        fmt::format("it has no subject alternative name {}<node id>", kNodeIdUriPrefix));
  }
  std::optional<std::string> found;
  bool several = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // The type says which member of the union is valid, so it is checked before the URI is read.
    // DNS and other names are passed over.
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    // Built with the stored length, not up to a NUL, so an id with a NUL inside stays whole and
    // cannot compare equal to its first part.
    const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                static_cast<std::size_t>(ASN1_STRING_length(uri)));
    if (!text.starts_with(kNodeIdUriPrefix)) continue;
    // Counts names, not distinct ids: the same id listed twice is refused as well.
    if (found) several = true;
    // Copies the id out, since the view points into the names freed after the loop.
    found.emplace(text.substr(kNodeIdUriPrefix.size()));
  }
  GENERAL_NAMES_free(names);
  if (several) return platform::fail(std::string("it names more than one node id"));
  // A URI of the prefix alone gives an empty id, which counts as none.
  if (!found || found->empty()) {
    return platform::fail(
        fmt::format("it has no subject alternative name {}<node id>", kNodeIdUriPrefix));
  }
  return std::move(*found);
}

// Gives an empty string for a null certificate or a failed digest, so a caller must not take two
// equal results for the same certificate without checking for that. The buffer fits the largest
// digest; only the 32 bytes written are encoded.
std::string fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
    return {};
  return platform::hex_encode(std::span<const std::uint8_t>(digest, length));
}

// The verifier's reason is added only when it is not X509_V_OK, so a failure unrelated to the
// certificate keeps its plain text.
std::string describe(const std::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl != nullptr) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      text += fmt::format(" ({})", X509_verify_cert_error_string(verified));
    }
  }
  return text;
}

namespace {
// An OpenSSL code packs the library and the reason into one number, and this keeps the reason.
// Other categories give 0, since a system error's number could otherwise coincide with a reason.
int reason_of(const std::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return 0;
  return ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
}
}  // namespace

// The first bytes of a plaintext client are read as a TLS record header, so the reason depends on
// what they happen to be: a request starting "GET " gives SSL_R_HTTP_REQUEST, while other bytes
// may look like a wrong version or an impossible length.
bool is_plaintext_client(const std::error_code& ec) {
  const int reason = reason_of(ec);
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_HTTP_REQUEST ||
         reason == SSL_R_HTTPS_PROXY_REQUEST || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_RECORD_LENGTH_MISMATCH;
}

bool is_unsupported_version(const std::error_code& ec) {
  const int reason = reason_of(ec);
  return reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_VERSION_TOO_LOW;
}

std::string offered_version(SSL* ssl) {
  // A null ssl gives version 0, which falls to the default below and reads "protocol version
  // 0x0000".
  const int version = ssl != nullptr ? SSL_client_version(ssl) : 0;
  switch (version) {
    case SSL3_VERSION:
      return "SSL 3.0";
    case TLS1_VERSION:
      return "TLS 1.0";
    case TLS1_1_VERSION:
      return "TLS 1.1";
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_3_VERSION:
      return "TLS 1.3";
    default:
      return fmt::format("protocol version 0x{:04x}", version);
  }
}

// This reason arises only because make_context sets verify_fail_if_no_peer_cert; without that flag
// such a handshake would go on.
bool is_missing_client_certificate(const std::error_code& ec) {
  return reason_of(ec) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE;
}

}  // namespace quorvel::tensor_chain::tcp::tls
