/*
 * Evaluates metadata conditions against stored records and runs the two filtered cosine searches,
 * one over plain embeddings and one inside a collection. A search first settles on a strategy,
 * sampling records when the settings leave it open. Pre-filtering reads every record, drops those
 * that fail the condition and scores the rest; post-filtering asks the unfiltered search for extra
 * candidates and tests each one's record. If too few candidates pass and the list was full, the
 * unfiltered search is repeated without a practical limit. Both routes share `evaluate_filter`,
 * which settles NULL before it compares values.
 */
#include "vector_engine/filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/logging.hpp"
#include "tensor_store/vector_index/simd.hpp"
#include "vector_engine/engine_state.hpp"
#include "vector_engine/vector_engine.hpp"

namespace quorvel::vector_engine {

using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;

namespace {

constexpr std::string_view kFilteredSearch = "search_similar_filtered";
constexpr std::string_view kFilteredInCollection = "search_filtered_in_collection";
// Records looked at to estimate how many match under Auto.
constexpr std::uint64_t kSampleSize = 100;

// Needs only `<`, and reports Equal when neither value is below the other. That is right for
// integers and booleans but not for NaN, so floats go through `order_floats`.
template <typename T>
Ordering order(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

// NaN is caught first because `<` is false for it both ways, and `order` would then call it equal
// to every number.
Ordering order_floats(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return Ordering::NotComparable;
  return order(a, b);
}

// Ne lists Less and Greater rather than negating Equal, so NotComparable satisfies no comparison:
// a String entry "5" is not "different from" the Int 5, it simply does not match.
bool matches(Ordering ordering, FilterCondition::Kind kind) {
  switch (kind) {
    case FilterCondition::Kind::Eq:
      return ordering == Ordering::Equal;
    case FilterCondition::Kind::Ne:
      return ordering == Ordering::Less || ordering == Ordering::Greater;
    case FilterCondition::Kind::Lt:
      return ordering == Ordering::Less;
    case FilterCondition::Kind::Le:
      return ordering == Ordering::Less || ordering == Ordering::Equal;
    case FilterCondition::Kind::Gt:
      return ordering == Ordering::Greater;
    case FilterCondition::Kind::Ge:
      return ordering == Ordering::Greater || ordering == Ordering::Equal;
    default:
      return false;
  }
}

// A missing entry is NULL, as a property a node lacks is in FIND.
bool is_null_entry(const TensorValue* stored) {
  if (stored == nullptr) return true;
  const ScalarValue* scalar = stored->as_scalar();
  return scalar != nullptr && scalar->is_null();
}

// Whether a comparison with NULL on one side or both holds: NULL is a value of its own, which
// equals NULL only and differs from every other value, and no ordering holds for it.
bool null_comparison_holds(FilterCondition::Kind kind, bool null_entry, bool null_value) {
  switch (kind) {
    case FilterCondition::Kind::Eq:
      return null_entry && null_value;
    case FilterCondition::Kind::Ne:
      return null_entry != null_value;
    default:
      return false;
  }
}

// The entry's text when it holds a String scalar.
const std::string* string_entry(const TensorValue* value) {
  if (value == nullptr) return nullptr;
  const ScalarValue* scalar = value->as_scalar();
  return scalar == nullptr ? nullptr : scalar->as_string();
}

// Number of candidates to request, never below `top_k`. With `top_k` 10, factor 3 gives 30, while
// factor 0 gives 0 and is raised back to 10.
std::uint64_t fetch_size(std::uint64_t top_k, std::uint64_t factor) {
  std::uint64_t fetch = 0;
  // An overflowing product becomes the largest value; a wrapped one could be tiny and cut the
  // candidate list short.
  if (__builtin_mul_overflow(top_k, factor, &fetch))
    fetch = std::numeric_limits<std::uint64_t>::max();
  return std::max(fetch, top_k);
}

// Pre-filtering pays when few records match: strictly fewer than the threshold's share of the
// sample (an unordered comparison post-filters).
FilterStrategy by_selectivity(const FilteredSearchConfig& settings, std::uint64_t matching,
                              std::uint64_t sample) {
  // Callers return before this when there is nothing to sample, so the divisor is not zero. At the
  // default threshold 0.1, 9 matches in 100 give 0.09 and pre-filter, while 10 in 100 equal the
  // threshold and post-filter.
  const float selectivity = static_cast<float>(matching) / static_cast<float>(sample);
  return settings.selectivity_threshold > selectivity ? FilterStrategy::PreFilter
                                                      : FilterStrategy::PostFilter;
}

}  // namespace

// Stores exactly one value. `evaluate_filter` takes `values().front()` for these six kinds without
// looking at the size, so they must be built here.
FilterCondition FilterCondition::compare(Kind kind, std::string field, FilterValue value) {
  FilterCondition condition(kind);
  condition.field_ = std::move(field);
  condition.values_.push_back(std::move(value));
  return condition;
}
FilterCondition FilterCondition::eq(std::string field, FilterValue value) {
  return compare(Kind::Eq, std::move(field), std::move(value));
}
FilterCondition FilterCondition::ne(std::string field, FilterValue value) {
  return compare(Kind::Ne, std::move(field), std::move(value));
}
FilterCondition FilterCondition::lt(std::string field, FilterValue value) {
  return compare(Kind::Lt, std::move(field), std::move(value));
}
FilterCondition FilterCondition::le(std::string field, FilterValue value) {
  return compare(Kind::Le, std::move(field), std::move(value));
}
FilterCondition FilterCondition::gt(std::string field, FilterValue value) {
  return compare(Kind::Gt, std::move(field), std::move(value));
}
FilterCondition FilterCondition::ge(std::string field, FilterValue value) {
  return compare(Kind::Ge, std::move(field), std::move(value));
}
// Only this and `or_` set the two sides. `left()` and `right()` dereference them unchecked, so
// they may be called for And and Or alone.
FilterCondition FilterCondition::and_(FilterCondition left, FilterCondition right) {
  FilterCondition condition(Kind::And);
  condition.left_ = std::make_shared<const FilterCondition>(std::move(left));
  condition.right_ = std::make_shared<const FilterCondition>(std::move(right));
  return condition;
}
FilterCondition FilterCondition::or_(FilterCondition left, FilterCondition right) {
  FilterCondition condition(Kind::Or);
  condition.left_ = std::make_shared<const FilterCondition>(std::move(left));
  condition.right_ = std::make_shared<const FilterCondition>(std::move(right));
  return condition;
}
FilterCondition FilterCondition::true_() { return FilterCondition(Kind::True); }
FilterCondition FilterCondition::exists(std::string field) {
  FilterCondition condition(Kind::Exists);
  condition.field_ = std::move(field);
  return condition;
}
FilterCondition FilterCondition::contains(std::string field, std::string text) {
  FilterCondition condition(Kind::Contains);
  condition.field_ = std::move(field);
  condition.text_ = std::move(text);
  return condition;
}
FilterCondition FilterCondition::starts_with(std::string field, std::string text) {
  FilterCondition condition(Kind::StartsWith);
  condition.field_ = std::move(field);
  condition.text_ = std::move(text);
  return condition;
}
// An empty list is accepted and matches no record, not even one whose entry is NULL.
FilterCondition FilterCondition::in(std::string field, std::vector<FilterValue> values) {
  FilterCondition condition(Kind::In);
  condition.field_ = std::move(field);
  condition.values_ = std::move(values);
  return condition;
}

// Orders the stored value relative to the filter value, so Less means the stored one is smaller.
// An entry that is not a scalar is NotComparable with everything.
Ordering VectorEngine::compare_tensor_value_to_filter(const TensorValue& stored,
                                                      const FilterValue& value) {
  const ScalarValue* scalar = stored.as_scalar();
  if (scalar == nullptr) return Ordering::NotComparable;
  const auto& f = value.payload();
  switch (value.kind()) {
    case FilterValue::Kind::Int: {
      // `std::get` cannot throw here: `FilterValue::kind()` is the variant's index, so Kind and
      // Payload must list their alternatives in the same order.
      const std::int64_t i = std::get<std::int64_t>(f);
      if (auto s = scalar->as_int()) return order(*s, i);
      // Two Ints compare exactly, but a mixed pair goes through double, which rounds integers
      // beyond 2^53. A stored 9007199254740993 therefore equals the Float 9007199254740992.
      if (auto s = scalar->as_float()) return order_floats(*s, static_cast<double>(i));
      return Ordering::NotComparable;
    }
    case FilterValue::Kind::Float: {
      const double g = std::get<double>(f);
      if (auto s = scalar->as_int()) return order_floats(static_cast<double>(*s), g);
      if (auto s = scalar->as_float()) return order_floats(*s, g);
      return Ordering::NotComparable;
    }
    case FilterValue::Kind::String: {
      const std::string* s = scalar->as_string();
      if (s == nullptr) return Ordering::NotComparable;
      // Text order is not numeric order: "10" comes before "9" because '1' is below '9'.
      const int c = s->compare(std::get<std::string>(f));
      return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
    }
    case FilterValue::Kind::Bool:
      if (auto s = scalar->as_bool()) return order(*s, std::get<bool>(f));
      return Ordering::NotComparable;
    // Single comparisons have NULL settled by `evaluate_filter` beforehand. This case serves In,
    // where a listed Null meets an entry that is not NULL and must not match.
    case FilterValue::Kind::Null:
      return scalar->is_null() ? Ordering::Equal : Ordering::NotComparable;
  }
  return Ordering::NotComparable;
}

// Walks the condition tree recursively and tests one record. Field conditions look up their entry
// under the metadata prefix; And and Or combine the results of their sides.
bool VectorEngine::evaluate_filter(const TensorData& record, const FilterCondition& condition) {
  using Kind = FilterCondition::Kind;
  // A lambda, so the key is formatted and looked up only for kinds that name a field; And, Or and
  // True carry an empty one.
  const auto entry = [&] {
    return record.get(fmt::format("{}{}", kMetaPrefix, condition.field()));
  };
  switch (condition.kind()) {
    case Kind::Eq:
    case Kind::Ne:
    case Kind::Lt:
    case Kind::Le:
    case Kind::Gt:
    case Kind::Ge: {
      const TensorValue* stored = entry();
      const FilterValue& value = condition.values().front();
      const bool null_entry = is_null_entry(stored);
      const bool null_value = value.kind() == FilterValue::Kind::Null;
      // Must come before the comparison below, which dereferences `stored`, and a missing entry is
      // a null pointer. Example: Ne with Int 5 on a record lacking the field has `null_entry` true
      // and `null_value` false, so it holds.
      if (null_entry || null_value) {
        return null_comparison_holds(condition.kind(), null_entry, null_value);
      }
      return matches(compare_tensor_value_to_filter(*stored, value), condition.kind());
    }
    case Kind::And:
      return evaluate_filter(record, condition.left()) &&
             evaluate_filter(record, condition.right());
    case Kind::Or:
      return evaluate_filter(record, condition.left()) ||
             evaluate_filter(record, condition.right());
    case Kind::True:
      return true;
    case Kind::Exists:
      // Differs from Ne with Null: an entry that is present but stores a Null scalar passes here
      // and fails there.
      return entry() != nullptr;
    case Kind::Contains: {
      const std::string* text = string_entry(entry());
      // An empty text is found at position 0, so it matches every String entry, the empty one
      // included; StartsWith behaves the same way.
      return text != nullptr && text->find(condition.text()) != std::string::npos;
    }
    case Kind::StartsWith: {
      const std::string* text = string_entry(entry());
      return text != nullptr && text->starts_with(condition.text());
    }
    case Kind::In: {
      const TensorValue* stored = entry();
      // The same order as for single comparisons: a NULL entry is decided by whether Null is
      // listed, which leaves `stored` valid for the comparisons that follow.
      if (is_null_entry(stored)) {
        return std::any_of(
            condition.values().begin(), condition.values().end(),
            [](const FilterValue& value) { return value.kind() == FilterValue::Kind::Null; });
      }
      return std::any_of(condition.values().begin(), condition.values().end(),
                         [&](const FilterValue& value) {
                           return compare_tensor_value_to_filter(*stored, value) == Ordering::Equal;
                         });
    }
  }
  return false;
}

// Fetches the record first; a key whose record cannot be read does not match, even under True.
bool VectorEngine::evaluate_filter_for_key(std::string_view key,
                                           const FilterCondition& condition) const {
  auto record = store_.get(plain_key(key));
  return record && evaluate_filter(*record, condition);
}

// An explicit strategy is returned unchanged. Auto estimates the matching share from the first
// keys listed, so the choice depends on listing order and affects the work done rather than which
// records satisfy the condition.
FilterStrategy VectorEngine::plain_strategy(const FilterCondition& condition,
                                            const FilteredSearchConfig& settings) const {
  if (settings.strategy != FilterStrategy::Auto) return settings.strategy;
  // True rejects no readable record, so sampling could only cost reads.
  if (condition.kind() == FilterCondition::Kind::True) return FilterStrategy::PostFilter;
  const std::uint64_t n = count();
  if (n == 0) return FilterStrategy::PostFilter;
  const std::uint64_t sample = std::min(n, kSampleSize);
  const std::vector<std::string> keys = list_keys();
  std::uint64_t matching = 0;
  // The sample size comes from `count()` and the keys from a separate call, so both bounds are
  // tested; fewer keys than counted then cannot cause an access past the end.
  for (std::size_t i = 0; i < keys.size() && i < sample; ++i)
    matching += evaluate_filter_for_key(keys[i], condition) ? 1 : 0;
  return by_selectivity(settings, matching, sample);
}

// Works like `plain_strategy`, but takes its size and its keys from one scan of the collection's
// prefix. True has no shortcut here and is sampled like other conditions.
FilterStrategy VectorEngine::collection_strategy(const std::string& prefix,
                                                 const FilterCondition& condition,
                                                 const FilteredSearchConfig& settings) const {
  if (settings.strategy != FilterStrategy::Auto) return settings.strategy;
  const std::vector<std::string> keys = store_.scan(prefix);
  if (keys.empty()) return FilterStrategy::PostFilter;
  const std::uint64_t sample = std::min<std::uint64_t>(keys.size(), kSampleSize);
  std::uint64_t matching = 0;
  for (std::size_t i = 0; i < sample; ++i) {
    auto record = store_.get(keys[i]);
    // A record that has gone or cannot be read adds 0 but still counts in the sample, which lowers
    // the estimated share.
    matching += record && evaluate_filter(*record, condition) ? 1 : 0;
  }
  return by_selectivity(settings, matching, sample);
}

// Tests the condition before scoring, so the vector work is spent on matching records only. The
// price is one store read for each listed key.
Result<std::vector<SearchResult>> VectorEngine::plain_pre_filter(
    const QueryVector& query, std::uint64_t top_k, const FilterCondition& condition) const {
  // Such a query yields an empty list, not an error.
  if (query.finds_nothing_by(SimilarityMetric::Cosine)) return std::vector<SearchResult>{};
  const float squares = query.sum_of_squares();
  const ScoringQuery scoring(query, squares);
  std::vector<SearchResult> hits;
  for (std::string& key : list_keys()) {
    const auto record = store_.get(plain_key(key));
    if (!record || !evaluate_filter(*record, condition)) continue;
    const std::optional<float> score =
        score_field(*record, kVectorField, scoring, SimilarityMetric::Cosine);
    // A match without a score is left out. The key is moved from the temporary list, so it must
    // not be used after this point in the loop.
    if (score) hits.push_back({std::move(key), *score});
  }
  // Hits are in listing order until here, so cutting any earlier could drop the best ones.
  sort_and_cut(hits, top_k);
  return hits;
}

// Runs in order: argument check, choice of strategy, deadline check, then one of the two routes.
// An absent `config` means the defaults: Auto, threshold 0.1, factor 3.
Result<std::vector<SearchResult>> VectorEngine::search_similar_filtered(
    const QueryVector& query, std::uint64_t top_k, const FilterCondition& condition,
    const std::optional<FilteredSearchConfig>& config) const {
  platform::log::Span span(kFilteredSearch, kLogTarget,
                           {{"query_dim", query.dimension()}, {"top_k", top_k}});
  const Deadline deadline(store_.env(), config_, kFilteredSearch);
  // Comes before the strategy so that a rejected query costs no sampling reads.
  QUORVEL_RETURN_IF_ERROR(check_search_arguments(query, top_k, config_.max_dimension));
  const FilteredSearchConfig settings = config.value_or(FilteredSearchConfig{});
  const FilterStrategy strategy = plain_strategy(condition, settings);
  // Sampling may already have read up to 100 records, so the time is checked before the larger
  // part of the work begins.
  QUORVEL_RETURN_IF_ERROR(deadline.check());
  if (strategy == FilterStrategy::PreFilter) return plain_pre_filter(query, top_k, condition);

  // Keeps candidates in the order the search returned them and stops at `top_k`, which avoids
  // reading records that could not enter the result.
  const auto keep = [&](const std::vector<SearchResult>& candidates) {
    std::vector<SearchResult> kept;
    for (const SearchResult& hit : candidates) {
      if (kept.size() >= top_k) break;
      if (evaluate_filter_for_key(hit.key, condition)) kept.push_back(hit);
    }
    return kept;
  };
  const std::uint64_t fetch = fetch_size(top_k, settings.oversample_factor);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<SearchResult> candidates, search_similar(query, fetch));
  std::vector<SearchResult> kept = keep(candidates);
  // Matches may lie past a full candidate list: look at every candidate then.
  if (kept.size() < top_k && candidates.size() == fetch) {
    // With `top_k` 10 and factor 3, 30 candidates of which 4 match lead here. Had only 25 come
    // back, the search would have run out of records, and the 4 would be the whole answer.
    QUORVEL_ASSIGN_OR_RETURN(candidates,
                             search_similar(query, std::numeric_limits<std::uint64_t>::max()));
    // Rebuilt from the wider list rather than appended to, since that list covers the first
    // candidates again and would produce duplicates.
    kept = keep(candidates);
  }
  return kept;
}

// The collection counterpart of `search_similar_filtered`. Records live under a prefix plus the
// key, so the prefix is added to read a record and removed from the keys returned.
Result<std::vector<SearchResult>> VectorEngine::search_filtered_in_collection(
    std::string_view collection, const QueryVector& query, std::uint64_t top_k,
    const FilterCondition& condition, const std::optional<FilteredSearchConfig>& config) const {
  platform::log::Span span(
      kFilteredInCollection, kLogTarget,
      {{"collection", collection}, {"query_dim", query.dimension()}, {"top_k", top_k}});
  const Deadline deadline(store_.env(), config_, kFilteredInCollection);
  QUORVEL_RETURN_IF_ERROR(searched_collection(collection, query, top_k));
  const std::string prefix = collection_prefix(collection);
  // Placed after the checks, so an invalid request still reports its error instead of an empty
  // result.
  if (query.finds_nothing_by(SimilarityMetric::Cosine)) return std::vector<SearchResult>{};
  const float squares = query.sum_of_squares();
  const FilteredSearchConfig settings = config.value_or(FilteredSearchConfig{});
  const FilterStrategy strategy = collection_strategy(prefix, condition, settings);
  QUORVEL_RETURN_IF_ERROR(deadline.check());

  // A collection record passes when it can be read and its metadata match.
  const auto passes = [&](const std::string& store_key) -> std::optional<TensorData> {
    auto record = store_.get(store_key);
    if (!record || !evaluate_filter(*record, condition)) return std::nullopt;
    // The move matters: `*record` is not a plain local name, so returning it directly would copy
    // the whole record.
    return std::move(*record);
  };
  std::vector<SearchResult> hits;
  if (strategy == FilterStrategy::PreFilter) {
    const ScoringQuery scoring(query, squares);
    for (const std::string& key : store_.scan(prefix)) {
      const std::optional<TensorData> record = passes(key);
      if (!record) continue;
      const std::optional<float> score =
          score_field(*record, kVectorField, scoring, SimilarityMetric::Cosine);
      // The scan gives full store keys; stripping the prefix makes these hits look like those of
      // the post-filter branch.
      if (score) hits.push_back({key.substr(prefix.size()), *score});
    }
  } else {
    // Takes the list by value so that hits can be moved out. It does not stop at `top_k`; the
    // final `sort_and_cut` does the trimming for both branches.
    const auto keep = [&](std::vector<SearchResult> candidates) {
      std::vector<SearchResult> kept;
      for (SearchResult& hit : candidates)
        if (passes(prefix + hit.key)) kept.push_back(std::move(hit));
      return kept;
    };
    const std::uint64_t fetch = fetch_size(top_k, settings.oversample_factor);
    QUORVEL_ASSIGN_OR_RETURN(std::vector<SearchResult> candidates,
                             search_in_collection(collection, query, fetch));
    // Must be read before the next line moves `candidates` away, after which its size no longer
    // tells how many were fetched.
    const bool full = candidates.size() == fetch;
    hits = keep(std::move(candidates));
    // Matches may lie past a full candidate list: look at every candidate then.
    if (hits.size() < top_k && full) {
      QUORVEL_ASSIGN_OR_RETURN(
          candidates,
          search_in_collection(collection, query, std::numeric_limits<std::uint64_t>::max()));
      hits = keep(std::move(candidates));
    }
  }
  // Reached from both branches, so filtering and scoring that ran past the deadline return the
  // timeout error rather than late results.
  QUORVEL_RETURN_IF_ERROR(deadline.check());
  sort_and_cut(hits, top_k);
  return hits;
}

// Returns the strategy a plain search would choose, without running the search.
FilterStrategy VectorEngine::TEST_plain_strategy(
    const FilterCondition& condition, const std::optional<FilteredSearchConfig>& config) const {
  return plain_strategy(condition, config.value_or(FilteredSearchConfig{}));
}

// Turns the collection name into its key prefix first, as the search does, but does not check the
// collection.
FilterStrategy VectorEngine::TEST_collection_strategy(
    std::string_view collection, const FilterCondition& condition,
    const std::optional<FilteredSearchConfig>& config) const {
  return collection_strategy(collection_prefix(collection), condition,
                             config.value_or(FilteredSearchConfig{}));
}

}  // namespace quorvel::vector_engine
