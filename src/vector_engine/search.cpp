/*
 * Ranks stored vectors against a query by cosine, Euclidean or dot product score. A search by name
 * checks its arguments, returns no hits for a query that cannot match, and then either asks a
 * cached index or scores exactly. Exact search has two routes: plain embeddings are scored in
 * batches from the vector column, while collections and entities are read record by record through
 * Scorer. Both routes share the same scoring functions, so that a vector scores the same, bit for
 * bit, whether it is dense or sparse. Sums are taken in 32 bits first, with wider ones computed
 * when those do not hold.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numeric>
#include <set>
#include <shared_mutex>
#include <utility>

#include "platform/logging.hpp"
#include "platform/parallel.hpp"
#include "tensor_store/slabs/slab_router.hpp"
#include "tensor_store/slabs/vector_column.hpp"
#include "tensor_store/vector_index/measure.hpp"
#include "tensor_store/vector_index/simd.hpp"
#include "vector_engine/engine_state.hpp"
#include "vector_engine/vector_engine.hpp"

namespace quorvel::vector_engine {

namespace measure = tensor_store::measure;
namespace simd = tensor_store::simd;

namespace {

// Each name is handed to the deadline of its search, and all but the last also label a log span.
constexpr std::string_view kSearchSimilar = "search_similar";
constexpr std::string_view kSearchWithMetric = "search_similar_with_metric";
constexpr std::string_view kSearchInCollection = "search_in_collection";
constexpr std::string_view kSearchEntities = "search_entities";
constexpr std::string_view kSearchWithHnsw = "search_with_hnsw";

// Whatever the index refuses is reported as a dimension mismatch carrying the two numbers of the
// refusal.
VectorError index_refusal(const tensor_store::EmbeddingStorageError& error) {
  return VectorError::dimension_mismatch(error.first(), error.second());
}

// A key without the prefix comes back unchanged, so an index may hold either form: with the prefix
// "a:", both "a:k" and "k" become "k".
std::string strip_prefix(const std::string& key, std::string_view prefix) {
  if (key.starts_with(prefix)) return key.substr(prefix.size());
  return key;
}

}  // namespace

// The order decides which error a caller sees when several apply: an empty query first, then a
// zero top_k, then the length. Without `longest` there is no upper limit on the length.
Result<void> check_search_arguments(const QueryVector& query, std::uint64_t top_k,
                                    std::optional<std::uint64_t> longest) {
  if (query.dimension() == 0) return platform::fail(VectorError::empty_vector());
  if (top_k == 0) return platform::fail(VectorError::invalid_top_k());
  if (longest && query.dimension() > *longest)
    return platform::fail(VectorError::dimension_mismatch(*longest, query.dimension()));
  return {};
}

// The canonical form is made once here because is_zero() and the sparse scoring rely on it.
// Whether sparse_ is set is what tells the two kinds of query apart from then on.
QueryVector::QueryVector(const tensor_store::SparseVector& sparse) : sparse_(sparse.canonical()) {}

QueryVector::QueryVector(const StoredVector& stored) {
  if (const auto* dense = std::get_if<std::vector<float>>(&stored)) {
    dense_ = *dense;
  } else {
    sparse_ = std::get<tensor_store::SparseVector>(stored).canonical();
  }
}

// For a sparse query this is the length of its dense form, not the number of values it keeps, so
// it can be compared directly with the size of a dense vector.
std::uint64_t QueryVector::dimension() const {
  return sparse_ ? sparse_->dimension() : dense_.size();
}

// The sparse sum follows the eight-lane order so that it rounds like the sum over the dense form.
// A plain running sum could differ in the last bits and break the equality of dense and sparse
// scores.
float QueryVector::sum_of_squares() const {
  return sparse_ ? sparse_->eight_lane_sum_of_squares() : simd::sum_of_squares(dense_);
}

bool QueryVector::is_zero() const {
  // The canonical sparse form keeps no zero.
  if (sparse_) return sparse_->values().empty();
  // Negative zero equals 0.0f and counts as zero, while NaN does not. An empty list would pass as
  // zero too, which is why the searches check the arguments first.
  return std::all_of(dense_.begin(), dense_.end(), [](float x) { return x == 0.0f; });
}

void sort_by_score(std::vector<SearchResult>& hits) {
  // A bottom-up merge sort that moves a right-hand hit ahead only when its score is strictly
  // higher: stable, and well defined even when NaN scores make the order inconsistent.
  std::vector<SearchResult> buffer(hits.size());
  // Sorted runs double in length with each pass. Scores 1, 3, 3, 2 become 3, 1 and 3, 2 at width
  // 1, then 3, 3, 2, 1 at width 2, with the two equal hits still in their first order.
  for (std::size_t width = 1; width < hits.size(); width *= 2) {
    for (std::size_t lo = 0; lo < hits.size(); lo += 2 * width) {
      // Both bounds are clamped to the end. With 5 hits at width 1 the last run starts at 4 and
      // has mid == hi == 5, so its single hit is moved over without a partner.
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
    // After each pass the merged runs are in the buffer and `hits` holds moved-from objects. The
    // swap makes the merged runs the input of the next pass, and the result after the last one.
    hits.swap(buffer);
  }
}

// Sorts best first and keeps at most top_k hits, with equal scores in the order they came in.
// Callers use that order as the tie-break, so it carries meaning.
void sort_and_cut(std::vector<SearchResult>& hits, std::uint64_t top_k) {
  const bool has_nan = std::any_of(hits.begin(), hits.end(),
                                   [](const SearchResult& hit) { return std::isnan(hit.score); });
  // NaN must not reach partial_sort below, whose comparison has to be a strict weak order. The
  // size test also keeps `begin() + top_k` within the list.
  if (has_nan || top_k >= hits.size()) {
    sort_by_score(hits);
    if (hits.size() > top_k) hits.resize(top_k);
    return;
  }
  // Without NaN the scores are totally ordered, and ranking by (score, position) selects
  // exactly the first top_k of the stable sort, without sorting the rest.
  std::vector<std::size_t> order(hits.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The position breaks ties, since partial_sort is not stable by itself. For scores 0.5, 0.9, 0.5
  // and top_k 2 the order is 1, 0: the earlier of the two equal hits wins.
  const auto better = [&](std::size_t a, std::size_t b) {
    return hits[a].score > hits[b].score || (hits[a].score == hits[b].score && a < b);
  };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top_k), order.end(),
                    better);
  std::vector<SearchResult> best;
  best.reserve(top_k);
  // Moving out of `hits` is possible because `order` holds each position once.
  for (std::size_t i = 0; i < top_k; ++i) best.push_back(std::move(hits[order[i]]));
  hits.swap(best);
}

// Scores one record of an exact search: reads it, takes the search's field as a dense list of
// the query's length, and names the hit. Anything unreadable is no hit.
class VectorEngine::Scorer {
 public:
  enum class KeyForm {
    StripPrefix,  // the key must begin with `prefix`, which is removed
    Whole,
  };

  // The scorer keeps a view of the field name and a pointer to the query's sparse form, so both
  // the name and the query must outlive it.
  Scorer(const QueryVector& query, float query_squares, SimilarityMetric metric,
         std::string_view field, KeyForm form, std::string prefix = {})
      : query_(query, query_squares),
        metric_(metric),
        field_(field),
        form_(form),
        prefix_(std::move(prefix)) {}

  std::optional<SearchResult> operator()(const tensor_store::TensorStore& store,
                                         const std::string& key) const {
    // The prefix is tested before the record is read, and it also makes the substr below valid.
    if (form_ == KeyForm::StripPrefix && !key.starts_with(prefix_)) return std::nullopt;
    auto record = store.get(key);
    if (!record) return std::nullopt;
    // A record without the field, or with a vector of another length, gives no score here and is
    // left out of the search without an error.
    const std::optional<float> score = score_field(*record, field_, query_, metric_);
    if (!score) return std::nullopt;
    switch (form_) {
      case KeyForm::StripPrefix:
        return SearchResult{key.substr(prefix_.size()), *score};
      case KeyForm::Whole:
        break;
    }
    return SearchResult{key, *score};
  }

 private:
  ScoringQuery query_;
  SimilarityMetric metric_;
  std::string_view field_;
  KeyForm form_;
  std::string prefix_;
};

// `squares` stays 0 here because score_dense() reads it just for a sparse query, which the other
// constructor sets up. `finite` lets score_sparse() decide whether skipping the zeros of a sparse
// vector is allowed.
ScoringQuery::ScoringQuery(std::span<const float> values, float norm)
    : values(values),
      dimension(values.size()),
      squares(0.0f),
      norm(norm),
      finite(std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); })) {}

ScoringQuery::ScoringQuery(const QueryVector& query, float squares)
    : ScoringQuery(query.dense(), std::sqrt(squares)) {
  // The delegated constructor took the dimension from the dense list, which says nothing about a
  // sparse query, so it is replaced. `sparse` must be set before the last line, because
  // wide_squares_of_values() picks the form to sum by it.
  sparse = query.sparse();
  dimension = query.dimension();
  this->squares = squares;
  known_wide_squares_ = wide_squares_of_values();
}

// A query built for a whole search has this sum ready, so parallel batches merely read it. One
// built from a single stored row in score_dense() has none, and pays for it just when it is asked.
double ScoringQuery::wide_squares() const {
  return known_wide_squares_ ? *known_wide_squares_ : wide_squares_of_values();
}

double ScoringQuery::wide_squares_of_values() const {
  return sparse != nullptr ? sparse->wide_sum_of_squares() : simd::wide_sum_of_squares(values);
}

// `squares` belongs to the stored vector, not to the query, and must be its eight-lane sum. Both
// vectors need the same dimension, which callers check beforehand.
float score_sparse(const ScoringQuery& query, const tensor_store::SparseVector& sparse,
                   float squares, SimilarityMetric metric) {
  if (metric == SimilarityMetric::Euclidean) {
    const tensor_store::SparseVector* other = query.sparse;
    // With two sparse sides the distance is taken between them. Otherwise the sparse side does the
    // work against the dense query. The differences are summed in index order to round like the
    // loop in compute_score().
    const float distance = other != nullptr ? other->squared_distance_in_order(sparse)
                                            : sparse.squared_distance_in_order(query.values);
    return measure::euclidean_score(distance, [&] {
      return other != nullptr ? other->wide_squared_distance(sparse)
                              : sparse.wide_squared_distance(query.values);
    });
  }
  // Only where a dense query is finite do the dense form's zeros add nothing; the dense form is
  // then of the query's own length. A sparse query's pairs meet every value of the other side.
  if (query.sparse == nullptr && !query.finite) {
    return VectorEngine::compute_score(query.values, sparse.to_dense(), metric, query.norm);
  }
  const float dot = query.sparse != nullptr ? query.sparse->eight_lane_dot(sparse)
                                            : sparse.eight_lane_dot(query.values);
  // Passed on as a function so that the wider sum costs nothing unless the measure asks for it.
  const auto wide_dot = [&] {
    return query.sparse != nullptr ? query.sparse->wide_dot(sparse) : sparse.wide_dot(query.values);
  };
  const float norm = std::sqrt(squares);
  if (metric == SimilarityMetric::DotProduct)
    return measure::dot(dot, [&] { return std::pair(norm, query.norm); }, wide_dot);
  // A cosine that does not exist, as for a vector of zeros, becomes the score 0 rather than an
  // error.
  return measure::cosine(dot, norm, query.norm,
                         [&] {
                           return measure::WideSums{wide_dot(), sparse.wide_sum_of_squares(),
                                                    query.wide_squares()};
                         })
      .value_or(0.0f);
}

// For a dense query `squares` goes unused. For a sparse one the roles are swapped: a stored {3, 4}
// arrives with squares 25 and becomes a query of norm 5, while the real query's own squares take
// the place of the stored vector's.
float score_dense(const ScoringQuery& query, std::span<const float> stored, float squares,
                  SimilarityMetric metric) {
  if (query.sparse == nullptr)
    return VectorEngine::compute_score(query.values, stored, metric, query.norm);
  // Every measure is symmetric in its two lists, bit for bit (products and squared differences
  // do not depend on the order of their operands, nor does the denominator |q| |s|): the stored
  // list is scored as the query of the sparse one.
  return score_sparse(ScoringQuery(stored, std::sqrt(squares)), *query.sparse, query.squares,
                      metric);
}

// Finds out which form the field has and picks the matching scoring function. No value means that
// the field is missing, is not a vector or has another length than the query.
std::optional<float> score_field(const tensor_store::TensorData& record, std::string_view field,
                                 const ScoringQuery& query, SimilarityMetric metric) {
  const tensor_store::TensorValue* value = record.get(field);
  if (value == nullptr) return std::nullopt;
  if (const auto* dense = value->as_vector()) {
    if (dense->size() != query.dimension) return std::nullopt;
    // Two dense lists go straight to compute_score(), which sums the squares itself when its
    // measure needs them, so that no sum is taken here for nothing.
    if (query.sparse == nullptr)
      return VectorEngine::compute_score(query.values, *dense, metric, query.norm);
    return score_dense(query, *dense, simd::sum_of_squares(*dense), metric);
  }
  const auto* sparse = value->as_sparse();
  if (sparse == nullptr || sparse->dimension() != query.dimension) return std::nullopt;
  if (sparse->is_canonical())
    return score_sparse(query, *sparse, sparse->eight_lane_sum_of_squares(), metric);
  // A stored sparse vector need not be canonical, but the scoring expects it to be. It is brought
  // into that form first, and its squares are summed over that same form.
  const tensor_store::SparseVector pairs = sparse->canonical();
  return score_sparse(query, pairs, pairs.eight_lane_sum_of_squares(), metric);
}

namespace {

// The cosine similarity of a dense row against a dense query of norm `query_norm` whose
// 32-bit dot product with it is `dot`; 0 when either is all zeros. query_wide_squares() gives
// the query's wide sum of squares, asked for only on the rare path.
template <typename QueryWideSquares>
float dense_cosine(std::span<const float> query, float query_norm,
                   QueryWideSquares query_wide_squares, std::span<const float> row,
                   float row_squares, float dot) {
  return measure::cosine(dot, std::sqrt(row_squares), query_norm,
                         [&] {
                           return measure::WideSums{simd::wide_dot(query, row),
                                                    simd::wide_sum_of_squares(row),
                                                    query_wide_squares()};
                         })
      .value_or(0.0f);
}

// The dot product score of a dense row against a dense query, from their 32-bit dot product;
// row_squares() gives the row's eight-lane sum of squares, asked for only when the dot product
// is small.
template <typename RowSquares>
float dense_dot(std::span<const float> query, float query_norm, std::span<const float> row,
                float dot, RowSquares row_squares) {
  return measure::dot(
      dot, [&] { return std::pair(std::sqrt(row_squares()), query_norm); },
      [&] { return simd::wide_dot(query, row); });
}

}  // namespace

// `query_norm` must be the norm of `query`; it is passed in so that a search computes it once for
// many vectors. For {3, 4} and {4, 3} the dot product is 24 and both norms are 5, which gives 24 /
// 25 = 0.96.
float VectorEngine::cosine_similarity(std::span<const float> query, std::span<const float> stored,
                                      float query_norm) {
  const std::optional<float> dot = simd::dot_product(query, stored);
  // Lists that have no dot product score 0 here; compute_similarity() reports differing lengths as
  // an error instead.
  if (!dot) return 0.0f;
  return dense_cosine(
      query, query_norm, [&] { return simd::wide_sum_of_squares(query); }, stored,
      simd::sum_of_squares(stored), *dot);
}

float VectorEngine::compute_score(std::span<const float> query, std::span<const float> stored,
                                  SimilarityMetric metric, float query_norm) {
  switch (metric) {
    case SimilarityMetric::Cosine:
      return cosine_similarity(query, stored, query_norm);
    case SimilarityMetric::Euclidean: {
      // The distance covers just the common length: a query of 3 values against a stored list of 2
      // compares the first two.
      const std::size_t n = std::min(query.size(), stored.size());
      float sum = 0.0f;
      // One 32-bit sum in index order. Splitting it into lanes would change the rounding, and the
      // sparse distance, which is summed in the same order, would no longer match bit for bit.
      for (std::size_t i = 0; i < n; ++i) {
        const float d = query[i] - stored[i];
        sum += d * d;
      }
      return measure::euclidean_score(
          sum, [&] { return simd::wide_squared_distance(query.first(n), stored); });
    }
    case SimilarityMetric::DotProduct:
      break;
  }
  const std::optional<float> dot = simd::dot_product(query, stored);
  if (!dot) return 0.0f;
  return dense_dot(query, query_norm, stored, *dot,
                   [&] { return simd::sum_of_squares(stored.first(query.size())); });
}

// Unlike the scoring functions above, this one reports empty lists and differing lengths as
// errors, so a 0 from it is a real score.
Result<float> VectorEngine::compute_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || b.empty()) return platform::fail(VectorError::empty_vector());
  if (a.size() != b.size())
    return platform::fail(VectorError::dimension_mismatch(a.size(), b.size()));
  return cosine_similarity(a, b, std::sqrt(simd::sum_of_squares(a)));
}

// Checks the arguments before the name, and the name before looking up the settings. An empty
// optional inside a successful result means that the collection has no settings, and the caller
// then falls back to cosine.
Result<std::optional<CollectionConfig>> VectorEngine::searched_collection(
    std::string_view collection, const QueryVector& query, std::uint64_t top_k) const {
  QUORVEL_RETURN_IF_ERROR(check_search_arguments(query, top_k, std::nullopt));
  QUORVEL_RETURN_IF_ERROR(check_collection_name(collection));
  std::optional<CollectionConfig> settings = collection_config(collection);
  // Settings without a dimension accept a query of any length. Records of another length are then
  // left out one by one during scoring.
  if (settings && settings->dimension && *settings->dimension != query.dimension())
    return platform::fail(VectorError::dimension_mismatch(*settings->dimension, query.dimension()));
  return settings;
}

Result<std::vector<SearchResult>> VectorEngine::exact_search(const Scorer& scorer,
                                                             std::vector<std::string> keys,
                                                             const Deadline& deadline,
                                                             std::uint64_t top_k) const {
  // The deadline is checked before and after the scoring loop, not for each key. A search that
  // runs out of time in between returns the error and drops its hits.
  QUORVEL_RETURN_IF_ERROR(deadline.check());
  std::vector<SearchResult> hits;
  for (const std::string& key : keys)
    if (auto hit = scorer(store_, key)) hits.push_back(std::move(*hit));
  QUORVEL_RETURN_IF_ERROR(deadline.check());
  // Hits arrive in the order of `keys` and the sort is stable, so equal scores rank in scan order.
  sort_and_cut(hits, top_k);
  return hits;
}

namespace {

// Rows scored at a time: one batch of pointers for the many-vector kernels, and the grain of
// the parallel scoring.
constexpr std::size_t kScoreBatch = 256;

// The score of rows [begin, end) of `block` (its dense rows, then its sparse ones), bit for
// bit what VectorEngine::compute_score gives for each row's dense form.
void score_rows(const tensor_store::VectorColumn::Block& block, const ScoringQuery& scoring,
                SimilarityMetric metric, std::size_t begin, std::size_t end, float* scores) {
  // Row numbers run through the dense rows and on into the sparse ones. With 300 dense and 20
  // sparse rows, the range [256, 320) scores rows 300 to 319 in the first loop, then `end` drops
  // to 300 and rows 256 to 299 follow below.
  const std::size_t dense_rows = block.count();
  for (std::size_t i = std::max(begin, dense_rows); i < end; ++i) {
    const tensor_store::VectorColumn::SparseRow& row = block.sparse[i - dense_rows];
    scores[i] = score_sparse(scoring, row.vector, row.squares, metric);
  }
  end = std::min(end, dense_rows);
  if (begin >= end) return;
  const std::size_t dimension = block.dimension;
  // A sparse query cannot use the many-vector kernel, which takes a dense list, so the dense rows
  // are scored singly.
  if (scoring.sparse != nullptr) {
    for (std::size_t i = begin; i < end; ++i)
      scores[i] = score_dense(scoring, {block.row(i), dimension}, block.squares[i], metric);
    return;
  }
  const std::span<const float> query = scoring.values;
  const float query_norm = scoring.norm;
  if (metric == SimilarityMetric::Euclidean) {
    for (std::size_t i = begin; i < end; ++i) {
      scores[i] = VectorEngine::compute_score(query, {block.row(i), dimension}, metric, query_norm);
    }
    return;
  }
  const bool cosine = metric == SimilarityMetric::Cosine;
  std::array<const float*, kScoreBatch> rows;
  std::array<float, kScoreBatch> dots;
  for (std::size_t i = begin; i < end; i += kScoreBatch) {
    const std::size_t n = std::min(kScoreBatch, end - i);
    // The kernel takes row pointers, and `rows` is also read again if the batch has to be
    // rescored. The last batch may be shorter than kScoreBatch, so `n` bounds every use of the
    // arrays.
    for (std::size_t j = 0; j < n; ++j) rows[j] = block.row(i + j);
    simd::dot_products(query, std::span<const float* const>(rows.data(), n), dots.data());
    // The 32-bit scores of the whole batch first, one pass over the batch; a batch holding a
    // row whose 32-bit sums do not hold (rare) is scored again row by row.
    const float* squares = &block.squares[i];
    // The flag is gathered with &= instead of leaving the loop, which keeps the pass free of
    // branches. The scores written meanwhile count just if the whole batch holds; a row of zeros,
    // for instance, divides 0 by 0 here.
    bool hold = true;
    if (cosine) {
      for (std::size_t j = 0; j < n; ++j) {
        const float norm = std::sqrt(squares[j]);
        hold &= measure::cosine_holds(dots[j], norm, query_norm);
        scores[i + j] = dots[j] / (norm * query_norm);
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        hold &= measure::dot_holds(dots[j], std::sqrt(squares[j]), query_norm);
        scores[i + j] = dots[j];
      }
    }
    if (hold) continue;
    // The dot products and squares are reused, so this costs wider sums just for rows that need
    // them. Rows whose 32-bit sums did hold get the same score again.
    for (std::size_t j = 0; j < n; ++j) {
      const std::span<const float> row(rows[j], dimension);
      scores[i + j] = cosine
                          ? dense_cosine(
                                query, query_norm, [&] { return scoring.wide_squares(); }, row,
                                squares[j], dots[j])
                          : dense_dot(query, query_norm, row, dots[j], [&] { return squares[j]; });
    }
  }
}

}  // namespace

Result<std::vector<SearchResult>> VectorEngine::column_search(const QueryVector& query,
                                                              float query_squares,
                                                              SimilarityMetric metric,
                                                              const Deadline& deadline,
                                                              std::uint64_t top_k) const {
  QUORVEL_RETURN_IF_ERROR(deadline.check());
  // The pin keeps this set of slabs alive for the whole search. The column, the block and its keys
  // are all read through it, so it must not be released before the hits are built.
  const std::shared_ptr<const tensor_store::SlabSet> slabs = store_.router().pin();
  const tensor_store::VectorColumn::Reader column = slabs->vectors->read(*slabs->metadata);
  const tensor_store::VectorColumn::Block* block = column.block(query.dimension());
  // No block means that no plain vector of this length is stored, which is an empty answer and not
  // an error.
  if (block == nullptr) return std::vector<SearchResult>{};
  const ScoringQuery scoring(query, query_squares);
  const std::size_t n = block->rows();
  std::vector<float> scores(n);
  if (n >= config_.parallel_threshold) {
    // Rounds up, so 600 rows make (600 + 255) / 256 = 3 batches, the last covering rows 512 to
    // 599. Batches write to separate ranges of `scores` and merely read the query, so they need no
    // lock.
    const std::size_t batches = (n + kScoreBatch - 1) / kScoreBatch;
    platform::parallel::for_each_index(batches, [&](std::size_t b) {
      score_rows(*block, scoring, metric, b * kScoreBatch, std::min(n, (b + 1) * kScoreBatch),
                 scores.data());
    });
  } else {
    score_rows(*block, scoring, metric, 0, n, scores.data());
  }
  QUORVEL_RETURN_IF_ERROR(deadline.check());

  // Cuts off the prefix by length alone, relying on keys in the vector column to start with
  // kPlainPrefix. Names are built just for the rows passed to it, as each one allocates a string.
  const auto hit = [&](std::size_t i) {
    return SearchResult{block->key(i).substr(kPlainPrefix.size()), scores[i]};
  };
  std::vector<SearchResult> hits;
  if (std::any_of(scores.begin(), scores.end(), [](float s) { return std::isnan(s); })) {
    // NaN leaves the scores without a total order: rank exactly as the scan of the keys in
    // their stored order does.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Block order is not key order, so the rows are sorted by key first. The stable ranking in
    // sort_and_cut() then starts from the same order as a scan would.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return block->key(a) < block->key(b); });
    hits.reserve(n);
    for (std::size_t i : order) hits.push_back(hit(i));
    sort_and_cut(hits, top_k);
    return hits;
  }
  // Equal scores rank by key, as in the scan of the keys in their stored order.
  const auto better = [&](std::size_t a, std::size_t b) {
    return scores[a] > scores[b] || (scores[a] == scores[b] && block->key(a) < block->key(b));
  };
  // top_k may be far larger than the number of rows, so the smaller of the two bounds the memory
  // reserved below.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, n));
  std::vector<std::size_t> best;
  best.reserve(wanted + 1);
  // Keeps the best rows in a heap ordered by `better`, which puts the worst kept row in front. For
  // scores 0.2, 0.9, 0.5 and two wanted, the heap first holds 0.2 and 0.9; then 0.5 beats the
  // front and replaces 0.2. This avoids sorting rows that are not returned.
  for (std::size_t i = 0; i < n; ++i) {
    if (best.size() < wanted) {
      best.push_back(i);
      std::push_heap(best.begin(), best.end(), better);
    } else if (wanted > 0 && better(i, best.front())) {
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = i;
      std::push_heap(best.begin(), best.end(), better);
    }
  }
  // Sorting by `better` puts the better row first, so the result is already ranked from best to
  // worst.
  std::sort_heap(best.begin(), best.end(), better);
  hits.reserve(best.size());
  for (std::size_t i : best) hits.push_back(hit(i));
  return hits;
}

// Without a collection the lengths come from the vector column. A collection has to be scanned
// record by record, and the set removes duplicates and sorts the lengths in ascending order.
std::vector<std::uint64_t> VectorEngine::stored_dimensions(
    std::optional<std::string_view> collection) const {
  if (!collection) {
    const std::shared_ptr<const tensor_store::SlabSet> slabs = store_.router().pin();
    const std::vector<std::size_t> found = slabs->vectors->read(*slabs->metadata).dimensions();
    return {found.begin(), found.end()};
  }
  // An invalid name yields an empty list, as the return type has no room for an error.
  if (!check_collection_name(*collection)) return {};
  std::set<std::uint64_t> found;
  const std::string prefix = collection_prefix(*collection);
  for (const std::string& key : store_.scan(prefix)) {
    store_.read(key, [&](const tensor_store::TensorData& record) {
      const tensor_store::TensorValue* value = record.get(kVectorField);
      if (value == nullptr) return;
      // Vectors of length zero are left out in both forms, because a query of that length is
      // refused anyway.
      if (const auto* dense = value->as_vector(); dense != nullptr && !dense->empty()) {
        found.insert(dense->size());
      } else if (const auto* sparse = value->as_sparse();
                 sparse != nullptr && sparse->dimension() > 0) {
        found.insert(sparse->dimension());
      }
    });
  }
  return {found.begin(), found.end()};
}

namespace {

// An index search for `query`. An index takes dense lists only: a sparse query is laid out for
// it only when the index holds vectors of its length, and then up to the largest dense
// dimension. An empty index finds nothing, and one of another dimension refuses the length,
// as for any query; a wider query that an index of its own dimension would have to take is
// refused as too large.
Result<std::vector<tensor_store::HNSWIndex::Hit>> index_search(const tensor_store::HNSWIndex& index,
                                                               const QueryVector& query,
                                                               std::uint64_t k) {
  const tensor_store::SparseVector* sparse = query.sparse();
  platform::Result<std::vector<tensor_store::HNSWIndex::Hit>, tensor_store::HNSWIndex::Refusal>
      found;
  // The order of the branches matters for a sparse query: an empty index is answered first, then a
  // wrong length, then one too large to lay out. to_dense() is reached just after these checks, so
  // a query that will be refused allocates no dense list.
  if (sparse == nullptr) {
    found = index.search(query.dense(), k);
  } else if (index.is_empty()) {
    return std::vector<tensor_store::HNSWIndex::Hit>{};
  } else if (const std::optional<std::uint64_t> dimension = index.dimension();
             dimension && *dimension != sparse->dimension()) {
    return platform::fail(VectorError::dimension_mismatch(*dimension, sparse->dimension()));
  } else if (sparse->dimension() > tensor_store::SparseVector::kMaxDenseDimension) {
    return platform::fail(VectorError::dimension_too_large(
        "the query", sparse->dimension(), tensor_store::SparseVector::kMaxDenseDimension));
  } else {
    found = index.search(sparse->to_dense(), k);
  }
  if (!found) return platform::fail(index_refusal(found.error()));
  return std::move(*found);
}

}  // namespace

// The two layers of the result differ in meaning. No value says that there is no usable index and
// the caller should search exactly, while an error inside says that the index refused the query
// and is passed on without falling back.
std::optional<Result<std::vector<SearchResult>>> VectorEngine::search_cached(
    std::string_view name, const QueryVector& query, std::uint64_t top_k,
    std::string_view prefix) const {
  // Held until the hits are built, since `cached` refers into the shared map and the index is
  // searched through it. Being shared, it still lets other searches read the cache.
  std::shared_lock hold(shared_->cache_mutex);
  const auto entry = shared_->cache.find(std::string(name));
  if (entry == shared_->cache.end() || entry->second.keys.empty()) return std::nullopt;
  const CachedIndex& cached = entry->second;
  auto found = index_search(*cached.index, query, top_k);
  if (!found) return Result<std::vector<SearchResult>>(platform::fail(std::move(found.error())));
  std::vector<SearchResult> hits;
  for (const auto& [id, score] : *found) {
    // An id is a position in the cached key list. Ids beyond its end have no name and are skipped,
    // so fewer than top_k hits may come back.
    if (id < cached.keys.size()) hits.push_back({strip_prefix(cached.keys[id], prefix), score});
  }
  sort_and_cut(hits, top_k);
  return hits;
}

// Looks for a cached index first and scores the column when there is none. The deadline object is
// created first, but arguments and zero queries are dealt with before column_search() checks the
// time.
Result<std::vector<SearchResult>> VectorEngine::search_similar(const QueryVector& query,
                                                               std::uint64_t top_k) const {
  platform::log::Span span(kSearchSimilar, kLogTarget,
                           {{"query_dim", query.dimension()}, {"top_k", top_k}});
  const Deadline deadline(store_.env(), config_, kSearchSimilar);
  QUORVEL_RETURN_IF_ERROR(check_search_arguments(query, top_k, config_.max_dimension));
  if (query.finds_nothing_by(SimilarityMetric::Cosine)) return std::vector<SearchResult>{};
  const float squares = query.sum_of_squares();
  if (auto cached = search_cached(kDefaultCacheName, query, top_k, kPlainPrefix))
    return std::move(*cached);
  return column_search(query, squares, SimilarityMetric::Cosine, deadline, top_k);
}

// Goes directly to the column without asking the cache, whatever the metric. It also sets no limit
// on the query's length, where search_similar() applies max_dimension.
Result<std::vector<SearchResult>> VectorEngine::search_similar_with_metric(
    const QueryVector& query, std::uint64_t top_k, SimilarityMetric metric) const {
  platform::log::Span span(
      kSearchWithMetric, kLogTarget,
      {{"query_dim", query.dimension()}, {"top_k", top_k}, {"metric", metric_name(metric)}});
  const Deadline deadline(store_.env(), config_, kSearchWithMetric);
  QUORVEL_RETURN_IF_ERROR(check_search_arguments(query, top_k, std::nullopt));
  if (query.finds_nothing_by(metric)) return std::vector<SearchResult>{};
  const float squares = query.sum_of_squares();
  return column_search(query, squares, metric, deadline, top_k);
}

Result<std::vector<SearchResult>> VectorEngine::search_in_collection(std::string_view collection,
                                                                     const QueryVector& query,
                                                                     std::uint64_t top_k) const {
  platform::log::Span span(
      kSearchInCollection, kLogTarget,
      {{"collection", collection}, {"query_dim", query.dimension()}, {"top_k", top_k}});
  const Deadline deadline(store_.env(), config_, kSearchInCollection);
  // Returns early on a bad argument, a bad name or a length that differs from the collection's
  // settings.
  QUORVEL_ASSIGN_OR_RETURN(const std::optional<CollectionConfig> settings,
                           searched_collection(collection, query, top_k));
  const SimilarityMetric metric = settings ? settings->metric : SimilarityMetric::Cosine;
  const std::string prefix = collection_prefix(collection);
  if (query.finds_nothing_by(metric)) return std::vector<SearchResult>{};
  const float squares = query.sum_of_squares();
  // The cached index is found under the collection's bare name, while the prefix serves to turn
  // its keys into hit names. Scanning the store happens just when this lookup finds nothing.
  if (auto cached = search_cached(collection, query, top_k, prefix)) return std::move(*cached);
  const Scorer scorer(query, squares, metric, kVectorField, Scorer::KeyForm::StripPrefix, prefix);
  return exact_search(scorer, store_.scan(prefix), deadline, top_k);
}

Result<std::vector<SearchResult>> VectorEngine::search_entities(const QueryVector& query,
                                                                std::uint64_t top_k) const {
  platform::log::Span span(kSearchEntities, kLogTarget,
                           {{"query_dim", query.dimension()}, {"top_k", top_k}});
  const Deadline deadline(store_.env(), config_, kSearchEntities);
  QUORVEL_RETURN_IF_ERROR(check_search_arguments(query, top_k, config_.max_dimension));
  if (query.finds_nothing_by(SimilarityMetric::Cosine)) return std::vector<SearchResult>{};
  const float squares = query.sum_of_squares();
  // Entities have no prefix of their own, so all keys are scanned and records without the entity
  // field drop out when scored.
  std::vector<std::string> keys = store_.scan("");
  // The limit applies to keys, not to hits: with a limit of 1000, entities after the first 1000
  // scanned keys are not considered, and keys of other records use up the limit as well.
  if (config_.max_keys_per_scan && keys.size() > *config_.max_keys_per_scan)
    keys.resize(*config_.max_keys_per_scan);
  const Scorer scorer(query, squares, SimilarityMetric::Cosine, kEntityField,
                      Scorer::KeyForm::Whole);
  return exact_search(scorer, std::move(keys), deadline, top_k);
}

// Searches an index supplied by the caller, where keys[i] must name the vector with id i. Ids
// beyond the list are dropped, and hits keep the order in which the index returned them.
Result<std::vector<SearchResult>> VectorEngine::search_with_hnsw(
    const tensor_store::HNSWIndex& index, std::span<const std::string> keys,
    const QueryVector& query, std::uint64_t top_k) const {
  const Deadline deadline(store_.env(), config_, kSearchWithHnsw);
  QUORVEL_RETURN_IF_ERROR(check_search_arguments(query, top_k, std::nullopt));
  QUORVEL_ASSIGN_OR_RETURN(auto found, index_search(index, query, top_k));
  QUORVEL_RETURN_IF_ERROR(deadline.check());
  std::vector<SearchResult> hits;
  for (const auto& [id, score] : found) {
    if (id < keys.size()) hits.push_back({keys[id], score});
  }
  return hits;
}

}  // namespace quorvel::vector_engine
