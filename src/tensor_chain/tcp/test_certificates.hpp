#pragma once

// Throw-away certificates for tests and benchmarks of Strict mode, made in the process with
// the OpenSSL API (nothing secret is committed): a CA, and node certificates it signs that
// name their node id the way the transport reads it (a URI subject alternative name
// "urn:quorvel:node:<id>"), valid for both the server and the client role. Keys are P-256.

#include <memory>
#include <string>
#include <string_view>

#include "tensor_chain/tcp/transport.hpp"

namespace quorvel::tensor_chain::tcp::testing {

struct IssuedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCa {
 public:
  explicit TestCa(std::string_view name = "quorvel test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificate_pem() const { return certificate_pem_; }

  // A node certificate naming `node_id`, valid from `from_secs` to `until_secs` seconds from
  // now (negative: in the past).
  IssuedCertificate issue(std::string_view node_id, long from_secs = -3600,
                          long until_secs = 7 * 24 * 3600) const;
  // A certificate signed by this CA that names no node id (a DNS name only).
  IssuedCertificate issue_without_node_id(std::string_view common_name) const;

  // Strict-mode settings (PEM text) for a node holding `issued`, trusting this CA.
  TlsConfig config_for(const IssuedCertificate& issued) const;

 private:
  struct Keys;
  IssuedCertificate issue_with(std::string_view common_name, std::string_view alt_names,
                               long from_secs, long until_secs) const;

  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

}  // namespace quorvel::tensor_chain::tcp::testing
