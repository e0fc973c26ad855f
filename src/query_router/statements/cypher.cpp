// The runners of the Cypher-style statements: each hands its tree and the router's graph engine
// to the executor (cypher_match.cpp, cypher_write.cpp) and answers what it answers.

#include "query_router/statements/cypher.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/statements.hpp"

namespace quorvel::query_router {

namespace qp = quorvel_parser;

Result<QueryResult> run_cypher_match(const QueryRouter& router,
                                     const qp::StatementKind::CypherMatch& match) {
  return cypher::exec_cypher_match(*router.graph(), match);
}

Result<QueryResult> run_cypher_create(const QueryRouter& router,
                                      const qp::StatementKind::CypherCreate& create) {
  return cypher::exec_cypher_create(*router.graph(), create);
}

Result<QueryResult> run_cypher_delete(const QueryRouter& router,
                                      const qp::StatementKind::CypherDelete& del) {
  return cypher::exec_cypher_delete(*router.graph(), del);
}

Result<QueryResult> run_cypher_merge(const QueryRouter& router,
                                     const qp::StatementKind::CypherMerge& merge) {
  return cypher::exec_cypher_merge(*router.graph(), merge);
}

}  // namespace quorvel::query_router
