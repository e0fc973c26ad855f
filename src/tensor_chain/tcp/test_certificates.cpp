/*
 * Builds a small certificate authority in memory and signs node certificates with it, handing
 * everything out as PEM text. The TestCa constructor makes the key and the self-signed certificate
 * that later calls sign with, and both issue methods go through issue_with, differing in the
 * subject alternative name and the validity they pass. Each certificate is filled in first and
 * signed last, because the signature covers all its fields. The OpenSSL calls whose results go
 * through check throw when they fail.
 */
#include "tensor_chain/tcp/test_certificates.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quorvel::tensor_chain::tcp::testing {

namespace {

// Lets unique_ptr release the OpenSSL object on every path, including when check throws halfway
// through.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void check(bool ok, std::string_view what) {
  if (!ok) throw std::runtime_error(fmt::format("test certificate: {} failed", what));
}

KeyPtr new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The issuer matters for the authority key identifier, which is copied from the issuer's
// certificate; a self-signed certificate passes itself. A value starting with "critical," marks
// the extension critical.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, at the end because of the -1, so the extension made here must
  // still be freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Leaves the issuer, the extensions and the signature to the caller. The two times are offsets in
// seconds from now, so -3600 means an hour ago.
CertPtr new_certificate(std::string_view common_name, EVP_PKEY* key, long from_secs,
                        long until_secs) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so that the DER integer needs no leading zero byte: a first byte of 0xff
  // becomes 0x7f, and the serial fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_secs);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), until_secs);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The copy supplies the terminating NUL, which a string_view need not have; the length of -1
  // below makes OpenSSL look for it.
  const std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted and loads without a
  // prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestCa::Keys {
  KeyPtr key;
  CertPtr certificate;
};

TestCa::TestCa(std::string_view name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  // Valid for 30 days, 2,592,000 seconds, so it outlasts the 7 days that issue gives by default.
  // Starting an hour back tolerates small clock differences.
  keys_->certificate = new_certificate(name, keys_->key.get(), -3600, 30L * 24 * 3600);
  X509* cert = keys_->certificate.get();
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The identifier is a hash of the public key, which must already be set. It has to exist before
  // issue_with runs, whose "keyid" copies it into each node certificate.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "CA signature");
  certificate_pem_ = pem_of(cert);
}

// Defined here, where Keys is complete; unique_ptr could not destroy the type the header only
// declares.
TestCa::~TestCa() = default;

// Makes a fresh key pair for each call. Nothing of it is kept in the TestCa, so the returned PEM
// text is its only copy.
IssuedCertificate TestCa::issue_with(std::string_view common_name, std::string_view alt_names,
                                     long from_secs, long until_secs) const {
  KeyPtr key = new_key();
  CertPtr cert = new_certificate(common_name, key.get(), from_secs, until_secs);
  X509* ca = keys_->certificate.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  add_extension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ca, NID_ext_key_usage, "serverAuth,clientAuth");
  add_extension(cert.get(), ca, NID_subject_alt_name, std::string(alt_names));
  add_extension(cert.get(), ca, NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "node signature");
  return {pem_of(cert.get()), pem_of(key.get())};
}

// For node "n2" the alternative name is "URI:urn:quorvel:node:n2"; OpenSSL takes "URI:" as the
// name's type and stores the rest.
IssuedCertificate TestCa::issue(std::string_view node_id, long from_secs, long until_secs) const {
  return issue_with(node_id, fmt::format("URI:{}{}", kNodeIdUriPrefix, node_id), from_secs,
                    until_secs);
}

IssuedCertificate TestCa::issue_without_node_id(std::string_view common_name) const {
  return issue_with(common_name, fmt::format("DNS:{}", common_name), -3600, 24 * 3600);
}

TlsConfig TestCa::config_for(const IssuedCertificate& issued) const {
  return {Pem::text(certificate_pem_), Pem::text(issued.certificate_pem),
          Pem::text(issued.private_key_pem)};
}

}  // namespace quorvel::tensor_chain::tcp::testing
