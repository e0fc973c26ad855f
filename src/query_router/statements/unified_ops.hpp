#pragma once

// What the router's paths into the unified layer share: the test that the router has a
// unified engine, the scans, entity operations and similarity searches over it, and the
// conversions of unified items into graph answers (the unified layer names nodes and edges by
// their ids in decimal text). The conversions are pure and never fail.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query_router/error.hpp"
#include "query_router/results/result.hpp"
#include "relational_engine/condition.hpp"
#include "tensor_unified/unified_engine.hpp"

namespace quorvel::query_router {

class QueryRouter;

// The router's unified engine; InvalidArgument "Unified engine not initialized" without one.
Result<const tensor_unified::UnifiedEngine*> require_unified(const QueryRouter& router);

// ---- unified scans and entities (unified.cpp) ----
//
// Each fails with InvalidArgument "Unified engine not initialized" without a unified engine
// and keeps a unified failure's whole message under the router kind named below.

// The nodes (of `label` when given) or edges (of `edge_type`) that satisfy `condition` (all
// when null), in the engine's order; the first `offset` passed over, then at most `limit`. A
// condition on a column beginning with "_" is refused, GraphError (no node or edge can meet
// it: UnifiedEngine::check_graph_condition).
Result<std::vector<UnifiedItem>> scan_find_nodes(const QueryRouter& router,
                                                 std::optional<std::string_view> label,
                                                 const relational_engine::Condition* condition,
                                                 std::uint64_t limit, std::uint64_t offset);
Result<std::vector<UnifiedItem>> scan_find_edges(const QueryRouter& router,
                                                 std::optional<std::string_view> edge_type,
                                                 const relational_engine::Condition* condition,
                                                 std::uint64_t limit, std::uint64_t offset);
// The first `limit` rows of `table` that satisfy `condition`; RelationalError.
Result<std::vector<UnifiedItem>> scan_find_rows(const QueryRouter& router, std::string_view table,
                                                const relational_engine::Condition* condition,
                                                std::uint64_t limit);
// Creates or extends the entity `key`; VectorError.
Result<void> create_unified_entity(const QueryRouter& router, std::string_view key,
                                   tensor_unified::EntityFields fields,
                                   std::optional<std::vector<float>> embedding);
// A new edge of `edge_type` between the entities' graph nodes, named "edge:{type}:{id}";
// GraphError.
Result<std::string> connect_entities(const QueryRouter& router, std::string_view from,
                                     std::string_view to, std::string_view edge_type);

// ---- similarity over entities (vector.cpp) ----
//
// Both fail with InvalidArgument "Unified engine not initialized" without a unified engine,
// and turn unified failures into router errors kind by kind (`RouterError::from_unified`).

// Entities similar to the entity `key` that are graph neighbours of the entity `target`, at
// most `top_k`, best first. With an HNSW index attached, the candidates are the index's
// 2 x top_k nearest to the entity's own embedding (VectorError when it has none); otherwise
// the unified engine searches exactly.
Result<std::vector<UnifiedItem>> find_similar_connected(const QueryRouter& router,
                                                        std::string_view key,
                                                        std::string_view target,
                                                        std::uint64_t top_k);
// The graph neighbours of the entity `key`, ranked by the similarity of their embeddings to
// `query`, at most `top_k`.
Result<std::vector<UnifiedItem>> find_neighbors_by_similarity(const QueryRouter& router,
                                                              std::string_view key,
                                                              std::span<const float> query,
                                                              std::uint64_t top_k);

// An optional "+" and decimal digits whose value fits in 64 bits; any other text gives 0.
std::uint64_t unsigned_id(std::string_view text);

// Each item as a node: the id, the "label" entry (empty when absent), every other entry as a
// property. Item order is kept.
std::vector<NodeResult> items_to_nodes(std::vector<UnifiedItem> items);

// Each item as an edge: the id, "from" and "to" (0 when absent), the "type" entry as the label
// (empty when absent). Item order is kept.
std::vector<EdgeResult> items_to_edges(std::vector<UnifiedItem> items);

}  // namespace quorvel::query_router
