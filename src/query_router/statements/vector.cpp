// The vector statements: SHOW EMBEDDINGS, SHOW VECTOR INDEX, COUNT EMBEDDINGS, EMBED and
// SIMILAR, and the similarity searches that join embeddings with the graph of entities.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "query_router/destructive_guard.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/similar_results.hpp"
#include "query_router/results/text_format.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/statements.hpp"
#include "query_router/statements/unified_ops.hpp"
#include "query_router/statements/vector_ops.hpp"
#include "tensor_checkpoint/destructive_op.hpp"
#include "tensor_store/vector_index/hnsw.hpp"

namespace quorvel::query_router {
namespace {

namespace ast = quorvel_parser;
using vector_engine::SearchResult;
using vector_engine::SimilarityMetric;

// Used only when the statement gives no limit of its own; a limit that is given may be larger,
// since this number is a default and not a cap.
constexpr std::uint64_t kShowEmbeddingsLimit = 100;
constexpr std::uint64_t kSimilarLimit = 10;

constexpr std::string_view kEmbeddingsList = "Embeddings: {}";
constexpr std::string_view kIndexSize = "HNSW index: {} vectors indexed";
constexpr std::string_view kNoIndex = "No HNSW index built";
constexpr std::string_view kIndexBuilt = "HNSW index already built";
// Nothing fills the router's index slot outside its tests, so no caller can have an index
// built; the refusal says so, and what SIMILAR does without one.
constexpr std::string_view kBuildIndexHint =
    "EMBED BUILD INDEX builds nothing: no HNSW index is held, and the router offers no call "
    "that builds or attaches one, to a C++ host or to Python; SIMILAR scores every stored "
    "embedding without an index";
constexpr std::string_view kEmbedDeleteCommand = "EMBED DELETE '{}'";
constexpr std::string_view kEmbedDeleteSample = "embedding key: {}";
constexpr std::string_view kConnectedNeedsKey =
    "SIMILAR...CONNECTED TO requires a key, not a vector";
// Filled with the query's dimension, the noun in singular or plural, the phrase naming whose
// embeddings were searched, and the list of their dimensions.
constexpr std::string_view kNoStoredDimension = "Query vector has {} {}; {} {}";
constexpr std::string_view kStoredEmbeddingsHave = "the stored embeddings have";
// Has a placeholder of its own for the collection name, so it is formatted first and the result
// goes into the message above as one piece.
constexpr std::string_view kCollectionEmbeddingsHave = "the embeddings of collection {} have";

// "4", "3 and 4", "2, 3 and 4".
std::string spoken_list(const std::vector<std::uint64_t>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // The separator goes in front of every number but the first, and the last one gets the word
    // instead of the comma. For 2, 3, 4 the loop adds "2", then ", 3", then " and 4". An empty
    // list gives empty text.
    if (i > 0) text += i + 1 == numbers.size() ? " and " : ", ";
    text += std::to_string(numbers[i]);
  }
  return text;
}

// An absent limit is no error and gives the fallback. One that is present must convert, and a
// failed conversion goes back to the caller rather than falling back to the default.
Result<std::uint64_t> limit_or(const std::optional<ast::Expr>& limit, std::uint64_t fallback) {
  if (!limit) return fallback;
  return expr_to_u64(*limit);
}

// A statement that names no metric is scored by cosine, the same as one that asks for it.
// run_similar relies on this when it decides whether the index may answer.
SimilarityMetric engine_metric(std::optional<ast::SimilarMetric> metric) {
  switch (metric.value_or(ast::SimilarMetric::Cosine)) {
    case ast::SimilarMetric::Cosine:
      return SimilarityMetric::Cosine;
    case ast::SimilarMetric::Euclidean:
      return SimilarityMetric::Euclidean;
    case ast::SimilarMetric::DotProduct:
      return SimilarityMetric::DotProduct;
  }
  // Reached only by a value that none of the cases names. The switch has no default label, so a
  // compiler can still warn when an enumerator is added without a case.
  return SimilarityMetric::Cosine;
}

}  // namespace

Result<QueryResult> run_show_embeddings(const QueryRouter& router,
                                        const ast::StatementKind::ShowEmbeddings& show) {
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t limit, limit_or(show.limit, kShowEmbeddingsLimit));
  std::vector<std::string> keys = router.vector()->list_keys();
  // The test matters because resize also grows a vector: with 3 keys and a limit of 100 it would
  // add 97 empty names to the answer. With 250 keys the list is cut to the first 100, in the order
  // the engine gave them.
  if (keys.size() > limit) keys.resize(limit);
  return QueryResult::value(
      fmt::format(kEmbeddingsList, platform::text::debug_list(keys, [](const std::string& key) {
                    return platform::text::debug_quote(key);
                  })));
}

Result<QueryResult> run_show_vector_index(const QueryRouter& router,
                                          const ast::StatementKind::ShowVectorIndex&) {
  // Having no index is an ordinary answer here, not an error, unlike in EMBED BUILD INDEX.
  if (!router.hnsw_index()) return QueryResult::value(std::string(kNoIndex));
  return QueryResult::value(fmt::format(kIndexSize, router.hnsw_index()->second.size()));
}

Result<QueryResult> run_count_embeddings(const QueryRouter& router,
                                         const ast::StatementKind::CountEmbeddings&) {
  // Counts the full key list, with no limit applied, so the number can exceed what SHOW EMBEDDINGS
  // prints.
  return QueryResult::count(router.vector()->list_keys().size());
}

// Only a read of one embedding is exempt. Everything else counts as a write, BUILD INDEX included,
// and so will any operation added later until it is excepted here.
bool operation_writes(const ast::StatementKind::Embed& embed) {
  return !std::holds_alternative<ast::EmbedOp::Get>(embed.op.value);
}

// Tries the operations one after another, each branch returning its own answer, and takes whatever
// is left to be a batch. Operands are converted before the engine stores, reads or deletes
// anything. A collection, when named, picks the collection form of each engine call.
Result<QueryResult> run_embed(const QueryRouter& router, const ast::StatementKind::Embed& embed) {
  const std::optional<std::string>& collection = embed.collection;
  const vector_engine::VectorEngine& engine = *router.vector();

  using Entry = std::pair<std::string, std::vector<float>>;
  // An entry read and checked as its store will check it, so that a batch can refuse a bad
  // entry before it has stored any.
  auto read_entry = [&](const ast::Expr& key_expr,
                        const std::vector<ast::Expr>& elements) -> Result<Entry> {
    QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(key_expr));
    QUORVEL_ASSIGN_OR_RETURN(std::vector<float> vector, exprs_to_vector(elements));
    QUORVEL_RETURN_IF_ERROR(engine.check_embedding(collection, vector));
    return Entry{std::move(key), std::move(vector)};
  };
  // Takes the entry by value so that the vector can be moved into the engine. Moving the second
  // member leaves the key in the first intact, so both can be passed in one call.
  auto store = [&](Entry entry) -> Result<void> {
    if (collection) {
      return engine.store_in_collection(*collection, entry.first, std::move(entry.second));
    }
    return engine.store_embedding(entry.first, std::move(entry.second));
  };

  if (const auto* op = std::get_if<ast::EmbedOp::Store>(&embed.op.value)) {
    QUORVEL_ASSIGN_OR_RETURN(Entry entry, read_entry(op->key, op->vector));
    QUORVEL_RETURN_IF_ERROR(store(std::move(entry)));
    return QueryResult::empty();
  }
  if (const auto* op = std::get_if<ast::EmbedOp::Get>(&embed.op.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(op->key));
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<float> vector,
        collection ? engine.get_from_collection(*collection, key) : engine.get_embedding(key));
    return QueryResult::value(vector_text(vector));
  }
  if (const auto* op = std::get_if<ast::EmbedOp::Delete>(&embed.op.value)) {
    QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(op->key));
    // Must stay ahead of the delete: an error from the guard returns here, with the embedding
    // still stored. The preview is built by a callback that borrows the converted key, so the key
    // has to be read first.
    QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&] {
      return DestructivePreview{
          fmt::format(kEmbedDeleteCommand, key),
          tensor_checkpoint::DestructiveOp{tensor_checkpoint::DestructiveOp::EmbedDelete{key}},
          {fmt::format(kEmbedDeleteSample, key)}};
    }));
    QUORVEL_RETURN_IF_ERROR(collection ? engine.delete_from_collection(*collection, key)
                                       : engine.delete_embedding(key));
    // One statement names one key, so the count is fixed; a failed delete has already returned its
    // error.
    return QueryResult::count(1);
  }
  if (std::holds_alternative<ast::EmbedOp::BuildIndex>(embed.op.value)) {
    // With an index present the statement succeeds and leaves that index as it is; nothing is
    // rebuilt.
    if (!router.hnsw_index())
      return platform::fail(RouterError::vector_error(std::string(kBuildIndexHint)));
    return QueryResult::value(std::string(kIndexBuilt));
  }
  // std::get throws if the variant holds anything else, so a new operation needs its own branch
  // above this line.
  const auto& batch = std::get<ast::EmbedOp::Batch>(embed.op.value);
  // First of two passes. If the third of three items has a bad key or vector, the loop returns its
  // error here and the first two have not been stored either.
  std::vector<Entry> entries;
  entries.reserve(batch.items.size());
  for (const auto& [key, elements] : batch.items) {
    QUORVEL_ASSIGN_OR_RETURN(Entry entry, read_entry(key, elements));
    entries.push_back(std::move(entry));
  }
  // Storing starts only after the whole batch has been read and checked, and follows the order of
  // the statement.
  for (Entry& entry : entries) QUORVEL_RETURN_IF_ERROR(store(std::move(entry)));
  // Counts the items as written, so a key given twice counts twice and an empty batch answers 0.
  return QueryResult::count(batch.items.size());
}

Result<QueryResult> run_similar(const QueryRouter& router, const ast::SimilarQuery& similar) {
  // Converted before the target is looked at, so a bad limit is the error reported even when the
  // target is bad too.
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t top_k, limit_or(similar.limit, kSimilarLimit));
  const auto* by_key = std::get_if<ast::SimilarTarget::Key>(&similar.target.value);

  if (similar.connected_to) {
    // The connected search looks up the embedding by its key, so a literal vector gives it nothing
    // to start from and is refused before any operand but the limit is converted.
    if (!by_key) return platform::fail(RouterError::parse_error(std::string(kConnectedNeedsKey)));
    QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(by_key->key));
    QUORVEL_ASSIGN_OR_RETURN(std::string target, expr_to_string(*similar.connected_to));
    QUORVEL_ASSIGN_OR_RETURN(std::vector<UnifiedItem> items,
                             find_similar_connected(router, key, target, top_k));
    return QueryResult::similar(to_similar_results(std::move(items)));
  }

  const vector_engine::VectorEngine& engine = *router.vector();
  const std::optional<std::string>& collection = similar.collection;
  // Holds either a dense or a sparse vector. A query by key keeps the form in which the engine
  // returns it, while a vector written in the statement is dense.
  vector_engine::StoredVector query;
  if (by_key) {
    QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(by_key->key));
    QUORVEL_ASSIGN_OR_RETURN(query, collection ? engine.read_from_collection(*collection, key)
                                               : engine.read_embedding(key));
  } else {
    QUORVEL_ASSIGN_OR_RETURN(
        query,
        exprs_to_vector(std::get<ast::SimilarTarget::Vector>(similar.target.value).elements));
  }

  // Converted ahead of the search, so a filter that cannot be understood fails the statement
  // instead of being ignored.
  std::optional<vector_engine::FilterCondition> filter;
  if (similar.filter) {
    QUORVEL_ASSIGN_OR_RETURN(filter, expr_to_filter_condition(*similar.filter));
  }

  // The order of the branches decides the search: a collection first, then a filter, then the
  // index. The index therefore serves only cosine queries with neither, and an unnamed metric
  // counts as cosine. Whatever remains is scored by the requested metric.
  vector_engine::Result<std::vector<SearchResult>> hits;
  if (collection) {
    hits = filter ? engine.search_filtered_in_collection(*collection, query, top_k, *filter)
                  : engine.search_in_collection(*collection, query, top_k);
  } else if (filter) {
    hits = engine.search_similar_filtered(query, top_k, *filter);
  } else if (router.hnsw_index() && engine_metric(similar.metric) == SimilarityMetric::Cosine) {
    hits = engine.search_with_hnsw(router.hnsw_index()->first, router.hnsw_index()->second, query,
                                   top_k);
  } else {
    hits = engine.search_similar_with_metric(query, top_k, engine_metric(similar.metric));
  }
  // Every branch leaves its outcome unchecked in hits, so this one call handles both engine errors
  // and empty results for all of them.
  QUORVEL_ASSIGN_OR_RETURN(std::vector<SearchResult> found,
                           similar_hits(engine, collection, query, std::move(hits)));
  return QueryResult::similar(to_similar_results(std::move(found)));
}

// Tells an honest empty result from a query that could not match because of its size. Results with
// at least one hit pass through unchanged, and the stored dimensions are fetched only when there
// are none. A query of 3 numbers against embeddings of 2 and 4 fails with "Query vector has 3
// dimensions; the stored embeddings have 2 and 4".
Result<std::vector<SearchResult>> similar_hits(
    const vector_engine::VectorEngine& engine, std::optional<std::string_view> collection,
    const vector_engine::StoredVector& query,
    vector_engine::Result<std::vector<SearchResult>> hits) {
  if (!hits) return platform::fail(RouterError(hits.error()));
  if (!hits->empty()) return std::move(*hits);
  const std::vector<std::uint64_t> stored = engine.stored_dimensions(collection);
  const auto* sparse = std::get_if<tensor_store::SparseVector>(&query);
  const std::uint64_t dimension =
      sparse != nullptr ? sparse->dimension() : std::get<std::vector<float>>(query).size();
  // With nothing stored, or with some embedding of the query's size, the empty list is the true
  // answer. The binary search needs the dimensions in ascending order.
  if (stored.empty() || std::binary_search(stored.begin(), stored.end(), dimension)) {
    return std::move(*hits);
  }
  const std::string holders =
      collection ? fmt::format(fmt::runtime(kCollectionEmbeddingsHave), *collection)
                 : std::string(kStoredEmbeddingsHave);
  return platform::fail(RouterError::vector_error(
      fmt::format(kNoStoredDimension, dimension, dimension == 1 ? "dimension" : "dimensions",
                  holders, spoken_list(stored))));
}

Result<std::vector<UnifiedItem>> find_similar_connected(const QueryRouter& router,
                                                        std::string_view key,
                                                        std::string_view target,
                                                        std::uint64_t top_k) {
  QUORVEL_ASSIGN_OR_RETURN(const tensor_unified::UnifiedEngine* unified, require_unified(router));
  const auto& hnsw = router.hnsw_index();
  const vector_engine::VectorEngine& engine = *router.vector();
  // Stays unset without an index, which is different from an empty list: the unified engine is
  // then given no candidates at all. The doubled count stops at the largest 64-bit value, so a
  // top_k of 10 asks for 20, while one of 2^63 does not wrap round to 0.
  std::optional<std::vector<SearchResult>> candidates;
  if (hnsw) {
    // Twice as many candidates as wanted, so that enough remain once only the target's
    // neighbours are kept.
    const std::uint64_t wanted = top_k > std::numeric_limits<std::uint64_t>::max() / 2
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : top_k * 2;
    // The query vector is read through the entity lookup, not the plain embedding lookup that
    // run_similar uses for its keys. A failed read ends the search before the index is asked.
    QUORVEL_ASSIGN_OR_RETURN(vector_engine::StoredVector embedding,
                             engine.read_entity_embedding(key));
    QUORVEL_ASSIGN_OR_RETURN(candidates,
                             engine.search_with_hnsw(hnsw->first, hnsw->second, embedding, wanted));
  }
  // The original top_k goes in here, not the doubled one, so the surplus candidates never lengthen
  // the answer that was asked for.
  auto items = unified->find_similar_connected_with_hnsw(key, target, top_k, std::move(candidates));
  if (!items) return platform::fail(RouterError::from_unified(items.error()));
  return std::move(*items);
}

// The query vector comes from the caller, so no stored embedding is read here, and the router's
// index is not consulted. A router without a unified engine gets the error from require_unified.
Result<std::vector<UnifiedItem>> find_neighbors_by_similarity(const QueryRouter& router,
                                                              std::string_view key,
                                                              std::span<const float> query,
                                                              std::uint64_t top_k) {
  QUORVEL_ASSIGN_OR_RETURN(const tensor_unified::UnifiedEngine* unified, require_unified(router));
  return unified->find_neighbors_by_similarity(key, query, top_k);
}

}  // namespace quorvel::query_router
