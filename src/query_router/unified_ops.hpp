#pragma once

// What the router's paths into the unified layer share: the test that the router has a
// unified engine, and the conversions of unified items into graph answers (the unified layer
// names nodes and edges by their ids in decimal text). The conversions are pure and never fail.

#include <cstdint>
#include <string_view>
#include <vector>

#include "query_router/error.hpp"
#include "query_router/result.hpp"
#include "tensor_unified/unified_engine.hpp"

namespace quorvel::query_router {

class QueryRouter;

// The router's unified engine; InvalidArgument "Unified engine not initialized" without one.
Result<const tensor_unified::UnifiedEngine*> require_unified(const QueryRouter& router);

// An optional "+" and decimal digits whose value fits in 64 bits; any other text gives 0.
std::uint64_t unsigned_id(std::string_view text);

// Each item as a node: the id, the "label" entry (empty when absent), every other entry as a
// property. Item order is kept.
std::vector<NodeResult> items_to_nodes(std::vector<UnifiedItem> items);

// Each item as an edge: the id, "from" and "to" (0 when absent), the "type" entry as the label
// (empty when absent). Item order is kept.
std::vector<EdgeResult> items_to_edges(std::vector<UnifiedItem> items);

}  // namespace quorvel::query_router
