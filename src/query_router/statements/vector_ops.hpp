#pragma once

// What the vector statements share with the vector text commands: the answer of a SIMILAR
// search, so that both read a query that no stored embedding can match alike.

#include <optional>
#include <string_view>
#include <vector>

#include "query_router/error.hpp"
#include "vector_engine/vector_engine.hpp"

namespace quorvel::query_router {

// `hits`, the outcome of a search of the plain embeddings (of `collection`'s when one is
// named) for `query`. An empty answer becomes VectorError "Query vector has 2 dimensions; the
// stored embeddings have 4" ("the embeddings of collection c have 4") when embeddings are
// stored and none has the query's dimension, for no search could match it; the dimensions are
// listed ascending ("have 3 and 4", "have 2, 3 and 4"). An empty store, or one that holds the
// query's dimension, keeps the empty answer. A failed search keeps its failure.
Result<std::vector<vector_engine::SearchResult>> similar_hits(
    const vector_engine::VectorEngine& engine, std::optional<std::string_view> collection,
    const vector_engine::StoredVector& query,
    vector_engine::Result<std::vector<vector_engine::SearchResult>> hits);

}  // namespace quorvel::query_router
