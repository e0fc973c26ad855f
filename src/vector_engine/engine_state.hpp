#pragma once

// What the engine's handles share, and the record formats its modules agree on. Internal to
// the vector engine.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/env/env.hpp"
#include "tensor_store/slabs/tensor_data.hpp"
#include "tensor_store/vector_index/hnsw.hpp"
#include "vector_engine/vector_engine.hpp"

namespace quorvel::vector_engine {

inline constexpr std::string_view kLogTarget = "vector_engine";
inline constexpr std::string_view kPlainPrefix = "emb:";
inline constexpr const char* kCollectionPrefixFormat = "coll:{}:emb:";
// The NotFound text of a collection record.
inline constexpr const char* kCollectionKeyText = "{}:{}";
inline constexpr std::string_view kVectorField = "vector";
inline constexpr std::string_view kEntityField = "_embedding";
inline constexpr std::string_view kMetaPrefix = "meta:";
// The index cache's name for the plain embeddings.
inline constexpr std::string_view kDefaultCacheName = "_default";

// A cached index with the full store key of each of its nodes, by node id.
struct CachedIndex {
  std::shared_ptr<tensor_store::HNSWIndex> index;
  std::vector<std::string> keys;
};

struct VectorEngine::Shared {
  std::shared_mutex collections_mutex;
  std::unordered_map<std::string, CollectionConfig> collections;
  std::shared_mutex cache_mutex;
  std::unordered_map<std::string, CachedIndex> cache;
  // Guards no data: serialises delete_embedding calls.
  std::shared_mutex delete_mutex;
  // Read-modify-writes of one record take the lock its key falls on.
  std::array<std::mutex, 64> key_locks;

  std::mutex& key_lock(std::string_view key);
};

// The clock of one search: set at its start when the engine has a time-out, on the monotonic
// clock of the store's environment.
struct VectorEngine::Deadline {
  Deadline(platform::Env& env, const VectorEngineConfig& config, std::string_view operation)
      : env(env), operation(operation) {
    if (!config.search_timeout) return;
    const auto span =
        static_cast<std::uint64_t>(std::max<std::int64_t>(config.search_timeout->count(), 0));
    const std::uint64_t now = env.monotonic_nanos();
    // A time-out too long for the clock's range never passes.
    at = span > UINT64_MAX - now ? UINT64_MAX : now + span;
    milliseconds = static_cast<std::uint64_t>(config.search_timeout->count() / 1'000'000);
  }

  Result<void> check() const {
    if (at && env.monotonic_nanos() >= *at)
      return platform::fail(VectorError::search_timeout(std::string(operation), milliseconds));
    return {};
  }

  platform::Env& env;
  std::string_view operation;
  std::optional<std::uint64_t> at;
  std::uint64_t milliseconds = 0;
};

// A query as the scorers take it: its values (a dense query) or its canonical sparse form, its
// eight-lane sum of squares and norm (taken once per search), and whether every dense value is
// finite, which decides how a sparse vector is scored against it.
struct ScoringQuery {
  // A dense list scored as a query of norm `norm`.
  ScoringQuery(std::span<const float> values, float norm);
  // `query`, whose eight-lane sum of squares is `squares`.
  ScoringQuery(const QueryVector& query, float squares);

  // The wide sum of squares (simd::wide_sum_of_squares) of the query's dense form: taken once
  // by the second constructor, on demand for a list scored as a query.
  double wide_squares() const;

  std::span<const float> values;
  const tensor_store::SparseVector* sparse = nullptr;
  std::uint64_t dimension;
  float squares;
  float norm;
  bool finite;

 private:
  double wide_squares_of_values() const;

  std::optional<double> known_wide_squares_;
};

// The score of `sparse`, a canonical vector of the query's length whose eight-lane sum of
// squares is `squares`, under `metric`: the bits VectorEngine::compute_score gives for its
// dense form (the query's dense form too, for a sparse query), or a NaN where that gives a NaN
// (its sign and payload unspecified). A dense form is made only for a dense query holding a
// value that is not finite, of that query's own length.
float score_sparse(const ScoringQuery& query, const tensor_store::SparseVector& sparse,
                   float squares, SimilarityMetric metric);
// The score of the dense list `stored` of the query's length whose eight-lane sum of squares is
// `squares`, as compute_score gives it.
float score_dense(const ScoringQuery& query, std::span<const float> stored, float squares,
                  SimilarityMetric metric);
// The score of the vector field `field` of `record` under `metric`, as compute_score gives it
// for the dense forms; nothing when the field is missing, of another kind, or of another length
// than the query. Sparse fields and queries are scored from their stored pairs: a record never
// costs more than its own size and the query's, whatever dimension either declares.
std::optional<float> score_field(const tensor_store::TensorData& record, std::string_view field,
                                 const ScoringQuery& query, SimilarityMetric metric);
std::string plain_key(std::string_view key);
std::string collection_prefix(std::string_view collection);
// Orders hits by score, highest first, keeping the order of equal scores; a NaN score counts
// as equal to any other.
void sort_by_score(std::vector<SearchResult>& hits);
// sort_by_score, then the first top_k.
void sort_and_cut(std::vector<SearchResult>& hits, std::uint64_t top_k);
// The argument checks every search starts with, in order: EmptyVector, InvalidTopK, then
// DimensionMismatch (longest, length) for a query longer than `longest`.
Result<void> check_search_arguments(const QueryVector& query, std::uint64_t top_k,
                                    std::optional<std::uint64_t> longest);
// InvalidName for a collection name holding ':'.
Result<void> check_collection_name(std::string_view collection);
// InvalidName for an entity key that names a record the system keeps for itself.
Result<void> check_entity_key(std::string_view key);

}  // namespace quorvel::vector_engine
