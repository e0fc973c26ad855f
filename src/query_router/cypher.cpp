// The arms of the Cypher-style statements.

#include "platform/error.hpp"
#include "query_router/dispatch.hpp"
#include "query_router/query_router.hpp"

namespace quorvel::query_router {

Result<QueryResult> QueryRouter::exec_cypher(const quorvel_parser::StatementKind& kind) const {
  return platform::fail(unsupported_statement(kind.tag()));
}

}  // namespace quorvel::query_router
