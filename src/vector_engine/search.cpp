#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <shared_mutex>
#include <utility>

#include "platform/logging.hpp"
#include "platform/parallel.hpp"
#include "tensor_store/simd.hpp"
#include "vector_engine/engine_state.hpp"
#include "vector_engine/vector_engine.hpp"

namespace quorvel::vector_engine {

namespace simd = tensor_store::simd;

namespace {

constexpr std::string_view kSearchSimilar = "search_similar";
constexpr std::string_view kSearchWithMetric = "search_similar_with_metric";
constexpr std::string_view kSearchInCollection = "search_in_collection";
constexpr std::string_view kSearchEntities = "search_entities";
constexpr std::string_view kSearchWithHnsw = "search_with_hnsw";

// A query whose sum of squares is exactly zero (a NaN goes on).
bool zero_norm(float sum_of_squares) { return sum_of_squares == 0.0f; }

VectorError index_refusal(const tensor_store::EmbeddingStorageError& error) {
  return VectorError::dimension_mismatch(error.first(), error.second());
}

std::string strip_prefix(const std::string& key, std::string_view prefix) {
  if (key.starts_with(prefix)) return key.substr(prefix.size());
  return key;
}

}  // namespace

Result<void> check_search_arguments(std::span<const float> query, std::uint64_t top_k,
                                    std::optional<std::uint64_t> longest) {
  if (query.empty()) return platform::fail(VectorError::empty_vector());
  if (top_k == 0) return platform::fail(VectorError::invalid_top_k());
  if (longest && query.size() > *longest)
    return platform::fail(VectorError::dimension_mismatch(*longest, query.size()));
  return {};
}

void sort_by_score(std::vector<SearchResult>& hits) {
  // A bottom-up merge sort that moves a right-hand hit ahead only when its score is strictly
  // higher: stable, and well defined even when NaN scores make the order inconsistent.
  std::vector<SearchResult> buffer(hits.size());
  for (std::size_t width = 1; width < hits.size(); width *= 2) {
    for (std::size_t lo = 0; lo < hits.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, hits.size());
      const std::size_t hi = std::min(lo + 2 * width, hits.size());
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t out = lo;
      while (i < mid && j < hi) {
        if (hits[j].score > hits[i].score)
          buffer[out++] = std::move(hits[j++]);
        else
          buffer[out++] = std::move(hits[i++]);
      }
      while (i < mid) buffer[out++] = std::move(hits[i++]);
      while (j < hi) buffer[out++] = std::move(hits[j++]);
    }
    hits.swap(buffer);
  }
}

void sort_and_cut(std::vector<SearchResult>& hits, std::uint64_t top_k) {
  const bool has_nan = std::any_of(hits.begin(), hits.end(),
                                   [](const SearchResult& hit) { return std::isnan(hit.score); });
  if (has_nan || top_k >= hits.size()) {
    sort_by_score(hits);
    if (hits.size() > top_k) hits.resize(top_k);
    return;
  }
  // Without NaN the scores are totally ordered, and ranking by (score, position) selects
  // exactly the first top_k of the stable sort, without sorting the rest.
  std::vector<std::size_t> order(hits.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto better = [&](std::size_t a, std::size_t b) {
    return hits[a].score > hits[b].score || (hits[a].score == hits[b].score && a < b);
  };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top_k), order.end(),
                    better);
  std::vector<SearchResult> best;
  best.reserve(top_k);
  for (std::size_t i = 0; i < top_k; ++i) best.push_back(std::move(hits[order[i]]));
  hits.swap(best);
}

// Scores one record of an exact search: reads it, takes the search's field as a dense list of
// the query's length, and names the hit. Anything unreadable is no hit.
class VectorEngine::Scorer {
 public:
  enum class KeyForm {
    StripPlain,   // without a leading "emb:"
    StripPrefix,  // the key must begin with `prefix`, which is removed
    Whole,
  };

  Scorer(std::span<const float> query, float query_norm, SimilarityMetric metric,
         std::string_view field, KeyForm form, std::string prefix = {})
      : query_(query),
        query_norm_(query_norm),
        metric_(metric),
        field_(field),
        form_(form),
        prefix_(std::move(prefix)) {}

  std::optional<SearchResult> operator()(const tensor_store::TensorStore& store,
                                         const std::string& key) const {
    if (form_ == KeyForm::StripPrefix && !key.starts_with(prefix_)) return std::nullopt;
    auto record = store.get(key);
    if (!record) return std::nullopt;
    std::vector<float> expanded;
    const std::optional<std::span<const float>> vector = dense_view(*record, field_, expanded);
    if (!vector || vector->size() != query_.size()) return std::nullopt;
    const float score = compute_score(query_, *vector, metric_, query_norm_);
    switch (form_) {
      case KeyForm::StripPlain:
        return SearchResult{strip_prefix(key, kPlainPrefix), score};
      case KeyForm::StripPrefix:
        return SearchResult{key.substr(prefix_.size()), score};
      case KeyForm::Whole:
        break;
    }
    return SearchResult{key, score};
  }

 private:
  std::span<const float> query_;
  float query_norm_;
  SimilarityMetric metric_;
  std::string_view field_;
  KeyForm form_;
  std::string prefix_;
};

float VectorEngine::cosine_similarity(std::span<const float> query, std::span<const float> stored,
                                      float query_norm) {
  const float stored_squares = simd::sum_of_squares(stored);
  if (stored_squares == 0.0f || query_norm == 0.0f) return 0.0f;
  const std::optional<float> dot = simd::dot_product(query, stored);
  if (!dot) return 0.0f;
  return *dot / (std::sqrt(stored_squares) * query_norm);
}

float VectorEngine::compute_score(std::span<const float> query, std::span<const float> stored,
                                  SimilarityMetric metric, float query_norm) {
  switch (metric) {
    case SimilarityMetric::Cosine:
      return cosine_similarity(query, stored, query_norm);
    case SimilarityMetric::Euclidean: {
      const std::size_t n = std::min(query.size(), stored.size());
      float sum = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        const float d = query[i] - stored[i];
        sum += d * d;
      }
      return 1.0f / (std::sqrt(sum) + 1.0f);
    }
    case SimilarityMetric::DotProduct:
      break;
  }
  return simd::dot_product(query, stored).value_or(0.0f);
}

Result<float> VectorEngine::compute_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || b.empty()) return platform::fail(VectorError::empty_vector());
  if (a.size() != b.size())
    return platform::fail(VectorError::dimension_mismatch(a.size(), b.size()));
  const float a_squares = simd::sum_of_squares(a);
  if (a_squares == 0.0f) return 0.0f;
  return cosine_similarity(a, b, std::sqrt(a_squares));
}

Result<std::optional<CollectionConfig>> VectorEngine::searched_collection(
    std::string_view collection, std::span<const float> query, std::uint64_t top_k) const {
  QUORVEL_RETURN_IF_ERROR(check_search_arguments(query, top_k, std::nullopt));
  QUORVEL_RETURN_IF_ERROR(check_collection_name(collection));
  std::optional<CollectionConfig> settings = collection_config(collection);
  if (settings && settings->dimension && *settings->dimension != query.size())
    return platform::fail(VectorError::dimension_mismatch(*settings->dimension, query.size()));
  return settings;
}

Result<std::vector<SearchResult>> VectorEngine::exact_search(const Scorer& scorer,
                                                             std::vector<std::string> keys,
                                                             bool parallel,
                                                             const Deadline& deadline,
                                                             std::uint64_t top_k) const {
  QUORVEL_RETURN_IF_ERROR(deadline.check());
  std::vector<SearchResult> hits;
  if (parallel && keys.size() >= config_.parallel_threshold) {
    auto scored = platform::parallel::map_indexed(
        keys.size(), [&](std::size_t i) { return scorer(store_, keys[i]); });
    for (auto& hit : scored)
      if (hit) hits.push_back(std::move(*hit));
  } else {
    for (const std::string& key : keys)
      if (auto hit = scorer(store_, key)) hits.push_back(std::move(*hit));
  }
  QUORVEL_RETURN_IF_ERROR(deadline.check());
  sort_and_cut(hits, top_k);
  return hits;
}

std::optional<Result<std::vector<SearchResult>>> VectorEngine::search_cached(
    std::string_view name, std::span<const float> query, std::uint64_t top_k,
    std::string_view prefix) const {
  std::shared_lock hold(shared_->cache_mutex);
  const auto entry = shared_->cache.find(std::string(name));
  if (entry == shared_->cache.end() || entry->second.keys.empty()) return std::nullopt;
  const CachedIndex& cached = entry->second;
  auto found = cached.index->search(query, top_k);
  if (!found)
    return Result<std::vector<SearchResult>>(platform::fail(index_refusal(found.error())));
  std::vector<SearchResult> hits;
  for (const auto& [id, score] : *found) {
    if (id < cached.keys.size()) hits.push_back({strip_prefix(cached.keys[id], prefix), score});
  }
  sort_and_cut(hits, top_k);
  return hits;
}

Result<std::vector<SearchResult>> VectorEngine::search_similar(std::span<const float> query,
                                                               std::uint64_t top_k) const {
  platform::log::Span span(kSearchSimilar, kLogTarget,
                           {{"query_dim", query.size()}, {"top_k", top_k}});
  const Deadline deadline(store_.env(), config_, kSearchSimilar);
  QUORVEL_RETURN_IF_ERROR(check_search_arguments(query, top_k, config_.max_dimension));
  const float squares = simd::sum_of_squares(query);
  if (zero_norm(squares)) return std::vector<SearchResult>{};
  if (auto cached = search_cached(kDefaultCacheName, query, top_k, kPlainPrefix))
    return std::move(*cached);
  const Scorer scorer(query, std::sqrt(squares), SimilarityMetric::Cosine, kVectorField,
                      Scorer::KeyForm::StripPlain);
  return exact_search(scorer, store_.scan(kPlainPrefix), true, deadline, top_k);
}

Result<std::vector<SearchResult>> VectorEngine::search_similar_with_metric(
    std::span<const float> query, std::uint64_t top_k, SimilarityMetric metric) const {
  platform::log::Span span(
      kSearchWithMetric, kLogTarget,
      {{"query_dim", query.size()}, {"top_k", top_k}, {"metric", metric_name(metric)}});
  const Deadline deadline(store_.env(), config_, kSearchWithMetric);
  QUORVEL_RETURN_IF_ERROR(check_search_arguments(query, top_k, std::nullopt));
  const float squares = simd::sum_of_squares(query);
  if (metric != SimilarityMetric::Euclidean && zero_norm(squares))
    return std::vector<SearchResult>{};
  const Scorer scorer(query, std::sqrt(squares), metric, kVectorField, Scorer::KeyForm::StripPlain);
  return exact_search(scorer, store_.scan(kPlainPrefix), true, deadline, top_k);
}

Result<std::vector<SearchResult>> VectorEngine::search_in_collection(std::string_view collection,
                                                                     std::span<const float> query,
                                                                     std::uint64_t top_k) const {
  platform::log::Span span(
      kSearchInCollection, kLogTarget,
      {{"collection", collection}, {"query_dim", query.size()}, {"top_k", top_k}});
  const Deadline deadline(store_.env(), config_, kSearchInCollection);
  QUORVEL_ASSIGN_OR_RETURN(const std::optional<CollectionConfig> settings,
                           searched_collection(collection, query, top_k));
  const SimilarityMetric metric = settings ? settings->metric : SimilarityMetric::Cosine;
  const std::string prefix = collection_prefix(collection);
  const float squares = simd::sum_of_squares(query);
  if (metric == SimilarityMetric::Cosine && zero_norm(squares)) return std::vector<SearchResult>{};
  if (auto cached = search_cached(collection, query, top_k, prefix)) return std::move(*cached);
  const Scorer scorer(query, std::sqrt(squares), metric, kVectorField, Scorer::KeyForm::StripPrefix,
                      prefix);
  return exact_search(scorer, store_.scan(prefix), false, deadline, top_k);
}

Result<std::vector<SearchResult>> VectorEngine::search_entities(std::span<const float> query,
                                                                std::uint64_t top_k) const {
  platform::log::Span span(kSearchEntities, kLogTarget,
                           {{"query_dim", query.size()}, {"top_k", top_k}});
  const Deadline deadline(store_.env(), config_, kSearchEntities);
  QUORVEL_RETURN_IF_ERROR(check_search_arguments(query, top_k, config_.max_dimension));
  const float squares = simd::sum_of_squares(query);
  if (zero_norm(squares)) return std::vector<SearchResult>{};
  std::vector<std::string> keys = store_.scan("");
  if (config_.max_keys_per_scan && keys.size() > *config_.max_keys_per_scan)
    keys.resize(*config_.max_keys_per_scan);
  const Scorer scorer(query, std::sqrt(squares), SimilarityMetric::Cosine, kEntityField,
                      Scorer::KeyForm::Whole);
  return exact_search(scorer, std::move(keys), false, deadline, top_k);
}

Result<std::vector<SearchResult>> VectorEngine::search_with_hnsw(
    const tensor_store::HNSWIndex& index, std::span<const std::string> keys,
    std::span<const float> query, std::uint64_t top_k) const {
  const Deadline deadline(store_.env(), config_, kSearchWithHnsw);
  QUORVEL_RETURN_IF_ERROR(check_search_arguments(query, top_k, std::nullopt));
  auto found = index.search(query, top_k);
  if (!found) return platform::fail(index_refusal(found.error()));
  QUORVEL_RETURN_IF_ERROR(deadline.check());
  std::vector<SearchResult> hits;
  for (const auto& [id, score] : *found) {
    if (id < keys.size()) hits.push_back({keys[id], score});
  }
  return hits;
}

}  // namespace quorvel::vector_engine
