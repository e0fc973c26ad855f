#pragma once

// Similarity hits in the router's terms, shared by the vector statements, the
// vector text commands and the graph statements that rank by similarity.

#include <vector>

#include "query_router/results/result.hpp"
#include "vector_engine/vector_engine.hpp"

namespace quorvel::query_router {

// One hit per search result: the same key and score, in the same order.
std::vector<SimilarResult> to_similar_results(std::vector<vector_engine::SearchResult> hits);

// One hit per unified item: the item's id as the key and its score, 0 when it has none.
std::vector<SimilarResult> to_similar_results(std::vector<UnifiedItem> items);

}  // namespace quorvel::query_router
