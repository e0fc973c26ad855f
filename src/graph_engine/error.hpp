#pragma once

// `GraphError`: the graph engine's one error type. A plain, cheaply copied value; its
// `message()` is the error's text wherever it is shown. Batch errors wrap the error of the
// failing input, which renders inside theirs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::graph_engine {

class GraphError {
 public:
  enum class Kind : std::uint8_t {
    NodeNotFound,
    EdgeNotFound,
    StorageError,
    PathNotFound,
    IndexAlreadyExists,
    IndexNotFound,
    NegativeWeight,
    ConstraintViolation,
    ConstraintAlreadyExists,
    ConstraintNotFound,
    BatchValidationFailed,
    BatchCreationFailed,
    PartialDeletion,
    IdSpaceExhausted,
    InvalidPropertyName,
    CorruptedEdge,
    // A property may not be named as the engine's own fields are, beginning with "_".
    ReservedPropertyName,
    // A condition on such a name, which nothing can meet.
    ReservedPropertyCondition,
    // A name that no statement text could give a property: empty, or not one word as the
    // statements write one outside quotes.
    UnwrittenPropertyName,
  };

  static GraphError node_not_found(std::uint64_t node_id);
  static GraphError edge_not_found(std::uint64_t edge_id);
  // `text` is the store error's own message.
  static GraphError storage(std::string text);
  static GraphError path_not_found();
  // `target` is the index target's text form ("Node", "Edge").
  static GraphError index_already_exists(std::string target, std::string property);
  static GraphError index_not_found(std::string target, std::string property);
  static GraphError negative_weight(std::uint64_t edge_id, double weight);
  static GraphError constraint_violation(std::string constraint, std::string message);
  static GraphError constraint_already_exists(std::string constraint);
  static GraphError constraint_not_found(std::string constraint);
  static GraphError batch_validation_failed(std::uint64_t index, GraphError inner);
  static GraphError batch_creation_failed(std::uint64_t index, GraphError inner);
  static GraphError partial_deletion(std::uint64_t node_id,
                                     std::vector<std::uint64_t> failed_edges);
  // `what` is "node" or "edge".
  static GraphError id_space_exhausted(std::string what);
  static GraphError invalid_property_name(std::string property);
  static GraphError corrupted_edge(std::uint64_t edge_id, std::string field);
  static GraphError reserved_property_name(std::string property);
  static GraphError reserved_property_condition(std::string property);
  // `reason` says what of the name no statement text could write.
  static GraphError unwritten_property_name(std::string property, std::string reason);

  Kind kind() const { return kind_; }
  std::string message() const;

  // The node, edge or input index the error names (0 when it names none).
  std::uint64_t id() const { return number_; }
  // The first and second text payloads (store message, names, field); empty when absent.
  const std::string& text() const { return text_; }
  const std::string& second_text() const { return second_text_; }
  double weight() const { return weight_; }
  // The wrapped error of a batch failure, else nullptr.
  const GraphError* inner() const { return inner_.get(); }
  const std::vector<std::uint64_t>& failed_edges() const { return failed_edges_; }

 private:
  explicit GraphError(Kind kind, std::uint64_t number = 0, std::string text = {},
                      std::string second_text = {})
      : kind_(kind),
        number_(number),
        text_(std::move(text)),
        second_text_(std::move(second_text)) {}

  Kind kind_;
  std::uint64_t number_ = 0;
  double weight_ = 0.0;
  std::string text_;
  std::string second_text_;
  std::vector<std::uint64_t> failed_edges_;
  std::shared_ptr<const GraphError> inner_;  // immutable, so sharing it is copying it
};

}  // namespace quorvel::graph_engine
