// The unified statements FIND and ENTITY, the unified scans they share with NODE LIST and EDGE
// LIST, and the conversions of unified items into graph answers.
//
// Each path chooses the router error kind of a unified failure by what the path does, and
// keeps the unified error's whole message inside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/similar_results.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/relational_ops.hpp"
#include "query_router/statements/statements.hpp"
#include "query_router/statements/unified_ops.hpp"
#include "query_router/vault_graph_guard.hpp"

namespace quorvel::query_router {
namespace {

namespace ast = quorvel_parser;
using relational_engine::Condition;
using tensor_unified::EntityFields;
using tensor_unified::UnifiedError;

// Applies only to FIND with a WHERE and no LIMIT. A written LIMIT replaces it even when larger,
// and FIND without WHERE hands the engine the absent limit as it is.
constexpr std::uint64_t kFindWhereLimit = 100;

constexpr std::string_view kNoUnifiedEngine = "Unified engine not initialized";
// Filled with the count, the word and a plural ending: one node gives "Found 1 node", none gives
// "Found 0 nodes".
constexpr std::string_view kFound = "Found {} {}{}";
constexpr std::string_view kNodeWord = "node";
constexpr std::string_view kEdgeWord = "edge";
constexpr std::string_view kRowWord = "row";
constexpr std::string_view kPathCondition =
    "FIND over paths and connections takes no WHERE: their search has no condition to test";
constexpr std::string_view kEntityTitle = "Entity: {}";
// Used only when an entity is read from the vector engine alone; with the unified engine attached,
// the message is the engine's own.
constexpr std::string_view kEntityMissing = "Entity '{}' not found";
constexpr std::string_view kEntityCreated = "Entity '{}' created";
constexpr std::string_view kEntityUpdated = "Entity '{}' updated";
constexpr std::string_view kEntityDeleted = "Entity '{}' deleted";
constexpr std::string_view kConnected = "Connected '{}' -> '{}' with edge '{}'";
// Edge type, then the id the engine gave: type knows with id 7 reads "edge:knows:7".
constexpr std::string_view kEdgeName = "edge:{}:{}";
constexpr std::string_view kBatchOperation = "ENTITY CREATE";
// The item an entity read from the vector engine alone stands for.
constexpr std::string_view kVectorSource = "vector";
constexpr std::string_view kKeyEntry = "key";

// These four names are looked up in an item's data by the graph conversions below, so they must
// match the spelling the engine's items use.
constexpr std::string_view kLabelEntry = "label";
constexpr std::string_view kFromEntry = "from";
constexpr std::string_view kToEntry = "to";
constexpr std::string_view kTypeEntry = "type";

// An absent identifier stays nullopt rather than becoming an empty name, so the engine can tell
// "not written" from a name.
std::optional<std::string> ident_name(const std::optional<ast::Ident>& ident) {
  if (!ident) return std::nullopt;
  return ident->name;
}

// The view borrows the string inside `text`, so the optional must outlive it; run_find keeps its
// pattern alive across the scan for this reason.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Copies the names out of the parsed pattern, so the result does not depend on the statement's
// lifetime. The last branch takes every form not named before it, and therefore relies on that
// form having from, via and to.
tensor_unified::FindPattern engine_pattern(const ast::FindPattern& pattern) {
  using Engine = tensor_unified::FindPattern;
  return std::visit(
      [](const auto& form) -> Engine {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, ast::FindPattern::Nodes>) {
          return {Engine::Nodes{ident_name(form.label)}};
        } else if constexpr (std::is_same_v<Form, ast::FindPattern::Edges>) {
          return {Engine::Edges{ident_name(form.edge_type)}};
        } else if constexpr (std::is_same_v<Form, ast::FindPattern::Rows>) {
          return {Engine::Rows{form.table.name}};
        } else {
          return {Engine::Path{ident_name(form.from), ident_name(form.via), ident_name(form.to)}};
        }
      },
      pattern.value);
}

// A property that cannot be converted fails here, before the callers reach the engine, so nothing
// has been stored by then.
Result<EntityFields> entity_fields(const std::vector<ast::Property>& properties) {
  QUORVEL_ASSIGN_OR_RETURN(StringMap fields, properties_to_entity_fields(properties));
  return EntityFields{std::make_move_iterator(fields.begin()),
                      std::make_move_iterator(fields.end())};
}

Result<std::optional<std::vector<float>>> entity_embedding(
    const std::optional<std::vector<ast::Expr>>& elements) {
  // No embedding clause is a success holding nothing, which is different from a failed conversion;
  // a list that was written, even an empty one, goes on to exprs_to_vector.
  if (!elements) return std::nullopt;
  return exprs_to_vector(*elements);
}

// Keeps at most `limit` items after the first `offset`.
std::vector<UnifiedItem> page(std::vector<UnifiedItem> items, std::uint64_t limit,
                              std::uint64_t offset) {
  // Must come before the erase: an offset beyond the end would form an invalid iterator. With 5
  // items, offset 5 answers nothing, while offset 1 and limit 2 keep the second and third.
  if (offset >= items.size()) return {};
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(offset));
  // The comparison makes resize only ever shrink; a limit above the item count would otherwise pad
  // the page with empty items.
  if (limit < items.size()) items.resize(limit);
  return items;
}

// Gives a view into the item's own data, valid while the item is. A missing entry reads as empty
// text, which unsigned_id turns into 0 and an edge label into "".
std::string_view entry(const UnifiedItem& item, std::string_view name) {
  auto found = item.data.find(std::string(name));
  return found == item.data.end() ? std::string_view() : std::string_view(found->second);
}

}  // namespace

// Answers 0 for text that is no id, so callers cannot tell it from a written "0". "+7" gives 7,
// while "+", "++7" and "-0" all give 0.
std::uint64_t unsigned_id(std::string_view text) {
  // parse_u64 also takes a sign alone or a minus sign before zero digits; neither is an id.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only the first character is tested here, after one plus sign has been dropped; the remaining
  // characters are left to parse_u64, whose refusal also ends as 0.
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  auto value = platform::text::parse_u64(text);
  return value ? *value : 0;
}

// Takes the items by value so that their strings can be moved out. The label entry becomes the
// node's label and each other entry a property; an item whose id is not a number gets node id 0.
std::vector<NodeResult> items_to_nodes(std::vector<UnifiedItem> items) {
  std::vector<NodeResult> nodes;
  nodes.reserve(items.size());
  for (UnifiedItem& item : items) {
    NodeResult node;
    node.id = unsigned_id(item.id);
    for (auto& [name, value] : item.data) {
      if (name == kLabelEntry) {
        node.label = std::move(value);
      } else {
        node.properties.emplace(name, std::move(value));
      }
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Keeps the id and the from, to and type entries; other data of the item has no place in the edge
// result and is dropped. A missing endpoint becomes 0.
std::vector<EdgeResult> items_to_edges(std::vector<UnifiedItem> items) {
  std::vector<EdgeResult> edges;
  edges.reserve(items.size());
  for (const UnifiedItem& item : items) {
    edges.push_back({.id = unsigned_id(item.id),
                     .from = unsigned_id(entry(item, kFromEntry)),
                     .to = unsigned_id(entry(item, kToEntry)),
                     .label = std::string(entry(item, kTypeEntry))});
  }
  return edges;
}

namespace {

// A condition on nodes or edges that names a column beginning with "_" is refused before any
// is read (UnifiedEngine::check_graph_condition).
Result<void> check_graph_condition(const Condition* condition) {
  // A null condition means no filter, so there is nothing to refuse.
  if (condition == nullptr) return {};
  auto checked = tensor_unified::UnifiedEngine::check_graph_condition(*condition);
  if (!checked) return platform::fail(RouterError::from_unified(checked.error()));
  return {};
}

}  // namespace

// The pointer borrows the engine held by the router and is never null on success, so callers
// dereference it without a test. It must not outlive the router.
Result<const tensor_unified::UnifiedEngine*> require_unified(const QueryRouter& router) {
  if (!router.unified()) {
    return platform::fail(RouterError::invalid_argument(std::string(kNoUnifiedEngine)));
  }
  return &*router.unified();
}

// The engine is given no limit: every match is collected first and the page is cut afterwards, so
// a small limit shortens the answer but not the scan.
Result<std::vector<UnifiedItem>> scan_find_nodes(const QueryRouter& router,
                                                 std::optional<std::string_view> label,
                                                 const Condition* condition, std::uint64_t limit,
                                                 std::uint64_t offset) {
  QUORVEL_ASSIGN_OR_RETURN(const tensor_unified::UnifiedEngine* unified, require_unified(router));
  // find_nodes answers a plain list with no room for an error, so a refused condition has to be
  // reported before the call.
  QUORVEL_RETURN_IF_ERROR(check_graph_condition(condition));
  return page(unified->find_nodes(label, condition), limit, offset);
}

Result<std::vector<UnifiedItem>> scan_find_edges(const QueryRouter& router,
                                                 std::optional<std::string_view> edge_type,
                                                 const Condition* condition, std::uint64_t limit,
                                                 std::uint64_t offset) {
  QUORVEL_ASSIGN_OR_RETURN(const tensor_unified::UnifiedEngine* unified, require_unified(router));
  QUORVEL_RETURN_IF_ERROR(check_graph_condition(condition));
  // As with nodes, offset and limit count matches after the type and condition have been applied,
  // in the order the engine lists them.
  return page(unified->find_edges(edge_type, condition), limit, offset);
}

// Unlike the graph scans, the row search can fail itself, and its failure becomes a relational
// error. There is no offset here, so the page starts at the first row.
Result<std::vector<UnifiedItem>> scan_find_rows(const QueryRouter& router, std::string_view table,
                                                const Condition* condition, std::uint64_t limit) {
  QUORVEL_ASSIGN_OR_RETURN(const tensor_unified::UnifiedEngine* unified, require_unified(router));
  auto rows = unified->find_rows(table, condition);
  if (!rows) return platform::fail(RouterError::relational_error(rows.error().message()));
  return page(std::move(*rows), limit, 0);
}

// Consumes the fields and the embedding. Whatever the engine refuses is reported as a vector error
// carrying its message.
Result<void> create_unified_entity(const QueryRouter& router, std::string_view key,
                                   EntityFields fields,
                                   std::optional<std::vector<float>> embedding) {
  QUORVEL_ASSIGN_OR_RETURN(const tensor_unified::UnifiedEngine* unified, require_unified(router));
  auto created = unified->create_entity(key, std::move(fields), std::move(embedding));
  if (!created) return platform::fail(RouterError::vector_error(created.error().message()));
  return {};
}

Result<std::string> connect_entities(const QueryRouter& router, std::string_view from,
                                     std::string_view to, std::string_view edge_type) {
  QUORVEL_ASSIGN_OR_RETURN(const tensor_unified::UnifiedEngine* unified, require_unified(router));
  // Both ends are checked before the edge is made, so a refusal of the second leaves nothing
  // connected.
  QUORVEL_RETURN_IF_ERROR(refuse_vault_entity(*unified, *router.graph(), from));
  QUORVEL_RETURN_IF_ERROR(refuse_vault_entity(*unified, *router.graph(), to));
  auto edge = unified->connect_entities(from, to, edge_type);
  if (!edge) return platform::fail(RouterError::graph_error(edge.error().message()));
  return fmt::format(kEdgeName, edge_type, *edge);
}

// Get is the one operation that counts as reading; any alternative added later is treated as
// writing until it is named here.
bool operation_writes(const ast::EntityOp& entity) {
  return !std::holds_alternative<ast::EntityOp::Get>(entity.value);
}

// Without WHERE the engine searches, limits and describes the result itself. With WHERE the
// matching scan is chosen by pattern, capped, and described here. The engine is required first, so
// its absence is reported before a bad LIMIT or condition.
Result<QueryResult> run_find(const QueryRouter& router, const ast::StatementKind::Find& find) {
  QUORVEL_ASSIGN_OR_RETURN(const tensor_unified::UnifiedEngine* unified, require_unified(router));
  std::optional<std::uint64_t> limit;
  if (find.limit) {
    QUORVEL_ASSIGN_OR_RETURN(limit, expr_to_u64(*find.limit));
  }
  tensor_unified::FindPattern pattern = engine_pattern(find.pattern);
  // A condition the search would not test is refused rather than answered as nothing found.
  if (find.where_clause &&
      std::holds_alternative<tensor_unified::FindPattern::Path>(pattern.form)) {
    return platform::fail(RouterError::invalid_argument(std::string(kPathCondition)));
  }

  if (!find.where_clause) {
    // The optional limit is passed on unchanged, and a failure is a graph error whatever the
    // pattern, rows included.
    auto found = unified->find(pattern, limit);
    if (!found) return platform::fail(RouterError::graph_error(found.error().message()));
    return QueryResult::unified({std::move(found->description), std::move(found->items)});
  }

  QUORVEL_ASSIGN_OR_RETURN(Condition condition, expr_to_condition(*find.where_clause));
  // LIMIT 500 gives 500, no LIMIT gives 100, and LIMIT 0 gives an empty answer, not an unlimited
  // one.
  const std::uint64_t cap = limit.value_or(kFindWhereLimit);
  std::vector<UnifiedItem> items;
  std::string_view word;
  if (const auto* nodes = std::get_if<tensor_unified::FindPattern::Nodes>(&pattern.form)) {
    word = kNodeWord;
    QUORVEL_ASSIGN_OR_RETURN(items,
                             scan_find_nodes(router, as_view(nodes->label), &condition, cap, 0));
  } else if (const auto* edges = std::get_if<tensor_unified::FindPattern::Edges>(&pattern.form)) {
    word = kEdgeWord;
    QUORVEL_ASSIGN_OR_RETURN(
        items, scan_find_edges(router, as_view(edges->edge_type), &condition, cap, 0));
  } else {
    // This get cannot throw: nodes and edges were taken by the branches above, and a path with
    // WHERE was already refused.
    const auto& rows = std::get<tensor_unified::FindPattern::Rows>(pattern.form);
    word = kRowWord;
    // A failed schema lookup is not an error at this point; fit_condition receives a null schema
    // and the scan still runs.
    const auto schema = router.relational()->get_schema(rows.table);
    // The fitted condition replaces the original, which has been moved from, so the scan must come
    // after this step.
    QUORVEL_ASSIGN_OR_RETURN(condition,
                             fit_condition(schema ? &*schema : nullptr, std::move(condition)));
    QUORVEL_ASSIGN_OR_RETURN(items, scan_find_rows(router, rows.table, &condition, cap));
  }
  // Built before the items are moved away. The count is taken after the cap: 250 matching nodes
  // without LIMIT are described as "Found 100 nodes".
  std::string description = fmt::format(kFound, items.size(), word, items.size() == 1 ? "" : "s");
  return QueryResult::unified({std::move(description), std::move(items)});
}

// Each operation has a branch that returns, with the batch last. Operands are converted before the
// unified engine is asked for, so a malformed key or property is reported ahead of a missing
// engine. Get alone can answer without that engine.
Result<QueryResult> run_entity(const QueryRouter& router, const ast::EntityOp& entity) {
  if (const auto* op = std::get_if<ast::EntityOp::Create>(&entity.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(op->key));
    QUORVEL_ASSIGN_OR_RETURN(EntityFields fields, entity_fields(op->properties));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<std::vector<float>> embedding,
                             entity_embedding(op->embedding));
    QUORVEL_RETURN_IF_ERROR(
        create_unified_entity(router, key, std::move(fields), std::move(embedding)));
    return QueryResult::value(fmt::format(kEntityCreated, key));
  }
  if (const auto* op = std::get_if<ast::EntityOp::Get>(&entity.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(op->key));
    // Falls back to the vector engine, where an entity is no more than its embedding: the item
    // carries the key as its only data entry, and no score.
    if (!router.unified()) {
      auto embedding = router.vector()->get_embedding(key);
      // Only NotFound may go on to the "not found" answer below; another failure keeps its own
      // error, so a broken read is not mistaken for a missing entity.
      if (!embedding && embedding.error().kind() != vector_engine::VectorError::Kind::NotFound)
        return platform::fail(RouterError(embedding.error()));
      if (!embedding)
        return platform::fail(RouterError::not_found(fmt::format(kEntityMissing, key)));
      UnifiedItem item{.source = std::string(kVectorSource),
                       .id = key,
                       .data = {{std::string(kKeyEntry), key}},
                       .embedding = std::move(*embedding),
                       .score = std::nullopt};
      return QueryResult::unified({fmt::format(kEntityTitle, key), {std::move(item)}});
    }
    auto item = router.unified()->get_entity(key);
    if (!item) {
      // An entity that exists but cannot be shown (its embedding too large to lay out) is
      // not reported missing.
      if (item.error().kind() == tensor_unified::UnifiedError::Kind::NotFound)
        return platform::fail(RouterError::not_found(item.error().message()));
      return platform::fail(RouterError::from_unified(item.error()));
    }
    return QueryResult::unified({fmt::format(kEntityTitle, key), {std::move(*item)}});
  }
  if (const auto* op = std::get_if<ast::EntityOp::Update>(&entity.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(op->key));
    QUORVEL_ASSIGN_OR_RETURN(EntityFields fields, entity_fields(op->properties));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<std::vector<float>> embedding,
                             entity_embedding(op->embedding));
    QUORVEL_ASSIGN_OR_RETURN(const tensor_unified::UnifiedEngine* unified, require_unified(router));
    // The guard runs before the update, so a refused key keeps its fields and embedding.
    QUORVEL_RETURN_IF_ERROR(refuse_vault_entity(*unified, *router.graph(), key));
    auto updated = unified->update_entity(key, std::move(fields), std::move(embedding));
    if (!updated) {
      // A missing entity gets the router's not-found kind; other failures are translated by
      // from_unified.
      if (updated.error().kind() == tensor_unified::UnifiedError::Kind::NotFound)
        return platform::fail(RouterError::not_found(updated.error().message()));
      return platform::fail(RouterError::from_unified(updated.error()));
    }
    return QueryResult::value(fmt::format(kEntityUpdated, key));
  }
  if (const auto* op = std::get_if<ast::EntityOp::Delete>(&entity.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(op->key));
    QUORVEL_ASSIGN_OR_RETURN(const tensor_unified::UnifiedEngine* unified, require_unified(router));
    // Must precede the deletion, since a refusal afterwards could not keep the entity.
    QUORVEL_RETURN_IF_ERROR(refuse_vault_entity(*unified, *router.graph(), key));
    auto deleted = unified->delete_entity(key);
    if (!deleted) return platform::fail(RouterError::not_found(deleted.error().message()));
    return QueryResult::value(fmt::format(kEntityDeleted, key));
  }
  if (const auto* op = std::get_if<ast::EntityOp::Connect>(&entity.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::string from, expr_to_string(op->from));
    QUORVEL_ASSIGN_OR_RETURN(std::string to, expr_to_string(op->to));
    // The vault guards for both ends sit inside connect_entities, so this branch needs none of its
    // own. The edge name it returns goes into the reply: "Connected 'a' -> 'b' with edge
    // 'edge:knows:7'".
    QUORVEL_ASSIGN_OR_RETURN(std::string edge,
                             connect_entities(router, from, to, op->edge_type.name));
    return QueryResult::value(fmt::format(kConnected, from, to, edge));
  }
  // The batch is the one alternative left. An operation added without a branch above would make
  // this get throw bad_variant_access.
  const auto& batch = std::get<ast::EntityOp::Batch>(entity.value);
  std::vector<tensor_unified::EntityDefinition> definitions;
  definitions.reserve(batch.entities.size());
  // All definitions are converted before the engine sees any, so one bad entry refuses the whole
  // batch with nothing created.
  for (const ast::BatchEntityDef& def : batch.entities) {
    QUORVEL_ASSIGN_OR_RETURN(BatchEntityInput input, batch_entity_to_input(def));
    definitions.push_back({std::move(input.key),
                           {std::make_move_iterator(input.properties.begin()),
                            std::make_move_iterator(input.properties.end())},
                           std::move(input.embedding)});
  }
  QUORVEL_ASSIGN_OR_RETURN(const tensor_unified::UnifiedEngine* unified, require_unified(router));
  auto created = unified->create_entities_batch(std::move(definitions));
  if (!created) return platform::fail(RouterError::vector_error(created.error().message()));
  // The count is the one the engine reports, not the number of definitions sent, and created_ids
  // is left empty because no ids are passed on.
  return QueryResult::batch_result({.operation = std::string(kBatchOperation),
                                    .affected_count = created->count,
                                    .created_ids = std::nullopt});
}

}  // namespace quorvel::query_router
