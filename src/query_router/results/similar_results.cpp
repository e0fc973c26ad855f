/*
 * Converts search hits and unified items to the router's hit type, taking each vector by value so
 * that its strings can be moved out.
 */
#include "query_router/results/similar_results.hpp"

namespace quorvel::query_router {

std::vector<SimilarResult> to_similar_results(std::vector<vector_engine::SearchResult> hits) {
  std::vector<SimilarResult> results;
  results.reserve(hits.size());
  for (vector_engine::SearchResult& hit : hits) {
    results.push_back({std::move(hit.key), hit.score});
  }
  return results;
}

std::vector<SimilarResult> to_similar_results(std::vector<UnifiedItem> items) {
  std::vector<SimilarResult> results;
  results.reserve(items.size());
  for (UnifiedItem& item : items) {
    // After this a missing score cannot be told from a real 0.
    results.push_back({std::move(item.id), item.score.value_or(0.0F)});
  }
  return results;
}

}  // namespace quorvel::query_router
