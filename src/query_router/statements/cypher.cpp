// The Cypher-style statements: MATCH, CREATE, DELETE and MERGE over the graph. This build runs
// none of them; each answers that its kind is not supported yet.

#include "platform/error.hpp"
#include "query_router/dispatch.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/statements.hpp"

namespace quorvel::query_router {

namespace qp = quorvel_parser;
using Tag = qp::StatementKind::Tag;

Result<QueryResult> run_cypher_match(const QueryRouter& /*router*/,
                                     const qp::StatementKind::CypherMatch& /*match*/) {
  return platform::fail(unsupported_statement(Tag::CypherMatch));
}

Result<QueryResult> run_cypher_create(const QueryRouter& /*router*/,
                                      const qp::StatementKind::CypherCreate& /*create*/) {
  return platform::fail(unsupported_statement(Tag::CypherCreate));
}

Result<QueryResult> run_cypher_delete(const QueryRouter& /*router*/,
                                      const qp::StatementKind::CypherDelete& /*del*/) {
  return platform::fail(unsupported_statement(Tag::CypherDelete));
}

Result<QueryResult> run_cypher_merge(const QueryRouter& /*router*/,
                                     const qp::StatementKind::CypherMerge& /*merge*/) {
  return platform::fail(unsupported_statement(Tag::CypherMerge));
}

}  // namespace quorvel::query_router
