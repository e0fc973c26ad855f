#pragma once

// The runners of the parsed statements: one free function per statement kind, declared here
// from the list of statement kinds (quorvel_parser/statement_list.hpp) and defined in the
// statement file of the kind's family:
//
//   relational.cpp        SELECT (select_exec.cpp, aggregates.cpp), INSERT, UPDATE, DELETE,
//                         CREATE/DROP TABLE and INDEX, SHOW TABLES, DESCRIBE
//   graph.cpp             NODE, EDGE, NEIGHBORS, PATH
//   graph_algorithms.cpp  GRAPH algorithms, AGGREGATE, pattern statements
//   graph_schema.cpp      CONSTRAINT, GRAPH INDEX
//   graph_batch.cpp       BATCH
//   vector.cpp            EMBED, SIMILAR, SHOW EMBEDDINGS, SHOW VECTOR INDEX, COUNT EMBEDDINGS
//   unified.cpp           FIND, ENTITY
//   blob.cpp              BLOB, BLOBS
//   checkpoint.cpp        CHECKPOINT, ROLLBACK, CHECKPOINTS
//   vault.cpp             VAULT
//   cache.cpp             CACHE
//   chain.cpp             the chain statements, CLUSTER
//   cypher.cpp            the Cypher-style statements
//
// A runner reads the statement and the router's engines and slots, checks its own guards
// (identity, attached services, destructive-operation protection) and answers a result or an
// error; `QueryRouter::execute_statement` returns that answer unchanged.
//
// For each kind whose list row says ByOperation, `operation_writes` tells whether the
// statement's operation may change anything; it is defined beside the kind's runner.

#include <variant>

#include "query_router/error.hpp"
#include "query_router/results/result.hpp"
#include "quorvel_parser/ast.hpp"

namespace quorvel::query_router {

class QueryRouter;

#define QUORVEL_WRITES_DECLARATION_Always(tag)
#define QUORVEL_WRITES_DECLARATION_Never(tag)
#define QUORVEL_WRITES_DECLARATION_ByOperation(tag) \
  bool operation_writes(                            \
      const quorvel_parser::StatementPayload<quorvel_parser::StatementKind::Tag::tag>& statement);
#define QUORVEL_DECLARE_RUNNER(tag, payload, family, writes, cached, runner)                       \
  Result<QueryResult> runner(                                                                      \
      const QueryRouter& router,                                                                   \
      const quorvel_parser::StatementPayload<quorvel_parser::StatementKind::Tag::tag>& statement); \
  QUORVEL_WRITES_DECLARATION_##writes(tag)

QUORVEL_STATEMENT_KINDS(QUORVEL_DECLARE_RUNNER)

#undef QUORVEL_DECLARE_RUNNER
#undef QUORVEL_WRITES_DECLARATION_ByOperation
#undef QUORVEL_WRITES_DECLARATION_Never
#undef QUORVEL_WRITES_DECLARATION_Always

// Whether an operation variant's current alternative is one of `Alternatives`: the usual body
// of an `operation_writes`.
template <typename... Alternatives, typename Variant>
bool holds_one_of(const Variant& value) {
  return (std::holds_alternative<Alternatives>(value) || ...);
}

// Whether the router's caller has named itself: an identity is set and is not empty. The
// service statements that need an identity test this first (defined in services.cpp).
bool identified(const QueryRouter& router);

}  // namespace quorvel::query_router
