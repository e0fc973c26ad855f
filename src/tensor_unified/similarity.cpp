#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tensor_unified/unified_engine.hpp"

namespace quorvel::tensor_unified {
namespace {

constexpr std::string_view kGraphVectorSource = "graph+vector";
constexpr std::string_view kVectorGraphSource = "vector+graph";

// Best score first; items keep their order among equal scores. A score that is not a number
// and a missing score rank after every number (in that order), which keeps the comparison a
// strict weak order.
void sort_by_score(std::vector<UnifiedItem>& items) {
  auto rank = [](const UnifiedItem& item) {
    if (!item.score) return 2;
    return std::isnan(*item.score) ? 1 : 0;
  };
  std::stable_sort(items.begin(), items.end(), [&](const UnifiedItem& a, const UnifiedItem& b) {
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb;
    return ra == 0 && *a.score > *b.score;
  });
}

UnifiedItem scored_item(std::string_view source, std::string key, float score) {
  UnifiedItem item = UnifiedItem::create(std::string(source), std::move(key));
  item.score = score;
  return item;
}

}  // namespace

std::vector<UnifiedItem> UnifiedEngine::find_neighbors_by_similarity(std::string_view key,
                                                                     std::span<const float> query,
                                                                     std::uint64_t top_k) const {
  std::vector<UnifiedItem> items;
  for (std::string& neighbour : get_entity_neighbors(key)) {
    auto stored = vector_.read_entity_embedding(neighbour);
    if (!stored) continue;
    // A sparse embedding is laid out only when it has the query's length, so never beyond what
    // the query itself takes.
    std::vector<float> embedding;
    if (auto* dense = std::get_if<std::vector<float>>(&*stored)) {
      embedding = std::move(*dense);
    } else if (const auto& sparse = std::get<tensor_store::SparseVector>(*stored);
               sparse.dimension() == query.size()) {
      embedding = sparse.to_dense();
    }
    if (embedding.size() != query.size()) continue;
    auto score = vector_engine::VectorEngine::compute_similarity(query, embedding);
    if (!score) continue;
    items.push_back(scored_item(kGraphVectorSource, std::move(neighbour), *score));
  }
  sort_by_score(items);
  if (top_k < items.size())
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(top_k), items.end());
  return items;
}

Result<std::vector<UnifiedItem>> UnifiedEngine::find_similar_connected_with_hnsw(
    std::string_view query_key, std::string_view connected_to, std::uint64_t top_k,
    std::optional<std::vector<vector_engine::SearchResult>> candidates) const {
  if (!candidates) {
    QUORVEL_ASSIGN_OR_RETURN(auto embedding, vector_.read_entity_embedding(query_key));
    // Twice the count asked for, saturating rather than wrapping for a huge count.
    const std::uint64_t wanted = top_k > std::numeric_limits<std::uint64_t>::max() / 2
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : 2 * top_k;
    QUORVEL_ASSIGN_OR_RETURN(candidates, vector_.search_entities(embedding, wanted));
  }
  const std::vector<std::string> neighbours = get_entity_neighbors(connected_to);
  const std::unordered_set<std::string_view> connected(neighbours.begin(), neighbours.end());
  std::vector<UnifiedItem> items;
  for (vector_engine::SearchResult& candidate : *candidates) {
    if (items.size() >= top_k) break;
    if (!connected.contains(candidate.key)) continue;
    items.push_back(scored_item(kVectorGraphSource, std::move(candidate.key), candidate.score));
  }
  sort_by_score(items);
  return items;
}

}  // namespace quorvel::tensor_unified
