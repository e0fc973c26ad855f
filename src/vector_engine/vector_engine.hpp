#pragma once

// VectorEngine: embeddings kept as records of the shared TensorStore, and the searches over
// them.
//
// Records: a plain embedding lives under "emb:{key}", a collection's under
// "coll:{collection}:emb:{key}"; both hold the vector in the field "vector" and one field
// "meta:{name}" per metadata entry. An entity's embedding is the field "_embedding" of the
// entity's own record. A vector is written sparse when at least `sparsity_threshold` of its
// components have magnitude 1e-6 or less (NaN counts as small) and it has at most
// SparseVector::kMaxDenseDimension components, dense otherwise; either form reads back as the
// same dense list, bit for bit. A loaded file may hold a sparse vector that
// declares far more components than it stores: searches score it from its pairs, and the reads
// that answer a dense list refuse it above SparseVector::kMaxDenseDimension (DimensionTooLarge).
//
// Names: a collection name may not contain ':', so a collection's key prefix never reaches
// another collection's records; an entity key may not name a record the system keeps for
// itself (a key beginning with '_' or with another subsystem's prefix). Both are refused with
// InvalidName before anything is read or written.
//
// Searches (search.cpp) score every stored vector of the query's length exactly, or answer
// through a cached HNSW index; filtered searches (filter.hpp) add metadata conditions.
//
// Errors are VectorError values; a store failure on write is StorageError with the store's
// text, a failed read is NotFound. Nothing throws.
//
// Thread safety: a VectorEngine is a cheap handle; copies share the store, the collection
// settings, the index cache and the locks, and every operation may run on any thread. The
// read-modify-write of an entity's embedding and of a record's metadata holds a lock chosen by
// the key, so two such writes to one key never lose each other's fields.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "tensor_store/slabs/tensor_data.hpp"
#include "tensor_store/tensor_store.hpp"
#include "tensor_store/vector_index/hnsw.hpp"
#include "tensor_store/vector_index/sparse_vector.hpp"
#include "vector_engine/error.hpp"
#include "vector_engine/filter.hpp"

namespace quorvel::vector_engine {

template <typename T>
using Result = platform::Result<T, VectorError>;

// How a search scores a stored vector s against the query q; higher is better. Scores are the
// 32-bit kernels' (simd.hpp) where those hold the true value to 32-bit precision, and are taken
// from 64-bit sums otherwise (tensor_store/vector_index/measure.hpp), so that any finite
// vectors give a finite score: a tiny vector keeps its direction and a huge one its length.
enum class SimilarityMetric : std::uint8_t {
  Cosine,      // dot(q, s) / (|q| |s|), 0 when either vector is all zeros
  Euclidean,   // 1 / (1 + |q - s|)
  DotProduct,  // dot(q, s), held at the largest finite float (with its sign) beyond it
};

// "Cosine", "Euclidean", "DotProduct".
std::string_view metric_name(SimilarityMetric metric);

struct VectorEngineConfig {
  // Longest vector a write or a plain search accepts; none: no limit.
  std::optional<std::uint64_t> max_dimension;
  // Most keys list_keys returns and search_entities looks at; none: all.
  std::optional<std::uint64_t> max_keys_per_scan;
  // Time a search may take before it fails with SearchTimeout; none: no deadline.
  std::optional<std::chrono::nanoseconds> search_timeout;
  // search_similar and search_similar_with_metric score on the shared pool from this many keys.
  std::uint64_t parallel_threshold = 5000;
  // Share of small components from which a vector is stored sparse.
  float sparsity_threshold = 0.5f;

  // Settings of the engine's configuration record that no operation reads.
  std::optional<std::uint64_t> default_dimension;
  std::optional<std::uint64_t> max_memory_bytes = 104'857'600;
  std::optional<std::uint64_t> max_embeddings = 1'000'000;
  std::uint64_t batch_size = 100;
  bool auto_index = false;
};

// The settings of one collection.
struct CollectionConfig {
  // When present, every vector stored or searched in the collection has this length.
  std::optional<std::uint64_t> dimension;
  SimilarityMetric metric = SimilarityMetric::Cosine;
};

// One similarity hit: the caller's key of the record and its score.
struct SearchResult {
  std::string key;
  float score = 0.0f;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// Metadata entries by name (without the "meta:" prefix of their fields).
using Metadata = std::map<std::string, tensor_store::TensorValue>;

// A vector as its record holds it: the dense list, or the sparse vector's pairs alone. Reading
// one never lays a sparse vector out at the dimension it declares.
using StoredVector = std::variant<std::vector<float>, tensor_store::SparseVector>;

// The query of a search: a dense list (viewed, not copied: it must outlive the query), or a
// sparse vector, which every search scores from its pairs with the bits its dense form would
// give (a NaN where that gives a NaN, its sign and payload unspecified), never laying it out
// at the dimension it declares (an index search, which takes dense lists only, lays out one of
// at most SparseVector::kMaxDenseDimension).
class QueryVector {
 public:
  // The empty dense list.
  QueryVector() = default;
  QueryVector(std::span<const float> dense) : dense_(dense) {}     // NOLINT: converts implicitly
  QueryVector(const std::vector<float>& dense) : dense_(dense) {}  // NOLINT: converts implicitly
  // Keeps the sparse vector's canonical form (of each position its last pair, no zero).
  explicit QueryVector(const tensor_store::SparseVector& sparse);
  QueryVector(const StoredVector& stored);  // NOLINT: converts implicitly

  // The length of the dense list, or the sparse vector's dimension.
  std::uint64_t dimension() const;
  // The eight-lane sum of squares of the dense form.
  float sum_of_squares() const;
  // Whether every component is zero (of either sign): the vector has no direction.
  bool is_zero() const;
  // Whether a search by `metric` finds nothing for this query: cosine and the dot product need
  // a direction; a Euclidean search scores every vector.
  bool finds_nothing_by(SimilarityMetric metric) const {
    return metric != SimilarityMetric::Euclidean && is_zero();
  }
  // The dense list; empty for a sparse query.
  std::span<const float> dense() const { return dense_; }
  // The canonical sparse form; null for a dense query.
  const tensor_store::SparseVector* sparse() const { return sparse_ ? &*sparse_ : nullptr; }

 private:
  std::span<const float> dense_;
  std::optional<tensor_store::SparseVector> sparse_;
};

class VectorEngine {
 public:
  // An engine over `store` with the default settings.
  static VectorEngine with_store(tensor_store::TensorStore store);
  static VectorEngine with_config(tensor_store::TensorStore store, VectorEngineConfig config);

  const VectorEngineConfig& config() const { return config_; }

  // --- Plain embeddings ---

  // Replaces the record under "emb:{key}" by one holding only the vector (earlier metadata is
  // gone). EmptyVector; DimensionMismatch (max_dimension, length) for a longer vector.
  Result<void> store_embedding(std::string_view key, std::vector<float> vector) const;
  // The stored vector as a dense list; NotFound when there is no record or no vector field,
  // DimensionTooLarge for a sparse vector of a dimension above SparseVector::kMaxDenseDimension.
  Result<std::vector<float>> get_embedding(std::string_view key) const;
  // The stored vector as the record holds it, for a search by key: NotFound as get_embedding,
  // and nothing is laid out whatever the dimension.
  Result<StoredVector> read_embedding(std::string_view key) const;
  // NotFound when no record is stored under the key. Calls are serialised with each other.
  Result<void> delete_embedding(std::string_view key) const;
  // Sets "meta:{name}" for every entry, keeping the record's other fields. NotFound when
  // there is no record or it holds no "vector" field.
  Result<void> update_metadata(std::string_view key, const Metadata& metadata) const;
  // Every "meta:" field of the record, by name; the record need not hold a vector.
  Result<Metadata> get_metadata(std::string_view key) const;
  // The plain keys (without "emb:") in no defined order, at most max_keys_per_scan of them.
  std::vector<std::string> list_keys_bounded() const;
  std::vector<std::string> list_keys() const;
  // The number of plain embeddings, not capped by max_keys_per_scan.
  std::uint64_t count() const;
  // The distinct lengths of the plain embeddings, or of the collection's when one is named,
  // ascending; a sparse vector counts by the dimension it declares. Empty when none is stored.
  // Reads the whole collection, so meant for explaining an empty search, not for every one.
  std::vector<std::uint64_t> stored_dimensions(std::optional<std::string_view> collection) const;
  // The refusal that storing `vector` (in `collection` when one is named) would meet, without
  // storing it: InvalidName, EmptyVector or DimensionMismatch, as the stores below give them.
  // Lets a caller check every entry of a batch before it stores any.
  Result<void> check_embedding(std::optional<std::string_view> collection,
                               std::span<const float> vector) const;

  // --- Collections ---

  Result<void> store_in_collection(std::string_view collection, std::string_view key,
                                   std::vector<float> vector) const;
  // Replaces the record under "coll:{collection}:emb:{key}". EmptyVector; DimensionMismatch
  // against the collection's dimension, then against max_dimension.
  Result<void> store_in_collection_with_metadata(std::string_view collection, std::string_view key,
                                                 std::vector<float> vector,
                                                 const Metadata& metadata) const;
  // NotFound carries "{collection}:{key}"; DimensionTooLarge as get_embedding.
  Result<std::vector<float>> get_from_collection(std::string_view collection,
                                                 std::string_view key) const;
  Result<StoredVector> read_from_collection(std::string_view collection,
                                            std::string_view key) const;
  Result<void> delete_from_collection(std::string_view collection, std::string_view key) const;

  // --- Entities ---

  // Sets the "_embedding" field of the record under `entity_key`, creating the record when
  // there is none; its other fields stay. EmptyVector; DimensionMismatch (max_dimension).
  Result<void> set_entity_embedding(std::string_view entity_key, std::vector<float> vector) const;
  // DimensionTooLarge as get_embedding.
  Result<std::vector<float>> get_entity_embedding(std::string_view entity_key) const;
  Result<StoredVector> read_entity_embedding(std::string_view entity_key) const;

  // --- Searches (each returns at most top_k hits, best first) ---
  //
  // A query of all zeros has no direction: the cosine and dot product searches answer no hits
  // for it, without reading the store; a Euclidean search scores every vector. A query of tiny
  // components is no such query.

  // Cosine over the plain embeddings, through the cached "_default" index when there is one.
  Result<std::vector<SearchResult>> search_similar(const QueryVector& query,
                                                   std::uint64_t top_k) const;
  Result<std::vector<SearchResult>> search_similar_with_metric(const QueryVector& query,
                                                               std::uint64_t top_k,
                                                               SimilarityMetric metric) const;
  // Under the collection's metric (Cosine when it has no settings), through the collection's
  // cached index when there is one.
  Result<std::vector<SearchResult>> search_in_collection(std::string_view collection,
                                                         const QueryVector& query,
                                                         std::uint64_t top_k) const;
  // Cosine over the "_embedding" field of every record; hit keys are the record keys.
  Result<std::vector<SearchResult>> search_entities(const QueryVector& query,
                                                    std::uint64_t top_k) const;
  // Through `index`, whose node i stands for keys[i]; hits keep the index's order, and nodes
  // past the end of `keys` are dropped. A query of another length than the index's vectors is
  // DimensionMismatch; a sparse query of a dimension above SparseVector::kMaxDenseDimension
  // that an index of that dimension would have to take is DimensionTooLarge.
  Result<std::vector<SearchResult>> search_with_hnsw(const tensor_store::HNSWIndex& index,
                                                     std::span<const std::string> keys,
                                                     const QueryVector& query,
                                                     std::uint64_t top_k) const;

  // Cosine similarity of two vectors the caller holds: EmptyVector, DimensionMismatch
  // (length of a, length of b), 0 when either is all zeros.
  static Result<float> compute_similarity(std::span<const float> a, std::span<const float> b);
  // dot(q, s) / (|s| query_norm), query_norm being the 32-bit root of the query's eight-lane
  // sum of squares; 0 when either vector is all zeros. Equal lengths expected.
  static float cosine_similarity(std::span<const float> query, std::span<const float> stored,
                                 float query_norm);
  static float compute_score(std::span<const float> query, std::span<const float> stored,
                             SimilarityMetric metric, float query_norm);

  // --- Metadata filters (filter.cpp) ---

  // The stored value against the filter's value: Less, Equal, Greater or NotComparable.
  static Ordering compare_tensor_value_to_filter(const tensor_store::TensorValue& stored,
                                                 const FilterValue& value);
  static bool evaluate_filter(const tensor_store::TensorData& record,
                              const FilterCondition& condition);
  // The condition on the plain record of `key`; false when it cannot be read.
  bool evaluate_filter_for_key(std::string_view key, const FilterCondition& condition) const;

  // Cosine search over the plain embeddings whose metadata pass `condition`. The settings
  // default to Auto, 0.1 and 3.
  Result<std::vector<SearchResult>> search_similar_filtered(
      const QueryVector& query, std::uint64_t top_k, const FilterCondition& condition,
      const std::optional<FilteredSearchConfig>& config = std::nullopt) const;
  Result<std::vector<SearchResult>> search_filtered_in_collection(
      std::string_view collection, const QueryVector& query, std::uint64_t top_k,
      const FilterCondition& condition,
      const std::optional<FilteredSearchConfig>& config = std::nullopt) const;

  // Drops the cached index of `name` ("_default" for the plain embeddings), if any.
  void invalidate_hnsw_cache(std::string_view name) const;
  // Drops every cached index.
  void invalidate_all_hnsw_caches() const;

  // For tests: the system fills neither the collection settings nor the index cache.
  void TEST_set_collection_config(std::string name, CollectionConfig config) const;
  void TEST_cache_index(std::string name, std::shared_ptr<tensor_store::HNSWIndex> index,
                        std::vector<std::string> keys) const;
  bool TEST_has_cached_index(std::string_view name) const;
  // The strategy the filtered searches choose (after resolving Auto).
  FilterStrategy TEST_plain_strategy(const FilterCondition& condition,
                                     const std::optional<FilteredSearchConfig>& config) const;
  FilterStrategy TEST_collection_strategy(std::string_view collection,
                                          const FilterCondition& condition,
                                          const std::optional<FilteredSearchConfig>& config) const;

 private:
  struct Shared;
  struct Deadline;
  class Scorer;

  VectorEngine(tensor_store::TensorStore store, VectorEngineConfig config);

  Result<void> check_vector(std::span<const float> vector,
                            std::optional<std::uint64_t> collection_dimension) const;
  std::optional<CollectionConfig> collection_config(std::string_view collection) const;
  // The argument checks of a collection search, then the collection's settings, if any.
  Result<std::optional<CollectionConfig>> searched_collection(std::string_view collection,
                                                              const QueryVector& query,
                                                              std::uint64_t top_k) const;
  Result<StoredVector> read_stored(const std::string& store_key, std::string_view field,
                                   std::string not_found_text) const;
  // The exact search shared by the searches that scan the store's records.
  Result<std::vector<SearchResult>> exact_search(const Scorer& scorer,
                                                 std::vector<std::string> keys,
                                                 const Deadline& deadline,
                                                 std::uint64_t top_k) const;
  // The exact search over the plain embeddings, reading the store's vector column in place;
  // the same hits, scores and order as exact_search over the scanned plain keys.
  Result<std::vector<SearchResult>> column_search(const QueryVector& query, float query_squares,
                                                  SimilarityMetric metric, const Deadline& deadline,
                                                  std::uint64_t top_k) const;
  // The cached-index answer for `name`, or nothing when there is no usable entry.
  std::optional<Result<std::vector<SearchResult>>> search_cached(std::string_view name,
                                                                 const QueryVector& query,
                                                                 std::uint64_t top_k,
                                                                 std::string_view prefix) const;
  FilterStrategy plain_strategy(const FilterCondition& condition,
                                const FilteredSearchConfig& settings) const;
  FilterStrategy collection_strategy(const std::string& prefix, const FilterCondition& condition,
                                     const FilteredSearchConfig& settings) const;
  Result<std::vector<SearchResult>> plain_pre_filter(const QueryVector& query, std::uint64_t top_k,
                                                     const FilterCondition& condition) const;

  VectorEngineConfig config_;
  // A handle whose writes guard themselves: the engine writes through it from const members.
  mutable tensor_store::TensorStore store_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::vector_engine
