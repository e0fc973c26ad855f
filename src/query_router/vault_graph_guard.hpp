#pragma once

// The vault's access graph ("VaultEntity" nodes and every edge at one) is written only by the
// vault itself and by the host through the graph engine's own interface. Statements and text
// commands may read it but never create, change or delete any part of it: a membership edge
// into a vault identity carries no signature, so a caller able to add one would inherit that
// identity's grants. Every graph write of the router asks these checks first.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "graph_engine/graph_engine.hpp"
#include "query_router/error.hpp"
#include "tensor_unified/unified_engine.hpp"

namespace quorvel::query_router {

// Refuses a node created or relabelled with the vault's label.
Result<void> refuse_vault_label(std::span<const std::string> labels);
// Refuses a change to any of `node_ids` (an update, a delete, or an edge between them) when
// one is a vault node. Ids without a node pass: the graph engine reports them.
Result<void> refuse_vault_nodes(const graph_engine::GraphEngine& graph,
                                std::span<const std::uint64_t> node_ids);
// Refuses deleting any of `node_ids` when one is a vault node or has an edge at one: deleting
// a node deletes its edges with it.
Result<void> refuse_vault_node_removal(const graph_engine::GraphEngine& graph,
                                       std::span<const std::uint64_t> node_ids);
// Refuses a change to any of `edge_ids` when one starts or ends at a vault node.
Result<void> refuse_vault_edges(const graph_engine::GraphEngine& graph,
                                std::span<const std::uint64_t> edge_ids);
// Refuses an entity operation on `key` when the node the unified engine would use for it is a
// vault node.
Result<void> refuse_vault_entity(const tensor_unified::UnifiedEngine& unified,
                                 const graph_engine::GraphEngine& graph, std::string_view key);

}  // namespace quorvel::query_router
