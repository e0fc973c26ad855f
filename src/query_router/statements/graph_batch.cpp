// BATCH: creations, deletions and updates of many nodes or edges.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "query_router/destructive_guard.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/graph_ops.hpp"
#include "query_router/statements/statements.hpp"
#include "query_router/vault_graph_guard.hpp"

namespace quorvel::query_router {
namespace {

namespace ast = quorvel_parser;
namespace ge = graph_engine;
using ge::Direction;
using tensor_checkpoint::DestructiveOp;

// These names appear both in the answer of a batch and at the front of its failure message, so a
// change shows up in both.
constexpr std::string_view kCreateNodes = "CREATE_NODES";
constexpr std::string_view kCreateEdges = "CREATE_EDGES";
constexpr std::string_view kDeleteNodes = "DELETE_NODES";
constexpr std::string_view kDeleteEdges = "DELETE_EDGES";
constexpr std::string_view kUpdateNodes = "UPDATE_NODES";
constexpr std::string_view kDeleteNodesCommand = "BATCH DELETE NODES ({})";
constexpr std::string_view kDeleteEdgesCommand = "BATCH DELETE EDGES ({})";
constexpr std::string_view kNodeSample = "node {}";
constexpr std::string_view kEdgeSample = "edge {}";
// The slots are the operation, the number done, the total, the kind of item and the joined
// failures. Two of three deletions might read "DELETE_NODES: 2 of 3 nodes done; not done: 7
// (reason)".
constexpr std::string_view kBatchIncomplete = "{}: {} of {} {} done; not done: {}";
constexpr std::string_view kBatchItemFailure = "{} ({})";

// ---- batches ----

Result<std::vector<std::uint64_t>> batch_ids(const std::vector<ast::Expr>& exprs) {
  // The first expression that is not an id fails the whole batch, and this happens before the
  // engine is called, so nothing has been deleted by then.
  std::vector<std::uint64_t> ids;
  ids.reserve(exprs.size());
  for (const ast::Expr& expr : exprs) {
    QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, expr_to_u64(expr));
    ids.push_back(id);
  }
  return ids;
}

// An endpoint that is not an id becomes 0, which no node has, so the engine's validation
// refuses the batch naming the input.
std::uint64_t endpoint_or_zero(const ast::Expr& expr) {
  auto id = expr_to_u64(expr);
  return id ? *id : 0;
}

// The items the engine could not apply, as one failure that also says how many were.
Result<void> check_batch_items(std::string_view operation, std::string_view what,
                               std::uint64_t done, std::uint64_t total,
                               const std::vector<ge::GraphBatchItemError>& failed) {
  // No failed item means success, whatever the counts say; done and total serve only the message.
  if (failed.empty()) return {};
  std::vector<std::string> items;
  items.reserve(failed.size());
  for (const ge::GraphBatchItemError& item : failed) {
    // An item with an id is shown as the id with the reason in brackets, one without an id by its
    // message alone.
    items.push_back(item.id ? fmt::format(kBatchItemFailure, *item.id, item.message)
                            : item.message);
  }
  return platform::fail(RouterError::graph_error(
      fmt::format(kBatchIncomplete, operation, done, total, what, fmt::join(items, ", "))));
}

// The distinct edges that deleting these nodes removes with them.
std::uint64_t edges_of_nodes(const ge::GraphEngine& graph, const std::vector<std::uint64_t>& ids) {
  // The set counts an edge between two listed nodes once. If nodes 1 and 2 share edge 9 and have
  // no others, both lookups return it and the answer is 1, not 2.
  std::set<std::uint64_t> edges;
  for (std::uint64_t id : ids) {
    auto found = graph.edges_of(id, Direction::Both);
    // A node whose edges cannot be read adds nothing, so the preview is still built and the count
    // covers the nodes that could be read.
    if (!found) continue;
    for (const ge::Edge& edge : *found) edges.insert(edge.id);
  }
  return edges.size();
}

std::vector<std::string> samples(std::string_view format, const std::vector<std::uint64_t>& ids) {
  std::vector<std::string> lines;
  lines.reserve(ids.size());
  // The format arrives as a parameter, so fmt cannot check it at compile time and needs
  // fmt::runtime. It must have a slot that fits one id. Repeated ids give repeated lines.
  for (std::uint64_t id : ids) lines.push_back(fmt::format(fmt::runtime(format), id));
  return lines;
}

// The visitor for BATCH. It carries the router because the destructive guard needs it, and the
// router's graph for the checks and the engine calls. Every overload prepares and checks its
// complete input before it calls the engine.
struct BatchRunner {
  const QueryRouter& router;
  ge::GraphEngine& graph;

  Result<QueryResult> operator()(const ast::BatchOp::CreateNodes& op) const {
    std::vector<ge::NodeInput> inputs;
    inputs.reserve(op.nodes.size());
    for (const ast::BatchNodeDef& def : op.nodes) {
      ge::NodeInput input;
      input.labels.reserve(def.labels.size());
      for (const ast::Ident& label : def.labels) input.labels.push_back(label.name);
      // The check runs inside the loop, but creation waits until after it. A refused label on the
      // third node therefore fails the batch before the first two are created.
      QUORVEL_RETURN_IF_ERROR(refuse_vault_label(input.labels));
      QUORVEL_ASSIGN_OR_RETURN(input.properties, properties_to_map(def.properties));
      inputs.push_back(std::move(input));
    }
    QUORVEL_ASSIGN_OR_RETURN(ge::BatchCreateResult created,
                             graph.batch_create_nodes(std::move(inputs)));
    return created_answer(kCreateNodes, std::move(created));
  }
  Result<QueryResult> operator()(const ast::BatchOp::CreateEdges& op) const {
    std::vector<ge::EdgeInput> inputs;
    inputs.reserve(op.edges.size());
    for (const ast::BatchEdgeDef& def : op.edges) {
      ge::EdgeInput input;
      // Endpoints that do not convert become 0 and go on, whereas a property that does not convert
      // ends the batch at once.
      input.from = endpoint_or_zero(def.from);
      input.to = endpoint_or_zero(def.to);
      input.edge_type = def.edge_type.name;
      QUORVEL_ASSIGN_OR_RETURN(input.properties, properties_to_map(def.properties));
      input.directed = true;
      const std::uint64_t ends[] = {input.from, input.to};
      QUORVEL_RETURN_IF_ERROR(refuse_vault_nodes(graph, ends));
      inputs.push_back(std::move(input));
    }
    QUORVEL_ASSIGN_OR_RETURN(ge::BatchCreateResult created,
                             graph.batch_create_edges(std::move(inputs)));
    return created_answer(kCreateEdges, std::move(created));
  }
  Result<QueryResult> operator()(const ast::BatchOp::DeleteNodes& op) const {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ids, batch_ids(op.ids));
    QUORVEL_RETURN_IF_ERROR(refuse_vault_node_removal(graph, ids));
    // An empty batch skips the guard because the preview reads ids.front(), which is undefined on
    // an empty vector. The batch still goes to the engine with a total of 0.
    if (!ids.empty()) {
      QUORVEL_RETURN_IF_ERROR(
          guard_destructive_op(router, [&] { return batch_delete_nodes_preview(graph, ids); }));
    }
    // The total must be read before ids is moved into the engine call, since a moved-from vector
    // no longer reliably has its size. The preview callback, which refers to ids, has also
    // finished by then.
    const std::uint64_t total = ids.size();
    QUORVEL_ASSIGN_OR_RETURN(ge::BatchDeleteResult deleted,
                             graph.batch_delete_nodes(std::move(ids)));
    QUORVEL_RETURN_IF_ERROR(
        check_batch_items(kDeleteNodes, "nodes", deleted.count, total, deleted.failed));
    return QueryResult::batch_result({std::string(kDeleteNodes), deleted.count, std::nullopt});
  }
  Result<QueryResult> operator()(const ast::BatchOp::DeleteEdges& op) const {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ids, batch_ids(op.ids));
    QUORVEL_RETURN_IF_ERROR(refuse_vault_edges(graph, ids));
    // The edge preview calls ids.front() too, so the same test for an empty list must stay in
    // front of the guard.
    if (!ids.empty()) {
      QUORVEL_RETURN_IF_ERROR(
          guard_destructive_op(router, [&] { return batch_delete_edges_preview(ids); }));
    }
    const std::uint64_t total = ids.size();
    QUORVEL_ASSIGN_OR_RETURN(ge::BatchDeleteResult deleted,
                             graph.batch_delete_edges(std::move(ids)));
    QUORVEL_RETURN_IF_ERROR(
        check_batch_items(kDeleteEdges, "edges", deleted.count, total, deleted.failed));
    return QueryResult::batch_result({std::string(kDeleteEdges), deleted.count, std::nullopt});
  }
  Result<QueryResult> operator()(const ast::BatchOp::UpdateNodes& op) const {
    std::vector<ge::NodeUpdate> items;
    items.reserve(op.updates.size());
    for (const ast::BatchNodeUpdate& update : op.updates) {
      ge::NodeUpdate item;
      QUORVEL_ASSIGN_OR_RETURN(item.id, expr_to_u64(update.id));
      // Each node is checked as its update is read, ahead of its properties, and
      // batch_update_nodes is called only when the whole list has passed.
      QUORVEL_RETURN_IF_ERROR(refuse_vault_nodes(graph, std::span(&item.id, 1)));
      QUORVEL_ASSIGN_OR_RETURN(item.properties, properties_to_map(update.properties));
      items.push_back(std::move(item));
    }
    const std::uint64_t total = items.size();
    QUORVEL_ASSIGN_OR_RETURN(ge::BatchUpdateResult updated,
                             graph.batch_update_nodes(std::move(items)));
    QUORVEL_RETURN_IF_ERROR(
        check_batch_items(kUpdateNodes, "nodes", updated.count, total, updated.failed));
    return QueryResult::batch_result({std::string(kUpdateNodes), updated.count, std::nullopt});
  }

  // Creations also return the new ids in the third field, which the deletions and updates leave as
  // std::nullopt.
  static QueryResult created_answer(std::string_view operation, ge::BatchCreateResult created) {
    return QueryResult::batch_result(
        {std::string(operation), created.count, std::move(created.created_ids)});
  }
};

}  // namespace

// Announced as the deletion of the first node with the edges of them all, and counted by the
// nodes it deletes.
DestructivePreview batch_delete_nodes_preview(const ge::GraphEngine& graph,
                                              const std::vector<std::uint64_t>& ids) {
  // The list must not be empty, because front() is read. For ids 4 and 7 the command reads "BATCH
  // DELETE NODES (2)", the operation names node 4 with the distinct edges of both, and the last
  // field is 2.
  return {fmt::format(kDeleteNodesCommand, ids.size()),
          DestructiveOp{DestructiveOp::NodeDelete{ids.front(), edges_of_nodes(graph, ids)}},
          samples(kNodeSample, ids), ids.size()};
}

DestructivePreview batch_delete_edges_preview(const std::vector<std::uint64_t>& ids) {
  // This needs a non-empty list as well. The operation names only the first edge, the samples list
  // them all, and the last field keeps its empty value, unlike in the node preview.
  return {fmt::format(kDeleteEdgesCommand, ids.size()),
          DestructiveOp{DestructiveOp::EdgeDelete{ids.front()}},
          samples(kEdgeSample, ids),
          {}};
}

Result<QueryResult> run_batch(const QueryRouter& router, const ast::BatchOp& op) {
  // The runner is a temporary holding references to the router and its graph, which must therefore
  // exist; it is gone once the visit has returned its result.
  return std::visit(BatchRunner{router, *router.graph()}, op.value);
}

}  // namespace quorvel::query_router
