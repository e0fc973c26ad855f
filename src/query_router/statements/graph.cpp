// The graph statements on single nodes and edges: NODE, EDGE, NEIGHBORS and PATH.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "query_router/destructive_guard.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/graph_results.hpp"
#include "query_router/results/similar_results.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/graph_ops.hpp"
#include "query_router/statements/statements.hpp"
#include "query_router/statements/unified_ops.hpp"
#include "query_router/vault_graph_guard.hpp"

namespace quorvel::query_router {
namespace {

namespace ast = quorvel_parser;
using graph_engine::Direction;
using graph_engine::GraphError;
using tensor_checkpoint::DestructiveOp;

// Both command templates take only the id. The filled text heads the DestructivePreview that
// run_node and run_edge build for the destructive guard.
constexpr std::string_view kNodeDeleteCommand = "NODE DELETE {}";
constexpr std::string_view kEdgeDeleteCommand = "EDGE DELETE {}";
// The first slot takes the labels already joined into one text by labels_text, the second the
// property preview.
constexpr std::string_view kNodePreview = "label='{}', {}";
constexpr std::string_view kEdgePreview = "type='{}', from={}, to={}, {}";

// Listings without LIMIT stop here.
constexpr std::uint64_t kDefaultListLimit = 1000;
// Similarity neighbours without LIMIT.
constexpr std::uint64_t kDefaultSimilarTopK = 10;

// Outgoing leaves the switch by break and shares the last return, so a value outside the
// enumerators would read as Outgoing too. With no default label, a compiler that checks enum
// switches can point out a newly added enumerator.
Direction to_direction(ast::EdgeDirection direction) {
  switch (direction) {
    case ast::EdgeDirection::Incoming:
      return Direction::Incoming;
    case ast::EdgeDirection::Both:
      return Direction::Both;
    case ast::EdgeDirection::Outgoing:
      break;
  }
  return Direction::Outgoing;
}

// The fallback covers only a clause that is absent. One that is present but does not convert
// returns the error of expr_to_u64, so a bad LIMIT is never quietly replaced by the default.
Result<std::uint64_t> optional_count(const std::optional<ast::Expr>& expr, std::uint64_t fallback) {
  if (!expr) return fallback;
  return expr_to_u64(*expr);
}

// The view borrows the name held by the syntax tree, so the statement must outlive any use of the
// result.
std::optional<std::string_view> optional_name(const std::optional<ast::Ident>& ident) {
  if (!ident) return std::nullopt;
  return ident->name;
}

}  // namespace

// This never fails: a neighbour lookup that errors leaves the count at 0, and a node that cannot
// be read leaves the samples empty. The count takes both directions and passes no edge type.
std::pair<std::uint64_t, std::vector<std::string>> collect_node_info(
    const graph_engine::GraphEngine& graph, std::uint64_t id) {
  std::uint64_t neighbours = 0;
  if (auto nodes = graph.neighbors(id, std::nullopt, Direction::Both)) neighbours = nodes->size();
  std::vector<std::string> samples;
  if (auto node = graph.get_node(id)) {
    samples.push_back(
        fmt::format(kNodePreview, labels_text(node->labels), property_preview(node->properties)));
  }
  return {neighbours, std::move(samples)};
}

// Writes are found by exclusion, so an alternative added to NodeOp counts as writing until it is
// listed here as a read.
bool operation_writes(const ast::NodeOp& op) {
  return !holds_one_of<ast::NodeOp::Get, ast::NodeOp::List>(op.value);
}

bool operation_writes(const ast::EdgeOp& op) {
  return !holds_one_of<ast::EdgeOp::Get, ast::EdgeOp::List>(op.value);
}

// The router must have a graph, because graph() is dereferenced before the operation is looked at.
// Each branch converts its expressions first, so a malformed id returns before the engine is asked
// for anything.
Result<QueryResult> run_node(const QueryRouter& router, const ast::NodeOp& op) {
  graph_engine::GraphEngine& graph = *router.graph();
  if (const auto* create = std::get_if<ast::NodeOp::Create>(&op.value)) {
    // The label is checked before the properties are converted, so a refused label is what gets
    // reported even when a property is bad as well.
    QUORVEL_RETURN_IF_ERROR(refuse_vault_label(std::span(&create->label.name, 1)));
    QUORVEL_ASSIGN_OR_RETURN(graph_engine::PropertyMap properties,
                             properties_to_map(create->properties));
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id,
                             graph.create_node(create->label.name, std::move(properties)));
    return QueryResult::ids({id});
  }
  if (const auto* get = std::get_if<ast::NodeOp::Get>(&op.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, expr_to_u64(get->id));
    QUORVEL_ASSIGN_OR_RETURN(graph_engine::Node node, graph.get_node(id));
    return QueryResult::nodes({node_result(node)});
  }
  if (const auto* del = std::get_if<ast::NodeOp::Delete>(&op.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, expr_to_u64(del->id));
    // This comes before the guard, so a refused removal ends here and no preview is built for it.
    QUORVEL_RETURN_IF_ERROR(refuse_vault_node_removal(graph, std::span(&id, 1)));
    // The callback captures graph and id by reference and gathers the neighbour count and sample
    // when the guard calls it. An error from the guard returns from run_node, so delete_node is
    // reached only after the guard has succeeded.
    QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&] {
      auto [neighbours, samples] = collect_node_info(graph, id);
      return DestructivePreview{fmt::format(kNodeDeleteCommand, id),
                                DestructiveOp{DestructiveOp::NodeDelete{id, neighbours}},
                                std::move(samples)};
    }));
    QUORVEL_RETURN_IF_ERROR(graph.delete_node(id));
    return QueryResult::count(1);
  }
  // List is what remains after the tests above. An alternative added to NodeOp without its own
  // branch would make std::get throw std::bad_variant_access here.
  const auto& list = std::get<ast::NodeOp::List>(op.value);
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t limit, optional_count(list.limit, kDefaultListLimit));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t offset, optional_count(list.offset, 0));
  // A list statement supplies no condition, hence the null pointer. With neither LIMIT nor OFFSET
  // the scan is given 1000 and 0.
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<UnifiedItem> items,
      scan_find_nodes(router, optional_name(list.label), /*condition=*/nullptr, limit, offset));
  return QueryResult::nodes(items_to_nodes(std::move(items)));
}

Result<QueryResult> run_edge(const QueryRouter& router, const ast::EdgeOp& op) {
  graph_engine::GraphEngine& graph = *router.graph();
  if (const auto* create = std::get_if<ast::EdgeOp::Create>(&op.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t from, expr_to_u64(create->from));
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t to, expr_to_u64(create->to));
    // Both ends go into one array so that a single call checks them, before the properties are
    // converted and before the edge is created.
    const std::uint64_t ends[] = {from, to};
    QUORVEL_RETURN_IF_ERROR(refuse_vault_nodes(graph, ends));
    QUORVEL_ASSIGN_OR_RETURN(graph_engine::PropertyMap properties,
                             properties_to_map(create->properties));
    QUORVEL_ASSIGN_OR_RETURN(
        std::uint64_t id, graph.create_edge(from, to, create->edge_type.name, std::move(properties),
                                            /*directed=*/true));
    return QueryResult::ids({id});
  }
  if (const auto* get = std::get_if<ast::EdgeOp::Get>(&op.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, expr_to_u64(get->id));
    QUORVEL_ASSIGN_OR_RETURN(graph_engine::Edge edge, graph.get_edge(id));
    return QueryResult::edges({edge_result(edge)});
  }
  if (const auto* del = std::get_if<ast::EdgeOp::Delete>(&op.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, expr_to_u64(del->id));
    // As with nodes, the refusal precedes the guard, and the guard precedes the deletion.
    QUORVEL_RETURN_IF_ERROR(refuse_vault_edges(graph, std::span(&id, 1)));
    QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&] {
      // An edge that cannot be read gets no preview line; the delete below reports why.
      std::vector<std::string> samples;
      if (auto edge = graph.get_edge(id)) {
        samples.push_back(fmt::format(kEdgePreview, edge->edge_type, edge->from, edge->to,
                                      property_preview(edge->properties)));
      }
      return DestructivePreview{fmt::format(kEdgeDeleteCommand, id),
                                DestructiveOp{DestructiveOp::EdgeDelete{id}}, std::move(samples)};
    }));
    QUORVEL_RETURN_IF_ERROR(graph.delete_edge(id));
    // The count is fixed at 1 because a failed delete_edge has already returned its error on the
    // line above.
    return QueryResult::count(1);
  }
  const auto& list = std::get<ast::EdgeOp::List>(op.value);
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t limit, optional_count(list.limit, kDefaultListLimit));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t offset, optional_count(list.offset, 0));
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<UnifiedItem> items,
      scan_find_edges(router, optional_name(list.edge_type), /*condition=*/nullptr, limit, offset));
  return QueryResult::edges(items_to_edges(std::move(items)));
}

Result<QueryResult> run_neighbors(const QueryRouter& router,
                                  const ast::StatementKind::Neighbors& neighbors) {
  // SIMILAR changes how the node expression is read: here it must give a string key, while the
  // plain form below needs an unsigned integer id.
  if (neighbors.similar_to) {
    QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(neighbors.node));
    QUORVEL_ASSIGN_OR_RETURN(std::vector<float> query, exprs_to_vector(*neighbors.similar_to));
    // Without LIMIT this asks for 10 neighbours, not the 1000 used by the listings.
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t top_k,
                             optional_count(neighbors.limit, kDefaultSimilarTopK));
    QUORVEL_ASSIGN_OR_RETURN(std::vector<UnifiedItem> items,
                             find_neighbors_by_similarity(router, key, query, top_k));
    return QueryResult::similar(to_similar_results(std::move(items)));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, expr_to_u64(neighbors.node));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ids,
                           router.graph()->neighbor_ids(id, optional_name(neighbors.edge_type),
                                                        to_direction(neighbors.direction)));
  return QueryResult::ids(std::move(ids));
}

Result<QueryResult> run_path(const QueryRouter& router, const ast::StatementKind::Path& path) {
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t from, expr_to_u64(path.from));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t to, expr_to_u64(path.to));
  // The result is kept instead of being unwrapped by the assign macro, because the kind of error
  // decides between an empty path and a failure.
  auto found = router.graph()->find_path(from, to);
  if (!found) {
    // Unconnected nodes are an answer, not a failure.
    if (found.error().kind() == GraphError::Kind::PathNotFound) return QueryResult::path({});
    // Any other engine error is wrapped in a RouterError by hand, since no macro is there to pass
    // it on.
    return platform::fail(RouterError(found.error()));
  }
  return QueryResult::path(std::move(found->nodes));
}

}  // namespace quorvel::query_router
