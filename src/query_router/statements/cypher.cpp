// The runners of the Cypher-style statements: each hands its tree and the router's graph engine
// to the executor (cypher_match.cpp, cypher_write.cpp) and answers what it answers.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query_router/destructive_guard.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/cypher.hpp"
#include "query_router/statements/graph_ops.hpp"
#include "query_router/statements/statements.hpp"

namespace quorvel::query_router {

namespace qp = quorvel_parser;

namespace {

constexpr std::string_view kDeleteCommand = "{}DELETE {}";
constexpr std::string_view kDetach = "DETACH ";

// One node is announced as NODE DELETE announces it; several as BATCH DELETE NODES does.
Result<void> guard_cypher_delete(const QueryRouter& router,
                                 const qp::StatementKind::CypherDelete& del,
                                 const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return {};
  std::string command =
      fmt::format(kDeleteCommand, del.detach ? kDetach : "", fmt::join(ids, ", "));
  return guard_destructive_op(router, [&] {
    if (ids.size() == 1) {
      auto [edges, samples] = collect_node_info(*router.graph(), ids.front());
      return DestructivePreview{
          command,
          tensor_checkpoint::DestructiveOp{
              tensor_checkpoint::DestructiveOp::NodeDelete{ids.front(), edges}},
          std::move(samples)};
    }
    DestructivePreview preview = batch_delete_nodes_preview(*router.graph(), ids);
    preview.command = command;
    return preview;
  });
}

}  // namespace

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
  // Checked before the guard, which may save a checkpoint: a refused statement saves nothing.
  QUORVEL_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> ids,
                           cypher::nodes_to_delete(*router.graph(), del));
  QUORVEL_RETURN_IF_ERROR(guard_cypher_delete(router, del, ids));
  return cypher::delete_nodes(*router.graph(), ids, del.detach);
}

Result<QueryResult> run_cypher_merge(const QueryRouter& router,
                                     const qp::StatementKind::CypherMerge& merge) {
  return cypher::exec_cypher_merge(*router.graph(), merge);
}

}  // namespace quorvel::query_router
