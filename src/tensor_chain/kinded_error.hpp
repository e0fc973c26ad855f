#pragma once

#include <string>
#include <utility>

namespace quorvel::tensor_chain {

// The form every error of the chain and the cluster takes: a kind to branch on and the exact
// text, rendered once when the error is made (each error type's factories render it).
template <typename KindEnum>
class KindedError {
 public:
  KindEnum kind() const { return kind_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const KindedError&, const KindedError&) = default;

 protected:
  KindedError(KindEnum kind, std::string message) : kind_(kind), message_(std::move(message)) {}

 private:
  KindEnum kind_;
  std::string message_;
};

}  // namespace quorvel::tensor_chain
