// The CACHE statement: the attached response cache, read and written by hand.
//
// The caller's identity is tested first, then the cache slot; no cache call receives the
// identity. Operands are converted before the cache is touched, so a refused operand changes
// nothing. CACHE CLEAR passes the destructive-operation guard first.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "query_router/destructive_guard.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/statements.hpp"
#include "quorvel_parser/ast.hpp"
#include "tensor_cache/cache.hpp"

namespace quorvel::query_router {
namespace {

namespace qp = quorvel_parser;
using platform::fail;
using tensor_cache::Cache;
using tensor_cache::CacheLayer;
using tensor_checkpoint::DestructiveOp;

constexpr std::string_view kCacheNotInitialized = "Cache not initialized";
constexpr std::string_view kInitialized = "Cache initialized";
constexpr std::string_view kCleared = "Cache cleared";
constexpr std::string_view kEvicted = "Evicted {} entries";
constexpr std::string_view kNotFound = "(not found)";
constexpr std::string_view kOk = "OK";
constexpr std::string_view kClearCommand = "CACHE CLEAR";
constexpr std::string_view kClearSample = "{} cached entries";
// The last slot takes either the kSimilarity text, comma included, or nothing, so a hit without a
// similarity ends after the layer name.
constexpr std::string_view kHit = "response: {}, layer: {}{}";
constexpr std::string_view kSimilarity = ", similarity: {:.4f}";
// SEMANTIC PUT has no operand for this argument of the cache's put, so entries stored by hand all
// go in with this value.
constexpr std::string_view kSemanticPutModel = "manual";
constexpr std::uint64_t kDefaultEvictCount = 100;
constexpr std::string_view kStats =
    "Cache Statistics:\nExact: {} hits, {} misses\nSemantic: {} hits, {} misses\n"
    "Embedding: {} hits, {} misses\nTokens saved: {} in, {} out\nEvictions: {}";

// Keeps the cache's own message, such as a full layer or a wrong embedding dimension, and changes
// only the error type.
RouterError cache_error(const tensor_cache::CacheError& error) {
  return RouterError::cache_error(error.message());
}

QueryResult text(std::string value) { return QueryResult::value(std::move(value)); }

std::string stats_text(const tensor_cache::CacheStats& stats) {
  auto [input, output] = stats.tokens_saved();
  return fmt::format(kStats, stats.hits(CacheLayer::Exact), stats.misses(CacheLayer::Exact),
                     stats.hits(CacheLayer::Semantic), stats.misses(CacheLayer::Semantic),
                     stats.hits(CacheLayer::Embedding), stats.misses(CacheLayer::Embedding), input,
                     output, stats.evictions());
}

Result<QueryResult> clear(const QueryRouter& router, Cache& cache) {
  // An error from the guard, including a declined confirmation, returns from here, so the cache is
  // still full when the statement fails.
  QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&] {
    // Read once so that the operation and its sample line name the same number; three entries give
    // "3 cached entries".
    const std::uint64_t entries = cache.stats().total_entries();
    return DestructivePreview{std::string(kClearCommand),
                              DestructiveOp{DestructiveOp::CacheClear{entries}},
                              {fmt::format(kClearSample, entries)}};
  }));
  cache.clear();
  return text(std::string(kCleared));
}

// Looks up a text by exact key and, when an embedding is known for it, by similarity. The three
// calls below differ only in the form of embedding they pass: none, dense or sparse.
Result<QueryResult> semantic_get(const QueryRouter& router, const Cache& cache,
                                 const qp::CacheOp::SemanticGet& op) {
  QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(op.query));
  // The query's embedding is whatever the vector engine holds under the same key; without one
  // only the exact layer can answer.
  auto embedding = router.vector()->read_embedding(key);
  // Stays empty without a THRESHOLD operand, which leaves the cache's configured limit in force; a
  // given value replaces it for this lookup only.
  std::optional<float> threshold;
  if (op.threshold) {
    QUORVEL_ASSIGN_OR_RETURN(threshold, expr_to_f32(*op.threshold));
  }
  std::optional<tensor_cache::CacheHit> hit;
  if (!embedding) {
    hit = cache.get_with_metric(key, std::nullopt, std::nullopt, threshold);
  } else if (const auto* dense = std::get_if<std::vector<float>>(&*embedding)) {
    // The span only borrows the floats, which embedding keeps alive until the call returns.
    hit = cache.get_with_metric(key, std::span<const float>(*dense), std::nullopt, threshold);
  } else {
    // The sparse form is passed on as it is, because laying out a vector of vast dimension could
    // exhaust memory. std::get throws for any other alternative, so a further embedding form would
    // need its own branch.
    hit = cache.get_with_metric(key, std::get<tensor_store::SparseVector>(*embedding), std::nullopt,
                                threshold);
  }
  if (!hit) return text(std::string(kNotFound));
  // Only a hit with a similarity shows one, to four decimals: "layer: Semantic, similarity:
  // 1.0000" against a plain "layer: Exact".
  std::string similarity = hit->similarity ? fmt::format(kSimilarity, *hit->similarity) : "";
  return text(fmt::format(kHit, hit->response, tensor_cache::layer_name(hit->layer), similarity));
}

Result<QueryResult> semantic_put(Cache& cache, const qp::CacheOp::SemanticPut& op) {
  QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(op.query));
  QUORVEL_ASSIGN_OR_RETURN(std::string response, expr_to_string(op.response));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<float> embedding, exprs_to_vector(op.embedding));
  // The embedding's length is checked by the cache, not here: [1, 0] in a cache of dimension 3
  // comes back as an error from this call.
  auto stored = cache.put(key, embedding, response, kSemanticPutModel);
  if (!stored) return fail(cache_error(stored.error()));
  return text(std::string(kOk));
}

}  // namespace

Result<QueryResult> run_cache(const QueryRouter& router, const qp::CacheOp& op) {
  if (!identified(router)) return fail(RouterError::authentication_required());
  // This also covers CACHE INIT, which therefore creates nothing: it confirms a cache that the
  // host has attached, and fails without one.
  if (!router.cache()) return fail(RouterError::cache_error(std::string(kCacheNotInitialized)));
  Cache& cache = *router.cache();
  // The lambda names its return type because its branches return both plain results and failures,
  // which could not be deduced as one type.
  return std::visit(
      [&](const auto& operation) -> Result<QueryResult> {
        using Op = std::decay_t<decltype(operation)>;
        if constexpr (std::is_same_v<Op, qp::CacheOp::Init>) {
          return text(std::string(kInitialized));
        } else if constexpr (std::is_same_v<Op, qp::CacheOp::Stats>) {
          return text(stats_text(cache.stats()));
        } else if constexpr (std::is_same_v<Op, qp::CacheOp::Clear>) {
          return clear(router, cache);
        } else if constexpr (std::is_same_v<Op, qp::CacheOp::Evict>) {
          std::uint64_t count = kDefaultEvictCount;
          if (operation.count) {
            QUORVEL_ASSIGN_OR_RETURN(count, expr_to_u64(*operation.count));
          }
          // Reports what evict returns, not what was asked for: on an empty cache the default
          // request of 100 answers "Evicted 0 entries".
          return text(fmt::format(kEvicted, cache.evict(count)));
        } else if constexpr (std::is_same_v<Op, qp::CacheOp::Get>) {
          QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(operation.key));
          // A missing key is an ordinary value, not an error.
          return text(cache.get_simple(key).value_or(std::string(kNotFound)));
        } else if constexpr (std::is_same_v<Op, qp::CacheOp::Put>) {
          QUORVEL_ASSIGN_OR_RETURN(std::string key, expr_to_string(operation.key));
          QUORVEL_ASSIGN_OR_RETURN(std::string value, expr_to_string(operation.value));
          auto stored = cache.put_simple(key, value);
          if (!stored) return fail(cache_error(stored.error()));
          return text(std::string(kOk));
        } else if constexpr (std::is_same_v<Op, qp::CacheOp::SemanticGet>) {
          return semantic_get(router, cache, operation);
        } else {
          // Only SemanticPut is left for this branch. A new kind of operation would land here too
          // and fail to compile until it gets a branch of its own.
          return semantic_put(cache, operation);
        }
      },
      op.value);
}

// Names the operations that only read, so Clear, Evict, Put and SemanticPut count as writes, and
// so would a newly added kind until it is listed here.
bool operation_writes(const qp::CacheOp& op) {
  return !std::holds_alternative<qp::CacheOp::Init>(op.value) &&
         !std::holds_alternative<qp::CacheOp::Stats>(op.value) &&
         !std::holds_alternative<qp::CacheOp::Get>(op.value) &&
         !std::holds_alternative<qp::CacheOp::SemanticGet>(op.value);
}

}  // namespace quorvel::query_router
