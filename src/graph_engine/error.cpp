/*
 * Builds the graph engine's error values and turns them into readable text. Each factory tags a
 * GraphError with its kind and stores the details in a few shared slots: one number, two strings,
 * a weight, a list of edge ids and a nested error. What a slot means depends on the kind, so
 * `message()` switches on the kind to pick a template and the slots that fill it. Text is built
 * only when `message()` is called; until then a caller holds the details as data. A new kind needs
 * a factory, a template and a case that agree on the slots.
 */
#include "graph_engine/error.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace quorvel::graph_engine {
namespace {

// fmt fills the `{}` places from left to right, so the order of places in each template must match
// the order of arguments in `message()`.
constexpr const char* kNodeNotFound = "Node not found: {}";
constexpr const char* kEdgeNotFound = "Edge not found: {}";
constexpr const char* kStorageError = "Storage error: {}";
constexpr const char* kPathNotFound = "No path found between nodes";
// The target comes before the property: "node" and "age" give "Index already exists: node.age".
// Both are strings, so swapping them would still compile and only the text would be wrong.
constexpr const char* kIndexAlreadyExists = "Index already exists: {}.{}";
constexpr const char* kIndexNotFound = "Index not found: {}.{}";
constexpr const char* kNegativeWeight = "Edge {} has negative weight: {}";
constexpr const char* kConstraintViolation = "Constraint '{}' violated: {}";
constexpr const char* kConstraintAlreadyExists = "Constraint already exists: {}";
constexpr const char* kConstraintNotFound = "Constraint not found: {}";
constexpr const char* kBatchValidationFailed = "Batch validation failed at index {}: {}";
constexpr const char* kBatchCreationFailed = "Batch creation failed at index {}: {}";
constexpr const char* kPartialDeletion = "Partial deletion of node {}: {} edges failed to delete";
constexpr const char* kIdSpaceExhausted = "ID space exhausted for {}";
constexpr const char* kInvalidPropertyName =
    "Invalid property name '{}': contains reserved character ':'";
constexpr const char* kCorruptedEdge = "Corrupted edge {}: missing or invalid field '{}'";
constexpr const char* kReservedPropertyName =
    "Invalid property name '{}': names beginning with '_' are the engine's own fields";
constexpr const char* kUnwrittenPropertyName = "Invalid property name '{}': {}";
constexpr const char* kReservedPropertyCondition =
    "Condition on '{}' can never match: names beginning with '_' are the engine's own fields, "
    "never properties";

}  // namespace

GraphError GraphError::node_not_found(std::uint64_t node_id) {
  return GraphError(Kind::NodeNotFound, node_id);
}
GraphError GraphError::edge_not_found(std::uint64_t edge_id) {
  return GraphError(Kind::EdgeNotFound, edge_id);
}
// The 0 only fills the number's position so that the text can follow it; the message for this kind
// doesn't print it.
GraphError GraphError::storage(std::string text) {
  return GraphError(Kind::StorageError, 0, std::move(text));
}
GraphError GraphError::path_not_found() { return GraphError(Kind::PathNotFound); }
GraphError GraphError::index_already_exists(std::string target, std::string property) {
  return GraphError(Kind::IndexAlreadyExists, 0, std::move(target), std::move(property));
}
GraphError GraphError::index_not_found(std::string target, std::string property) {
  return GraphError(Kind::IndexNotFound, 0, std::move(target), std::move(property));
}
// The weight has no constructor argument here, so it is set on the finished error before that is
// returned.
GraphError GraphError::negative_weight(std::uint64_t edge_id, double weight) {
  GraphError e(Kind::NegativeWeight, edge_id);
  e.weight_ = weight;
  return e;
}
GraphError GraphError::constraint_violation(std::string constraint, std::string message) {
  return GraphError(Kind::ConstraintViolation, 0, std::move(constraint), std::move(message));
}
GraphError GraphError::constraint_already_exists(std::string constraint) {
  return GraphError(Kind::ConstraintAlreadyExists, 0, std::move(constraint));
}
GraphError GraphError::constraint_not_found(std::string constraint) {
  return GraphError(Kind::ConstraintNotFound, 0, std::move(constraint));
}
// `index` is the failing item's place in the batch, not a node or edge id, though it shares the
// number slot with them. The cause is held through a pointer because a GraphError cannot contain
// another by value, and it is const so that holders sharing it cannot change it.
GraphError GraphError::batch_validation_failed(std::uint64_t index, GraphError inner) {
  GraphError e(Kind::BatchValidationFailed, index);
  e.inner_ = std::make_shared<const GraphError>(std::move(inner));
  return e;
}
GraphError GraphError::batch_creation_failed(std::uint64_t index, GraphError inner) {
  GraphError e(Kind::BatchCreationFailed, index);
  e.inner_ = std::make_shared<const GraphError>(std::move(inner));
  return e;
}
// Keeps the ids of the edges that failed, although the message gives only how many: node 5 with
// failed edges 8 and 9 reads "Partial deletion of node 5: 2 edges failed to delete".
GraphError GraphError::partial_deletion(std::uint64_t node_id,
                                        std::vector<std::uint64_t> failed_edges) {
  GraphError e(Kind::PartialDeletion, node_id);
  e.failed_edges_ = std::move(failed_edges);
  return e;
}
GraphError GraphError::id_space_exhausted(std::string what) {
  return GraphError(Kind::IdSpaceExhausted, 0, std::move(what));
}
GraphError GraphError::invalid_property_name(std::string property) {
  return GraphError(Kind::InvalidPropertyName, 0, std::move(property));
}
// Fills both the number and the text slot, since the message names the edge and the field that
// could not be read from it.
GraphError GraphError::corrupted_edge(std::uint64_t edge_id, std::string field) {
  return GraphError(Kind::CorruptedEdge, edge_id, std::move(field));
}
GraphError GraphError::reserved_property_name(std::string property) {
  return GraphError(Kind::ReservedPropertyName, 0, std::move(property));
}
GraphError GraphError::reserved_property_condition(std::string property) {
  return GraphError(Kind::ReservedPropertyCondition, 0, std::move(property));
}
GraphError GraphError::unwritten_property_name(std::string property, std::string reason) {
  return GraphError(Kind::UnwrittenPropertyName, 0, std::move(property), std::move(reason));
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// kind added without a case.
std::string GraphError::message() const {
  switch (kind_) {
    case Kind::NodeNotFound:
      return fmt::format(kNodeNotFound, number_);
    case Kind::EdgeNotFound:
      return fmt::format(kEdgeNotFound, number_);
    case Kind::StorageError:
      return fmt::format(kStorageError, text_);
    case Kind::PathNotFound:
      return kPathNotFound;
    case Kind::IndexAlreadyExists:
      return fmt::format(kIndexAlreadyExists, text_, second_text_);
    case Kind::IndexNotFound:
      return fmt::format(kIndexNotFound, text_, second_text_);
    case Kind::NegativeWeight:
      return fmt::format(kNegativeWeight, number_, platform::text::float_plain(weight_));
    case Kind::ConstraintViolation:
      return fmt::format(kConstraintViolation, text_, second_text_);
    case Kind::ConstraintAlreadyExists:
      return fmt::format(kConstraintAlreadyExists, text_);
    case Kind::ConstraintNotFound:
      return fmt::format(kConstraintNotFound, text_);
    case Kind::BatchValidationFailed:
      // Calls `message()` on the cause, so nested errors unfold into one line: index 3 around a
      // missing node 7 gives "Batch validation failed at index 3: Node not found: 7". `inner_`
      // must be set here, which the two batch factories ensure.
      return fmt::format(kBatchValidationFailed, number_, inner_->message());
    case Kind::BatchCreationFailed:
      return fmt::format(kBatchCreationFailed, number_, inner_->message());
    case Kind::PartialDeletion:
      return fmt::format(kPartialDeletion, number_, failed_edges_.size());
    case Kind::IdSpaceExhausted:
      return fmt::format(kIdSpaceExhausted, text_);
    case Kind::InvalidPropertyName:
      return fmt::format(kInvalidPropertyName, text_);
    case Kind::CorruptedEdge:
      return fmt::format(kCorruptedEdge, number_, text_);
    case Kind::ReservedPropertyName:
      return fmt::format(kReservedPropertyName, text_);
    case Kind::ReservedPropertyCondition:
      return fmt::format(kReservedPropertyCondition, text_);
    case Kind::UnwrittenPropertyName:
      return fmt::format(kUnwrittenPropertyName, text_, second_text_);
  }
  // Reached only when `kind_` holds none of the values listed above; the result is then an empty
  // string.
  return {};
}

}  // namespace quorvel::graph_engine
