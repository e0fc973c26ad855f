/*
 * Keeps what belongs to one entity key in step across three places: a field record in the
 * key-value store, embeddings held by the vector engine, and a node in the graph. Reading,
 * creating, updating, deleting and connecting all begin by refusing keys that belong to other
 * subsystems, and creating and updating also refuse reserved field names. Creation writes the
 * record and embedding but no node; a node comes with the first connection, and later updates copy
 * the fields to it. Batch creation checks the whole list first and then runs single creations in
 * order.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "tensor_unified/unified_engine.hpp"

namespace quorvel::tensor_unified {
namespace {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;

constexpr std::string_view kEntitySource = "unified";

// Prefixes of the records other subsystems keep in the shared key space (every key beginning
// with "_" belongs to one as well): an entity under such a key would overwrite or expose them.
constexpr std::string_view kEmbeddingPrefix = "emb:";
constexpr std::array<std::string_view, 6> kReservedKeyPrefixes = {
    "node:", "edge:", kEmbeddingPrefix, "coll:", "chain:", "vault_secret:"};
constexpr const char* kReservedKey = "entity key '{}' names records of another subsystem";
constexpr const char* kReservedField = "field name '{}' is reserved for system fields";

// Field values are stored as string scalars whatever they look like: "30" stays text and reads
// back from get_entity as Scalar(String("30")).
TensorValue text_value(std::string text) {
  return TensorValue::of_scalar(ScalarValue::of_string(std::move(text)));
}

// UnifiedError has no kind of its own for the store, so a refused write is reported as a vector
// error carrying the store's message.
UnifiedError store_failure(const tensor_store::TensorStoreError& error) {
  return UnifiedError::vector(error.message());
}

}  // namespace

// Matches whole prefixes at the start of the key: "node:1" is refused, while "node" or "nodes:1"
// passes. An empty key passes here too; create_entities_batch tests for that before calling this.
Result<void> UnifiedEngine::check_entity_key(std::string_view key) {
  const bool reserved =
      key.starts_with('_') ||
      std::any_of(kReservedKeyPrefixes.begin(), kReservedKeyPrefixes.end(),
                  [&](std::string_view prefix) { return key.starts_with(prefix); });
  if (reserved)
    return platform::fail(UnifiedError::invalid_operation(fmt::format(kReservedKey, key)));
  return {};
}

// The underscore rule also guards "_embedding", which sits in the same record as the fields: a
// field of that name would replace the vector. An empty field map is accepted.
Result<void> UnifiedEngine::check_entity_fields(const EntityFields& fields) {
  for (const auto& [name, value] : fields) {
    // The entity node's key property is the entity layer's own: rewriting it would detach the
    // node from its entity.
    if (name.starts_with('_') || name == kEntityKeyProperty) {
      return platform::fail(UnifiedError::invalid_operation(fmt::format(kReservedField, name)));
    }
  }
  return {};
}

// Merges by reading, changing and putting back the whole record. Starting from the held record
// keeps fields the call does not name, and the embedding: writing age over a record with name
// leaves both. With no fields and no record it still puts an empty record, which is how an entity
// without fields comes to exist. Names are not checked here, so callers run check_entity_fields
// first.
Result<void> UnifiedEngine::write_fields(std::string_view key, const EntityFields& fields) const {
  TensorData record = store_.get(key).value_or(TensorData());
  for (const auto& [name, value] : fields) record.set(name, text_value(value));
  auto put = store_.put(key, std::move(record));
  if (!put) return platform::fail(store_failure(put.error()));
  return {};
}

Result<UnifiedItem> UnifiedEngine::get_entity(std::string_view key) const {
  QUORVEL_RETURN_IF_ERROR(check_entity_key(key));
  UnifiedItem item = UnifiedItem::create(std::string(kEntitySource), std::string(key));
  if (auto record = store_.get(key)) {
    // Copies every entry, system ones included, in its diagnostic text form. A stored embedding
    // therefore shows up twice in the item: as text under "_embedding" and as floats in
    // item.embedding.
    for (const auto& [name, value] : *record) item.set(name, value.debug_text());
  }
  auto embedding = vector_.get_entity_embedding(key);
  if (embedding) {
    item.embedding = std::move(*embedding);
  } else if (embedding.error().kind() != vector_engine::VectorError::Kind::NotFound) {
    return platform::fail(UnifiedError(embedding.error()));
  }
  // An empty record counts as not found here, although update_entity and delete_entity accept it
  // as an existing entity.
  if (item.data.empty() && !item.embedding) {
    return platform::fail(UnifiedError::not_found(std::string(key)));
  }
  return item;
}

Result<void> UnifiedEngine::create_entity(std::string_view key, EntityFields fields,
                                          std::optional<std::vector<float>> embedding) const {
  QUORVEL_RETURN_IF_ERROR(check_entity_key(key));
  QUORVEL_RETURN_IF_ERROR(check_entity_fields(fields));
  // The embedding goes first because the vector engine may refuse it, for example for its
  // dimension, and then no fields have been written. write_fields afterwards reads the record
  // afresh, so it keeps the embedding just stored.
  if (embedding) QUORVEL_RETURN_IF_ERROR(vector_.set_entity_embedding(key, std::move(*embedding)));
  return write_fields(key, fields);
}

Result<void> UnifiedEngine::update_entity(std::string_view key, EntityFields fields,
                                          std::optional<std::vector<float>> embedding) const {
  QUORVEL_RETURN_IF_ERROR(check_entity_key(key));
  QUORVEL_RETURN_IF_ERROR(check_entity_fields(fields));
  // Existence is decided before anything is written. A key that has nothing but a graph node is
  // not found here, whereas delete_entity accepts it.
  const bool has_record = store_.get(key).has_value();
  const bool has_metadata = vector_.get_metadata(key).has_value();
  // The entity's embedding lives in its own record, so `has_record` covers it too.
  if (!has_record && !has_metadata) {
    return platform::fail(UnifiedError::not_found(std::string(key)));
  }
  // The two records the update writes, as they stand, so that a refused step (the entity
  // node's constraints above all) leaves the entity as it was instead of half updated.
  const std::string metadata_key = fmt::format("{}{}", kEmbeddingPrefix, key);
  // An empty optional records that nothing was held under the key, which tells the rollback to
  // remove rather than put. The returned pair keeps a view of the key, so metadata_key has to
  // outlive `before`.
  auto as_held = [&](std::string_view record_key) {
    auto record = store_.get(record_key);
    return std::pair{record_key, record ? std::optional<TensorData>(std::move(*record))
                                        : std::optional<TensorData>()};
  };
  std::array before = {as_held(key), as_held(metadata_key)};
  // Runs at once as a lambda so that the early returns hidden in the macros leave only the lambda.
  // Written straight into the method, they would skip the rollback below.
  auto updated = [&]() -> Result<void> {
    if (!fields.empty()) QUORVEL_RETURN_IF_ERROR(write_fields(key, fields));
    if (has_metadata) {
      vector_engine::Metadata metadata;
      // Copies the values instead of moving them, because the node step below still needs them.
      for (const auto& [name, value] : fields) metadata.insert_or_assign(name, text_value(value));
      QUORVEL_RETURN_IF_ERROR(vector_.update_metadata(key, std::move(metadata)));
    }
    if (embedding)
      QUORVEL_RETURN_IF_ERROR(vector_.set_entity_embedding(key, std::move(*embedding)));
    // The node comes last because `before` holds the two store records and not the node. A step
    // added after it that could fail would leave the node changed while the records are rolled
    // back.
    QUORVEL_ASSIGN_OR_RETURN(auto node, lookup_entity_node(key));
    if (node) {
      graph_engine::PropertyMap properties;
      for (auto& [name, value] : fields) {
        properties.insert_or_assign(name, graph_engine::PropertyValue::of_string(std::move(value)));
      }
      // Passing nullopt for the labels leaves them as they are.
      QUORVEL_RETURN_IF_ERROR(graph_.update_node(*node, std::nullopt, std::move(properties)));
    }
    return {};
  }();
  if (!updated) {
    // Puts back each record that was held and removes one that was not, such as an "emb:" record
    // that did not exist before. The results are dropped; the caller gets the error that stopped
    // the update.
    for (auto& [record_key, record] : before) {
      if (record) {
        (void)store_.put(record_key, std::move(*record));
      } else {
        (void)store_.remove(record_key);
      }
    }
    return updated;
  }
  ensure_entity_index();
  return {};
}

Result<void> UnifiedEngine::delete_entity(std::string_view key) const {
  QUORVEL_RETURN_IF_ERROR(check_entity_key(key));
  QUORVEL_ASSIGN_OR_RETURN(auto node, lookup_entity_node(key));
  // The node goes first because its failure ends the call: the embedding and the record are then
  // still in place and the deletion can be tried again.
  if (node) QUORVEL_RETURN_IF_ERROR(graph_.delete_node(*node));
  const bool had_embedding = vector_.delete_embedding(key).has_value();
  // The remove stands first in the condition so that it runs whatever the other two say; behind
  // either of them, short-circuiting could skip it. Having had any one of record, node or
  // embedding is enough for success.
  if (!store_.remove(key) && !node && !had_embedding) {
    return platform::fail(UnifiedError::not_found(std::string(key)));
  }
  ensure_entity_index();
  return {};
}

// Tries out the connection without writing. A key that already has a node is passed over; for the
// others, the label and key property of the node to be created are put to the graph's constraints.
// Without this, an edge refused by a constraint could leave freshly created nodes behind.
Result<void> UnifiedEngine::check_connection(std::string_view from_key, std::string_view to_key,
                                             std::string_view edge_type) const {
  for (std::string_view key : {from_key, to_key}) {
    QUORVEL_ASSIGN_OR_RETURN(auto node, lookup_entity_node(key));
    if (node) continue;
    graph_engine::PropertyMap properties;
    properties.emplace(kEntityKeyProperty,
                       graph_engine::PropertyValue::of_string(std::string(key)));
    QUORVEL_RETURN_IF_ERROR(
        graph_.validate_node_constraints({std::string(kEntityLabel)}, properties, std::nullopt));
  }
  QUORVEL_RETURN_IF_ERROR(graph_.validate_edge_constraints(edge_type, {}, std::nullopt));
  return {};
}

// Needs no stored entity: a key without a node gets one here, and no record is written for it.
// Each call adds a new edge, even between the same two keys, and returns its id. With equal keys
// the second lookup finds the node of the first, giving a loop on one node.
Result<std::uint64_t> UnifiedEngine::connect_entities(std::string_view from_key,
                                                      std::string_view to_key,
                                                      std::string_view edge_type) const {
  QUORVEL_RETURN_IF_ERROR(check_entity_key(from_key));
  QUORVEL_RETURN_IF_ERROR(check_entity_key(to_key));
  QUORVEL_RETURN_IF_ERROR(check_connection(from_key, to_key, edge_type));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t from, get_or_create_entity_node(from_key));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t to, get_or_create_entity_node(to_key));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t edge,
                           graph_.create_edge(from, to, std::string(edge_type), {}, true));
  return edge;
}

Result<BatchResult> UnifiedEngine::create_entities_batch(
    std::vector<EntityDefinition> entities) const {
  constexpr const char* kEmptyKey = "empty key";
  constexpr const char* kEmptyEmbedding = "empty embedding vector";
  // First pass, without writes. It goes entry by entry, so the lowest failing index is reported,
  // and within an entry the empty key comes before reserved names and those before an empty
  // embedding.
  for (std::size_t i = 0; i < entities.size(); ++i) {
    const EntityDefinition& entity = entities[i];
    if (entity.key.empty())
      return platform::fail(UnifiedError::batch_operation_failed(i, "", kEmptyKey));
    auto valid = check_entity_key(entity.key);
    if (valid) valid = check_entity_fields(entity.fields);
    if (!valid) {
      return platform::fail(
          UnifiedError::batch_operation_failed(i, entity.key, valid.error().message()));
    }
    if (entity.embedding && entity.embedding->empty()) {
      return platform::fail(UnifiedError::batch_operation_failed(i, entity.key, kEmptyEmbedding));
    }
  }
  BatchResult result;
  result.created.reserve(entities.size());
  // Second pass. Failures that show only on writing, such as a wrong dimension, end the batch here
  // and earlier entities stay stored: a failure at index 2 means entries 0 and 1 were created.
  for (std::size_t i = 0; i < entities.size(); ++i) {
    EntityDefinition& entity = entities[i];
    auto created = create_entity(entity.key, std::move(entity.fields), std::move(entity.embedding));
    if (!created) {
      return platform::fail(UnifiedError::batch_operation_failed(i, std::move(entity.key),
                                                                 created.error().message()));
    }
    // The key is moved out only now, since create_entity and the error path above both need it. A
    // key given twice is merged by the second creation and listed twice, so count is the number of
    // definitions, not of distinct keys.
    result.created.push_back(std::move(entity.key));
  }
  result.count = result.created.size();
  return result;
}

}  // namespace quorvel::tensor_unified
