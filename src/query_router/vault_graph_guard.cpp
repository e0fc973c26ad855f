#include "query_router/vault_graph_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "tensor_vault/access.hpp"

namespace quorvel::query_router {
namespace {

constexpr std::string_view kReservedLabel =
    "label '{}' is reserved for the vault's access graph; only the vault creates such nodes";
constexpr std::string_view kVaultNode =
    "node {} belongs to the vault's access graph; statements cannot change it";
constexpr std::string_view kVaultEdge =
    "edge {} touches the vault's access graph; statements cannot change it";

bool is_vault_node(const graph_engine::GraphEngine& graph, std::uint64_t id) {
  return graph.node_has_label(id, tensor_vault::kEntityLabel);
}

}  // namespace

Result<void> refuse_vault_label(std::span<const std::string> labels) {
  if (std::find(labels.begin(), labels.end(), tensor_vault::kEntityLabel) != labels.end()) {
    return platform::fail(
        RouterError::graph_error(fmt::format(kReservedLabel, tensor_vault::kEntityLabel)));
  }
  return {};
}

Result<void> refuse_vault_nodes(const graph_engine::GraphEngine& graph,
                                std::span<const std::uint64_t> node_ids) {
  for (std::uint64_t id : node_ids) {
    if (is_vault_node(graph, id)) {
      return platform::fail(RouterError::graph_error(fmt::format(kVaultNode, id)));
    }
  }
  return {};
}

Result<void> refuse_vault_node_removal(const graph_engine::GraphEngine& graph,
                                       std::span<const std::uint64_t> node_ids) {
  QUORVEL_RETURN_IF_ERROR(refuse_vault_nodes(graph, node_ids));
  for (std::uint64_t id : node_ids) {
    // A node that cannot be read is left to the delete, which reports it.
    auto edges = graph.edges_of(id, graph_engine::Direction::Both);
    if (!edges) continue;
    for (const graph_engine::Edge& edge : *edges) {
      if (is_vault_node(graph, edge.from) || is_vault_node(graph, edge.to)) {
        return platform::fail(RouterError::graph_error(fmt::format(kVaultEdge, edge.id)));
      }
    }
  }
  return {};
}

Result<void> refuse_vault_edges(const graph_engine::GraphEngine& graph,
                                std::span<const std::uint64_t> edge_ids) {
  for (std::uint64_t id : edge_ids) {
    auto edge = graph.get_edge(id);
    if (edge && (is_vault_node(graph, edge->from) || is_vault_node(graph, edge->to))) {
      return platform::fail(RouterError::graph_error(fmt::format(kVaultEdge, id)));
    }
  }
  return {};
}

Result<void> refuse_vault_entity(const tensor_unified::UnifiedEngine& unified,
                                 const graph_engine::GraphEngine& graph, std::string_view key) {
  // A check makes nothing, the index of the lookup included, so that a statement refused after
  // it leaves nothing behind.
  auto node = unified.lookup_entity_node(key);
  if (!node || !*node) return {};
  const std::uint64_t id = **node;
  return refuse_vault_nodes(graph, std::span(&id, 1));
}

}  // namespace quorvel::query_router
